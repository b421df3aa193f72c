// Raw request bytes through the reader the server uses for every connection, in reads of
// varying size: nothing a client sends may throw out of it, a refusal has one of the
// statuses the server answers with, and a served request is within its bounds and framed
// unambiguously. The client a trusted proxy names in the request's forwarding fields is
// read as well.
#include "fuzz_check.hpp"
#include "http/client_address.hpp"
#include "http/request_reader.hpp"

#include <cstring>
#include <optional>

namespace {

bool known_refusal(http::status code) {
  switch (code) {
    case http::status::bad_request:
    case http::status::payload_too_large:
    case http::status::uri_too_long:
    case http::status::request_header_fields_too_large:
    case http::status::not_implemented:
      return true;
    default:
      return false;
  }
}

// Only X-Forwarded-For and Forwarded may name another client than the peer.
void check_client(const http::Request& request) {
  static const auto trusted = http::parse_trusted_proxies("127.0.0.0/8, ::1");
  static const auto peer = asio::ip::make_address("127.0.0.1");
  const auto& message = request.message;
  const auto client = http::client_address(peer, message, trusted);
  FUZZ_CHECK(client == peer || message.count("X-Forwarded-For") + message.count(http::field::forwarded) > 0);
}

void check(const http::Incoming& incoming) {
  check_client(incoming.request);
  if (incoming.refusal) {
    FUZZ_CHECK(known_refusal(incoming.refusal->code));
    FUZZ_CHECK(!incoming.refusal->reason.empty());
    return;
  }
  const auto& message = incoming.request.message;
  FUZZ_CHECK(message.target().size() <= http::target_limit);
  FUZZ_CHECK(message.body().size() <= http::request_body_limit);
  FUZZ_CHECK(message.count(http::field::host) <= 1);
  FUZZ_CHECK(!message.target().starts_with("http://") && !message.target().starts_with("https://"));
  // Request smuggling: a served request with a Transfer-Encoding is HTTP/1.1 and its only
  // coding is chunked, so its body ended where the parser took it to end.
  const auto codings = message.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    FUZZ_CHECK(message.version() == 11);
    std::size_t count = 0;
    for (auto it = codings.first; it != codings.second; ++it)
      for (auto coding : http::token_list(it->value())) {
        FUZZ_CHECK(boost::beast::iequals(coding, "chunked"));
        ++count;
      }
    FUZZ_CHECK(count == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is the size of each read (0: everything at once), the rest the bytes.
  std::size_t step = 0;
  if (size > 0) {
    step = data[0];
    ++data;
    --size;
  }
  const auto bytes = fuzz::text_of(data, size);
  boost::beast::flat_buffer buffer;
  std::optional<http::RequestReader> reader(std::in_place);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
    while (auto incoming = reader->feed(buffer)) {
      check(*incoming);
      // A refusal ends the connection, as the server does.
      if (incoming->refusal) return 0;
      reader.emplace();
    }
  }
  if (auto incoming = reader->end_of_input()) check(*incoming);
  return 0;
}
