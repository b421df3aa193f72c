#include "app/openapi.hpp"

#include "util/split.hpp"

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

bool names_tag(std::string_view list, std::string_view tag) {
  for (auto item : util::split(list, ',')) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

}  // namespace

async::awaitable<http::Reply> openapi(const http::Request& request) {
  const auto& tag = document_tag();
  http::Reply reply;
  const auto known = request.header(http::field::if_none_match);
  if (known && names_tag(*known, tag))
    reply.message.result(http::status::not_modified);
  else
    reply = http::json_reply(http::status::ok, std::string(openapi_document()));
  reply.message.set(http::field::etag, tag);
  co_return reply;
}

}  // namespace app
