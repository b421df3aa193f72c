#include "console/ask.hpp"

#include "console/status.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <thread>

namespace console {
namespace {

// Reads one line from standard input; echo is off meanwhile when asked and possible.
std::optional<std::string> read_line(bool hidden) {
  termios saved{};
  const bool hide = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (hide) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    print_line("");
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

async::awaitable<std::string> ask(std::string prompt, bool hidden) {
  print_block(prompt);
  auto line = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [hidden](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::thread([shared, hidden] {
          auto answer = read_line(hidden);
          auto executor = asio::get_associated_executor(*shared);
          asio::dispatch(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        }).detach();
      },
      asio::use_awaitable);
  if (!line) throw std::runtime_error("standard input is closed; cannot ask the operator");
  co_return *line;
}

}  // namespace console
