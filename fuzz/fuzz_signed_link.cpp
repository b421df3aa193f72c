// Signed links and log escaping, on any request target: checking never crashes, a target
// tgate signs verifies until it expires and fails with its signature changed; escaped
// text holds no control character.
#include "fuzz_check.hpp"
#include "guard/signed_link.hpp"
#include "util/escape.hpp"

#include <string>

namespace {

constexpr std::int64_t now = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  static const std::string key = guard::link_key("fuzzing-token-0123456789");

  guard::check_signed_target(input, key, now);

  const std::string escaped = util::escape_controls(input);
  for (char c : escaped) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  const std::string target = "/video?" + std::string(input);
  const auto signed_target = guard::sign_target(target, now + 60, key);
  if (!signed_target) return 0;
  FUZZ_CHECK(guard::check_signed_target(*signed_target, key, now) == guard::LinkCheck::valid);
  FUZZ_CHECK(guard::check_signed_target(*signed_target, key, now + 61) == guard::LinkCheck::expired);
  // The last byte is a hex digit of the signature: any other value fails.
  std::string forged = *signed_target;
  forged.back() = forged.back() == '0' ? '1' : '0';
  FUZZ_CHECK(guard::check_signed_target(forged, key, now) == guard::LinkCheck::bad_signature);
  return 0;
}
