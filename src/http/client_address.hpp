#pragma once
// The address a request comes from. Behind a reverse proxy every connection comes from the
// proxy; a proxy the operator trusts (TGATE_TRUSTED_PROXIES) names the client in
// X-Forwarded-For or Forwarded (RFC 7239), and only a trusted proxy's word is taken.

#include "async/asio.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace http {

// The proxies whose forwarding header fields are believed: addresses and blocks.
struct TrustedProxies {
  std::vector<asio::ip::network_v4> v4;
  std::vector<asio::ip::network_v6> v6;

  bool empty() const { return v4.empty() && v6.empty(); }
  // An IPv4-mapped IPv6 address counts as its IPv4 address.
  bool contains(const asio::ip::address& address) const;
  // "127.0.0.1/32, ::1/128": for the start's log line.
  std::string describe() const;
};

// Reads TGATE_TRUSTED_PROXIES' value: IPv4 and IPv6 addresses or CIDR blocks
// ("10.0.0.0/8", "fd00::/8") separated by commas or blanks. Throws std::invalid_argument
// for anything else, a block with bits set past its prefix among them.
TrustedProxies parse_trusted_proxies(std::string_view text);

// An IPv4-mapped IPv6 address (how a dual-stack socket sees an IPv4 client) as the IPv4
// address it is; any other address as it is.
asio::ip::address unmapped(const asio::ip::address& address);

// The client a request comes from. When `peer` (the socket's) is not trusted: `peer`.
// When it is: the rightmost address of X-Forwarded-For (every such field, in order) that
// is not trusted itself, or, without X-Forwarded-For, of the `for=` values of Forwarded;
// the leftmost when all of them are trusted. Where the entry to take is no address (an
// obfuscated or "unknown" node, or anything unreadable), `peer`: what the fields say is
// never logged unless it is an address.
asio::ip::address client_address(const asio::ip::address& peer, const boost::beast::http::fields& fields,
                                 const TrustedProxies& trusted);

}  // namespace http
