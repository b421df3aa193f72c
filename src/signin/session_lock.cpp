/*
 * Keeps two processes from using one session at once, by two separate guards. SessionLock takes a
 * flock on a file, while SessionClaim binds a socket name derived from the session text, so copies
 * of a session kept under different paths still collide. Each guard lasts as long as its
 * descriptor: the kernel frees it when the process ends, however it ends. A guard held by someone
 * else throws SessionInUse.
 */
#include "signin/session_lock.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace signin {
namespace {

// 16 bytes of SHA-256 name the session apart from any other, and say nothing of it.
constexpr std::size_t digest_bytes_in_name = 16;

}  // namespace

std::string session_lock_path(const std::string& session_file) { return session_file + ".lock"; }

std::string session_claim_name(std::string_view session_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(session_text.data()), session_text.size(), digest);
  std::string name = "tgate-session-";
  for (std::size_t i = 0; i < digest_bytes_in_name; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

SessionLock::SessionLock(const std::string& path, const std::string& fallback)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR)) {
  std::string locked = path;
  if (!fd_ && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    // flock needs no write access, so a read-only descriptor of the fallback can be locked too.
    // O_NONBLOCK keeps the open from hanging if that path is a FIFO.
    fd_.reset(::open(fallback.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    locked = fallback;
    if (!fd_) {
      spdlog::warn("Running without a session lock: {} cannot be made here", path);
      return;
    }
  }
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open the session lock " + path);
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
  // Saved before reset(), because closing the descriptor may change errno.
  const int error = errno;
  fd_.reset();
  if (error == EWOULDBLOCK)
    throw SessionInUse("another tgate is running on this session (it holds " + locked +
                       "); Telegram signs out an account whose session two clients use at once, so each "
                       "instance needs its own account and session");
  throw std::system_error(error, std::generic_category(), "cannot lock " + path);
}

SessionClaim::SessionClaim(std::string_view session_text) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const std::string name = session_claim_name(session_text);
  if (!fd_) {
    spdlog::warn("Running without the machine-wide session claim {}: {}", name, std::strerror(errno));
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: an abstract name, with no file behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name is compared over its full length, NULs included, so the length must end with
  // the last character: 14 of prefix and 32 hex digits make 46, plus one for the leading NUL.
  // Passing sizeof(address) would make the padding part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Binding alone holds the name; the socket never listens or accepts.
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
  const int error = errno;
  fd_.reset();
  if (error == EADDRINUSE)
    throw SessionInUse("another tgate is running on this session on this machine (it holds the claim @" + name +
                       "); Telegram signs out an account whose session two clients use at once, so each "
                       "instance needs its own account and session");
  spdlog::warn("Running without the machine-wide session claim {}: {}", name, std::strerror(error));
}

}  // namespace signin
