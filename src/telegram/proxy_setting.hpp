#pragma once
// The operator's proxy for the Telegram connection (--proxy); it never applies to the
// HTTP server.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace telegram {

enum class ProxyType { socks4, socks5, http };

struct Proxy {
  ProxyType type;
  std::string host;   // exactly as written
  std::int64_t port;  // not validated here; a bad port fails when the connection is made
};

struct ProxyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses "type:host:port" ("type://host:port" reads the same). Nothing for an empty
// value. Throws ProxyError for a malformed value or an unsupported type.
std::optional<Proxy> parse_proxy(const std::string& value);

// The proxy as the operator wrote it: "socks5:127.0.0.1:1080".
std::string describe(const Proxy& proxy);

}  // namespace telegram
