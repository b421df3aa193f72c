#pragma once
// What the fuzz targets share: a check that stops the run as a finding, and views of
// the fuzzer's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// An invariant that failed is a finding, like a crash: print it and abort, so that
// libFuzzer writes the input to a file.
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between NUL bytes, so that one input can carry several strings.
inline std::vector<std::string_view> nul_separated(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find('\0');
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace fuzz
