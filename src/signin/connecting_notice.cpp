#include "signin/connecting_notice.hpp"

#include "console/status.hpp"

#include <fmt/format.h>

#include <string_view>

namespace signin {
namespace {

// The state of the connection in the operator's words.
std::string_view state_text(std::string_view state) {
  if (state == "connectionStateWaitingForNetwork") return "等待网络";
  if (state == "connectionStateConnectingToProxy") return "正在连接代理";
  if (state == "connectionStateUpdating") return "正在同步";
  return "正在连接";
}

std::string notice_text(const telegram::Client& client) {
  const auto& proxy = client.proxy();
  const std::string route = proxy ? "经代理 " + telegram::describe(*proxy) : std::string("未使用代理");
  return fmt::format("仍在连接 Telegram（{}，{}），已等待 {} 秒；请检查网络{}", route,
                     state_text(client.connection_state()), connecting_notice_delay.count(),
                     proxy ? "和代理" : "，或用 --proxy 指定代理");
}

}  // namespace

ConnectingNotice::ConnectingNotice(telegram::Client& client)
    : timer_(std::make_shared<async::steady_timer>(client.executor(), connecting_notice_delay)),
      step_running_(std::make_shared<bool>(true)) {
  // The handler may run after the step has ended (and its client is gone): it checks first.
  timer_->async_wait([timer = timer_, running = step_running_, &client](boost::system::error_code error) {
    if (error || !*running || client.connection_state() == "connectionStateReady") return;
    console::print_line(notice_text(client));
  });
}

ConnectingNotice::~ConnectingNotice() {
  *step_running_ = false;
  timer_->cancel();
}

}  // namespace signin
