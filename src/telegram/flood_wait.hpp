#pragma once
// Telegram's flood control. TDLib waits out Telegram's flood waits itself and sends the
// request again, as long as one request's waits add up to at most a minute; only beyond
// that does it answer 429 "Too Many Requests: retry after N" (ErrorKind::flood_wait).
// tgate does not try again then: with what TDLib has waited already, the wait is over a
// minute, longer than an HTTP client should wait, and a new attempt would start over.

#include "telegram/error.hpp"

#include "util/warn_limited.hpp"

#include <fmt/format.h>

#include <string_view>

namespace telegram {

// The WARNING for a request that TDLib gave up on for Telegram's flood control; nothing
// for other errors. A flood wait meets every request for a while: one line every few
// seconds says so, with the count of those left out.
inline void warn_if_flood_wait(const TdError& error, std::string_view what) {
  if (error.kind != ErrorKind::flood_wait) return;
  util::warn_limited("flood wait", fmt::format("Telegram's flood control holds up {} for {} s more, after the waits "
                                               "TDLib takes by itself: not trying again",
                                               what, error.retry_after));
}

}  // namespace telegram
