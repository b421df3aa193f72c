#pragma once

#include "telegram/client.hpp"

#include <memory>
#include <string>

namespace signin {

// The signed-in client: empty until the sign-in publishes it, as its very last step;
// never replaced afterwards. Read by every handler that talks to Telegram.
inline std::shared_ptr<telegram::Client> clientStatic;

// The login URL of the latest QR attempt; empty until the first one, never cleared.
inline std::string qr_login_global;

// The published client, or a failure that handlers report in their usual way.
inline telegram::Client& signed_in_client() {
  if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
  return *clientStatic;
}

}  // namespace signin
