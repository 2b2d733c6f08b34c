/*
 * Settles which address a request counts as coming from: the peer's, or the one named in a proxy
 * header when the peer lies in a configured network. TrustedProxies::parse turns the configured
 * entries into base and prefix pairs, contains tests a peer against them, and client_address looks
 * at the header only after that test succeeds. Mapped IPv6 addresses become IPv4 on both sides,
 * since a comparison across families is never a match.
 */
#include "web/client_address.h"

#include "pelk_common/ascii.h"

#include <charconv>

namespace pelk::web {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string{text}, ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

// The first `prefix` bits of `a` and `b` agree (both of one family).
bool same_network(const ip::address& a, const ip::address& b, unsigned prefix) {
  auto compare = [prefix](const auto& x, const auto& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      // With prefix 12, byte 0 compares 8 bits, byte 1 compares 4 under mask 0xF0, and byte 2 has
      // none left, which ends the loop as a match. The test before the subtraction keeps the
      // unsigned difference from wrapping.
      const unsigned bits = prefix > i * 8 ? std::min(8u, prefix - static_cast<unsigned>(i * 8)) : 0;
      if (bits == 0) return true;
      const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4() && b.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  if (a.is_v6() && b.is_v6()) return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
  return false;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies trusted;
  for (const std::string& entry : entries) {
    std::string_view text = entry;
    const std::size_t slash = text.find('/');
    std::optional<ip::address> base = parse_address(text.substr(0, slash));
    if (!base) return std::nullopt;
    // The width follows the unmapped base, so a mapped IPv6 base with /104 is refused: it has
    // become IPv4, and 104 exceeds 32.
    unsigned width = base->is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      std::string_view digits = text.substr(slash + 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // from_chars stops at the first character that is not a digit, so the end check is what
      // refuses a prefix such as 8x.
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || prefix > width) {
        return std::nullopt;
      }
    }
    trusted.networks_.push_back({*base, prefix});
    trusted.entries_.push_back(entry);
  }
  return trusted;
}

bool TrustedProxies::contains(const ip::address& peer) const {
  const ip::address address = unmapped(peer);
  for (const Network& network : networks_) {
    if (same_network(address, network.base, network.prefix)) return true;
  }
  return false;
}

ip::address client_address(const RequestHeader& header, const ip::address& peer,
                           const std::optional<std::string>& ip_header, const TrustedProxies& trusted) {
  if (!ip_header || trusted.empty() || !trusted.contains(peer)) return peer;
  auto found = header.find(*ip_header);
  if (found == header.end()) return peer;
  std::string_view value{found->value().data(), found->value().size()};
  if (const std::size_t comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
  std::optional<ip::address> named = parse_address(trim_blanks(value));
  return named ? *named : peer;
}

}  // namespace pelk::web
