#pragma once
// The sign-in dialogue with TDLib: the console questions TDLib's authorization states ask
// for, and the QR login's code and its wait.

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace signin {

// Signs the client in through a dialogue with the operator on the console (phone number,
// code, 2-step password, e-mail and registration as TDLib asks). Returns at once when the
// client is already signed in; throws when the client is closed or the console ends.
async::awaitable<void> start(telegram::Client& client);

// Begins a QR sign-in and gives the login URL. When one is already under way, gives the
// URL TDLib holds now (TDLib refreshes it by itself and does not allow a second request).
async::awaitable<std::string> begin_qr_login(telegram::Client& client);

// Waits until the QR code is scanned and accepted, at most `timeout`. `on_new_link` is
// called whenever TDLib replaces the link meanwhile (the old one can no longer be
// scanned). An account with a 2-step password then waits for it: start() asks it on the
// console. Throws on time-out or any other failure.
async::awaitable<void> wait_qr_login(telegram::Client& client, std::chrono::seconds timeout, std::string shown_link,
                                     const std::function<void(const std::string&)>& on_new_link);

}  // namespace signin
