#pragma once
// Tells the operator why a sign-in step hangs: Telegram cannot be reached.

#include "async/asio.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <memory>

namespace signin {

// How long a sign-in step may wait on a connection that is not ready before the notice.
constexpr std::chrono::seconds connecting_notice_delay{15};

// Lives as long as one sign-in step that waits on Telegram. When the step has waited
// connecting_notice_delay and the client's connection is not ready, prints one status
// line that tgate is still connecting to Telegram, and through which proxy.
class ConnectingNotice {
 public:
  explicit ConnectingNotice(telegram::Client& client);
  ~ConnectingNotice();
  ConnectingNotice(const ConnectingNotice&) = delete;
  ConnectingNotice& operator=(const ConnectingNotice&) = delete;

 private:
  std::shared_ptr<async::steady_timer> timer_;
  std::shared_ptr<bool> step_running_;
};

}  // namespace signin
