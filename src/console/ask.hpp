#pragma once
// Questions to the operator: the prompt on standard output, the answer from standard input.

#include "async/asio.hpp"

#include <string>

namespace console {

// Prints the prompt and reads one line from standard input on a helper thread, so the
// event loop keeps serving. With `hidden` the answer is not echoed when standard input
// is a terminal. Throws when standard input is closed.
async::awaitable<std::string> ask(std::string prompt, bool hidden = false);

}  // namespace console
