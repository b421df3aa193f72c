#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace telegram {

// Asks the operator on the console: prints the prompt on standard output and reads one
// line from standard input on a helper thread, so the event loop keeps serving. With
// `hidden` the answer is not echoed when standard input is a terminal. Throws when
// standard input is closed.
boost::asio::awaitable<std::string> ask_console(std::string prompt, bool hidden = false);

}  // namespace telegram
