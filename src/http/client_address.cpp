#include "http/client_address.hpp"

#include "util/split.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace http {
namespace {

namespace ip = asio::ip;
using boost::beast::http::field;
using boost::beast::http::fields;

constexpr std::string_view list_separators = ", \t";
constexpr std::string_view blanks = " \t";
constexpr std::string_view x_forwarded_for = "X-Forwarded-For";
constexpr std::string_view for_parameter = "for";
constexpr unsigned short v4_bits = 32;
constexpr unsigned short v6_bits = 128;
// ::ffff:0:0/96, the IPv4-mapped block: its last 32 bits are an IPv4 address.
constexpr unsigned short mapped_prefix = v6_bits - v4_bits;
// More digits than a prefix length has; Asio reads the length with atoi.
constexpr std::size_t prefix_digits = 3;
// RFC 7239's port: 1*5DIGIT.
constexpr std::size_t port_digits = 5;
constexpr std::string_view not_an_address =
    "is not an IPv4 or IPv6 address or CIDR block (such as 127.0.0.1, ::1 or "
    "10.0.0.0/8)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110's tchar: what a token (a parameter's name, an unquoted value) is made of.
bool is_tchar(char c) {
  return is_digit(c) || is_alpha(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

void add_trusted(TrustedProxies& trusted, std::string_view item) {
  const auto refuse = [&](std::string_view why) {
    return std::invalid_argument("\"" + std::string(item) + "\" " + std::string(why));
  };
  // A zone (fe80::1%eth0) names an interface of this machine, not a proxy.
  if (item.find('%') != std::string_view::npos) throw refuse(not_an_address);
  boost::system::error_code error;
  const auto slash = item.find('/');
  if (slash == std::string_view::npos) {
    const auto address = ip::make_address(item, error);
    if (error) throw refuse(not_an_address);
    const auto plain = unmapped(address);
    if (plain.is_v4())
      trusted.v4.emplace_back(plain.to_v4(), v4_bits);
    else
      trusted.v6.emplace_back(plain.to_v6(), v6_bits);
    return;
  }
  const auto prefix = item.substr(slash + 1);
  if (prefix.empty() || prefix.size() > prefix_digits) throw refuse(not_an_address);
  const auto past_prefix = [&](const auto& block) {
    return refuse("has bits set past its prefix length (the block is " + block.canonical().to_string() + ")");
  };
  if (item.substr(0, slash).find(':') == std::string_view::npos) {
    const auto block = ip::make_network_v4(item, error);
    if (error) throw refuse(not_an_address);
    if (block != block.canonical()) throw past_prefix(block);
    trusted.v4.push_back(block);
    return;
  }
  const auto block = ip::make_network_v6(item, error);
  if (error) throw refuse(not_an_address);
  if (block != block.canonical()) throw past_prefix(block);
  // Peers are matched as IPv4 addresses when they are IPv4-mapped: so is such a block.
  if (block.address().is_v4_mapped() && block.prefix_length() >= mapped_prefix)
    trusted.v4.emplace_back(ip::make_address_v4(ip::v4_mapped, block.address()),
                            static_cast<unsigned short>(block.prefix_length() - mapped_prefix));
  else
    trusted.v6.push_back(block);
}

// RFC 7239's node-port: a port number, or an obfuscated one ("_" and letters, digits, ".",
// "_", "-").
bool is_port(std::string_view port) {
  if (port.starts_with('_'))
    return port.size() > 1 && std::all_of(port.begin() + 1, port.end(), [](char c) {
             return is_digit(c) || is_alpha(c) || c == '.' || c == '_' || c == '-';
           });
  return !port.empty() && port.size() <= port_digits && std::all_of(port.begin(), port.end(), is_digit);
}

// The address of one hop: "192.0.2.7", "192.0.2.7:4711", "2001:db8::7", "[2001:db8::7]" or
// "[2001:db8::7]:4711"; nothing for anything else ("unknown", "_hidden", a name).
std::optional<ip::address> node_address(std::string_view node) {
  std::string_view host = node;
  if (node.starts_with('[')) {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = node.substr(1, close - 1);
    const auto rest = node.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return std::nullopt;
    // Brackets hold IPv6 addresses only.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (std::count(node.begin(), node.end(), ':') == 1) {
    // One colon: IPv4 and a port (an IPv6 address has at least two).
    const auto colon = node.find(':');
    if (!is_port(node.substr(colon + 1))) return std::nullopt;
    host = node.substr(0, colon);
  }
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = ip::make_address(host, error);
  if (error) return std::nullopt;
  return unmapped(address);
}

// Every element of every X-Forwarded-For field, in order; empty elements are no elements
// (RFC 9110, 5.6.1).
std::vector<std::string> x_forwarded_for_hops(const fields& fields) {
  std::vector<std::string> hops;
  for (auto [line, end] = fields.equal_range(x_forwarded_for); line != end; ++line)
    for (const auto element : util::split(line->value(), ','))
      if (const auto hop = trim(element); !hop.empty()) hops.emplace_back(hop);
  return hops;
}

// Reads the pairs of Forwarded field values (RFC 7239, 4).
struct ForwardedReader {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  char next() const { return text[at]; }
  void skip_blanks() {
    while (!done() && blanks.find(next()) != std::string_view::npos) ++at;
  }
  std::string_view token() {
    const auto start = at;
    while (!done() && is_tchar(next())) ++at;
    return text.substr(start, at - start);
  }
  // A quoted-string, unquoted; nothing when it does not end.
  std::optional<std::string> quoted() {
    std::string value;
    for (++at; !done(); ++at) {
      if (next() == '"') {
        ++at;
        return value;
      }
      if (next() == '\\' && ++at == text.size()) break;
      value += next();
    }
    return std::nullopt;
  }
};

// The `for=` value of each element of every Forwarded field, in order: empty for an
// element without one or with two. Nothing when a field does not read as RFC 7239 says.
std::optional<std::vector<std::string>> forwarded_hops(const fields& fields) {
  std::vector<std::string> hops;
  for (auto [line, end] = fields.equal_range(field::forwarded); line != end; ++line) {
    ForwardedReader reader{line->value()};
    std::size_t pairs = 0;
    std::size_t fors = 0;
    std::string hop;
    // After a pair comes ";", "," or the end.
    bool after_pair = false;
    const auto end_element = [&] {
      if (pairs > 0) hops.push_back(fors == 1 ? hop : std::string());
      pairs = fors = 0;
      hop.clear();
      after_pair = false;
    };
    for (;;) {
      reader.skip_blanks();
      if (reader.done()) break;
      if (reader.next() == ',' || reader.next() == ';') {
        if (reader.next() == ',') end_element();
        after_pair = false;
        ++reader.at;
        continue;
      }
      if (after_pair) return std::nullopt;
      const auto name = reader.token();
      if (name.empty() || reader.done() || reader.next() != '=') return std::nullopt;
      ++reader.at;
      std::optional<std::string> value;
      if (!reader.done() && reader.next() == '"')
        value = reader.quoted();
      else if (const auto token = reader.token(); !token.empty())
        value = std::string(token);
      if (!value) return std::nullopt;
      ++pairs;
      if (boost::beast::iequals(name, for_parameter)) {
        ++fors;
        hop = std::move(*value);
      }
      after_pair = true;
    }
    end_element();
  }
  return hops;
}

}  // namespace

bool TrustedProxies::contains(const ip::address& address) const {
  const auto plain = unmapped(address);
  // is_subnet_of takes proper subsets only: a block of one address is matched as equal.
  if (plain.is_v4()) {
    const ip::network_v4 host(plain.to_v4(), v4_bits);
    return std::any_of(v4.begin(), v4.end(),
                       [&](const auto& block) { return host == block || host.is_subnet_of(block); });
  }
  // Without its zone, which the blocks do not have either.
  const ip::network_v6 host(ip::address_v6(plain.to_v6().to_bytes()), v6_bits);
  return std::any_of(v6.begin(), v6.end(),
                     [&](const auto& block) { return host == block || host.is_subnet_of(block); });
}

std::string TrustedProxies::describe() const {
  std::string text;
  const auto add = [&](const std::string& block) { text += (text.empty() ? "" : ", ") + block; };
  for (const auto& block : v4) add(block.to_string());
  for (const auto& block : v6) add(block.to_string());
  return text;
}

TrustedProxies parse_trusted_proxies(std::string_view text) {
  TrustedProxies trusted;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(list_separators, at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(list_separators, start), text.size());
    add_trusted(trusted, text.substr(start, end - start));
    at = end;
  }
  return trusted;
}

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

ip::address client_address(const ip::address& peer, const fields& fields, const TrustedProxies& trusted) {
  const auto plain_peer = unmapped(peer);
  if (!trusted.contains(plain_peer)) return plain_peer;
  auto hops = x_forwarded_for_hops(fields);
  if (hops.empty()) {
    auto forwarded = forwarded_hops(fields);
    if (!forwarded) return plain_peer;
    hops = std::move(*forwarded);
  }
  // From the right, each hop was added by the proxy one step nearer: the first one not
  // trusted is the client that proxy saw. Anything before it may be made up by the client.
  std::optional<ip::address> leftmost;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = node_address(*hop);
    if (!address) return plain_peer;
    if (!trusted.contains(*address)) return *address;
    leftmost = address;
  }
  return leftmost.value_or(plain_peer);
}

}  // namespace http
