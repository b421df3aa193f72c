#pragma once

namespace app {

// Sets up the process's one logging facility: threshold INFO, lines
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" on standard error.
// Everything logs through spdlog's default logger afterwards.
void setup_logging();

}  // namespace app
