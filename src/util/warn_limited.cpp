#include "util/warn_limited.hpp"

#include "util/rate_limit.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <string>

namespace util {
namespace {

constexpr auto window = std::chrono::seconds(5);

// Kinds are named by the code that logs, so the map stays small.
std::map<std::string, RateLimit, std::less<>> limits;

}  // namespace

void warn_limited(std::string_view kind, std::string_view message) {
  auto it = limits.find(kind);
  if (it == limits.end()) it = limits.emplace(std::string(kind), RateLimit(1, window)).first;
  const auto verdict = it->second.take(RateLimit::clock::now());
  if (!verdict.allowed) return;
  if (verdict.dropped_before > 0)
    spdlog::warn("{} ({} more like it were not logged)", message, verdict.dropped_before);
  else
    spdlog::warn("{}", message);
}

}  // namespace util
