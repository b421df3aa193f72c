#pragma once

#include "metrics/metrics.hpp"
#include "signin/session_lock.hpp"
#include "telegram/client.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace signin {

// Where the sign-in is, for the QR page and /metrics.
enum class Phase { starting, signing_in, qr, signed_in, failed, session_ended };

// Each phase's name, in the order of Phase.
constexpr std::array<std::string_view, 6> phase_names = {"starting",  "signing_in", "qr",
                                                         "signed_in", "failed",     "session_ended"};
inline std::string_view phase_name(Phase phase) { return phase_names.at(static_cast<std::size_t>(phase)); }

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

  State() { metrics::sign_in_state(phase_name(phase), phase_names); }

  void enter(Phase next) {
    phase = next;
    metrics::sign_in_state(phase_name(next), phase_names);
  }

  // The published client, or a failure that handlers report in their usual way.
  telegram::Client& signed_in_client() const {
    if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
    return *clientStatic;
  }
};

}  // namespace signin
