#include "web/allowed_hosts.h"

#include "pelk_common/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace pelk::web {
namespace {

constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "::1"};

std::string lower(std::string_view text) {
  std::string result{text};
  for (char& c : result) c = ascii_lower(c);
  return result;
}

// The IPv6 literal in its one canonical spelling ("0:0::1" is "::1"), or none.
std::optional<std::string> canonical_ipv6(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  char spelled[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &address, spelled, sizeof spelled) == nullptr) return std::nullopt;
  return std::string{spelled};
}

bool is_host_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A name (or IPv4 literal) of host-name characters, not empty and not only dots.
bool is_host_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_host_name_character) &&
         text.find_first_not_of('.') != std::string_view::npos;
}

// "name." and "name" are the same host to a resolver.
std::string without_final_dot(std::string text) {
  if (text.size() > 1 && text.back() == '.') text.pop_back();
  return text;
}

bool is_loopback_or_wildcard(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const std::uint32_t host_order = ntohl(v4.s_addr);
    return (host_order >> 24) == 127 || host_order == INADDR_ANY;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
           (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

bool AllowedHosts::allows(std::string_view host_header) const {
  if (any) return true;
  std::optional<HostAndPort> parsed = parse_host_and_port(host_header);
  if (!parsed) return false;
  return std::find(names.begin(), names.end(), parsed->host) != names.end();
}

AllowedHosts default_allowed_hosts(std::string_view listen_address) {
  AllowedHosts hosts;
  std::string address = lower(listen_address);
  if (std::optional<std::string> literal = canonical_ipv6(address)) address = std::move(*literal);
  hosts.names.push_back(address);
  if (is_loopback_or_wildcard(address)) {
    for (std::string_view name : kLoopbackNames) {
      if (name != address) hosts.names.emplace_back(name);
    }
  }
  return hosts;
}

std::string describe_allowed_hosts(const AllowedHosts& hosts) {
  if (hosts.any) return "[*]";
  return fmt::format("[{}]", fmt::join(hosts.names, ", "));
}

std::optional<std::string> allowed_host_entry(std::string_view entry, std::string& error) {
  if (entry == "*") return std::string{entry};
  if (entry.empty()) {
    error = "an empty host name";
    return std::nullopt;
  }
  std::string text = lower(entry);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (std::optional<std::string> literal = canonical_ipv6(text)) return literal;
  if (text.find('*') != std::string::npos) {
    error = "\"*\" stands alone: it allows every host";
    return std::nullopt;
  }
  if (std::optional<HostAndPort> with_port = parse_host_and_port(text); with_port && with_port->port) {
    error = "write the name without a port: any port is allowed on a listed name";
    return std::nullopt;
  }
  if (!is_host_name(text)) {
    error = "not a host name (letters, digits, '-', '.', '_'; international names in their xn-- form)";
    return std::nullopt;
  }
  return without_final_dot(std::move(text));
}

std::optional<HostAndPort> parse_host_and_port(std::string_view text) {
  HostAndPort result;
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<std::string> literal = canonical_ipv6(std::string{text.substr(1, close - 1)});
    if (!literal) return std::nullopt;
    result.host = std::move(*literal);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (!is_host_name(name)) return std::nullopt;
    result.host = without_final_dot(lower(name));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
      return std::nullopt;
    }
    result.port = port;
  }
  return result;
}

std::optional<RequestOrigin> parse_origin(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  RequestOrigin origin;
  origin.scheme = lower(text.substr(0, separator));
  if (!std::all_of(origin.scheme.begin(), origin.scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::optional<HostAndPort> authority = parse_host_and_port(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  origin.authority = std::move(*authority);
  if (!origin.authority.port) {
    if (origin.scheme == "http") origin.authority.port = 80;
    if (origin.scheme == "https") origin.authority.port = 443;
  }
  return origin;
}

}  // namespace pelk::web
