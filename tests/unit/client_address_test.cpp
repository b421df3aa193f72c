#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* trusted_list = "127.0.0.1, 10.0.0.0/8 ::1\tfd00::/8";
constexpr const char* proxy = "127.0.0.1";

TEST(TrustedProxies, ReadsAddressesAndBlocksOfBothFamilies) {
  const struct {
    const char* text;
    const char* described;
  } cases[] = {
      {"", ""},
      {" , ", ""},
      {trusted_list, "127.0.0.1/32, 10.0.0.0/8, ::1/128, fd00::/8"},
      {"0.0.0.0/0,::/0", "0.0.0.0/0, ::/0"},
      // IPv4-mapped addresses and blocks are matched as the IPv4 ones they are.
      {"::ffff:127.0.0.1", "127.0.0.1/32"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(http::parse_trusted_proxies(item.text).describe(), item.described);
  }
}

TEST(TrustedProxies, RefusesWhatIsNoAddressOrBlock) {
  for (const char* bad : {"localhost", "127.0.0.256", "127.0.0.1:80", "[::1]", "10.0.0.0/33", "::/129", "10.0.0.0/",
                          "/8", "10.0.0.0/8/8", "10.0.0.0/-1", "10.0.0.0/99999999999999999999", "fe80::1%eth0",
                          "10.0.0.1/8", "fd00::1/8", "127.0.0.1;10.0.0.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(http::parse_trusted_proxies(bad), std::invalid_argument);
  }
}

TEST(TrustedProxies, ContainsTheAddressesOfItsBlocks) {
  const auto trusted = http::parse_trusted_proxies(trusted_list);
  const struct {
    const char* address;
    bool contained;
  } cases[] = {
      {"127.0.0.1", true},      {"127.0.0.2", false},   {"::ffff:127.0.0.1", true}, {"10.0.0.0", true},
      {"10.255.255.255", true}, {"11.0.0.0", false},    {"9.255.255.255", false},   {"::1", true},
      {"::2", false},           {"fd12:3456::1", true}, {"fe00::1", false},         {"::ffff:10.1.2.3", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.address);
    EXPECT_EQ(trusted.contains(asio::ip::make_address(item.address)), item.contained);
  }
  EXPECT_FALSE(http::TrustedProxies{}.contains(asio::ip::make_address(proxy)));
}

TEST(ClientAddress, IsTheRightmostUntrustedAddressATrustedProxyNames) {
  const auto trusted = http::parse_trusted_proxies(trusted_list);
  const struct {
    const char* name;
    const char* peer;
    Fields fields;
    const char* client;
  } cases[] = {
      {"a peer without fields", proxy, {}, proxy},
      {"an untrusted peer's fields are ignored", "198.51.100.9", {{"X-Forwarded-For", "203.0.113.7"}}, "198.51.100.9"},
      {"an untrusted peer's Forwarded too", "127.0.0.2", {{"Forwarded", "for=203.0.113.7"}}, "127.0.0.2"},
      {"one forwarded client", proxy, {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"the name is read in any case", proxy, {{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
      {"what the client made up is left of it",
       proxy,
       {{"X-Forwarded-For", "198.51.100.1,203.0.113.7"}},
       "203.0.113.7"},
      {"trusted hops are passed over", proxy, {{"X-Forwarded-For", "203.0.113.7, 10.1.2.3 ,::1"}}, "203.0.113.7"},
      {"fields in order",
       proxy,
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}},
       "203.0.113.7"},
      {"all trusted: the leftmost", proxy, {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {"junk where the client is", proxy, {{"X-Forwarded-For", "203.0.113.7, junk"}}, proxy},
      {"junk behind trusted hops", proxy, {{"X-Forwarded-For", "junk, 10.0.0.1"}}, proxy},
      {"junk left of the client", proxy, {{"X-Forwarded-For", "junk, 203.0.113.7"}}, "203.0.113.7"},
      {"a name", proxy, {{"X-Forwarded-For", "client.example"}}, proxy},
      {"no IPv4 address", proxy, {{"X-Forwarded-For", "203.0.113.300"}}, proxy},
      {"a zone", proxy, {{"X-Forwarded-For", "fe80::1%eth0"}}, proxy},
      {"IPv4 and a port", proxy, {{"X-Forwarded-For", "203.0.113.7:4711"}}, "203.0.113.7"},
      {"a bad port", proxy, {{"X-Forwarded-For", "203.0.113.7:"}}, proxy},
      {"a long port", proxy, {{"X-Forwarded-For", "203.0.113.7:123456"}}, proxy},
      {"IPv6", proxy, {{"X-Forwarded-For", "2001:DB8::7"}}, "2001:db8::7"},
      {"IPv6 in brackets with a port", proxy, {{"X-Forwarded-For", "[2001:db8::7]:4711"}}, "2001:db8::7"},
      {"IPv4 in brackets", proxy, {{"X-Forwarded-For", "[203.0.113.7]"}}, proxy},
      {"an IPv4-mapped client", proxy, {{"X-Forwarded-For", "::ffff:203.0.113.7"}}, "203.0.113.7"},
      {"an IPv4-mapped proxy", "::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"an untrusted IPv4-mapped peer", "::ffff:198.51.100.9", {{"X-Forwarded-For", "203.0.113.7"}}, "198.51.100.9"},
      {"an IPv6 proxy in a block", "fd00::5", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"an empty list", proxy, {{"X-Forwarded-For", " , ,"}}, proxy},
      {"X-Forwarded-For before Forwarded",
       proxy,
       {{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
      {"an empty X-Forwarded-For leaves Forwarded",
       proxy,
       {{"X-Forwarded-For", ""}, {"Forwarded", "for=203.0.113.7"}},
       "203.0.113.7"},
      {"Forwarded", proxy, {{"Forwarded", "for=203.0.113.7"}}, "203.0.113.7"},
      {"Forwarded with other pairs",
       proxy,
       {{"Forwarded", "proto=https;For=\"203.0.113.7:80\";by=10.0.0.1"}},
       "203.0.113.7"},
      {"Forwarded IPv6 and a port", proxy, {{"Forwarded", "for=\"[2001:db8::7]:4711\""}}, "2001:db8::7"},
      {"Forwarded with an obfuscated port", proxy, {{"Forwarded", "for=\"203.0.113.7:_p1\""}}, "203.0.113.7"},
      {"Forwarded elements",
       proxy,
       {{"Forwarded", "for=198.51.100.1, for=203.0.113.7;proto=http, for=10.0.0.3"}},
       "203.0.113.7"},
      {"Forwarded fields", proxy, {{"Forwarded", "for=198.51.100.1"}, {"Forwarded", "for=203.0.113.7"}}, "203.0.113.7"},
      {"a quoted pair", proxy, {{"Forwarded", "for=\"203.0.113.\\7\""}}, "203.0.113.7"},
      {"unknown", proxy, {{"Forwarded", "for=unknown"}}, proxy},
      {"an obfuscated node", proxy, {{"Forwarded", "for=_hidden, for=10.0.0.1"}}, proxy},
      {"an unknown node left of the client", proxy, {{"Forwarded", "for=unknown, for=203.0.113.7"}}, "203.0.113.7"},
      {"an element without for", proxy, {{"Forwarded", "for=198.51.100.1, proto=https"}}, proxy},
      {"an element with two", proxy, {{"Forwarded", "for=203.0.113.7;for=198.51.100.1"}}, proxy},
      {"an unterminated quote", proxy, {{"Forwarded", "for=\"203.0.113.7"}}, proxy},
      {"an unquoted IPv6 node", proxy, {{"Forwarded", "for=[2001:db8::7]"}}, proxy},
      {"pairs without a semicolon", proxy, {{"Forwarded", "for=203.0.113.7 by=10.0.0.1"}}, proxy},
      {"a pair without a name", proxy, {{"Forwarded", "=203.0.113.7"}}, proxy},
      {"a pair without a value", proxy, {{"Forwarded", "for="}}, proxy},
      {"one bad field spoils the rest", proxy, {{"Forwarded", "for=203.0.113.7"}, {"Forwarded", "for"}}, proxy},
      {"empty Forwarded elements", proxy, {{"Forwarded", ", ;, for=203.0.113.7,"}}, "203.0.113.7"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    boost::beast::http::fields fields;
    for (const auto& [name, value] : item.fields) fields.insert(name, value);
    EXPECT_EQ(http::client_address(asio::ip::make_address(item.peer), fields, trusted).to_string(), item.client);
  }
}

TEST(ClientAddress, NoTrustedProxyMeansThePeer) {
  boost::beast::http::fields fields;
  fields.insert("X-Forwarded-For", "203.0.113.7");
  fields.insert(boost::beast::http::field::forwarded, "for=203.0.113.8");
  EXPECT_EQ(http::client_address(asio::ip::make_address(proxy), fields, {}).to_string(), proxy);
  EXPECT_EQ(http::client_address(asio::ip::make_address("::ffff:127.0.0.1"), fields, {}).to_string(), proxy);
}

}  // namespace
