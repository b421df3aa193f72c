#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace telegram {

// What an error answer of TDLib means to tgate, decided in one place (kind_of) from its
// code and message.
enum class ErrorKind {
  bad_request,   // 400: TDLib refuses the request as asked (an unknown chat, a bad link)
  unauthorized,  // 401: the session is not signed in
  forbidden,     // 403: the account may not do this
  not_found,     // 404: no such object (also "no more chats" at the end of a list)
  flood_wait,    // 429 "Too Many Requests: retry after N": Telegram's flood control
  aborted,       // 500 "Request aborted": the client is closing
  other,
};

// The kind's name, for metrics: "bad_request", "not_found", "flood_wait", ...
std::string_view kind_name(ErrorKind kind);

// An error answer of TDLib ({"@type": "error", "code": ..., "message": ...}).
struct TdError : std::runtime_error {
  TdError(int code, const std::string& message);
  int code;
  ErrorKind kind;
  // The wait Telegram asks for, in seconds, when kind is flood_wait; 0 otherwise.
  std::int64_t retry_after = 0;
};

// Telegram did not answer a request within the client's request timeout
// (TGATE_TELEGRAM_TIMEOUT): the request is given up and its late answer dropped.
struct TelegramTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A channel name that leads to no chat this account can see, or to something that is not
// a chat (an invite or bot link): the name's fault, not Telegram's.
struct ChannelNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotAChannel : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A session text that cannot be restored: it does not decode, or names no account.
struct InvalidSession : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of this machine, not of the session: TDLib's directories cannot be made or
// written (a full or read-only disk), or TDLib cannot open its database in them. Signing
// in afresh would not mend it and would replace a session that still works.
struct LocalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace telegram
