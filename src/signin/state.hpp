#pragma once

#include "metrics/metrics.hpp"
#include "signin/session_lock.hpp"
#include "telegram/client.hpp"

#include <array>
#include <chrono>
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

struct State;
// Tells the service manager where the sign-in and the connection stand (service_status.hpp).
void report_status(const State& state);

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
  // The connection of the sign-in's latest client to Telegram, as /metrics names it
  // ("none" before its first update), kept by follow_connection (service_status.hpp).
  std::string telegram_connection{"none"};
  // Since when Telegram has not been reachable: from the start until the connection is
  // first ready, and from each loss after that; empty while it is ready.
  std::optional<std::chrono::system_clock::time_point> telegram_unreachable_since{std::chrono::system_clock::now()};
  // The client whose connection the two fields above follow (only compared, never used).
  const void* connection_source = nullptr;
  // Who is signed in ("Ann @ann"), once the sign-in knows.
  std::string account;

  State() { metrics::sign_in_state(phase_name(phase), phase_names); }

  void enter(Phase next) {
    phase = next;
    metrics::sign_in_state(phase_name(next), phase_names);
    report_status(*this);
  }

  // The published client, or a failure that handlers report in their usual way.
  telegram::Client& signed_in_client() const {
    if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
    return *clientStatic;
  }
};

}  // namespace signin
