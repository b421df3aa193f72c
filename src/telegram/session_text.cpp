#include "telegram/session_text.hpp"

#include "telegram/error.hpp"

#include <openssl/evp.h>

namespace telegram {
namespace {

constexpr std::string_view version_prefix = "tgate1:";
constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string encode_session_text(std::string_view binlog) {
  std::string digits(4 * ((binlog.size() + 2) / 3) + 1, '\0');  // OpenSSL adds a NUL
  const int written = EVP_EncodeBlock(bytes_of(digits), bytes_of(binlog), static_cast<int>(binlog.size()));
  digits.resize(static_cast<std::size_t>(written));
  return std::string(version_prefix) + digits;
}

std::string decode_session_text(std::string_view text) {
  if (!text.starts_with(version_prefix)) throw InvalidSession("not a tgate session text");
  text.remove_prefix(version_prefix.size());
  // OpenSSL's decoder forgives blanks around the digits; a session text has none, and at
  // most two "=" at its very end.
  std::string_view digits = text;
  std::size_t padding = 0;
  while (padding < 2 && digits.ends_with('=')) {
    digits.remove_suffix(1);
    ++padding;
  }
  if (text.size() % 4 != 0 || digits.find_first_not_of(base64_alphabet) != std::string_view::npos)
    throw InvalidSession("session text is damaged");
  std::string binlog(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(bytes_of(binlog), bytes_of(text), static_cast<int>(text.size()));
  if (written < 0) throw InvalidSession("session text is damaged");
  // EVP_DecodeBlock counts the bytes that the padding stands for as well.
  binlog.resize(static_cast<std::size_t>(written) - padding);
  return binlog;
}

}  // namespace telegram
