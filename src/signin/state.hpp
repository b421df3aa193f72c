#pragma once

#include "metrics/metrics.hpp"
#include "telegram/client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace signin {

// Process-wide state of the sign-in, all on the event loop thread: the sign-in routine
// writes it, handlers read it.

// The signed-in client: empty until the sign-in publishes it, as its very last step;
// never replaced afterwards. Read by every handler that talks to Telegram.
inline std::shared_ptr<telegram::Client> clientStatic;

// The login URL of the latest QR attempt; empty until the first one, never cleared.
inline std::string qr_login_global;

// Where the sign-in is, for the QR page and /metrics.
enum class Phase { starting, signing_in, qr, signed_in, failed };
inline Phase sign_in_phase = Phase::starting;

inline std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::starting:
      return "starting";
    case Phase::signing_in:
      return "signing_in";
    case Phase::qr:
      return "qr";
    case Phase::signed_in:
      return "signed_in";
    case Phase::failed:
      return "failed";
  }
  return "starting";
}

inline void enter_phase(Phase phase) {
  sign_in_phase = phase;
  metrics::sign_in_state(phase_name(phase));
}

// The published client, or a failure that handlers report in their usual way.
inline telegram::Client& signed_in_client() {
  if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
  return *clientStatic;
}

}  // namespace signin
