/*
 * Turns failures into HTTP problem answers. A catch block calls current_failure, which rethrows
 * the exception in flight and sorts it into a Code with a message and perhaps a retry delay;
 * problem then renders that as JSON, taking both the status and the code name from the one table
 * in entry_of. Nothing is stored here between calls. The request id comes from the request
 * context, so problem has to run while that request is the current one.
 */
#include "api/failure.hpp"

#include "async/request_context.hpp"
#include "telegram/error.hpp"
#include "telegram/flood_wait.hpp"
#include "util/utf8.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace api {
namespace {

// Before the sign-in has published its client, callers try again this much later.
constexpr std::int64_t retry_after_sign_in_s = 5;

// name points at a string literal, so code_name can hand it out after the Entry it came from is
// gone.
struct Entry {
  std::string_view name;
  http::status status;
};

Entry entry_of(Code code) {
  using s = http::status;
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when Code grows; the return after the switch answers for a value no case lists.
  switch (code) {
    case Code::bad_request:
      return {"bad_request", s::bad_request};
    case Code::invalid_keyword:
      return {"invalid_keyword", s::bad_request};
    case Code::channel_not_found:
      return {"channel_not_found", s::not_found};
    case Code::not_a_channel:
      return {"not_a_channel", s::not_found};
    case Code::message_not_found:
      return {"message_not_found", s::not_found};
    case Code::no_media:
      return {"no_media", s::not_found};
    case Code::range_not_satisfiable:
      return {"range_not_satisfiable", s::range_not_satisfiable};
    case Code::internal_error:
      return {"internal_error", s::internal_server_error};
    case Code::telegram_error:
      return {"telegram_error", s::bad_gateway};
    case Code::not_signed_in:
      return {"not_signed_in", s::service_unavailable};
    case Code::flood_wait:
      return {"flood_wait", s::service_unavailable};
    case Code::no_space:
      return {"no_space", s::service_unavailable};
    case Code::telegram_timeout:
      return {"telegram_timeout", s::gateway_timeout};
    case Code::deadline_exceeded:
      return {"deadline_exceeded", s::gateway_timeout};
  }
  return {"telegram_error", s::bad_gateway};
}

}  // namespace

std::string_view code_name(Code code) { return entry_of(code).name; }
http::status status_of(Code code) { return entry_of(code).status; }

Failure current_failure(Stage stage, std::string_view doing) {
  try {
    // Rethrows the exception being handled to learn its type; with none active this ends in
    // std::terminate. Handlers are tried from the top, so a derived type must stand above its
    // base.
    throw;
  } catch (const telegram::NotAChannel& error) {
    return {Code::not_a_channel, error.what()};
  } catch (const telegram::ChannelNotFound& error) {
    return {Code::channel_not_found, error.what()};
  } catch (const telegram::TelegramTimeout& error) {
    return {Code::telegram_timeout, error.what()};
  } catch (const telegram::TdError& error) {
    telegram::warn_if_flood_wait(error, doing);
    using telegram::ErrorKind;
    // Tested before the stage, so a flood wait met while resolving a name is not taken for an
    // unknown channel.
    if (error.kind == ErrorKind::flood_wait) return {Code::flood_wait, error.what(), error.retry_after};
    // A bad_request while resolving becomes channel_not_found (404); the same error after
    // resolving falls through to telegram_error (502).
    const bool no_such_name = error.kind == ErrorKind::bad_request || error.kind == ErrorKind::not_found;
    if (stage == Stage::resolving && no_such_name) return {Code::channel_not_found, error.what()};
    if (error.kind == ErrorKind::unauthorized) return {Code::not_signed_in, error.what(), retry_after_sign_in_s};
    return {Code::telegram_error, error.what()};
  }
}

http::Reply problem(const Failure& failure) {
  const auto status = status_of(failure.code);
  // With type about:blank the title is the status phrase (RFC 9457, 4.2.1); `code` says
  // which failure it is.
  boost::json::object body{{"type", "about:blank"},
                           {"title", http::obsolete_reason(status)},
                           {"status", static_cast<unsigned>(status)},
                           {"detail", util::repaired_utf8(failure.message)},
                           {"code", code_name(failure.code)}};
  // This occurrence of the problem: the request's id, as its X-Request-Id and log lines say.
  if (const auto id = async::current_request_id(); !id.empty()) body["instance"] = id;
  auto reply = http::text_reply(status, boost::json::serialize(body), "application/problem+json");
  // A zero delay leaves the header out; a flood wait of 30 gives a 503 with "Retry-After: 30".
  if (failure.retry_after > 0) reply.message.set(http::field::retry_after, std::to_string(failure.retry_after));
  return reply;
}

http::Reply not_signed_in() {
  return problem({Code::not_signed_in, "the Telegram account is not signed in yet", retry_after_sign_in_s});
}

}  // namespace api
