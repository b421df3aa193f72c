/*
 * Keeps a session text as a whole file: reads it back without outer blanks, replaces it through a
 * temporary file, and deletes it on request if the text still matches. Failed system calls become
 * std::system_error built from errno, so errno has to survive until fail() reads it. The removal
 * compares through the trimming read, so blanks around the stored text do not matter.
 */
#include "signin/session_store.hpp"

#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace signin {
namespace {

namespace fs = std::filesystem;

// A session text is ASCII; the blanks around it are what editors and shells leave.
constexpr const char* blanks = " \t\n\r\f\v";

// Reads errno itself, so no call that may change it belongs between the failure and this one.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

std::string session_file_name(std::int64_t api_id) { return fmt::format("{}_session_0.txt", api_id); }

std::optional<std::string> load_session(const std::string& file_name) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer and freeze the
  // event loop; only a regular file is read.
  const util::UniqueFd file(::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file && errno == ENOENT) return std::nullopt;
  if (!file) fail("cannot read session file", file_name);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("cannot read session file", file_name);
  // Opening a directory for reading succeeds and fstat() sets no error, so errno is filled in by
  // hand for fail().
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    fail("cannot read session file", file_name);
  }
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("session file " + file_name + " is not a regular file");

  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read session file", file_name);
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  auto first = text.find_first_not_of(blanks);
  // A blank or empty file gives an empty string, which callers can tell from the nullopt of a
  // missing file.
  if (first == std::string::npos) return std::string();
  auto last = text.find_last_not_of(blanks);
  // For " ab\n", first is 1 and last is 2, so two characters are kept.
  return text.substr(first, last - first + 1);
}

void save_session(const std::string& file_name, const std::string& session_text) {
  const fs::path target(file_name);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // In the target's own directory, so that rename() stays within one filesystem. For "s.txt" the
  // pattern is "./.s.txt.XXXXXX", and mkstemp() writes the real name into it.
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  util::UniqueFd file(mkstemp(temporary.data()));  // created with mode 0600
  if (!file) fail("cannot create a temporary file for", file_name);
  const int fd = file.get();

  const char* data = session_text.data();
  std::size_t left = session_text.size();
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  // write() may take part of the data: after 100 of 300 bytes, data moves on by 100 and left is
  // 200.
  while (ok && left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  ok = ok && fsync(fd) == 0;
  const int saved_errno = errno;
  // close() comes first in the expression, so it runs even after an earlier step failed.
  ok = file.close() && ok;
  if (!ok || std::rename(temporary.c_str(), file_name.c_str()) != 0) {
    const int error = ok ? errno : saved_errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("cannot write session file", file_name);
  }
}

bool forget_session_file(const std::string& file_name, const std::string& session_text) noexcept {
  try {
    // An empty text would match a blank file, so it is refused first. A missing file loads as
    // nullopt, which equals no text.
    if (session_text.empty() || load_session(file_name) != session_text) return false;
    return ::unlink(file_name.c_str()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace signin
