#pragma once
// One running tgate per session: Telegram revokes an authorisation that two clients use
// at once (AUTH_KEY_DUPLICATED), which would sign the operator out.

#include "util/unique_fd.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace signin {

struct SessionInUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock file of the session file: beside it, in the working directory. It keeps two
// processes from signing in afresh into the same file.
std::string session_lock_path(const std::string& session_file);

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

// The name of a session text's machine-wide claim: a digest of the text, never the text.
std::string session_claim_name(std::string_view session_text);

// A machine-wide claim on one session text, whatever file or option it came from and
// whatever directory tgate runs in: a Unix socket bound to the abstract name
// session_claim_name(), which the kernel frees when the process ends however it ends.
// Abstract names belong to a network namespace, which a systemd unit shares with the
// machine unless it sets PrivateNetwork. Throws SessionInUse when another process holds
// the claim; runs unclaimed with a WARNING when no such socket can be made.
class SessionClaim {
 public:
  explicit SessionClaim(std::string_view session_text);

 private:
  util::UniqueFd fd_;
};

}  // namespace signin
