/*
 * Sorts TDLib's error answers into kinds when a TdError is constructed, from the code and, for 429
 * and 500, the message too. The wait of a flood error is read from the same message text.
 */
#include "telegram/error.hpp"

#include "util/parse_int.hpp"

namespace telegram {
namespace {

constexpr std::string_view retry_prefix = "Too Many Requests: retry after ";
constexpr std::string_view aborted_message = "Request aborted";

// N of "Too Many Requests: retry after N"; 0 when the message holds no positive N.
std::int64_t retry_seconds(std::string_view message) {
  if (!message.starts_with(retry_prefix)) return 0;
  // "Too Many Requests: retry after 35" leaves "35" and gives 35.
  const auto seconds = util::parse_int(message.substr(retry_prefix.size()));
  return seconds && *seconds > 0 ? *seconds : 0;
}

ErrorKind kind_of(int code, std::string_view message) {
  switch (code) {
    case 400:
      return ErrorKind::bad_request;
    case 401:
      return ErrorKind::unauthorized;
    case 403:
      return ErrorKind::forbidden;
    case 404:
      return ErrorKind::not_found;
    case 429:
      // A 429 without a positive wait is not a flood wait, so that kind comes with a retry_after
      // of at least 1.
      return retry_seconds(message) > 0 ? ErrorKind::flood_wait : ErrorKind::other;
    case 500:
      return message == aborted_message ? ErrorKind::aborted : ErrorKind::other;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::bad_request:
      return "bad_request";
    case ErrorKind::unauthorized:
      return "unauthorized";
    case ErrorKind::forbidden:
      return "forbidden";
    case ErrorKind::not_found:
      return "not_found";
    case ErrorKind::flood_wait:
      return "flood_wait";
    case ErrorKind::aborted:
      return "aborted";
    case ErrorKind::other:
      break;
  }
  // Kept outside the switch, which has no default, so that compilers can warn about an enumerator
  // without a case.
  return "other";
}

// The initializers read the parameters, not the members of the same name, so kind does not depend
// on the order of the members.
TdError::TdError(int code, const std::string& message)
    : std::runtime_error(message), code(code), kind(kind_of(code, message)) {
  if (kind == ErrorKind::flood_wait) retry_after = retry_seconds(message);
}

}  // namespace telegram
