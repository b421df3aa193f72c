// Boost's assertions in the fuzz targets: a failed one is a finding like any crash (printed,
// then abort, so that libFuzzer keeps the input), but for one assertion of Beast 1.81's
// chunk parser that is itself wrong: it asks for 5 bytes where the last chunk ("0\r\n",
// fed a few bytes at a time) may have 3, and the code after it handles those (fixed in
// Beast by boostorg/beast#2861). The service's builds leave assertions out (NDEBUG).
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp"))
    return;
  std::fprintf(stderr, "Boost assertion failed: %s%s%s in %s (%s:%ld)\n", expr, msg ? ": " : "", msg ? msg : "",
               function, file, line);
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
