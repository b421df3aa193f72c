/*
 * Turns the proxy setting into a Proxy and back into text. Parsing checks the number of pieces,
 * then the port, then the type, and the first failure decides the error.
 */
#include "telegram/proxy_setting.hpp"

#include "util/parse_int.hpp"
#include "util/split.hpp"

#include <boost/algorithm/string/erase.hpp>

#include <fmt/format.h>

namespace telegram {

std::optional<Proxy> parse_proxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const std::string without_slashes = boost::algorithm::erase_all_copy(value, "//");
  const auto pieces = util::split(without_slashes, ':');
  // A host that itself contains a colon gives more pieces and is refused.
  if (pieces.size() != 3)
    throw ProxyError(fmt::format("Invalid proxy format: expected type:host:port, got {} pieces", pieces.size()));

  auto port = util::parse_int(pieces[2]);
  if (!port) throw ProxyError(fmt::format("Invalid proxy port: '{}'", pieces[2]));

  ProxyType type;
  if (pieces[0] == "socks4")
    type = ProxyType::socks4;
  else if (pieces[0] == "socks5")
    type = ProxyType::socks5;
  else if (pieces[0] == "http")
    type = ProxyType::http;
  else
    throw ProxyError("Unsupported proxy type. Use 'socks4', 'socks5', or 'http'.");
  return Proxy{type, std::string(pieces[1]), *port};
}

std::string describe(const Proxy& proxy) {
  // http is the remaining case, so a new ProxyType needs a branch here as well as in parse_proxy.
  const char* type = proxy.type == ProxyType::socks4 ? "socks4" : proxy.type == ProxyType::socks5 ? "socks5" : "http";
  return fmt::format("{}:{}:{}", type, proxy.host, proxy.port);
}

}  // namespace telegram
