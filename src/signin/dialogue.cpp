#include "signin/dialogue.hpp"

#include "console/ask.hpp"
#include "console/status.hpp"
#include "signin/connecting_notice.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"
#include "telegram/requests.hpp"

#include <fmt/format.h>

#include <vector>

namespace signin {
namespace {

namespace json = boost::json;
using telegram::Client;
using telegram::text_field;
using Clock = std::chrono::steady_clock;

constexpr std::string_view state_ready = "authorizationStateReady";
constexpr std::string_view state_wait_phone = "authorizationStateWaitPhoneNumber";
constexpr std::string_view state_wait_code = "authorizationStateWaitCode";
constexpr std::string_view state_wait_password = "authorizationStateWaitPassword";
constexpr std::string_view state_wait_email = "authorizationStateWaitEmailAddress";
constexpr std::string_view state_wait_email_code = "authorizationStateWaitEmailCode";
constexpr std::string_view state_wait_registration = "authorizationStateWaitRegistration";
constexpr std::string_view state_wait_qr = "authorizationStateWaitOtherDeviceConfirmation";
constexpr std::string_view state_wait_premium = "authorizationStateWaitPremiumPurchase";

// Sends a sign-in step and waits until TDLib has moved to its next state. A rejected
// answer (wrong code, wrong password) is shown and the same question is asked again.
async::awaitable<void> submit(Client& client, json::object request) {
  const auto generation = client.authorization_generation();
  const ConnectingNotice notice(client);
  try {
    co_await client.send(std::move(request), telegram::Wait::unbounded);
  } catch (const telegram::TdError& rejected) {
    console::print_line(fmt::format("验证失败: {}，请重试", rejected.what()));
    co_return;
  }
  while (client.authorization_generation() == generation)
    co_await client.wait_authorization_change(Clock::time_point::max());
}

struct Question {
  std::string prompt;
  bool hidden = false;
};

// What the operator is asked in a state; nothing for states the console cannot answer.
std::vector<Question> questions_for(std::string_view state, const json::object& details) {
  if (state == state_wait_phone) return {{"请输入手机号码（国际格式，如 +8613800000000）: "}};
  if (state == state_wait_code) return {{"请输入收到的登录验证码: "}};
  if (state == state_wait_password) {
    const auto hint = text_field(details, "password_hint");
    return {{hint.empty() ? "请输入两步验证密码: " : fmt::format("请输入两步验证密码（提示: {}）: ", hint), true}};
  }
  if (state == state_wait_email) return {{"请输入登录邮箱地址: "}};
  if (state == state_wait_email_code) return {{"请输入邮箱收到的验证码: "}};
  if (state == state_wait_registration) return {{"该号码尚未注册，请输入名字: "}, {"请输入姓氏（可留空）: "}};
  return {};
}

// The TDLib request that carries the operator's answers for a state.
json::object request_for(std::string_view state, const std::vector<std::string>& answers) {
  if (state == state_wait_phone) return telegram::requests::set_phone_number(answers[0]);
  if (state == state_wait_code) return telegram::requests::check_code(answers[0]);
  if (state == state_wait_password) return telegram::requests::check_password(answers[0]);
  if (state == state_wait_email) return telegram::requests::set_email_address(answers[0]);
  if (state == state_wait_email_code) return telegram::requests::check_email_code(answers[0]);
  return telegram::requests::register_user(answers[0], answers[1]);
}

// Asks the operator what the current state needs and submits it; false when the
// console has nothing to answer in this state.
async::awaitable<bool> answer_state(Client& client, std::string state) {
  const auto questions = questions_for(state, client.authorization_state());
  if (questions.empty()) co_return false;
  std::vector<std::string> answers;
  try {
    for (const auto& question : questions) answers.push_back(co_await console::ask(question.prompt, question.hidden));
  } catch (const console::Closed&) {
    // After a QR scan this is the one question left, and the operator may not expect it.
    if (state == state_wait_password)
      throw std::runtime_error(
          "the account has a 2-step password, which can only be entered on the console, and standard input is "
          "closed");
    throw;
  }
  co_await submit(client, request_for(state, answers));
  co_return true;
}

}  // namespace

async::awaitable<void> start(Client& client) {
  co_await client.connect();
  for (;;) {
    const auto state = client.authorization_state_type();
    if (state == state_ready) co_return;
    if (state == state_wait_premium) {
      // Telegram sells Telegram Premium in an app store before this number may sign in by
      // code; a device already signed in can approve a QR code instead.
      console::print_line(
          "Telegram 要求先在应用商店购买 Telegram Premium 才能用此号码的验证码登录；"
          "请改用 --qr 启动，并在已登录该账号的设备上扫码登录");
      throw std::runtime_error("Telegram requires a Telegram Premium purchase before this phone number can sign in");
    }
    if (!co_await answer_state(client, state))
      throw std::runtime_error(fmt::format("cannot sign in from the console in state {}", state));
  }
}

async::awaitable<std::string> begin_qr_login(Client& client) {
  co_await client.connect();
  if (client.authorization_state_type() != state_wait_qr) {
    const ConnectingNotice notice(client);
    const auto before = client.authorization_state_type();
    co_await client.send(telegram::requests::request_qr_code(), telegram::Wait::unbounded);
    while (client.authorization_state_type() != state_wait_qr) {
      if (client.authorization_state_type() != before)
        throw std::runtime_error("TDLib did not offer a QR code: " + client.authorization_state_type());
      co_await client.wait_authorization_change(Clock::time_point::max());
    }
  }
  co_return text_field(client.authorization_state(), "link");
}

async::awaitable<void> wait_qr_login(Client& client, std::chrono::seconds timeout, std::string shown_link,
                                     const std::function<void(const std::string&)>& on_new_link) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto state = client.authorization_state_type();
    // Scanned: an account with a 2-step password is asked for it afterwards, on the console.
    if (state == state_ready || state == state_wait_password) co_return;
    if (state != state_wait_qr) throw std::runtime_error("QR sign-in ended in state " + state);
    if (auto link = text_field(client.authorization_state(), "link"); link != shown_link) {
      shown_link = link;
      on_new_link(link);
    }
    if (!co_await client.wait_authorization_change(deadline))
      throw std::runtime_error(fmt::format("no scan within {} seconds", timeout.count()));
  }
}

}  // namespace signin
