#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace app {

// The Telegram application credentials, read from TELEGRAM_API_ID and TELEGRAM_API_HASH.
struct Credentials {
  std::int64_t api_id;
  std::string api_hash;
};

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws SettingsError naming the variable that is missing or malformed.
Credentials credentials_from_environment();

// How long one QR attempt waits for the scan: TGATE_QR_TIMEOUT seconds, 50 by default.
std::chrono::seconds qr_timeout_from_environment();

// How long a connection may take to send its next request before it is closed:
// TGATE_IDLE_TIMEOUT seconds, 75 by default.
std::chrono::seconds idle_timeout_from_environment();

}  // namespace app
