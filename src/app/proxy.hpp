#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace app {

enum class ProxyType { socks4, socks5, http };

// The proxy for the Telegram connection; it never applies to the HTTP server.
struct Proxy {
  ProxyType type;
  std::string host;  // exactly as written
  std::int64_t port;  // not validated here; a bad port fails when the connection is made
};

struct ProxyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses "type:host:port" ("type://host:port" reads the same). Nothing for an empty
// value. Throws ProxyError for a malformed value or an unsupported type.
std::optional<Proxy> parse_proxy(const std::string& value);

}  // namespace app
