#include "http/refusal_log.hpp"

#include "util/escape.hpp"
#include "util/rate_limit.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace http {
namespace {

// About six lines a second per client at most: a day-long flood from one address writes
// some tens of megabytes, and one from a crowd of addresses ten times that at most.
constexpr std::uint64_t lines_per_client = 30;
constexpr std::uint64_t lines_of_all_clients = 10 * lines_per_client;
constexpr auto window = std::chrono::seconds(5);
// Clients counted apart; beyond them, newcomers share one budget (see KeyedRateLimit).
constexpr std::size_t clients_counted_apart = 4096;
// What the lines call the clients that share that budget.
constexpr std::string_view shared_clients = "other clients";
// A route longer than this is cut in the line: the target itself may be 64 KiB.
constexpr std::size_t route_shown = 200;

// Touched by the event loop's thread only.
util::KeyedRateLimit refusal_lines(lines_per_client, lines_of_all_clients, window, clients_counted_apart);

}  // namespace

void log_refusal(unsigned status, std::string_view client, std::string_view route, std::string_view reason) {
  const std::string shown_client = util::escape_controls(client);
  const auto verdict = refusal_lines.take(std::string(client), util::KeyedRateLimit::clock::now());
  const std::string_view who = verdict.shared ? shared_clients : std::string_view(shown_client);
  if (!verdict.allowed) {
    if (verdict.first_drop)
      spdlog::warn(
          "More than {} requests from {} refused within {} s: their lines are dropped for the rest of those {} s",
          lines_per_client, who, window.count(), window.count());
    if (verdict.first_ceiling_drop)
      spdlog::warn("More than {} requests refused within {} s: their lines are dropped for the rest of those {} s",
                   lines_of_all_clients, window.count(), window.count());
    return;
  }
  if (verdict.others_dropped_before > 0)
    spdlog::warn("{} lines of refused requests were dropped", verdict.others_dropped_before);
  if (verdict.dropped_before > 0)
    spdlog::warn("{} lines of refused requests were dropped (from {})", verdict.dropped_before, who);
  spdlog::warn("Request refused with {} from {} to {}: {}", status, shown_client,
               util::escape_controls(route.substr(0, route_shown)) + (route.size() > route_shown ? "…" : ""),
               util::escape_controls(reason));
}

}  // namespace http
