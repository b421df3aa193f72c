#include "app/settings.hpp"

#include "app/parse_int.hpp"

#include <cstdlib>
#include <limits>

namespace app {
namespace {

constexpr std::size_t api_hash_length = 32;
constexpr std::chrono::seconds default_qr_timeout{50};

bool is_lower_hex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Credentials credentials_from_environment() {
  const char* id_text = std::getenv("TELEGRAM_API_ID");
  const char* hash_text = std::getenv("TELEGRAM_API_HASH");
  if (!id_text || !*id_text) throw SettingsError("TELEGRAM_API_ID is not set: give the Telegram application id");
  if (!hash_text || !*hash_text) throw SettingsError("TELEGRAM_API_HASH is not set: give the Telegram application hash");

  auto api_id = parse_int(id_text);
  if (!api_id || *api_id <= 0 || *api_id > std::numeric_limits<std::int32_t>::max())
    throw SettingsError("TELEGRAM_API_ID must be a positive integer");
  const std::string api_hash = hash_text;
  if (api_hash.size() != api_hash_length || !is_lower_hex(api_hash))
    throw SettingsError("TELEGRAM_API_HASH must be 32 lowercase hexadecimal characters");
  return {*api_id, api_hash};
}

std::chrono::seconds qr_timeout_from_environment() {
  const char* text = std::getenv("TGATE_QR_TIMEOUT");
  if (!text || !*text) return default_qr_timeout;
  auto seconds = parse_int(text);
  if (!seconds || *seconds <= 0) throw SettingsError("TGATE_QR_TIMEOUT must be a positive number of seconds");
  return std::chrono::seconds(*seconds);
}

}  // namespace app
