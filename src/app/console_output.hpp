#pragma once

#include <iostream>
#include <string_view>

namespace app {

// One status line for the operator on standard output, flushed at once so that a pipe
// sees it while the service runs.
inline void print_line(std::string_view text) { std::cout << text << std::endl; }

}  // namespace app
