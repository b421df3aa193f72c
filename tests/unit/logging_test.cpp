#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>

namespace {

TEST(Logging, WritesTheAgreedLineLayoutAtInfoAndAbove) {
  app::setup_logging();
  testing::internal::CaptureStderr();
  spdlog::debug("hidden below the threshold");
  spdlog::info("开始处理请求: a");
  spdlog::warn("careful");
  spdlog::error("broken: {}", 42);
  const std::string out = testing::internal::GetCapturedStderr();

  const std::regex line(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - (INFO|WARNING|ERROR) - (.*))");
  std::vector<std::pair<std::string, std::string>> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string text = out.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    seen.emplace_back(match[2], match[3]);
    start = end == std::string::npos ? out.size() : end + 1;
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "开始处理请求: a"}, {"WARNING", "careful"}, {"ERROR", "broken: 42"}};
  EXPECT_EQ(seen, expected);
}

// A value a client sent cannot end the line and write a line of its own.
TEST(Logging, EscapesLineBreaksInMessages) {
  app::setup_logging();
  testing::internal::CaptureStderr();
  spdlog::info("keyword={}", "x\n2026-01-01 00:00:00,000 - ERROR - forged\r");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(" - INFO - keyword=x\\n2026-01-01 00:00:00,000 - ERROR - forged\\r\n"), std::string::npos) << out;
}

}  // namespace
