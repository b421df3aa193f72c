#pragma once

#include "metrics/metrics.hpp"
#include "signin/session_lock.hpp"
#include "telegram/client.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace signin {

// Where the sign-in is, for the QR page and /metrics.
enum class Phase { starting, signing_in, qr, signed_in, failed, session_ended };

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
    case Phase::session_ended:
      return "session_ended";
  }
  return "starting";
}

// What the sign-in publishes to the handlers: made once in main, written by the sign-in
// routine, read by every handler at each request, all on the event loop thread.
struct State {
  // The signed-in client: empty until the sign-in publishes it, as its very last step;
  // never replaced afterwards.
  std::shared_ptr<telegram::Client> clientStatic;
  // The login URL of the latest QR attempt; empty until the first one, never cleared.
  std::string qr_login_global;
  Phase phase = Phase::starting;
  // The machine-wide claim on a session this process signed in afresh (main claims one it
  // starts with), so that a copy of the new session file cannot run beside it.
  std::optional<SessionClaim> fresh_session_claim;

  void enter(Phase next) {
    phase = next;
    metrics::sign_in_state(phase_name(next));
  }

  // The published client, or a failure that handlers report in their usual way.
  telegram::Client& signed_in_client() const {
    if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
    return *clientStatic;
  }
};

}  // namespace signin
