#include "http/request_reader.hpp"

#include "http/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {

// The parser's error codes and types, read unqualified in this file only.
using namespace boost::beast::http;
namespace {

namespace beast = boost::beast;

// Room for the method, the version and the line ends around the target.
constexpr std::size_t request_line_slack = 1024;

std::size_t header_fields_size(const request<string_body>& message) {
  std::size_t size = 0;
  for (const auto& header : message) size += header.name_string().size() + header.value().size() + 4;
  return size;
}

// The length of the target in the request line at the start of a raw head ("GET /x
// HTTP/1.1\r\n"); the whole head when its request line does not end in it.
std::size_t target_length(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return head.size();
  const auto line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || last_space <= first_space) return line.size();
  return last_space - first_space - 1;
}

std::string target_too_long() { return fmt::format("request target longer than {} bytes", target_limit); }

std::string header_fields_too_large() {
  return fmt::format("request header fields larger than {} bytes", header_fields_limit);
}

}  // namespace

std::optional<Refusal> transfer_coding_refusal(const request_header<>& head) {
  const auto fields = head.equal_range(field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  if (head.version() < 11) return Refusal{status::bad_request, "Transfer-Encoding in an HTTP/1.0 request"};
  // Every Transfer-Encoding field together, as one list of codings in order.
  std::vector<std::string> codings;
  for (auto it = fields.first; it != fields.second; ++it)
    for (auto coding : token_list(it->value())) codings.emplace_back(coding);
  const auto chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back()))
    return Refusal{status::bad_request, "Transfer-Encoding whose last coding is not chunked"};
  if (std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return Refusal{status::bad_request, "Transfer-Encoding with chunked more than once"};
  if (codings.size() > 1) return Refusal{status::not_implemented, "Transfer-Encoding with a coding other than chunked"};
  return std::nullopt;
}

RequestReader::RequestReader() {
  parser_.header_limit(static_cast<std::uint32_t>(target_limit + header_fields_limit + request_line_slack));
  parser_.body_limit(request_body_limit);
  // The body is parsed in the same call as the head, so a whole request in the buffer
  // comes out of one feed.
  parser_.eager(true);
}

std::optional<Incoming> RequestReader::feed(beast::flat_buffer& buffer) {
  try {
    while (!parser_.is_done()) {
      if (buffer.size() == 0) return std::nullopt;
      beast::error_code error;
      const auto used = parser_.put(buffer.data(), error);
      buffer.consume(used);
      if (error == error::header_limit) return oversized_head(buffer);
      if (error && error != error::need_more) return refuse_parse_error(error);
      // The framing is judged as soon as the head is there, before a body that may never
      // come is waited for.
      if (parser_.is_header_done() && !framing_checked_) {
        framing_checked_ = true;
        if (auto refusal = transfer_coding_refusal(parser_.get().base()))
          return refuse(refusal->code, std::move(refusal->reason));
      }
      if (error == error::need_more) return std::nullopt;
    }
  } catch (const std::length_error&) {
    // Beast stores a field in at most 64 KiB and throws for a longer name or value.
    return oversized_head(buffer);
  }
  return complete();
}

std::optional<Incoming> RequestReader::end_of_input() {
  if (!parser_.got_some()) return std::nullopt;
  beast::error_code error;
  parser_.put_eof(error);
  if (error) return refuse_parse_error(error);
  return complete();
}

std::optional<Incoming> RequestReader::refuse(status code, std::string reason) {
  return Incoming{Request{parser_.release(), {}}, Refusal{code, std::move(reason)}};
}

std::optional<Incoming> RequestReader::refuse_parse_error(const beast::error_code& error) {
  if (error == error::body_limit)
    return refuse(status::payload_too_large, fmt::format("request body larger than {} bytes", request_body_limit));
  return refuse(status::bad_request, "malformed request: " + error.message());
}

// The head is over its bound: the target when it is too long itself, the header fields
// otherwise. Beast parses the request line only once the whole head is there, so
// before that the line is read from the raw head.
std::optional<Incoming> RequestReader::oversized_head(const beast::flat_buffer& buffer) {
  const auto parsed_target = parser_.get().target();
  const std::string_view head(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto target_size = parsed_target.empty() ? target_length(head) : parsed_target.size();
  if (target_size > target_limit) return refuse(status::uri_too_long, target_too_long());
  return refuse(status::request_header_fields_too_large, header_fields_too_large());
}

Incoming RequestReader::complete() {
  Incoming incoming{Request{parser_.release(), {}}, std::nullopt};
  auto& message = incoming.request.message;
  const auto hosts = message.count(field::host);
  if (message.target().size() > target_limit)
    incoming.refusal = Refusal{status::uri_too_long, target_too_long()};
  else if (header_fields_size(message) > header_fields_limit)
    incoming.refusal = Refusal{status::request_header_fields_too_large, header_fields_too_large()};
  else if (hosts > 1 || (hosts == 0 && message.version() >= 11))
    incoming.refusal = Refusal{status::bad_request, hosts > 1 ? "more than one Host header field"
                                                              : "an HTTP/1.1 request without a Host header field"};
  else if (auto origin = origin_form(message.target()))
    // A target in absolute form ("http://host/video?…") names the same resource as its
    // path and query.
    message.target(*origin);
  return incoming;
}

}  // namespace http
