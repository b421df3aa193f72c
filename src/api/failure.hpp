#pragma once
// How the routes for programs (/api/v1/...) report what went wrong: a closed set of codes,
// each with the HTTP status it is answered with, decided in one place from the failure.

#include "http/message.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

enum class Code {
  bad_request,            // 400: a parameter is missing or malformed
  invalid_keyword,        // 400: the search keyword is not UTF-8
  channel_not_found,      // 404: the name leads to no chat this account can see
  not_a_channel,          // 404: the name is a link of another kind (invite, bot)
  message_not_found,      // 404: the channel has no such message
  no_media,               // 404: the message carries no file
  range_not_satisfiable,  // 416: no range of the Range header lies within the file
  internal_error,         // 500: a failure of tgate's own (its log line says which)
  telegram_error,         // 502: any other failure of Telegram's
  not_signed_in,          // 503: the account is not signed in (yet)
  flood_wait,             // 503: Telegram's flood control; try again after retry_after
  no_space,               // 503: the media disk is full; try again after retry_after
  telegram_timeout,       // 504: Telegram did not answer within TGATE_TELEGRAM_TIMEOUT
  // Only for one channel of a search (in a 200), never a problem of its own:
  deadline_exceeded,  // the channel's search was not done within the request's timeout_ms
};

std::string_view code_name(Code code);
http::status status_of(Code code);

struct Failure {
  Code code;
  std::string message;
  std::int64_t retry_after = 0;  // seconds, with flood_wait, not_signed_in and no_space; else 0
};

// Where a Telegram failure came from: a TDLib refusal while resolving a channel name means
// the name leads nowhere; the same refusal later is Telegram's.
enum class Stage { resolving, after_resolving };

// The failure being handled (call it inside a catch block) when it is Telegram's or the
// channel name's; `doing` names the work for the flood-wait warning. Failures of other
// kinds, cancellation among them, go on up.
Failure current_failure(Stage stage, std::string_view doing);

// The RFC 9457 problem answer (application/problem+json) of a failure: its status, the
// status phrase as `title`, the message as `detail`, the code as `code`, the id of the
// request being answered as `instance`, and Retry-After when it has one.
http::Reply problem(const Failure& failure);

// 503 not_signed_in with Retry-After: before the sign-in has published its client.
http::Reply not_signed_in();

}  // namespace api
