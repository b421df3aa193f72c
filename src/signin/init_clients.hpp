#pragma once

#include "app/proxy.hpp"
#include "app/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace signin {

struct SignInSettings {
  app::Credentials credentials;
  std::optional<app::Proxy> proxy;
  std::string auth;  // --auth; empty means absent
  bool qr = false;
  std::chrono::seconds qr_timeout{50};
  // Ends the whole process with this status (used when the QR attempts are used up).
  std::function<void(int)> exit_process;
};

// Restores the saved session or signs in afresh (console or QR), saves the session
// file and publishes the client as clientStatic. Runs once, in the background.
boost::asio::awaitable<void> init_clients(SignInSettings settings);

}  // namespace signin
