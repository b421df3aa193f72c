#pragma once

#include "app/logging.hpp"
#include "async/asio.hpp"
#include "http/client_address.hpp"
#include "http/cors.hpp"
#include "indexing/indexer.hpp"
#include "search/searches.hpp"
#include "telegram/client.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace app {

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The Telegram application credentials, from TELEGRAM_API_ID and TELEGRAM_API_HASH.
// Throws SettingsError naming the variable that is missing or malformed.
telegram::Credentials credentials_from_environment();

// How long one QR attempt waits for the scan: TGATE_QR_TIMEOUT seconds, 50 by default.
std::chrono::seconds qr_timeout_from_environment();

// How long a connection may take to send its next request before it is closed:
// TGATE_IDLE_TIMEOUT seconds, 75 by default.
std::chrono::seconds idle_timeout_from_environment();

// How long a request waits for Telegram: TGATE_TELEGRAM_TIMEOUT seconds, 90 by default
// (longer than the flood waits of up to 60 s that TDLib waits out by itself).
std::chrono::seconds telegram_timeout_from_environment();

// The origins whose pages may read tgate's answers: TGATE_CORS_ORIGINS (origins
// separated by commas or blanks, or "*"); none when unset. Throws SettingsError for a
// value that is not an origin.
http::CorsOrigins cors_origins_from_environment();

// The proxies whose X-Forwarded-For or Forwarded names the client: TGATE_TRUSTED_PROXIES
// (addresses or CIDR blocks separated by commas or blanks); none when unset. Throws
// SettingsError for anything else.
http::TrustedProxies trusted_proxies_from_environment();

// The access token every route requires: TGATE_ACCESS_TOKEN; empty (no access control)
// when unset. Throws SettingsError for a token that is set but empty, too short to be a
// secret, or one that cannot travel in a header. Takes the token out of the process's
// environment (once read, nothing else in the process needs it there).
std::string access_token_from_environment();

// The address the HTTP server binds: TGATE_LISTEN (IPv4 or IPv6), all IPv4 interfaces
// when unset. Throws SettingsError for anything that is not an address.
asio::ip::address listen_address_from_environment();

// How long a finished channel search is reused for an identical one, which also shares
// one under way: TGATE_SEARCH_CACHE_S seconds, 0 (off) by default.
std::chrono::seconds search_cache_ttl_from_environment();

// The disk budget of the media cache in bytes: TGATE_MEDIA_CACHE_MB mebibytes, 1024 by
// default; 0 keeps no media after its last reader.
std::uint64_t media_cache_bytes_from_environment();

// Where TDLib keeps downloaded files: TGATE_MEDIA_DIR as an absolute path, created (0700)
// when missing; empty when unset (then inside the private database directory). Throws
// SettingsError when it is not a directory tgate can write in.
std::string media_directory_from_environment();

// TGATE_DATA_DIR as an absolute path, created (mode 0700) when missing; empty when unset.
// Throws SettingsError when it is not a directory or cannot be made one.
std::string data_directory_from_environment();

// The bounds of the channel searches of requests: TGATE_SEARCH_MAX_CHANNELS (names per
// request, 500), TGATE_SEARCH_PARALLEL (searches of one request at once, 8) and
// TGATE_SEARCH_PARALLEL_TOTAL (of all requests at once, 32). Throws SettingsError for a
// value that is not a whole number from 1.
search::SearchLimits search_limits_from_environment();

// How long a channel name that led to no channel is answered so from memory, without
// asking Telegram again: TGATE_UNKNOWN_NAME_S seconds, 300 by default, 0 for never.
std::chrono::seconds unknown_name_ttl_from_environment();

// The local index: TGATE_INDEX_PATH, else TGATE_DATA_DIR/index.sqlite (`data_directory`),
// else none; TGATE_INDEX_CHANNELS (names separated by commas or blanks);
// TGATE_INDEX_CATCHUP_S (seconds between catch-ups of each channel, 60), TGATE_INDEX_RECHECK
// (newest posts of each channel read again after a start, 500); TGATE_INDEX_URL (a shared
// PostgreSQL index instead of the file), TGATE_INDEX_LEASE_S (60) and TGATE_INDEX_HOLDER.
// Throws SettingsError for a malformed value.
indexing::IndexSettings index_settings_from_environment(const std::string& data_directory);

// The layout of log lines: TGATE_LOG_FORMAT, "text" (the default) or "json" (one JSON
// object per line). Throws SettingsError for anything else.
LogFormat log_format_from_environment();

}  // namespace app
