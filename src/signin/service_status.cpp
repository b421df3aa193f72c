/*
 * Puts the shared State into words for people and supervisors, and keeps its connection fields
 * current. follow_connection subscribes to a client's updates; an update from the followed client
 * first changes State and then goes through report_status, which builds the line with status_text
 * and hands it to the service manager.
 */
#include "signin/service_status.hpp"

#include "telegram/fields.hpp"
#include "util/service_manager.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace signin {
namespace {

std::string phase_text(const State& state) {
  switch (state.phase) {
    case Phase::starting:
      return "Restoring the saved session";
    case Phase::signing_in:
      return "Signing in";
    case Phase::qr:
      // The code comes from Telegram: until it has, there is nothing to scan.
      return state.qr_login_global.empty() ? "Waiting for Telegram's QR code"
                                           : "Waiting for a QR scan (the page /login/qr)";
    case Phase::signed_in:
      // The account stays empty when Telegram did not say who signed in; the sign-in counts all
      // the same.
      return state.account.empty() ? "Signed in" : "Signed in as " + state.account;
    case Phase::failed:
      return "Sign-in failed (see the log)";
    case Phase::session_ended:
      return "Telegram ended the session; tgate stops";
  }
  return {};
}

}  // namespace

std::string status_text(const State& state) {
  std::string text = phase_text(state);
  if (state.telegram_unreachable_since && state.phase != Phase::failed && state.phase != Phase::session_ended) {
    const std::time_t since = std::chrono::system_clock::to_time_t(*state.telegram_unreachable_since);
    text += fmt::format("; Telegram unreachable since {:%Y-%m-%d %H:%M:%S} ({})", fmt::localtime(since),
                        state.telegram_connection);
  }
  return text;
}

std::string utc_time(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
}

std::string account_text(const boost::json::object& user) {
  std::string text = telegram::text_field(user, "first_name");
  const auto* usernames = user.if_contains("usernames");
  const auto* active =
      usernames && usernames->is_object() ? usernames->as_object().if_contains("active_usernames") : nullptr;
  // Each level is checked before it is read, since front() on an empty array is undefined. A first
  // name "Ann" with the active names ["ann", "ann2"] gives "Ann @ann"; with no first name it is
  // "@ann", without a leading space.
  if (active && active->is_array() && !active->as_array().empty() && active->as_array().front().is_string())
    text += fmt::format("{}@{}", text.empty() ? "" : " ", std::string(active->as_array().front().as_string()));
  return text;
}

void report_status(const State& state) { util::notify_status(status_text(state)); }

void follow_connection(State& state, telegram::Client& client) {
  // When a restored session fails, the sign-in makes a second client. Setting the source before
  // subscribing means that late updates of the first one no longer match and cannot overwrite what
  // the second reports.
  state.connection_source = &client;
  // The subscription lives as long as the client; the state lives as long as the process.
  client
      .subscribe("updateConnectionState",
                 [&state, &client](const boost::json::object&) {
                   if (state.connection_source != &client) return;  // an earlier client of the sign-in
                   state.telegram_connection = client.connection_state_name();
                   // The first update that is not ready sets the time and later ones keep it:
                   // connecting at 10:00:00 and still not ready at 10:00:05 reads "since
                   // 10:00:00". Only a ready connection clears it, so the next outage starts with
                   // its own time.
                   if (client.connection_state() == "connectionStateReady")
                     state.telegram_unreachable_since.reset();
                   else if (!state.telegram_unreachable_since)
                     state.telegram_unreachable_since = std::chrono::system_clock::now();
                   report_status(state);
                 })
      .keep();
}

}  // namespace signin
