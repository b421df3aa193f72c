#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Whether `c` is one of the bidirectional embedding, override and isolate controls
// (U+202A-U+202E, U+2066-U+2069), which reorder the text that follows them on screen.
bool bidi_control(char32_t c);

// `text` with every control character (C0, DEL, C1), the line and paragraph separators
// U+2028/U+2029 and the bidirectional controls written as an escape: \n, \r, \t, \xNN
// or \uNNNN; each byte that is not part of well-formed UTF-8 as \xNN. Nothing else
// changes. Log lines go through it, so that no value a client sent can start a line of
// its own or make a line read differently from what it holds.
std::string escape_controls(std::string_view text);

// Appends escape_controls(text) to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace util
