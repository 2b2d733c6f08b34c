/*
 * Turns the Host, Origin and Sec-Fetch-Site fields of a request header into either a ready refusal
 * or nothing. The checks run in a fixed order and the first failure decides the answer: Host for
 * every method, then, for methods other than GET and HEAD, Origin and Sec-Fetch-Site. Each field
 * is first reduced to a count and a first value, so that a repeated field is refused rather than
 * one of its values being picked. Nothing is kept between calls.
 */
#include "web/site_check.h"

#include "pelk_common/ascii.h"
#include "pelk_common/log.h"

#include <fmt/format.h>

namespace pelk::web {
namespace {

// Longest quotation of a header value in a refusal.
constexpr std::size_t kMaxQuoted = 200;

std::string quoted(std::string_view value) {
  // The cut comes before the escaping, so it cannot split an escape sequence; the escaped text may
  // therefore be longer than kMaxQuoted.
  std::string text = escape_controls(value.substr(0, kMaxQuoted));
  if (value.size() > kMaxQuoted) text += "...";
  return "\"" + text + "\"";
}

Response misdirected(std::string reason) {
  return Response::text(fmt::format("421 Misdirected Request: {}. The setting allowed_hosts lists the host names "
                                    "this server answers to.\n",
                                    reason),
                        http::status::misdirected_request);
}

Response cross_site(std::string reason) {
  return Response::text(fmt::format("403 Forbidden: {}. A request that can change data is taken only from this "
                                    "server's own pages or from clients that are not browsers (curl, pelk).\n",
                                    reason),
                        http::status::forbidden);
}

// How often `field` occurs in the header, and its first value (empty when it does not).
struct FieldValues {
  std::size_t count = 0;
  std::string_view first;
};

// `field` is either a Beast field constant or a field name as text; equal_range takes both.
template <class Field>
FieldValues values_of(const RequestHeader& header, Field field) {
  FieldValues values;
  auto [begin, end] = header.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    // The view points into `header`, which must outlive the returned values.
    if (values.count++ == 0) values.first = {it->value().data(), it->value().size()};
  }
  return values;
}

// Why `origin` is another site than the request's `host`, or none when it is the same.
std::optional<std::string> foreign_origin(std::string_view origin_text, const FieldValues& hosts) {
  std::optional<RequestOrigin> origin = parse_origin(trim_blanks(origin_text));
  if (!origin) return fmt::format("it was sent from an unknown or hidden origin (Origin: {})", quoted(origin_text));
  // A request without a Host passes the Host check but is refused here once it carries an Origin,
  // as there is nothing to compare that with.
  std::optional<HostAndPort> host = hosts.count == 1 ? parse_host_and_port(trim_blanks(hosts.first)) : std::nullopt;
  if (!host) return fmt::format("it names no Host to compare its Origin {} with", quoted(origin_text));
  // A Host without a port names the default port of the scheme the page used.
  std::optional<unsigned> host_port = host->port;
  // With the Host "example.org", an https origin gives 443, which matches an origin port of 443
  // but not 8443. For other schemes the port stays unset.
  if (!host_port && origin->scheme == "http") host_port = 80;
  if (!host_port && origin->scheme == "https") host_port = 443;
  if (origin->authority.host == host->host && origin->authority.port == host_port) return std::nullopt;
  return fmt::format("it was sent from another site (Origin: {}, Host: {})", quoted(origin_text),
                     quoted(hosts.first));
}

}  // namespace

std::optional<Response> check_request_site(const RequestHeader& header, const AllowedHosts& allowed_hosts) {
  const FieldValues hosts = values_of(header, http::field::host);
  if (hosts.count > 1) return misdirected("the request names more than one Host");
  if (hosts.count == 1 && !allowed_hosts.allows(trim_blanks(hosts.first))) {
    return misdirected(fmt::format("this server does not answer to the host {}", quoted(hosts.first)));
  }

  if (header.method() == http::verb::get || header.method() == http::verb::head) return std::nullopt;
  const FieldValues origins = values_of(header, http::field::origin);
  if (origins.count > 1) return cross_site("the request names more than one Origin");
  if (origins.count == 1) {
    if (std::optional<std::string> reason = foreign_origin(origins.first, hosts)) return cross_site(*reason);
  }
  // Looked at even when the Origin matched, so a request carrying both fields must satisfy both.
  const FieldValues fetch_sites = values_of(header, std::string_view{"Sec-Fetch-Site"});
  if (fetch_sites.count > 1) return cross_site("the request names more than one Sec-Fetch-Site");
  if (fetch_sites.count == 1) {
    std::string_view site = trim_blanks(fetch_sites.first);
    if (!equals_ignoring_case(site, "same-origin") && !equals_ignoring_case(site, "none")) {
      return cross_site(fmt::format("the browser says it was sent from another site (Sec-Fetch-Site: {})",
                                    quoted(fetch_sites.first)));
    }
  }
  return std::nullopt;
}

}  // namespace pelk::web
