#pragma once

#include <string>
#include <string_view>

namespace telegram {

// The session text is a versioned base64 form of TDLib's td.binlog, which holds the
// account's authorisation: "tgate1:" followed by the file's bytes in base64.
std::string encode_session_text(std::string_view binlog);

// The binlog bytes of a session text; throws InvalidSession when it does not decode.
std::string decode_session_text(std::string_view text);

}  // namespace telegram
