#include "app/logging.hpp"

#include "async/request_context.hpp"
#include "util/escape.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <ctime>
#include <memory>

namespace app {
namespace {

// spdlog's own level names are lower case ("info", "warning"); ours are upper case.
std::string_view level_name(spdlog::level::level_enum level) {
  std::string_view name = "INFO";
  switch (level) {
    case spdlog::level::trace:
      name = "DEBUG";
      break;
    case spdlog::level::debug:
      name = "DEBUG";
      break;
    case spdlog::level::info:
      name = "INFO";
      break;
    case spdlog::level::warn:
      name = "WARNING";
      break;
    case spdlog::level::err:
      name = "ERROR";
      break;
    case spdlog::level::critical:
      name = "CRITICAL";
      break;
    default:
      break;
  }
  return name;
}

class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// A whole line as one JSON object, for log pipelines that read JSON (journald, Loki). The
// message is escaped as in text lines first, so that it is valid UTF-8 for any JSON reader.
class JsonLine final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& local, spdlog::memory_buf_t& dest) override {
    std::string message;
    util::append_escaped(message, std::string_view(msg.payload.data(), msg.payload.size()));
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    char offset[8] = "";
    std::strftime(offset, sizeof offset, "%z", &local);
    const std::string_view zone(offset);
    boost::json::object line{
        {"time", fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}:{}", local.tm_year + 1900, local.tm_mon + 1,
                             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, zone.substr(0, 3),
                             zone.substr(3))},
        {"level", level_name(msg.level)},
        {"message", message}};
    if (const auto id = async::current_request_id(); !id.empty()) line["request_id"] = id;
    const auto text = boost::json::serialize(line);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JsonLine>(); }
};

// The message with control characters escaped: a value a client sent (a keyword, a
// channel name, a Range header) cannot end the line and forge one of its own.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string escaped;
    util::append_escaped(escaped, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

}  // namespace

void setup_logging(LogFormat format) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').add_flag<EscapedMessage>('&').add_flag<JsonLine>('J');
  formatter->set_pattern(format == LogFormat::json ? "%J" : "%Y-%m-%d %H:%M:%S,%e - %* - %&");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tgate", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace app
