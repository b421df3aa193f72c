#pragma once

namespace app {

enum class LogFormat {
  // "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message", and " request_id=ID" on a request's lines
  text,
  // {"time": "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm", "level": "LEVEL", "message": "...",
  // "request_id": "ID" on a request's lines}
  json,
};

// Sets up the process's one logging facility: threshold INFO, one line per message on
// standard error in `format`. Everything logs through spdlog's default logger afterwards.
void setup_logging(LogFormat format = LogFormat::text);

}  // namespace app
