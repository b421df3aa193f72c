/*
 * Turns environment variables into checked, typed settings, and reports a refused value as a
 * SettingsError that names its variable. Small helpers share the reading of seconds, counts and
 * bounded whole numbers: text is fetched, parsed, range-checked and converted. An unset variable
 * gives a default or an empty result, except for the Telegram credentials, which are required.
 * Nothing is cached, but some calls have side effects: reading the access token removes it from
 * the environment, and the directory settings may create directories and set their permissions.
 * The data directory is read first, as its result feeds the index settings.
 */
#include "app/settings.hpp"

#include "util/parse_int.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace app {
namespace {

// The error text in credentials_from_environment spells this number out, so the two change
// together.
constexpr std::size_t api_hash_length = 32;
constexpr std::chrono::seconds default_qr_timeout{50};
constexpr std::chrono::seconds default_idle_timeout{75};
constexpr std::chrono::seconds default_telegram_timeout{90};
constexpr std::chrono::seconds default_unknown_name_ttl{300};

// True for an empty text too, so the caller checks the length as well. Uppercase digits are
// refused: "ab12" passes, "AB12" does not.
bool is_lower_hex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 86400, itself still accepted: both readers of seconds refuse 86401.
constexpr std::int64_t max_seconds_setting = 24 * 60 * 60;
constexpr std::size_t min_token_length = 16;
constexpr std::string_view token_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=";
constexpr std::int64_t default_media_cache_mib = 1024;
// A mebibyte count whose bytes still fit in 64 bits with room to add file sizes: 1 EiB.
constexpr std::int64_t max_media_cache_mib = std::int64_t{1} << 40;
// Unsigned 64-bit, so the products below are computed in that width: the default 1024 gives
// 1073741824 bytes, and the largest setting, 2^40, gives 2^60.
constexpr std::uint64_t mebibyte = 1024 * 1024;

}  // namespace

// Both variables are tested for presence before either is parsed, so a missing hash is reported
// ahead of a malformed id. Set but empty counts as missing.
telegram::Credentials credentials_from_environment() {
  const char* id_text = std::getenv("TELEGRAM_API_ID");
  const char* hash_text = std::getenv("TELEGRAM_API_HASH");
  if (!id_text || !*id_text) throw SettingsError("TELEGRAM_API_ID is not set: give the Telegram application id");
  if (!hash_text || !*hash_text)
    throw SettingsError("TELEGRAM_API_HASH is not set: give the Telegram application hash");

  auto api_id = util::parse_int(id_text);
  // The id must fit a signed 32-bit integer although it is parsed wider: 2147483647 passes,
  // 2147483648 is refused.
  if (!api_id || *api_id <= 0 || *api_id > std::numeric_limits<std::int32_t>::max())
    throw SettingsError("TELEGRAM_API_ID must be a positive integer");
  const std::string api_hash = hash_text;
  if (api_hash.size() != api_hash_length || !is_lower_hex(api_hash))
    throw SettingsError("TELEGRAM_API_HASH must be 32 lowercase hexadecimal characters");
  return {*api_id, api_hash};
}

namespace {

// The fallback is returned without a range check. Here 0 is an error, not a way to switch the
// timeout off.
std::chrono::seconds seconds_from_environment(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  auto seconds = util::parse_int(text);
  // A day at most: a longer wait is a typo, and timers must not overflow.
  if (!seconds || *seconds <= 0 || *seconds > max_seconds_setting)
    throw SettingsError(std::string(name) + " must be a number of seconds from 1 to " +
                        std::to_string(max_seconds_setting));
  return std::chrono::seconds(*seconds);
}

// The same with 0 allowed, for a memory that 0 turns off.
std::chrono::seconds seconds_or_off_from_environment(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const auto seconds = util::parse_int(text);
  if (!seconds || *seconds < 0 || *seconds > max_seconds_setting)
    throw SettingsError(std::string(name) + " must be a number of seconds from 0 (off) to " +
                        std::to_string(max_seconds_setting));
  return std::chrono::seconds(*seconds);
}

// A whole number of `unit` from `least` to `most`, or `fallback` when the variable is unset
// or empty.
std::int64_t whole_number_from_environment(const char* name, std::int64_t fallback, std::int64_t least,
                                           std::int64_t most, const char* unit) {
  // Both bounds are inclusive, and the fallback is not held against them; `unit` serves only the
  // error text.
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const auto number = util::parse_int(text);
  if (!number || *number < least || *number > most)
    throw SettingsError(fmt::format("{} must be a whole number of {} from {} to {}", name, unit, least, most));
  return *number;
}

}  // namespace

