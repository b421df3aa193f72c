#pragma once
// Questions to the operator: the prompt on standard output, the answer from standard input.

#include "async/asio.hpp"

#include <stdexcept>
#include <string>

namespace console {

// Standard input has ended: nobody can answer.
struct Closed : std::runtime_error {
  Closed() : std::runtime_error("standard input is closed; cannot ask the operator") {}
};

// Prints the prompt and reads one line from standard input on a helper thread, so the
// event loop keeps serving. With `hidden` the answer is not echoed when standard input
// is a terminal. Throws Closed when standard input has ended.
async::awaitable<std::string> ask(std::string prompt, bool hidden = false);

// Gives the terminal its echo back if a hidden question is still waiting; for the
// process's last moments (a signal may end it in the middle of a password prompt).
void restore_terminal();

}  // namespace console
