#include "telegram/session_text.hpp"

#include "telegram/error.hpp"

// Beast's base64 is the one already in our dependencies; it reports how much it consumed,
// which lets us reject texts with stray characters.
#include <boost/beast/core/detail/base64.hpp>

namespace telegram {
namespace {

constexpr std::string_view version_prefix = "tgate1:";

}  // namespace

std::string encode_session_text(std::string_view binlog) {
  namespace base64 = boost::beast::detail::base64;
  std::string text(version_prefix);
  const std::size_t start = text.size();
  text.resize(start + base64::encoded_size(binlog.size()));
  text.resize(start + base64::encode(text.data() + start, binlog.data(), binlog.size()));
  return text;
}

std::string decode_session_text(std::string_view text) {
  namespace base64 = boost::beast::detail::base64;
  if (!text.starts_with(version_prefix)) throw InvalidSession("not a tgate session text");
  text.remove_prefix(version_prefix.size());
  if (text.size() % 4 != 0) throw InvalidSession("session text is damaged");
  // Up to two "=" pad the end; the decoder stops at the first one.
  std::string_view digits = text;
  for (int pad = 0; pad < 2 && digits.ends_with('='); ++pad) digits.remove_suffix(1);
  std::string binlog(base64::decoded_size(text.size()), '\0');
  auto [written, consumed] = base64::decode(binlog.data(), digits.data(), digits.size());
  if (consumed != digits.size()) throw InvalidSession("session text is damaged");
  binlog.resize(written);
  return binlog;
}

}  // namespace telegram
