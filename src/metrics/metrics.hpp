#pragma once
// What the process counts for Prometheus (GET /metrics). Every function is cheap and safe
// from any thread; nothing here knows HTTP or TDLib beyond the names it is given.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace prometheus {
class Gauge;
}

namespace metrics {

// The current values in Prometheus's text exposition format (version 0.0.4).
std::string exposition();

// One answered HTTP request: its route ("none" when no route matched), status and the
// time from reading it to sending its last byte.
void http_request(std::string_view route, unsigned status, double seconds);
// Body bytes sent for a route.
void http_body_bytes(std::string_view route, std::uint64_t bytes);

// One request sent to TDLib, by its @type; and one that TDLib answered with an error, by
// the error's kind ("not_found", "flood_wait", ...).
void tdlib_request(std::string_view type);
void tdlib_error(std::string_view type, std::string_view kind);

// Bytes of media TDLib has downloaded from Telegram.
void telegram_bytes_downloaded(std::uint64_t bytes);

// Bytes of TDLib's local copies kept in the media cache.
void media_cache_bytes(std::uint64_t bytes);
// A media download TDLib gave up on, by cause: "no_space" (the media filesystem is full)
// or "telegram" (anything else).
void media_download_failure(std::string_view cause);

// A channel search served by the search cache: "hit", "shared" or "miss"; and what the
// cache holds.
void search_cache_lookup(std::string_view outcome);
void search_cache_size(std::uint64_t entries, std::uint64_t bytes);

// TDLib's connection to Telegram: `state`, one of `states` (their names are the telegram
// module's: "none", "waiting_for_network", ..., "ready"), is 1, the others 0.
void telegram_connection_state(std::string_view state, std::span<const std::string_view> states);

// Where the sign-in is: `state`, one of `states` (the sign-in's phase names: "starting",
// "signing_in", ...), is 1, the others 0.
void sign_in_state(std::string_view state, std::span<const std::string_view> states);

// A channel name answered as unknown from memory instead of asking Telegram again.
void unknown_channel_name_remembered();

// The local index: a channel's messages and state (`state`, one of `states`, is 1; an
// empty state, a channel no longer indexed, sets them all 0); the index's file size; and a
// channel search by the source that answered it ("index" or "telegram").
void index_channel(std::string_view channel, std::int64_t messages, std::string_view state,
                   std::span<const std::string_view> states);
void index_file_bytes(std::uint64_t bytes);
void channel_search(std::string_view source);

// Counts a media stream of `route` (/video, /api/v1/file) as active while it lives.
class ActiveVideoStream {
 public:
  explicit ActiveVideoStream(std::string_view route);
  ~ActiveVideoStream();
  ActiveVideoStream(const ActiveVideoStream&) = delete;
  ActiveVideoStream& operator=(const ActiveVideoStream&) = delete;

 private:
  prometheus::Gauge* gauge_;
};

}  // namespace metrics
