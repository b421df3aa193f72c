#include "guard/signed_link.hpp"

#include "http/target.hpp"
#include "util/parse_int.hpp"

#include <boost/url/url_view.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

namespace guard {
namespace {

constexpr std::string_view key_label = "tgate signed links v1";
constexpr std::string_view expires_key = "expires";
constexpr std::string_view signature_key = "signature";
constexpr std::string_view token_key = "access_token";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  return digest;
}

std::string hex(const Digest& digest) {
  std::string text;
  for (unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

// What a signature covers: the path, the query without the signature's own parameters
// and the access token, in the order given, and the expiry.
struct Signed {
  std::string path;
  std::string query;  // "a=1&b=2", encoded as received
  std::optional<std::string> expires;
  std::optional<std::string> signature;
};

std::optional<Signed> split_target(std::string_view target) {
  const auto url = http::parsed_target(target);
  if (!url) return std::nullopt;
  Signed parts{std::string(url->encoded_path()), {}, {}, {}};
  for (const auto& param : boost::urls::url_view(*url).encoded_params()) {
    const std::string key = param.key.decode();
    if (key == expires_key) {
      parts.expires = param.value.decode();
    } else if (key == signature_key) {
      parts.signature = param.value.decode();
    } else if (key != token_key) {
      if (!parts.query.empty()) parts.query += '&';
      parts.query += std::string_view(param.key);
      if (param.has_value) parts.query += '=' + std::string(std::string_view(param.value));
    }
  }
  return parts;
}

std::string signature_of(const Signed& parts, std::string_view expires, std::string_view key) {
  return hex(hmac_sha256(key, fmt::format("{}\n{}\n{}", parts.path, parts.query, expires)));
}

}  // namespace

std::string link_key(std::string_view token) {
  const Digest key = hmac_sha256(token, key_label);
  return std::string(key.begin(), key.end());
}

std::optional<std::string> sign_target(std::string_view target, std::int64_t expires, std::string_view key) {
  const auto parts = split_target(target);
  if (!parts) return std::nullopt;
  const std::string expiry = std::to_string(expires);
  return fmt::format("{}?{}{}{}={}&{}={}", parts->path, parts->query, parts->query.empty() ? "" : "&", expires_key,
                     expiry, signature_key, signature_of(*parts, expiry, key));
}

LinkCheck check_signed_target(std::string_view target, std::string_view key, std::int64_t now) {
  const auto parts = split_target(target);
  if (!parts || !parts->signature || !parts->expires) return LinkCheck::unsigned_link;
  // The signature is checked first, whatever the expiry: a forged expiry is as bad as a
  // forged path, and the time taken never depends on how much of it matched.
  if (!secrets_equal(signature_of(*parts, *parts->expires, key), *parts->signature)) return LinkCheck::bad_signature;
  const auto expires = util::parse_int(*parts->expires);
  if (!expires || *expires < now) return LinkCheck::expired;
  return LinkCheck::valid;
}

std::optional<std::int64_t> link_expiry(std::string_view target) {
  const auto parts = split_target(target);
  if (!parts || !parts->expires) return std::nullopt;
  return util::parse_int(*parts->expires);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Digests of equal length compare in constant time, whatever the lengths of a and b.
  const Digest da = hmac_sha256(key_label, a);
  const Digest db = hmac_sha256(key_label, b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace guard
