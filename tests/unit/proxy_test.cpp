/*
 * Runs telegram::parse_proxy over tables of values. An accepted value must yield a type, host and
 * port, an empty one yields no proxy, and a malformed one must throw ProxyError with a telling
 * fragment in its message. Type names match in lower case only.
 */
#include "telegram/proxy_setting.hpp"

#include <gtest/gtest.h>

namespace {

using telegram::Proxy;
using telegram::ProxyType;

TEST(ParseProxy, ReadsTypeHostAndPort) {
  struct Case {
    const char* value;
    ProxyType type;
    const char* host;
    std::int64_t port;
  };
  const Case cases[] = {
      {"socks5:127.0.0.1:1080", ProxyType::socks5, "127.0.0.1", 1080},
      {"socks5://127.0.0.1:1080", ProxyType::socks5, "127.0.0.1", 1080},
      {"socks4:proxy.example:1080", ProxyType::socks4, "proxy.example", 1080},
      {"http://proxy:3128", ProxyType::http, "proxy", 3128},
      {"http:h// ost:99999", ProxyType::http, "h ost", 99999},  // "//" removed everywhere; port unchecked
      {"socks5:h: 12 ", ProxyType::socks5, "h", 12},
  };
  for (const auto& c : cases) {
    auto proxy = telegram::parse_proxy(c.value);
    ASSERT_TRUE(proxy.has_value()) << c.value;
    EXPECT_EQ(proxy->type, c.type) << c.value;
    EXPECT_EQ(proxy->host, c.host) << c.value;
    EXPECT_EQ(proxy->port, c.port) << c.value;
  }
}

TEST(ParseProxy, EmptyValueIsNoProxy) { EXPECT_FALSE(telegram::parse_proxy("").has_value()); }

TEST(ParseProxy, RejectsMalformedValues) {
  struct Case {
    const char* value;
    const char* message_fragment;
  };
  const Case cases[] = {
      {"SOCKS5:127.0.0.1:1080", "Unsupported proxy type. Use 'socks4', 'socks5', or 'http'."},
      {"https:h:1", "Unsupported proxy type. Use 'socks4', 'socks5', or 'http'."},
      {"socks5://user:pass@h:1080", "4 pieces"},
      {"socks5:h", "2 pieces"},
      {"socks5:h:port", "port"},
      {"socks5:h:", "port"},
      {"socks5:[::1]:1080", "pieces"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the next line means nothing was thrown. An exception of another type passes the
      // handler and fails the test.
      telegram::parse_proxy(c.value);
      ADD_FAILURE() << c.value << " accepted";
    } catch (const telegram::ProxyError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_fragment), std::string::npos)
          << c.value << ": " << error.what();
    }
  }
}

}  // namespace
