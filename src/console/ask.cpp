#include "console/ask.hpp"

#include "async/callback.hpp"
#include "console/status.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace console {
namespace {

// Process-wide: the terminal settings from before echo was turned off, while a hidden
// question waits. Written on the reading thread, read at exit on the main thread.
std::mutex terminal_mutex;
std::optional<termios> settings_to_restore;

void restore_locked() {
  if (settings_to_restore) tcsetattr(STDIN_FILENO, TCSANOW, &*settings_to_restore);
  settings_to_restore.reset();
}

// Reads one line from standard input; echo is off meanwhile when asked and possible.
std::optional<std::string> read_line(bool hidden) {
  termios saved{};
  const bool hide = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    std::lock_guard lock(terminal_mutex);
    settings_to_restore = saved;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (hide) {
    {
      std::lock_guard lock(terminal_mutex);
      restore_locked();
    }
    print_line("");
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void restore_terminal() {
  std::lock_guard lock(terminal_mutex);
  restore_locked();
}

async::awaitable<std::string> ask(std::string prompt, bool hidden) {
  print_block(prompt);
  // The read blocks, so it runs on a thread of its own.
  auto line = co_await async::result_of<std::optional<std::string>>(
      [hidden](auto deliver) { std::thread([deliver, hidden] { deliver(read_line(hidden)); }).detach(); });
  if (!line) throw Closed();
  co_return *line;
}

}  // namespace console
