/*
 * Ties TDLib's database directory to one session text by keeping that text's SHA-256 beside it. A
 * start takes the lock first and then prepares the directory, which keeps a database whose digest
 * matches and otherwise clears it and, given a session text, seeds a new one. After a fresh
 * sign-in the digest is recorded, so a later start with that text finds its database again. The
 * functions share no state in memory: they meet only through the entries under the root, whose
 * names are fixed below.
 */
#include "telegram/data_directory.hpp"

#include "telegram/session_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telegram {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* database_name = "td";
constexpr const char* digest_name = "session.sha256";
constexpr const char* channels_name = "channels.json";

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute a SHA-256 digest");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lowercase digits, high half first: 0xA7 becomes "a7", so the 32 bytes of
  // SHA-256 give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

void make_private_directory(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error || !fs::is_directory(path))
    throw std::runtime_error("cannot create the data directory " + path.string() +
                             (error ? ": " + error.message() : ": it is not a directory"));
  // Replacing the mode, not adding to it, also narrows a directory that already existed with wider
  // access.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) throw std::runtime_error("cannot make " + path.string() + " private: " + error.message());
}

// A file that cannot be opened reads as empty text, so callers treat it like a missing one: no
// digest matches and no JSON parses.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return in ? content.str() : std::string();
}

// Writes beside the file and renames, so a reader never sees half of it.
void write_text(const fs::path& path, std::string_view content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The mode is narrowed while the file is still empty, so the content is never written under a
    // wider one.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked before the rename, so a failed write throws while the old file still stands.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

util::UniqueFd lock_data_directory(const std::string& root) {
  make_private_directory(root);
  util::UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw std::runtime_error("cannot open the data directory " + root + ": " + std::strerror(errno));
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to the open
  // descriptor, so returning it hands the lock to the caller.
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) == 0) return directory;
  if (errno == EWOULDBLOCK)
    throw DataDirectoryInUse("another tgate is using the data directory " + root +
                             "; each instance needs a TGATE_DATA_DIR of its own");
  throw std::runtime_error("cannot lock the data directory " + root + ": " + std::strerror(errno));
}

std::string prepare_data_directory(const std::string& root, std::string_view session_text) {
  // Decoded before anything is removed, so a session text that makes this throw leaves the old
  // database in place.
  const std::string binlog = session_text.empty() ? std::string() : decode_session_text(session_text);
  const fs::path base(root);
  make_private_directory(base);
  const fs::path database = base / database_name;
  const std::string digest = session_text.empty() ? std::string() : sha256_hex(session_text);
  // An empty session text has an empty digest and so never matches: a fresh sign-in starts from an
  // empty database.
  if (!digest.empty() && read_text(base / digest_name) == digest && fs::is_directory(database))
    return database.string();

  // Another session (or none): nothing of the old database may be used with it.
  for (const char* name : {digest_name, channels_name}) fs::remove(base / name);
  // The digest is already gone here, so a stop halfway through leaves a database that the next
  // start will not reuse.
  fs::remove_all(database);
  make_private_directory(database);
  if (!session_text.empty()) {
    write_text(database / "td.binlog", binlog);
    // Written last: it vouches for the database only once td.binlog is in place.
    write_text(base / digest_name, digest);
  }
  return database.string();
}

void forget_session(const std::string& root) {
  const fs::path base(root);
  std::error_code ignored;
  // Errors are ignored so that one failed removal does not keep the others from being tried.
  for (const char* name : {digest_name, channels_name}) fs::remove(base / name, ignored);
  fs::remove_all(base / database_name, ignored);
}

void record_session(const std::string& root, std::string_view session_text) {
  write_text(fs::path(root) / digest_name, sha256_hex(session_text));
}

std::map<std::string, std::int64_t, std::less<>> read_channel_ids(const std::string& root) {
  std::map<std::string, std::int64_t, std::less<>> ids;
  boost::system::error_code error;
  auto value = json::parse(read_text(fs::path(root) / channels_name), error);
  if (error || !value.is_object()) return ids;
  // Entries whose value is not a signed 64-bit integer are skipped: {"a": 5, "b": "x"} gives only
  // a.
  for (const auto& [name, id] : value.as_object())
    if (id.is_int64()) ids.emplace(std::string(name), id.as_int64());
  return ids;
}

void write_channel_ids(const std::string& root, const std::map<std::string, std::int64_t, std::less<>>& ids) {
  json::object object;
  // The file is replaced as a whole, so names missing from the map are dropped from it.
  for (const auto& [name, id] : ids) object[name] = id;
  write_text(fs::path(root) / channels_name, json::serialize(object));
}

}  // namespace telegram
