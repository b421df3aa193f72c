#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace signin {

// "{api_id}_session_0.txt" in the working directory.
std::string session_file_name(std::int64_t api_id);

// The file's content without surrounding whitespace; nothing when the file does not
// exist. Other read failures throw.
std::optional<std::string> load_session(const std::string& file_name);

// Replaces the file's content with the session text (no line end), mode 0600. Writes a
// temporary file beside it and renames it over the old one, so a failed write never
// loses the previous session.
void save_session(const std::string& file_name, const std::string& session_text);

// Removes the file when it holds this session text (a session Telegram has ended: its keys
// are dead, and the next start would try it first); leaves any other content, and says
// whether it removed the file. Never throws.
bool forget_session_file(const std::string& file_name, const std::string& session_text) noexcept;

}  // namespace signin
