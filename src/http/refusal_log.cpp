#include "http/refusal_log.hpp"

#include "util/escape.hpp"
#include "util/rate_limit.hpp"

#include <spdlog/spdlog.h>

namespace http {
namespace {

// About six lines a second at most: a day-long flood writes some tens of megabytes.
constexpr std::uint64_t lines_per_window = 30;
constexpr auto window = std::chrono::seconds(5);
// A route longer than this is cut in the line: the target itself may be 64 KiB.
constexpr std::size_t route_shown = 200;

// Touched by the event loop's thread only.
util::RateLimit refusal_lines(lines_per_window, window);

}  // namespace

void log_refusal(unsigned status, std::string_view peer, std::string_view route, std::string_view reason) {
  const auto verdict = refusal_lines.take(util::RateLimit::clock::now());
  if (!verdict.allowed) {
    if (verdict.first_drop)
      spdlog::warn("More than {} requests refused within {} s: their lines are dropped for the rest of those {} s",
                   lines_per_window, window.count(), window.count());
    return;
  }
  if (verdict.dropped_before > 0) spdlog::warn("{} lines of refused requests were dropped", verdict.dropped_before);
  spdlog::warn("Request refused with {} from {} to {}: {}", status, util::escape_controls(peer),
               util::escape_controls(route.substr(0, route_shown)) + (route.size() > route_shown ? "…" : ""),
               util::escape_controls(reason));
}

}  // namespace http