std::chrono::seconds qr_timeout_from_environment() {
  return seconds_from_environment("TGATE_QR_TIMEOUT", default_qr_timeout);
}

// Meant to be called once: the variable is gone afterwards, so a second call returns an empty
// string, which reads as no access control. The copy is taken first, then the original is wiped
// and unset, and only then is the copy checked, so a refused token has left the environment as
// well. Changing the environment is not thread-safe, so no other thread may be using it meanwhile.
std::string access_token_from_environment() {
  char* text = std::getenv("TGATE_ACCESS_TOKEN");
  if (!text) return {};
  const std::string token = text;
  // Once read, the token leaves the environment, also the copy /proc/PID/environ shows,
  // which is the process's original block: its bytes are wiped there.
  explicit_bzero(text, token.size());
  // Wiping leaves the name in place with an empty value. Without this step a later read would find
  // it "set but empty" and throw.
  unsetenv("TGATE_ACCESS_TOKEN");
  // Set but empty is a mistake (a blank line in an env file), never "no access control".
  if (token.empty())
    throw SettingsError("TGATE_ACCESS_TOKEN is set but empty: give a secret of at least " +
                        std::to_string(min_token_length) + " characters, or unset it for no access control");
  if (token.size() < min_token_length)
    throw SettingsError("TGATE_ACCESS_TOKEN must be at least " + std::to_string(min_token_length) +
                        " characters (for example: openssl rand -hex 32)");
  // RFC 6750's token68 characters, so it can be sent as a Bearer token unchanged.
  if (token.find_first_not_of(token_characters) != std::string::npos)
    throw SettingsError("TGATE_ACCESS_TOKEN may hold only letters, digits and -._~+/=");
  return token;
}

asio::ip::address listen_address_from_environment() {
  const char* text = std::getenv("TGATE_LISTEN");
  if (!text || !*text) return asio::ip::address_v4::any();
  boost::system::error_code error;
  // The overload with an error code keeps Boost from throwing its own exception, so a bad address
  // is reported like any other bad setting.
  const auto address = asio::ip::make_address(text, error);
  if (error)
    throw SettingsError(std::string("TGATE_LISTEN must be an IPv4 or IPv6 address (such as 127.0.0.1 or ::1): ") +
                        text);
  return address;
}

std::chrono::seconds search_cache_ttl_from_environment() {
  return seconds_or_off_from_environment("TGATE_SEARCH_CACHE_S", std::chrono::seconds(0));
}

std::chrono::seconds idle_timeout_from_environment() {
  return seconds_from_environment("TGATE_IDLE_TIMEOUT", default_idle_timeout);
}

std::chrono::seconds telegram_timeout_from_environment() {
  return seconds_from_environment("TGATE_TELEGRAM_TIMEOUT", default_telegram_timeout);
}

// A variable that is set but empty still goes to the parser here; only an unset one skips it. The
// parser's std::invalid_argument is rethrown as SettingsError with the variable's name in front.
http::CorsOrigins cors_origins_from_environment() {
  const char* text = std::getenv("TGATE_CORS_ORIGINS");
  if (!text) return {};
  try {
    return http::parse_cors_origins(text);
  } catch (const std::invalid_argument& error) {
    throw SettingsError(std::string("TGATE_CORS_ORIGINS: ") + error.what());
  }
}

http::TrustedProxies trusted_proxies_from_environment() {
  const char* text = std::getenv("TGATE_TRUSTED_PROXIES");
  if (!text) return {};
  try {
    return http::parse_trusted_proxies(text);
  } catch (const std::invalid_argument& error) {
    throw SettingsError(std::string("TGATE_TRUSTED_PROXIES: ") + error.what());
  }
}

