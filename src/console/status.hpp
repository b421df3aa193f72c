#pragma once
// Status output for the operator: standard output, one line per message, no time stamp.

#include <iostream>
#include <string_view>

namespace console {

// One status line, flushed at once so that a pipe sees it while the service runs.
inline void print_line(std::string_view text) { std::cout << text << std::endl; }

// Text that carries its own line ends (a drawn QR code), flushed at once.
inline void print_block(std::string_view text) { std::cout << text << std::flush; }

}  // namespace console
