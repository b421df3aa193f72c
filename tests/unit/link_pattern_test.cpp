/*
 * Pins down which substrings find_links reports as share links, in what order and with what exact
 * end. Tables of LinkCase rows drive one parameterised test, while separate tests sweep Unicode,
 * walk the list of hosts and feed in malformed UTF-8. These paths all go through links_in, which
 * turns the result into owned strings, and then compare complete lists, so a missing, extra,
 * reordered or wrongly cut link fails. The expected text is the input's own spelling, not a
 * normalised form.
 */
#include "search/link_pattern.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <string>
#include <vector>

namespace search {
namespace {

// Copies each element into its own string, so the result stays usable after a temporary argument
// such as link + character + "b " is gone, and compares directly with the expected vectors.
std::vector<std::string> links_in(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view link : find_links(text)) out.emplace_back(link);
  return out;
}

struct LinkCase {
  // Becomes the suffix of the generated test name, so in the parameterised tables it must be
  // unique within its table and use just ASCII letters, digits and underscores.
  const char* name;
  std::string text;
  // The complete expected result in order of appearance, repeats included; an empty list asserts
  // that the text holds no link.
  std::vector<std::string> links;
};

// GoogleTest finds this through the namespace of LinkCase, so it has to stay beside the type.
// Without it, parameters would be printed as a raw byte dump of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTest : public testing::TestWithParam<LinkCase> {};

// The input text is streamed into the failure message because PrintTo shows just the case name.
TEST_P(LinkTest, FindsExactlyTheseLinks) { EXPECT_EQ(links_in(GetParam().text), GetParam().links) << GetParam().text; }

// Family 1: quark, uc, alipan, aliyundrive; optional "?public=1".
const LinkCase family1_cases[] = {
    {"quark_in_text", "资源 https://pan.quark.cn/s/abc123 看看", {"https://pan.quark.cn/s/abc123"}},
    {"http_scheme", "http://drive.uc.cn/s/xyz_9\n", {"http://drive.uc.cn/s/xyz_9"}},
    {"public_tail", "https://www.alipan.com/s/Ab9?public=1&x", {"https://www.alipan.com/s/Ab9?public=1"}},
    {"other_public_value", "https://www.aliyundrive.com/s/Ab9?public=2", {"https://www.aliyundrive.com/s/Ab9"}},
    {"dash_ends_id", "https://pan.quark.cn/s/ab-cd", {"https://pan.quark.cn/s/ab"}},
    {"empty_id", "https://pan.quark.cn/s/ https://pan.quark.cn/s/?public=1", {}},
    {"no_separator_before", "看这里https://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
    {"letter_before_scheme", "xhttps://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
};
INSTANTIATE_TEST_SUITE_P(Family1, LinkTest, testing::ValuesIn(family1_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Family 2: 115 and mirrors; the password is required and ends the link.
const LinkCase family2_cases[] = {
    {"password", "https://115.com/s/sw3abc?password=x1y2 提取", {"https://115.com/s/sw3abc?password=x1y2"}},
    {"hash_after_password", "https://115cdn.com/s/sw3?password=a1#资源", {"https://115cdn.com/s/sw3?password=a1"}},
    {"anxia", "http://anxia.com/s/Q_1?password=9", {"http://anxia.com/s/Q_1?password=9"}},
    {"no_password", "https://115.com/s/sw3abc 提取码 x1y2", {}},
    {"empty_password", "https://115.com/s/sw3abc?password=#", {}},
};
// Unlike the optional tail of family 1, a missing or empty password rejects the link as a whole:
// "?password=#" has no character to take, so the result is empty, not a link cut at "sw3abc".
INSTANTIATE_TEST_SUITE_P(Family2, LinkTest, testing::ValuesIn(family2_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Family 3: caiyun.
const LinkCase family3_cases[] = {
    {"caiyun", "链接：https://caiyun.139.com/m/i?2jexC1a。", {"https://caiyun.139.com/m/i?2jexC1a"}},
    {"other_path", "https://caiyun.139.com/m/x?2jexC1a", {}},
    {"no_id", "https://caiyun.139.com/m/i? ", {}},
};
// The ideographic full stop is punctuation, so it ends the id at "2jexC1a". The "?" belongs to the
// fixed path here and does not start an optional tail.
INSTANTIATE_TEST_SUITE_P(Family3, LinkTest, testing::ValuesIn(family3_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Family 4: cloud.189 with the optional full-width access-code tail.
const LinkCase family4_cases[] = {
    {"plain", "https://cloud.189.cn/t/AbC123 ", {"https://cloud.189.cn/t/AbC123"}},
    {"access_code",
     "https://cloud.189.cn/t/AbC123（访问码：x9z8）后面",
     {"https://cloud.189.cn/t/AbC123（访问码：x9z8）"}},
    {"ascii_parentheses", "https://cloud.189.cn/t/AbC123(访问码：x9z8)", {"https://cloud.189.cn/t/AbC123"}},
    {"ascii_colon", "https://cloud.189.cn/t/AbC123（访问码:x9z8）", {"https://cloud.189.cn/t/AbC123"}},
    {"unclosed", "https://cloud.189.cn/t/AbC123（访问码：x9z8 ", {"https://cloud.189.cn/t/AbC123"}},
    {"space_in_code", "https://cloud.189.cn/t/AbC123（访问码：x9 z8）", {"https://cloud.189.cn/t/AbC123"}},
};
// The tail is taken whole or not at all. Both parentheses and the colon must be full-width and the
// code must be unbroken; when one of these fails, as with "x9 z8", the link falls back to the id
// and ends at "AbC123".
INSTANTIATE_TEST_SUITE_P(Family4, LinkTest, testing::ValuesIn(family4_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Family 5: 123pan and mirrors; "-" in ids, extraction-code tail up to whitespace or "#".
const LinkCase family5_cases[] = {
    {"dash_in_id", "https://www.123pan.com/s/abc-DEF-1 ", {"https://www.123pan.com/s/abc-DEF-1"}},
    {"code_to_space", "https://www.123pan.cn/s/a-b?提取码:Xy12 后面", {"https://www.123pan.cn/s/a-b?提取码:Xy12"}},
    {"code_to_hash", "https://www.123684.com/s/a-b?提取码:12#tag", {"https://www.123684.com/s/a-b?提取码:12"}},
    {"code_takes_punctuation",
     "https://www.123865.com/s/a?提取码:ab，请保存!\n下一行",
     {"https://www.123865.com/s/a?提取码:ab，请保存!"}},
    {"code_to_ideographic_space",
     "https://www.123912.com/s/a?提取码:ab\u3000cd",
     {"https://www.123912.com/s/a?提取码:ab"}},
    {"code_to_nbsp", "https://www.123592.com/s/a?提取码:ab\u00a0cd", {"https://www.123592.com/s/a?提取码:ab"}},
    {"zero_width_space_in_code",
     "https://www.123pan.com/s/a?提取码:ab\u200bcd e",
     {"https://www.123pan.com/s/a?提取码:ab\u200bcd"}},
    {"empty_code", "https://www.123pan.com/s/a?提取码: x", {"https://www.123pan.com/s/a?提取码:"}},
    {"fullwidth_colon", "https://www.123pan.com/s/a?提取码：ab", {"https://www.123pan.com/s/a"}},
};
// Whitespace is meant in the Unicode sense: U+3000 and U+00A0 end the code, but U+200B is a format
// character and stays inside it. The code may be empty, so "?提取码:" alone is kept, whereas a
// full-width colon loses the tail. Punctuation is part of the code, as in "ab，请保存!".
INSTANTIATE_TEST_SUITE_P(Family5, LinkTest, testing::ValuesIn(family5_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Case folding, including the non-ASCII letters that fold to s, k and i.
const LinkCase case_cases[] = {
    {"upper_case", "HTTPS://PAN.QUARK.CN/S/ABC?PUBLIC=1", {"HTTPS://PAN.QUARK.CN/S/ABC?PUBLIC=1"}},
    {"mixed_case", "hTtP://Www.123Pan.COM/S/x-Y?提取码:Q", {"hTtP://Www.123Pan.COM/S/x-Y?提取码:Q"}},
    {"long_s_scheme_and_path", "httpſ://pan.quark.cn/ſ/abc?publiſ", {"httpſ://pan.quark.cn/ſ/abc"}},
    {"long_s_password", "https://115.com/s/a?paſſword=1", {"https://115.com/s/a?paſſword=1"}},
    {"kelvin_sign", "https://pan.quar\u212A.cn/s/x", {"https://pan.quar\u212A.cn/s/x"}},
    {"dotted_capital_i",
     "https://www.al\u0130pan.com/s/x?publ\u0130c=1",
     {"https://www.al\u0130pan.com/s/x?publ\u0130c=1"}},
    {"dotless_i",
     "https://ca\u0131yun.139.com/m/\u0131?x https://anx\u0131a.com/s/a?password=b",
     {"https://ca\u0131yun.139.com/m/\u0131?x", "https://anx\u0131a.com/s/a?password=b"}},
};
// Unicode simple case folding pairs U+017F with s and U+212A with k, but keeps U+0130 and U+0131
// apart from i, so ordinary caseless matching does not cover the last two cases. In the first
// long-s case "?publiſ" lacks the rest of the tail, so the link ends at "abc".
INSTANTIATE_TEST_SUITE_P(Folding, LinkTest, testing::ValuesIn(case_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a share id ends: Unicode letters and numbers and "_" only.
const LinkCase id_cases[] = {
    {"cjk_glued", "https://pan.quark.cn/s/abc资源分享 下载", {"https://pan.quark.cn/s/abc资源分享"}},
    {"fullwidth_comma_ends", "https://pan.quark.cn/s/abc，资源", {"https://pan.quark.cn/s/abc"}},
    {"other_script_digits", "https://pan.quark.cn/s/a\u0663\u0664_b.", {"https://pan.quark.cn/s/a\u0663\u0664_b"}},
    {"combining_ypogegrammeni_ends", "https://pan.quark.cn/s/abc\u0345def", {"https://pan.quark.cn/s/abc"}},
    {"combining_acute_ends", "https://pan.quark.cn/s/abc\u0301def", {"https://pan.quark.cn/s/abc"}},
    {"emoji_ends", "https://pan.quark.cn/s/abc\U0001F600", {"https://pan.quark.cn/s/abc"}},
};
// U+0345 is a combining mark whose case folding is the letter iota, so it shows that caseless
// matching does not let a mark into an id. CJK text glued to an id counts as letters and is
// swallowed up to the next space.
INSTANTIATE_TEST_SUITE_P(ShareId, LinkTest, testing::ValuesIn(id_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Scanning: order, no overlap, hosts that only look alike.
const LinkCase scan_cases[] = {
    {"empty", "", {}},
    {"several_families_in_order",
     "A https://cloud.189.cn/t/x1 B https://pan.quark.cn/s/y2 C https://115.com/s/z?password=3",
     {"https://cloud.189.cn/t/x1", "https://pan.quark.cn/s/y2", "https://115.com/s/z?password=3"}},
    {"glued_links", "https://pan.quark.cn/s/abchttps://pan.quark.cn/s/def", {"https://pan.quark.cn/s/abchttps"}},
    {"glued_http_links", "http://drive.uc.cn/s/abhttp://drive.uc.cn/s/cd", {"http://drive.uc.cn/s/abhttp"}},
    {"glued_after_punctuation",
     "https://pan.quark.cn/s/ab;https://pan.quark.cn/s/cd",
     {"https://pan.quark.cn/s/ab", "https://pan.quark.cn/s/cd"}},
    {"same_link_twice",
     "https://pan.quark.cn/s/a https://pan.quark.cn/s/a",
     {"https://pan.quark.cn/s/a", "https://pan.quark.cn/s/a"}},
    {"unknown_host", "https://example.com/s/abc https://pan.baidu.com/s/abc", {}},
    {"dot_is_literal", "https://panXquark.cn/s/abc https://www.123panXcom/s/a", {}},
    {"host_prefix_only", "https://pan.quark.cn.evil.com/s/abc https://www.123pan.community/s/a", {}},
    {"host_with_prefix", "https://xpan.quark.cn/s/abc https://a115.com/s/a?password=1", {}},
    {"no_scheme", "pan.quark.cn/s/abc //pan.quark.cn/s/abc", {}},
    {"other_scheme", "ftp://pan.quark.cn/s/abc httpss://pan.quark.cn/s/abc htp://pan.quark.cn/s/abc", {}},
    {"broken_scheme_then_link", "https:/https://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
    {"family_without_its_path", "https://cloud.189.cn/s/abc https://pan.quark.cn/t/abc", {}},
};
INSTANTIATE_TEST_SUITE_P(Scan, LinkTest, testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A share id character is exactly a letter (L*), a number (N*) or "_", over all of
// Unicode, with ICU as the reference. Code points newer than PCRE2 10.42's Unicode 14
// are left out, since PCRE2 does not know them yet.
TEST(LinkShareIdCharacters, AreExactlyLettersNumbersAndUnderscore) {
  const UVersionInfo pcre2_unicode = {14, 0, 0, 0};
  const std::string plain = "https://pan.quark.cn/s/a";
  // A second family is swept because its ids also accept "-", which the first family's ids do not.
  const std::string dashed = "https://www.123pan.com/s/a";
  int mismatches = 0;
  // Gives up after ten mismatches, so a broken character class does not flood the log with
  // failures.
  for (UChar32 c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    // Surrogates have no valid UTF-8 form, and the unchecked append below would encode them as
    // malformed bytes.
    if (U_IS_SURROGATE(c)) continue;
    UVersionInfo age;
    u_charAge(c, age);
    // The version fields are bytes ordered from major to minor, so memcmp orders versions
    // correctly.
    if (std::memcmp(age, pcre2_unicode, sizeof age) > 0) continue;
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    // The explicit length matters: the buffer has no terminator, and the sweep starts at U+0000,
    // which is itself a zero byte.
    const std::string character(bytes, length);
    const auto type = u_charType(c);
    // The mask has one bit for the general category of c, so a single test covers the letter and
    // number categories. The underscore is connector punctuation and needs its own check.
    const bool letter_or_number = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || c == '_';
    const bool in_dashed = letter_or_number || c == '-';
    // Puts the character between the id and a "b". For "5" the link must run on to "a5b"; for "."
    // it must stop at "a", with neither the character nor the "b" included.
    const auto as_expected = [&](const std::string& link, bool inside) {
      const std::vector<std::string> whole = {link + character + "b"};
      const std::vector<std::string> cut = {link};
      return links_in(link + character + "b ") == (inside ? whole : cut);
    };
    if (!as_expected(plain, letter_or_number) || !as_expected(dashed, in_dashed)) {
      ADD_FAILURE() << "U+" << std::hex << c << " general category " << std::dec << type;
      ++mismatches;
    }
  }
}

// Every configured default host is recognised with its family's path.
struct HostCase {
  const char* host;
  // Starts with the slash and carries whatever the family requires: the 115 group needs
  // "?password=b", since without a password no link would be found.
  const char* path;
};

TEST(LinkHosts, EveryDefaultHostIsRecognised) {
  const HostCase hosts[] = {
      {"pan.quark.cn", "/s/a1"},         {"drive.uc.cn", "/s/a1"},        {"www.alipan.com", "/s/a1"},
      {"www.aliyundrive.com", "/s/a1"},  {"115.com", "/s/a1?password=b"}, {"115cdn.com", "/s/a1?password=b"},
      {"anxia.com", "/s/a1?password=b"}, {"caiyun.139.com", "/m/i?a1"},   {"cloud.189.cn", "/t/a1"},
      {"www.123pan.com", "/s/a-1"},      {"www.123pan.cn", "/s/a-1"},     {"www.123684.com", "/s/a-1"},
      {"www.123865.com", "/s/a-1"},      {"www.123912.com", "/s/a-1"},    {"www.123592.com", "/s/a-1"},
  };
  for (const auto& [host, path] : hosts) {
    const std::string link = std::string("https://") + host + path;
    EXPECT_EQ(links_in(" " + link + " "), std::vector<std::string>{link}) << host;
  }
}

// Text that is not valid UTF-8 must never reach PCRE2 unchecked: a link ends right before
// the first byte that is not well-formed UTF-8, and text elsewhere is searched as usual.
// The extraction-code tail takes any character but "#" and whitespace, so it shows
// exactly which byte sequences are taken as characters.
struct Utf8Case {
  const char* name;
  // Built from a C string literal, so a row containing a zero byte would be cut short there.
  std::string bytes;
  bool well_formed;
};

TEST(LinkInvalidUtf8, LinksEndBeforeTheFirstMalformedByte) {
  // The rows sit on both sides of the encoding limits. For example, ED 9F BF is U+D7FF and valid,
  // while ED A0 80 would be the surrogate U+D800; F4 8F BF BF is U+10FFFF, while F4 90 80 80 would
  // be U+110000. The overlong rows spell small values in too many bytes, such as C0 AF for "/".
  const Utf8Case cases[] = {
      {"u0080", "\xc2\x80", true},
      {"u07ff", "\xdf\xbf", true},
      {"u0800", "\xe0\xa0\x80", true},
      {"ud7ff", "\xed\x9f\xbf", true},
      {"ue000", "\xee\x80\x80", true},
      {"uffff", "\xef\xbf\xbf", true},
      {"u10000", "\xf0\x90\x80\x80", true},
      {"u10ffff", "\xf4\x8f\xbf\xbf", true},
      {"stray_continuation", "\x80", false},
      {"overlong_two_bytes", "\xc0\xaf", false},
      {"overlong_c1", "\xc1\xbf", false},
      {"overlong_three_bytes", "\xe0\x9f\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", false},
      {"above_u10ffff", "\xf4\x90\x80\x80", false},
      {"lead_f5", "\xf5\x80\x80\x80", false},
      {"five_byte_form", "\xf8\x88\x80\x80\x80", false},
      {"byte_ff", "\xff", false},
      {"truncated_three_bytes", "\xe5\xad", false},
      {"truncated_four_bytes", "\xf0\x9f\x98", false},
  };
  const std::string link = "https://www.123pan.com/s/a?提取码:x";
  for (const auto& c : cases) {
    // The "y" shows that a well-formed sequence is consumed and matching goes on past it up to the
    // space.
    const std::vector<std::string> whole = {link + c.bytes + "y"};
    // No byte of a malformed sequence may remain, not even a plausible lead: after F0 9F 98 the
    // link still ends before F0.
    const std::vector<std::string> cut = {link};
    EXPECT_EQ(links_in(link + c.bytes + "y z"), c.well_formed ? whole : cut) << c.name;
    // At the very end of the text, where a truncated sequence has no bytes after it.
    EXPECT_EQ(links_in(link + c.bytes), c.well_formed ? std::vector<std::string>{link + c.bytes} : cut) << c.name;
  }
}

TEST(LinkInvalidUtf8, MalformedTextElsewhereDoesNotHideLinks) {
  // The literal in the first row is split because a hex escape absorbs following hex digits, so
  // "cd" would otherwise join the escape. In the third row C0 is followed by "h", which must not
  // be skipped as if it were the second byte of a pair. Malformed bytes within the scheme or host
  // leave no link.
  const LinkCase cases[] = {
      {"in_share_id",
       "https://pan.quark.cn/s/ab\xff"
       "cd",
       {"https://pan.quark.cn/s/ab"}},
      {"before_link", "\xff\xfe https://pan.quark.cn/s/ab", {"https://pan.quark.cn/s/ab"}},
      {"glued_before_link", "\xc0https://pan.quark.cn/s/ab", {"https://pan.quark.cn/s/ab"}},
      {"between_links",
       "https://pan.quark.cn/s/ab \xff https://pan.quark.cn/s/cd",
       {"https://pan.quark.cn/s/ab", "https://pan.quark.cn/s/cd"}},
      {"inside_scheme", "https\xff://pan.quark.cn/s/ab", {}},
      {"inside_host", "https://pan.qu\xe5rk.cn/s/ab", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(links_in(c.text), c.links) << c.name;
}

}  // namespace
}  // namespace search