std::uint64_t media_cache_bytes_from_environment() {
  const char* text = std::getenv("TGATE_MEDIA_CACHE_MB");
  if (!text || !*text) return static_cast<std::uint64_t>(default_media_cache_mib) * mebibyte;
  auto mib = util::parse_int(text);
  // Negative values must be refused before the cast below, which would turn -1 into an enormous
  // unsigned size.
  if (!mib || *mib < 0 || *mib > max_media_cache_mib)
    throw SettingsError("TGATE_MEDIA_CACHE_MB must be a whole number of mebibytes from 0 (no cache) to " +
                        std::to_string(max_media_cache_mib));
  return static_cast<std::uint64_t>(*mib) * mebibyte;
}

// Empty when unset, otherwise an absolute path. A directory created here is limited to its owner;
// one that already exists keeps its permissions and only has to be writable.
std::string media_directory_from_environment() {
  namespace fs = std::filesystem;
  const char* text = std::getenv("TGATE_MEDIA_DIR");
  if (!text || !*text) return {};
  // Builds the error without throwing it; each caller writes the throw.
  const auto refuse = [&](const std::string& why) {
    return SettingsError(std::string("TGATE_MEDIA_DIR must name a directory tgate can write in: ") + text + ": " + why);
  };
  std::error_code error;
  // Made absolute so that a later change of working directory cannot move it. Normalising works on
  // the text alone: "/srv/a/../b" becomes "/srv/b" without looking at links.
  const fs::path directory = fs::absolute(text, error).lexically_normal();
  if (error) throw refuse(error.message());
  if (!fs::exists(directory, error)) {
    // A false result also means that nothing new had to be made, for instance when another process
    // was quicker, so only false together with an error is a failure.
    if (!fs::create_directories(directory, error) && error) throw refuse(error.message());
    // Only this account's process reads what is downloaded there.
    fs::permissions(directory, fs::perms::owner_all, error);
    if (error) throw refuse(error.message());
  }
  if (!fs::is_directory(directory, error)) throw refuse("not a directory");
  // Creating files in a directory takes search permission as well as write permission. errno is
  // read at once, before another call can change it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) throw refuse(std::strerror(errno));
  return directory.string();
}

// Unlike the media directory, an existing directory also has its permissions replaced, on each
// call.
std::string data_directory_from_environment() {
  namespace fs = std::filesystem;
  const char* text = std::getenv("TGATE_DATA_DIR");
  if (!text || !*text) return {};
  std::error_code error;
  const fs::path path = fs::absolute(text, error).lexically_normal();
  // Skipped when absolute() failed, as this call would overwrite `error` and lose the reason. A
  // directory that already exists is no error.
  if (!error) fs::create_directories(path, error);
  if (error || !fs::is_directory(path))
    throw SettingsError(std::string("TGATE_DATA_DIR must name a directory tgate can create or use: ") + text +
                        (error ? " (" + error.message() + ")" : " is not a directory"));
  // It will hold the account's authorisation, like the session file.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) throw SettingsError("TGATE_DATA_DIR cannot be made private: " + error.message());
  // Trailing slashes are cut so that "/srv/tg/" and "/srv/tg" give the same index path and the
  // same default holder name. The size test keeps the root "/" from becoming empty.
  auto absolute = path.string();
  while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
  return absolute;
}

