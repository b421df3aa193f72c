#pragma once

#include "telegram/client.hpp"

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

// TGATE_DATA_DIR as an absolute path, created (mode 0700) when missing; empty when unset.
// Throws SettingsError when it is not a directory or cannot be made one.
std::string data_directory_from_environment();

}  // namespace app
