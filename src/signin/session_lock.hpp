#pragma once
// One running tgate per session: Telegram revokes an authorisation that two clients use
// at once (AUTH_KEY_DUPLICATED), which would sign the operator out.

#include "util/unique_fd.hpp"

#include <stdexcept>
#include <string>

namespace signin {

struct SessionInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock file of a session, in the working directory: beside the session file, or,
// with --auth, named after a digest of that session text (never the text itself).
std::string session_lock_path(const std::string& session_file, const std::string& auth);

// An exclusive advisory lock (flock) held for the life of the process.
class SessionLock {
 public:
  // Locks `path`. In a directory where it cannot be made (read-only), locks `fallback`
  // (the session file) instead, and when that is missing too, runs unlocked with a
  // WARNING: the service must still start there. Throws SessionInUse when another
  // process holds the lock, std::system_error for other failures.
  SessionLock(const std::string& path, const std::string& fallback);

 private:
  util::UniqueFd fd_;
};

}  // namespace signin
