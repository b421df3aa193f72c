#include "http/cors.hpp"
#include "http/message.hpp"
#include "http/request_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(CorsOrigins, ReadsOriginListsAndRefusesWhatIsNoOrigin) {
  const auto listed = http::parse_cors_origins(" https://a.example, http://b.example:8080\thttps://c.example ");
  EXPECT_FALSE(listed.any);
  EXPECT_EQ(listed.origins,
            (std::vector<std::string>{"https://a.example", "http://b.example:8080", "https://c.example"}));
  EXPECT_TRUE(listed.allows("http://b.example:8080"));
  EXPECT_FALSE(listed.allows("http://b.example"));  // another port is another origin
  EXPECT_FALSE(listed.allows(""));
  EXPECT_TRUE(http::parse_cors_origins("*").allows("https://anyone.example"));
  EXPECT_FALSE(http::parse_cors_origins("").enabled());

  for (const char* bad : {"https://a.example/", "https://a.example/path", "a.example", "ftp://a.example",
                          "https://user@a.example", "https://a.example?x=1", "https://"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(http::parse_cors_origins(bad), std::invalid_argument);
  }
}

TEST(HttpDate, IsTheImfFixdateInGmt) {
  using namespace std::chrono;
  EXPECT_EQ(http::http_date(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// A client's id is taken only when it can go into a header, a log line and a URI
// reference as it is; any other gets a made one, each new.
TEST(RequestId, TakesSafeIdsAndMakesOthers) {
  for (const std::string& id : std::vector<std::string>{"a", "Req-1.2_3~x", std::string(128, 'z')}) {
    EXPECT_TRUE(http::acceptable_request_id(id)) << id;
    EXPECT_EQ(http::request_id(id), id);
  }
  for (const std::string& id : std::vector<std::string>{"", "a b", "a/b", "urn:x", "a\"b", "\xd0\xb8",
                                                        "x\r\nSet-Cookie: y", std::string(129, 'z')}) {
    EXPECT_FALSE(http::acceptable_request_id(id)) << id;
    const auto made = http::request_id(id);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
    EXPECT_NE(made, http::request_id(id));
  }
}

}  // namespace
