#pragma once
// WARNING lines that come in bursts (a flood wait meets every request for a while): one
// line per kind every few seconds, and the next line written says how many were left
// out, so that a burst cannot flood the log while its cause stays visible.

#include <string_view>

namespace util {

// Logs `message` at WARNING unless a line of the same `kind` (a fixed name, never text
// from outside) was written within the last 5 s. On the event loop thread only.
void warn_limited(std::string_view kind, std::string_view message);

}  // namespace util
