#pragma once

#include <string>
#include <string_view>

namespace util {

// `text` with every control character (C0, DEL, C1) and the line and paragraph
// separators U+2028/U+2029 written as an escape: \n, \r, \t, \xNN or \uNNNN. Nothing else
// changes, bytes that are not UTF-8 included. Log lines go through it, so that no value a
// client sent can start a line of its own.
std::string escape_controls(std::string_view text);

// Appends escape_controls(text) to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace util
