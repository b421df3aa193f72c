#pragma once
// TGATE_DATA_DIR: a directory in which TDLib's database outlives the process, so that what
// TDLib learned about channels is not asked of Telegram again at the next start. tgate owns
// three entries in it:
//   td/             TDLib's database (chat-info database on) and files
//   session.sha256  SHA-256 of the session text the database belongs to (never the text)
//   channels.json   channel names resolved so far, with their chat ids
// The session text stays the authority: the database is reused only for the session text
// it was made from, and these entries are removed for any other.

#include "util/unique_fd.hpp"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace telegram {

struct DataDirectoryInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Creates `root` (mode 0700) when needed and locks it (flock on the directory) for as
// long as the descriptor lives, before anything in it is read, cleared or used: a second
// tgate on the same directory would otherwise remove the first one's database. Throws
// DataDirectoryInUse when another process holds it, std::runtime_error when it cannot be
// made or locked.
util::UniqueFd lock_data_directory(const std::string& root);

// Creates `root` (mode 0700) when needed and gives the database directory for a client
// restored from `session_text` (empty: a fresh sign-in): reused when its digest matches,
// otherwise emptied first and, for a session text, given that text's td.binlog. Throws
// when the directory cannot be made or written.
std::string prepare_data_directory(const std::string& root, std::string_view session_text);

// Removes the database and what belongs to its session from `root` (a session Telegram
// has ended: its keys are of no further use).
void forget_session(const std::string& root);

// Records that the database in `root` belongs to `session_text` (after a fresh sign-in).
void record_session(const std::string& root, std::string_view session_text);

// The channel names resolved by earlier runs (empty when there are none or they cannot be
// read), and their replacement.
std::map<std::string, std::int64_t, std::less<>> read_channel_ids(const std::string& root);
void write_channel_ids(const std::string& root, const std::map<std::string, std::int64_t, std::less<>>& ids);

}  // namespace telegram
