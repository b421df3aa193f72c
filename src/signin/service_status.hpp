#pragma once
// Where the sign-in and the connection to Telegram stand, in words: systemd's status line
// of the unit, the QR page and /api/v1/status.

#include "signin/state.hpp"
#include "telegram/client.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <string>

namespace signin {

// The status line: "Waiting for a QR scan (the page /login/qr)", "Signed in as Ann @ann",
// each followed by "; Telegram unreachable since 2026-12-16 10:00:00 (connecting)" while
// it is (local time).
std::string status_text(const State& state);

// The time as /api/v1/status and the QR page give it: UTC, "2026-12-16T10:00:00Z".
std::string utc_time(std::chrono::system_clock::time_point time);

// "Ann @ann": a user object's first name and its first active user name.
std::string account_text(const boost::json::object& user);

// Makes `client`, the sign-in's newest, the one whose connection `state` follows from now
// on: each of its connection updates sets telegram_connection and
// telegram_unreachable_since and reports the status.
void follow_connection(State& state, telegram::Client& client);

}  // namespace signin
