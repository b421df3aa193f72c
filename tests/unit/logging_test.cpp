/*
 * Checks the lines that spdlog calls leave on stderr once app::setup_logging has chosen text or
 * JSON output. Each test sets the format, captures stderr, logs, then takes the captured text back
 * to split or search it. The format is shared by the whole process, so the tests that switch to
 * JSON go back to text before they check anything: a parse that throws then cannot leave JSON on
 * for later tests.
 */
#include "app/logging.hpp"

#include "async/request_context.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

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
    // When the last line has no newline, end is npos and the count is huge; substr cuts it to what
    // is left, and start then moves to out.size() to end the loop.
    const std::string text = out.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    seen.emplace_back(match[2], match[3]);
    start = end == std::string::npos ? out.size() : end + 1;
  }
  // Three entries for four calls: the debug line must leave nothing, and the warn level has to
  // read WARNING.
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

// TGATE_LOG_FORMAT=json: every line one JSON object with its time, level and message;
// what a text line escapes stays escaped, so any JSON reader takes every line.
TEST(Logging, WritesOneJsonObjectPerLineWhenAsked) {
  app::setup_logging(app::LogFormat::json);
  testing::internal::CaptureStderr();
  spdlog::debug("hidden below the threshold");
  spdlog::info("开始处理请求: \"quoted\" \\ back");
  spdlog::warn("line\nbreak and \xff byte");
  spdlog::error("broken: {}", 42);
  const std::string out = testing::internal::GetCapturedStderr();
  app::setup_logging();

  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
  std::vector<std::pair<std::string, std::string>> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const auto line = boost::json::parse(out.substr(start, end - start)).as_object();
    // Just time, level and message: a line logged outside a request must not carry a request_id
    // key.
    EXPECT_EQ(line.size(), 3u);
    EXPECT_TRUE(std::regex_match(std::string(line.at("time").as_string()), time)) << line;
    seen.emplace_back(line.at("level").as_string(), line.at("message").as_string());
    start = end == std::string::npos ? out.size() : end + 1;
  }
  // Compared after JSON decoding. The quotes and the single backslash come back as they were
  // logged, while the line break is still the two characters \n and the 0xff byte, which is not
  // valid UTF-8, the four characters \xff.
  const std::vector<std::pair<std::string, std::string>> expected = {{"INFO", "开始处理请求: \"quoted\" \\ back"},
                                                                     {"WARNING", "line\\nbreak and \\xff byte"},
                                                                     {"ERROR", "broken: 42"}};
  EXPECT_EQ(seen, expected);
}

// A request's work runs on its RequestExecutor: its lines name the request across every
// wait, and the lines of other work in between do not.
TEST(Logging, LinesOfARequestsWorkNameItAcrossItsWaits) {
  app::setup_logging();
  asio::io_context loop;
  // id and pause are taken by value, so they live in the coroutine's frame and outlast the
  // co_spawn statement that passes them.
  const auto request = [&](std::string id, std::chrono::milliseconds pause) -> async::awaitable<void> {
    async::steady_timer timer(co_await asio::this_coro::executor);
    spdlog::info("start {}", id);
    timer.expires_after(pause);
    co_await timer.async_wait();
    spdlog::info("after the wait {}", id);
  };
  const auto on = [&](const char* id) {
    return async::RequestExecutor(loop.get_executor(), std::make_shared<const std::string>(id));
  };
  app::setup_logging(app::LogFormat::json);
  testing::internal::CaptureStderr();
  asio::co_spawn(on("first-1"), request("a", std::chrono::milliseconds(20)), asio::detached);
  // The waits are 20 ms and 5 ms, so b is due while a still waits: each resumption has to bring
  // back its own id, not the one last in use.
  asio::co_spawn(on("second-2"), request("b", std::chrono::milliseconds(5)), asio::detached);
  // Goes to the bare loop beside the requests' steps, so an id left set by one of them would show
  // up in this line.
  asio::post(loop, [] { spdlog::info("other work"); });
  loop.run();
  spdlog::info("outside");
  std::istringstream out(testing::internal::GetCapturedStderr());
  app::setup_logging();
  // Keyed by message, so the order in which the timers fire does not matter; the messages must
  // differ, or a later line would replace an earlier one.
  std::map<std::string, std::string> request_of;  // message -> request_id ("" for none)
  for (std::string text; std::getline(out, text);) {
    const auto line = boost::json::parse(text).as_object();
    const auto* id = line.if_contains("request_id");
    request_of[std::string(line.at("message").as_string())] = id ? std::string(id->as_string()) : "";
  }
  EXPECT_EQ(request_of, (std::map<std::string, std::string>{{"start a", "first-1"},
                                                            {"after the wait a", "first-1"},
                                                            {"start b", "second-2"},
                                                            {"after the wait b", "second-2"},
                                                            {"other work", ""},
                                                            {"outside", ""}}));
}

// Text lines keep their fixed layout inside a request's work too: the id is for JSON lines.
TEST(Logging, TextLinesOfARequestKeepTheirLayout) {
  app::setup_logging();
  testing::internal::CaptureStderr();
  {
    // Declared before the scope that is given its address, so it is destroyed after it.
    const std::string id = "text-3";
    const async::RequestScope scope(&id);
    spdlog::warn("in a request");
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.ends_with(" - WARNING - in a request\n")) << out;
}

}  // namespace