// Variables left unset keep the values IndexSettings starts with, which are also passed on as
// fallbacks. `data_directory` may be empty; it supplies the default index path and part of the
// default holder name.
indexing::IndexSettings index_settings_from_environment(const std::string& data_directory) {
  indexing::IndexSettings settings;
  if (const char* path = std::getenv("TGATE_INDEX_PATH"); path && *path) {
    std::error_code error;
    settings.path = std::filesystem::absolute(path, error).lexically_normal().string();
    if (error) throw SettingsError(std::string("TGATE_INDEX_PATH is not a usable path: ") + path);
  } else if (!data_directory.empty()) {
    settings.path = data_directory + "/index.sqlite";
  }
  if (const char* names = std::getenv("TGATE_INDEX_CHANNELS"); names && *names) {
    std::string name;
    // The closing NUL counts as a separator, so the last name is stored before the loop ends.
    // Empty pieces and exact repeats are dropped, keeping first-seen order: "a, b,a" gives a, b.
    for (const char* c = names;; ++c) {
      if (*c == '\0' || *c == ',' || *c == ' ' || *c == '\t' || *c == '\n') {
        if (!name.empty() &&
            std::find(settings.channels.begin(), settings.channels.end(), name) == settings.channels.end())
          settings.channels.push_back(name);
        name.clear();
        if (*c == '\0') break;
      } else {
        name += *c;
      }
    }
  }
  settings.catch_up = std::chrono::seconds(
      whole_number_from_environment("TGATE_INDEX_CATCHUP_S", settings.catch_up.count(), 1, 86400, "seconds"));
  settings.recheck = whole_number_from_environment("TGATE_INDEX_RECHECK", settings.recheck, 0, 100000, "posts");
  settings.retry = std::chrono::seconds(
      whole_number_from_environment("TGATE_INDEX_RETRY_S", settings.retry.count(), 1, 3600, "seconds"));
  if (const char* url = std::getenv("TGATE_INDEX_URL"); url && *url) {
    // (Never quoted in the message: it may hold a password.)
    if (!indexing::is_postgresql_url(url))
      throw SettingsError("TGATE_INDEX_URL must be a postgresql:// connection URI");
    settings.url = url;
  }
  settings.lease = std::chrono::seconds(
      whole_number_from_environment("TGATE_INDEX_LEASE_S", settings.lease.count(), 1, 3600, "seconds"));
  if (const char* holder = std::getenv("TGATE_INDEX_HOLDER"); holder && *holder) {
    settings.holder = holder;
  } else {
    // Zero-filled, with one byte held back from gethostname, so the name stays terminated even if
    // it is cut short.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) std::strcpy(host.data(), "localhost");
    // With a data directory the name is the same after a restart, such as "host1:/srv/tg"; without
    // one it changes with the process, such as "host1:pid 4321".
    settings.holder = std::string(host.data()) + ":" +
                      (data_directory.empty() ? "pid " + std::to_string(::getpid()) : data_directory);
  }
  return settings;
}

namespace {

// A count from 1 to `most`, or `fallback` when the variable is unset or empty.
std::size_t count_from_environment(const char* name, std::size_t fallback, std::size_t most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const auto count = util::parse_int(text);
  // The test against 1 comes first, so the unsigned cast never sees a negative number.
  if (!count || *count < 1 || static_cast<std::uint64_t>(*count) > most)
    throw SettingsError(std::string(name) + " must be a whole number from 1 to " + std::to_string(most));
  return static_cast<std::size_t>(*count);
}

// Far beyond what one account should be asked at once: a larger value is a typo.
constexpr std::size_t most_channels_per_request = 100000;
constexpr std::size_t most_searches_at_once = 10000;

}  // namespace

search::SearchLimits search_limits_from_environment() {
  // A default-constructed SearchLimits supplies the fallbacks, so the default numbers are kept in
  // that type alone.
  const search::SearchLimits defaults;
  search::SearchLimits limits;
  limits.max_channels =
      count_from_environment("TGATE_SEARCH_MAX_CHANNELS", defaults.max_channels, most_channels_per_request);
  limits.per_request = count_from_environment("TGATE_SEARCH_PARALLEL", defaults.per_request, most_searches_at_once);
  limits.in_total = count_from_environment("TGATE_SEARCH_PARALLEL_TOTAL", defaults.in_total, most_searches_at_once);
  return limits;
}

std::chrono::seconds unknown_name_ttl_from_environment() {
  return seconds_or_off_from_environment("TGATE_UNKNOWN_NAME_S", default_unknown_name_ttl);
}

LogFormat log_format_from_environment() {
  const char* text = std::getenv("TGATE_LOG_FORMAT");
  // Compared as string_view, since == on the bare pointers would compare addresses. The match is
  // exact: "JSON" is refused.
  if (!text || !*text || std::string_view(text) == "text") return LogFormat::text;
  if (std::string_view(text) == "json") return LogFormat::json;
  throw SettingsError(std::string("TGATE_LOG_FORMAT must be text or json: ") + text);
}

}  // namespace app
