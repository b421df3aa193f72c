// The --proxy value and the integer reader under it: any text gives a proxy, nothing or
// ProxyError; a proxy written back reads the same; parse_int agrees with a plain
// reference reading (sign, digits, saturation at 64 bits).
#include "fuzz_check.hpp"
#include "telegram/proxy_setting.hpp"
#include "util/parse_int.hpp"

#include <optional>
#include <string>

namespace {

// Puts each input to two uses in turn: first as an integer, where parse_int must match
// reference_int, then as a proxy value, which is parsed, written out through type_name and parsed
// again. The integer check comes first, so it also covers inputs that parse_proxy rejects.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::int64_t> reference_int(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  // One sign at most is taken: "-5" gives -5, while "+-5" and "- 5" fail at the digit test and a
  // lone "+" at the empty test.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Capping at 2^64 keeps the next multiplication by ten within 128 bits however long the text
    // is. The loop still goes on, so a non-digit after a huge number is rejected, and the cap lies
    // beyond both 64-bit limits, so the clamps below still apply.
    if (value > (static_cast<__int128>(1) << 64)) value = static_cast<__int128>(1) << 64;
  }
  if (negative) value = -value;
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

const char* type_name(telegram::ProxyType type) {
  switch (type) {
    case telegram::ProxyType::socks4:
      return "socks4";
    case telegram::ProxyType::socks5:
      return "socks5";
    case telegram::ProxyType::http:
      return "http";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(fuzz::text_of(data, size));

  const auto number = util::parse_int(value);
  FUZZ_CHECK(number == reference_int(value));
  if (number) FUZZ_CHECK(util::parse_int(std::to_string(*number)) == number);

  std::optional<telegram::Proxy> proxy;
  try {
    proxy = telegram::parse_proxy(value);
  } catch (const telegram::ProxyError&) {
    return 0;
  }
  FUZZ_CHECK(proxy.has_value() == !value.empty());
  if (!proxy) return 0;
  // The written form separates its three fields with colons, so one inside the host would make it
  // ambiguous.
  FUZZ_CHECK(proxy->host.find(':') == std::string::npos);
  const std::string written =
      std::string(type_name(proxy->type)) + ":" + proxy->host + ":" + std::to_string(proxy->port);
  // This call stands outside the try: a ProxyError here would escape and end the run as a finding,
  // since a proxy just accepted must be readable again.
  const auto again = telegram::parse_proxy(written);
  FUZZ_CHECK(again && again->type == proxy->type && again->host == proxy->host && again->port == proxy->port);
  return 0;
}
