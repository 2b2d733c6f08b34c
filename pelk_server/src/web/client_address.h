#pragma once
// Who a request comes from. The peer of the connection, unless the peer is a proxy the operator
// trusts (`trusted_proxies`) and the request carries the proxy's header (`ip_header`, such as
// X-Real-IP) with an address in it: then that address. A header from anyone else is never
// believed, so a client cannot put another address, or other text, in the request log or
// spread its failed logins over made-up addresses.

#include "web/http_types.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

// Addresses and networks ("127.0.0.1", "::1", "10.0.0.0/8", "fd00::/8").
class TrustedProxies {
 public:
  // Nullopt when an entry is not an address, or a network with a prefix length that fits it.
  static std::optional<TrustedProxies> parse(const std::vector<std::string>& entries);

  bool empty() const { return networks_.empty(); }
  // IPv4 peers that arrive as IPv4-mapped IPv6 addresses count as IPv4.
  bool contains(const boost::asio::ip::address& peer) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  struct Network {
    boost::asio::ip::address base;
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
  std::vector<std::string> entries_;
};

// The address the request counts as coming from (see above). The header's value may list
// several addresses ("client, proxy"): the last one, which the trusted proxy itself added, counts.
// A value that is not an address leaves the peer's.
boost::asio::ip::address client_address(const RequestHeader& header, const boost::asio::ip::address& peer,
                                        const std::optional<std::string>& ip_header, const TrustedProxies& trusted);

}  // namespace pelk::web
