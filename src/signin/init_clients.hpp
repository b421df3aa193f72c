#pragma once

#include "async/asio.hpp"
#include "signin/state.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace signin {

struct SignInSettings {
  telegram::Credentials credentials;
  std::optional<telegram::Proxy> proxy;
  std::string media_directory;  // TGATE_MEDIA_DIR; empty means absent
  std::string auth;             // --auth; empty means absent
  bool qr = false;
  std::chrono::seconds qr_timeout{50};
  std::string data_directory;                  // TGATE_DATA_DIR; empty: TDLib's database is temporary
  std::chrono::seconds telegram_timeout{90};   // TGATE_TELEGRAM_TIMEOUT
  std::chrono::seconds unknown_name_ttl{300};  // TGATE_UNKNOWN_NAME_S
  // Ends the whole process with this status (used when the QR attempts are used up).
  std::function<void(int)> exit_process;
};

// Restores the saved session or signs in afresh (console or QR), saves the session
// file and publishes the client in `state` (clientStatic). Runs once, in the background;
// `state` outlives it.
async::awaitable<void> init_clients(SignInSettings settings, State& state);

}  // namespace signin
