#pragma once
// Signed links: a /video, /down or /api/v1/file request target that carries its own permission,
// "expires=<unix time>&signature=<hex>", so a browser can be handed one video or picture
// without the access token. The signature is HMAC-SHA256 over the path, the rest of the
// query and the expiry, keyed by a key derived from the token (never the token itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace guard {

// The signing key of an access token: HMAC-SHA256 of a fixed label, keyed by the token.
std::string link_key(std::string_view token);

// The target with "expires" and "signature" appended; an access_token, expires or
// signature it already held is left out. Nothing when it is not a request target.
std::optional<std::string> sign_target(std::string_view target, std::int64_t expires, std::string_view key);

enum class LinkCheck { unsigned_link, valid, bad_signature, expired };

// What the target's signature says at `now` (unix seconds). Compares in constant time.
LinkCheck check_signed_target(std::string_view target, std::string_view key, std::int64_t now);

// The expiry (unix seconds) a signed target names; nothing when it names none.
std::optional<std::int64_t> link_expiry(std::string_view target);

// Whether two secrets are equal, in time that depends on neither.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace guard
