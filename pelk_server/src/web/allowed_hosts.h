#pragma once
// The host names a server answers to (the `allowed_hosts` setting), and the reading of the Host
// and Origin header forms they are matched against. A listed name allows any port. A page that
// gets a name of its own resolved to this machine (DNS rebinding) sends that name as Host, so
// naming the hosts keeps such pages out even on a loopback address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

struct AllowedHosts {
  bool any = false;                // "*": every Host is answered
  std::vector<std::string> names;  // lower case; IPv6 literals without brackets, in canonical form

  // True when `host_header` (a Host field value, "name[:port]") names a listed host, or when any
  // host is allowed. A value that does not read as a host and port is never allowed.
  bool allows(std::string_view host_header) const;
};

// The default for a server listening on `listen_address`: that address, and for a loopback or
// wildcard address (which takes loopback connections too) also "localhost", "127.0.0.1" and "::1".
AllowedHosts default_allowed_hosts(std::string_view listen_address);

// "[127.0.0.1, localhost, ::1]", or "[*]" when any host is allowed, for the launch summary.
std::string describe_allowed_hosts(const AllowedHosts& hosts);

// One entry of the setting as the operator wrote it, checked: "*", a host name (letters, digits,
// '-', '.', '_'; international names in their "xn--" form), an IPv4 literal or an IPv6 literal
// with or without brackets. The name comes back in lower case, brackets and one final dot
// removed, an IPv6 literal in its canonical form; the error says what is wrong with the entry ("without a port: ...").
[[nodiscard]] std::optional<std::string> allowed_host_entry(std::string_view entry, std::string& error);

// A host and port as a Host field or an origin's authority writes them.
struct HostAndPort {
  std::string host;                // lower case; an IPv6 literal without brackets, canonical; no final dot
  std::optional<unsigned> port;    // none when not written
};

// Reads "name", "name:port", "[v6]" or "[v6]:port". No value for anything else: an empty text,
// user information, a path, an empty or non-numeric port, or characters no host name has.
std::optional<HostAndPort> parse_host_and_port(std::string_view text);

// The origin of an Origin field: "scheme://host[:port]" with the port of the scheme's default
// (80 for http, 443 for https) when none is written. No value for "null" and for anything that is
// not such an origin.
struct RequestOrigin {
  std::string scheme;  // lower case
  HostAndPort authority;
};
std::optional<RequestOrigin> parse_origin(std::string_view text);

}  // namespace pelk::web
