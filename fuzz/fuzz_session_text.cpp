// The session text decoder: garbage gives InvalidSession, whose message never repeats the
// text (it is a credential); what decodes encodes to a text of the same length that
// decodes the same; any bytes encode and decode back unchanged.
#include "fuzz_check.hpp"
#include "telegram/error.hpp"
#include "telegram/session_text.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  const std::string encoded = telegram::encode_session_text(input);
  FUZZ_CHECK(encoded.starts_with("tgate1:") && (encoded.size() - 7) % 4 == 0);
  FUZZ_CHECK(telegram::decode_session_text(encoded) == input);

  std::string binlog;
  try {
    binlog = telegram::decode_session_text(input);
  } catch (const telegram::InvalidSession& error) {
    const std::string_view message = error.what();
    const std::string_view payload = input.starts_with("tgate1:") ? input.substr(7) : input;
    // Only texts with a character the fixed messages cannot hold: any other short text may
    // be a word of them.
    if (payload.size() >= 4 && payload.find_first_not_of("abcdefghijklmnopqrstuvwxyz ") != std::string_view::npos)
      FUZZ_CHECK(message.find(payload) == std::string_view::npos);
    return 0;
  }
  const std::string again = telegram::encode_session_text(binlog);
  FUZZ_CHECK(again.size() == input.size());
  FUZZ_CHECK(telegram::decode_session_text(again) == binlog);
  return 0;
}
