#pragma once
// Reading one request off a connection: raw bytes in, a request or the reason it is
// refused out. Kept apart from the socket so that the fuzz target feeds it exactly as
// the server does.

#include "http/message.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>

namespace http {

using boost::beast::http::request_header;
using boost::beast::http::request_parser;

// Bounds of a request: its target (a search may name hundreds of channels), its header
// fields together, and its body.
inline constexpr std::size_t target_limit = 64 * 1024;
inline constexpr std::size_t header_fields_limit = 64 * 1024;
inline constexpr std::size_t request_body_limit = 64 * 1024;

// Why a request is not served: the status to answer with and a reason for the answer and
// the log. A refused request ends its connection: what follows it cannot be told apart
// from the next request.
struct Refusal {
  status code;
  std::string reason;
};

// A complete request, or its refusal (then `request` holds what was read of it).
struct Incoming {
  Request request;
  std::optional<Refusal> refusal;
};

// Parses one request from the bytes a connection delivers. Use a new reader per request.
class RequestReader {
 public:
  RequestReader();

  // Parses what `buffer` holds and consumes the bytes taken. Gives the request (or its
  // refusal) once it is complete; nothing while more bytes are needed. Never throws for
  // anything the bytes hold.
  std::optional<Incoming> feed(boost::beast::flat_buffer& buffer);

  // The client has closed its side: the request, when the close is what ends it (a body
  // without a length), its refusal when it was cut short, nothing when none had begun.
  std::optional<Incoming> end_of_input();

 private:
  std::optional<Incoming> refuse(status code, std::string reason);
  std::optional<Incoming> refuse_parse_error(const boost::beast::error_code& error);
  std::optional<Incoming> oversized_head(const boost::beast::flat_buffer& buffer);
  Incoming complete();

  request_parser<string_body> parser_;
  bool framing_checked_ = false;
};

// Why a request's Transfer-Encoding makes its body's length unknowable or unreadable
// (RFC 9112, 6.1 and 6.3): in HTTP/1.0, with a last coding other than chunked, or with
// chunked twice, 400; with a coding this server does not decode (gzip, ...) before the
// final chunked, 501. Nothing when the request has no Transfer-Encoding or only chunked.
// A request whose framing is refused must not be served: its body would be read as the
// next request.
std::optional<Refusal> transfer_coding_refusal(const request_header<>& head);

}  // namespace http
