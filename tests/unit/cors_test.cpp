#include "http/cors.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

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

}  // namespace
