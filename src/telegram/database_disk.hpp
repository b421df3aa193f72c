#pragma once
// TDLib's database and its writes. TDLib writes td.binlog and its SQLite databases all
// along (the state of updates, messages, files), and ends the process (SIGABRT) when such
// a write fails (Binlog.cpp, Binlog::flush; the SQLite statements' ensure()). Its files
// directory sits inside the database directory when TGATE_MEDIA_DIR is not set, so a
// large download could fill the very filesystem TDLib's database is on: tgate keeps a
// floor of free space there, below which it cancels the downloads into that filesystem
// and refuses new ones (Client does, database_floor_bytes).

#include <cstdint>
#include <optional>
#include <string>

namespace telegram {

// The free space tgate keeps on the filesystem of a TDLib database that downloads go to.
// Far more than any write of TDLib's own (a binlog event, a SQLite page and its journal),
// and reached long after the media cache's floor (256 MiB or more) has emptied the cache.
constexpr std::uint64_t database_floor_bytes = 64ull * 1024 * 1024;

// Bytes an unprivileged writer may still use on the filesystem of `path`; nothing when
// it cannot be asked.
std::optional<std::uint64_t> available_bytes(const std::string& path);

// Whether two paths are on one filesystem (false when either cannot be asked).
bool same_filesystem(const std::string& a, const std::string& b);

// A live client's database directory, for database_disk_low; the registration ends with
// the object. Event loop thread only.
class DatabaseRegistration {
 public:
  explicit DatabaseRegistration(std::string directory);
  ~DatabaseRegistration();
  DatabaseRegistration(const DatabaseRegistration&) = delete;
  DatabaseRegistration& operator=(const DatabaseRegistration&) = delete;

 private:
  std::string directory_;
};

// Whether the filesystem of `directory` (a files directory) holds a live client's TDLib
// database and has less than database_floor_bytes free: downloads there are refused.
bool database_disk_low(const std::string& directory);

}  // namespace telegram
