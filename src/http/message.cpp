#include "http/message.hpp"

#include "http/target.hpp"

#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace http {

std::optional<std::string> Request::param(std::string_view key) const {
  auto url = parsed_target(message.target());
  if (!url) return std::nullopt;
  for (auto param : url->params(boost::urls::encoding_opts(true)))
    if (param.key == key) return std::string(param.value);
  return std::nullopt;
}

std::optional<std::string> Request::header(field name) const {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string(it->value());
}

async::awaitable<void> BodyWriter::write(const void* data, std::size_t size) {
  // Timed per write only: the waits for Telegram between writes may take longer.
  stream_.expires_after(send_timeout_);
  co_await asio::async_write(stream_, asio::buffer(data, size), async::use_awaitable);
  stream_.expires_never();
  written_ += size;
}

Reply text_reply(status code, std::string body, std::string_view content_type) {
  Reply reply;
  reply.message.result(code);
  reply.message.set(field::content_type, content_type);
  reply.message.body() = std::move(body);
  return reply;
}

Reply json_reply(status code, std::string body) {
  return text_reply(code, std::move(body), "application/json; charset=utf-8");
}

Reply error_reply(status code, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return json_reply(code, boost::json::serialize(body));
}

}  // namespace http
