/*
 * Reads the length of a flood wait from a TDLib error's code and message text, and gives nothing
 * for other errors.
 */
#include "telegram/flood_wait.hpp"

#include "util/parse_int.hpp"

#include <string_view>

namespace telegram {
namespace {

constexpr int too_many_requests = 429;
constexpr std::string_view retry_prefix = "Too Many Requests: retry after ";

}  // namespace

std::optional<std::int64_t> flood_wait_seconds(const TdError& error) {
  const std::string_view message = error.what();
  if (error.code != too_many_requests || !message.starts_with(retry_prefix)) return std::nullopt;
  const auto seconds = util::parse_int(message.substr(retry_prefix.size()));
  // A wait of zero or an unreadable number counts as no flood wait, so a value that is returned is
  // at least 1.
  if (!seconds || *seconds <= 0) return std::nullopt;
  return seconds;
}

}  // namespace telegram
