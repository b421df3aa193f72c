/*
 * Checks links that carry an expiry time and a signature, and the comparison of secrets. A target
 * is signed with a key derived from a token, then altered or checked at another moment, and
 * check_signed_target must name the right outcome. Time is passed in as a number, so no test
 * depends on the real clock.
 */
#include "guard/signed_link.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::int64_t now = 1'800'000'000;
const std::string key = guard::link_key("0123456789abcdef-token");

std::string signed_video(std::int64_t expires = now + 60) {
  // The result is dereferenced unchecked, so the target here must be one that sign_target accepts.
  return *guard::sign_target("/video?id=5&channelUsername=films", expires, key);
}

TEST(SignedLink, AppendsExpiryAndAHexSignature) {
  const std::string target = signed_video();
  EXPECT_TRUE(target.starts_with("/video?id=5&channelUsername=films&expires=1800000060&signature=")) << target;
  // Counts the characters after the last '=': 64 hex digits, which is 32 bytes.
  EXPECT_EQ(target.size() - target.rfind('=') - 1, 64u);
  EXPECT_EQ(guard::check_signed_target(target, key, now), guard::LinkCheck::valid);
}

TEST(SignedLink, TamperedExpiredOrForeignLinksDoNotPass) {
  const std::string target = signed_video();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string copy = target;
    // Replaces the first occurrence. The searched text must be present, since replace() throws
    // out_of_range when find() returns npos.
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  // The expiry is now + 60 = 1800000060. A check at exactly that second is still valid and one
  // second later is expired. A target lacking either the signature or the expiry counts as
  // unsigned, not as forged.
  const struct {
    const char* name;
    std::string target;
    std::string key;
    std::int64_t at;
    guard::LinkCheck expected;
  } cases[] = {
      {"other message", replaced("id=5", "id=6"), key, now, guard::LinkCheck::bad_signature},
      {"other channel", replaced("films", "films2"), key, now, guard::LinkCheck::bad_signature},
      {"other route", replaced("/video", "/down"), key, now, guard::LinkCheck::bad_signature},
      {"later expiry", replaced("expires=1800000060", "expires=1900000060"), key, now, guard::LinkCheck::bad_signature},
      {"parameter added", target + "&pic=1", key, now, guard::LinkCheck::bad_signature},
      {"other token's key", target, guard::link_key("another-token-0000"), now, guard::LinkCheck::bad_signature},
      {"signature cut short", target.substr(0, target.size() - 1), key, now, guard::LinkCheck::bad_signature},
      {"expired", target, key, now + 61, guard::LinkCheck::expired},
      {"last second", target, key, now + 60, guard::LinkCheck::valid},
      {"no signature", "/video?id=5&channelUsername=films&expires=1800000060", key, now,
       guard::LinkCheck::unsigned_link},
      {"no expiry", replaced("expires=1800000060&", ""), key, now, guard::LinkCheck::unsigned_link},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::check_signed_target(c.target, c.key, c.at), c.expected) << c.name;
}

TEST(SignedLink, TheTokenAndOldSignaturesAreNotSigned) {
  // The incoming token, signature and expiry are dropped before signing and the other parameters
  // keep their order. The fresh expiry equals now, which still passes a check made at now.
  const auto target =
      *guard::sign_target("/down?id=1&access_token=secret&signature=abc&expires=1&channelUsername=c", now, key);
  EXPECT_EQ(target.find("secret"), std::string::npos) << target;
  EXPECT_TRUE(target.starts_with("/down?id=1&channelUsername=c&expires=")) << target;
  EXPECT_EQ(guard::check_signed_target(target, key, now), guard::LinkCheck::valid);
  // A bearer token added to a signed link changes nothing about it.
  EXPECT_EQ(guard::check_signed_target(target + "&access_token=x", key, now), guard::LinkCheck::valid);
}

TEST(SecretsEqual, ComparesWholeSecrets) {
  EXPECT_TRUE(guard::secrets_equal("abc", "abc"));
  EXPECT_FALSE(guard::secrets_equal("abc", "abd"));
  // A matching prefix is not enough when the lengths differ.
  EXPECT_FALSE(guard::secrets_equal("abc", "abcd"));
  EXPECT_FALSE(guard::secrets_equal("", "a"));
}

}  // namespace
