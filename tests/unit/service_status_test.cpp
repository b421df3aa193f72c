/*
 * Checks the one-line sign-in status text, the UTC timestamp and the account label. For the status
 * text, a table case fills a signin::State by entering a phase and then setting fields, and the
 * finished sentence is compared as a whole. That sentence shows local time, so the fixture fixes
 * the time zone before the case runs. The timestamp and label tests call their functions directly.
 */
#include "signin/service_status.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using signin::Phase;

// 2026-12-16 10:00:00 UTC.
const auto ten_o_clock = std::chrono::system_clock::from_time_t(1797415200);

// The name becomes the suffix of the gtest test name, so it must be unique in the table and made
// of letters, digits and underscores.
struct StatusCase {
  const char* name;
  Phase phase;
  std::string account;
  bool unreachable;
  std::string text;
};

class StatusText : public testing::TestWithParam<StatusCase> {
 protected:
  // Local time is UTC here, so that the line's time is known.
  void SetUp() override {
    // The last argument makes this replace a TZ already present in the environment, and tzset()
    // makes the C library pick the new zone up. The change stays in force for the rest of the
    // process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(StatusText, SaysWhereTheSignInAndTheConnectionStand) {
  const auto& c = GetParam();
  signin::State state;
  state.enter(c.phase);
  state.account = c.account;
  // The presence of the login link separates the two QR sentences: with it the text points at
  // /login/qr, without it the text still waits for Telegram's code.
  if (c.phase == Phase::qr && !c.unreachable) state.qr_login_global = "tg://login?token=abc";
  // Set in every case, though it shows up in the expected text just where an unreachable time is
  // given and the phase is still waiting or signed in.
  state.telegram_connection = "connecting";
  state.telegram_unreachable_since.reset();
  if (c.unreachable) state.telegram_unreachable_since = ten_o_clock;
  EXPECT_EQ(signin::status_text(state), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    testing::Values(
        StatusCase{"restoring", Phase::starting, "", false, "Restoring the saved session"},
        StatusCase{"restoring_offline", Phase::starting, "", true,
                   "Restoring the saved session; Telegram unreachable since 2026-12-16 10:00:00 (connecting)"},
        StatusCase{"qr", Phase::qr, "", false, "Waiting for a QR scan (the page /login/qr)"},
        StatusCase{"qr_before_the_code", Phase::qr, "", true,
                   "Waiting for Telegram's QR code; Telegram unreachable since 2026-12-16 10:00:00 (connecting)"},
        StatusCase{"signed_in", Phase::signed_in, "Ann @ann", false, "Signed in as Ann @ann"},
        StatusCase{"signed_in_offline", Phase::signed_in, "Ann", true,
                   "Signed in as Ann; Telegram unreachable since 2026-12-16 10:00:00 (connecting)"},
        // Nothing more to wait for: the connection no longer matters.
        StatusCase{"failed", Phase::failed, "", true, "Sign-in failed (see the log)"},
        StatusCase{"ended", Phase::session_ended, "Ann", true, "Telegram ended the session; tgate stops"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtcTime, IsIso8601InUtc) { EXPECT_EQ(signin::utc_time(ten_o_clock), "2026-12-16T10:00:00Z"); }

TEST(AccountText, FirstNameAndFirstActiveUserName) {
  const struct {
    const char* user;
    const char* text;
  } cases[] = {
      {R"({"first_name": "Ann", "usernames": {"active_usernames": ["ann", "ann2"]}})", "Ann @ann"},
      {R"({"first_name": "Ann", "usernames": null})", "Ann"},
      {R"({"first_name": "", "usernames": {"active_usernames": ["ann"]}})", "@ann"},
      {R"({"first_name": "Ann", "usernames": {"active_usernames": []}})", "Ann"},
  };
  // as_object() throws on JSON that is not an object, so each input has to be one. An empty first
  // name must leave no leading space: the third case gives "@ann".
  for (const auto& c : cases) EXPECT_EQ(signin::account_text(boost::json::parse(c.user).as_object()), c.text) << c.user;
}

}  // namespace
