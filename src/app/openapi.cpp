#include "app/openapi.hpp"

#include "media/validators.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace app {

namespace {

// The document's entity tag: a digest of the text, made once (the text is built in).
const std::string& document_tag() {
  static const std::string tag = [] {
    const auto text = openapi_document();
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: a tag needs no cryptography
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return fmt::format("\"{:016x}\"", hash);
  }();
  return tag;
}

}  // namespace

async::awaitable<http::Reply> openapi(const http::Request& request) {
  const auto& tag = document_tag();
  http::Reply reply;
  const auto known = request.header(http::field::if_none_match);
  if (known && media::tag_listed(*known, tag))
    reply.message.result(http::status::not_modified);
  else
    reply = http::json_reply(http::status::ok, std::string(openapi_document()));
  reply.message.set(http::field::etag, tag);
  co_return reply;
}

}  // namespace app
