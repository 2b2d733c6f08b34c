/*
 * Pins down which address counts as the client's: the socket's peer or one named in a request
 * header. The first test covers the trusted list, both which entries parse and which addresses
 * match. The second passes such a list, a peer and a header to client_address and compares the
 * result. The header wins only if the peer is on the list, a header name is given and the value
 * yields an address.
 */
#include "web/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk::web {
namespace {

namespace ip = boost::asio::ip;

RequestHeader with_header(const std::string& name, const std::string& value) {
  RequestHeader header;
  header.set(name, value);
  return header;
}

TEST(TrustedProxies, EntriesAreAddressesOrNetworks) {
  for (const std::vector<std::string>& good :
       {std::vector<std::string>{}, {"127.0.0.1"}, {"::1", "10.0.0.0/8"}, {"fd00::/8", "0.0.0.0/0"}}) {
    EXPECT_TRUE(TrustedProxies::parse(good).has_value());
  }
  // Host names are not resolved, a prefix may not exceed the address width (32 bits for IPv4, 128
  // for IPv6), and a stray character, even a trailing space, spoils the entry.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"localhost"}, {"10.0.0.0/33"}, {"::/129"},
                                              {"10.0.0.0/"}, {"10.0.0.0/8x"}, {"1.2.3.4 "}, {""}}) {
    EXPECT_FALSE(TrustedProxies::parse(bad).has_value()) << bad.front();
  }
  auto trusted = *TrustedProxies::parse({"10.0.0.0/8", "::1", "192.168.1.7"});
  EXPECT_TRUE(trusted.contains(ip::make_address("10.200.3.4")));
  EXPECT_TRUE(trusted.contains(ip::make_address("::ffff:10.1.1.1")));  // IPv4 on an IPv6 socket
  EXPECT_TRUE(trusted.contains(ip::make_address("::1")));
  EXPECT_TRUE(trusted.contains(ip::make_address("192.168.1.7")));
  EXPECT_FALSE(trusted.contains(ip::make_address("192.168.1.8")));
  EXPECT_FALSE(trusted.contains(ip::make_address("11.0.0.1")));
  EXPECT_FALSE(trusted.contains(ip::make_address("::2")));
}

TEST(ClientAddress, TheHeaderCountsOnlyFromATrustedPeerAndOnlyAsAnAddress) {
  const auto loopback = ip::make_address("127.0.0.1");
  const auto stranger = ip::make_address("203.0.113.9");
  const auto trusted = *TrustedProxies::parse({"127.0.0.1"});
  const std::optional<std::string> header_name = "X-Real-IP";
  struct Case {
    ip::address peer;
    std::string value;
    std::string expected;
  };
  // Spaces around the address are dropped, and the last entry of a list is used. An address
  // followed by other text is rejected whole, not cut down to its valid start, so the peer is
  // returned.
  for (const Case& c : {Case{loopback, "198.51.100.4", "198.51.100.4"},
                        Case{loopback, " 2001:db8::5 ", "2001:db8::5"},
                        Case{loopback, "10.0.0.1, 198.51.100.4", "198.51.100.4"},  // the proxy's own entry
                        Case{loopback, "198.51.100.4\" - - [forged line", "127.0.0.1"},
                        Case{loopback, "unknown", "127.0.0.1"},
                        Case{stranger, "198.51.100.4", "203.0.113.9"}}) {
    EXPECT_EQ(client_address(with_header("X-Real-IP", c.value), c.peer, header_name, trusted).to_string(), c.expected)
        << c.value;
  }
  // No trusted proxy (the default), or no header name: always the peer.
  EXPECT_EQ(client_address(with_header("X-Real-IP", "198.51.100.4"), loopback, header_name, TrustedProxies{}), loopback);
  EXPECT_EQ(client_address(with_header("X-Real-IP", "198.51.100.4"), loopback, std::nullopt, trusted), loopback);
  EXPECT_EQ(client_address(RequestHeader{}, loopback, header_name, trusted), loopback);
}

}  // namespace
}  // namespace pelk::web
