#include "signin/init_clients.hpp"

#include "console/status.hpp"
#include "signin/connecting_notice.hpp"
#include "signin/dialogue.hpp"
#include "signin/qr_code.hpp"
#include "signin/session_store.hpp"
#include "signin/state.hpp"
#include "telegram/chats.hpp"
#include "telegram/data_directory.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace signin {
namespace {

using console::print_line;
using telegram::Client;

constexpr int max_qr_failures = 3;

telegram::ClientSettings client_settings(const SignInSettings& settings) {
  return {settings.credentials,      settings.proxy,           settings.media_directory, settings.data_directory,
          settings.telegram_timeout, settings.unknown_name_ttl};
}

// Step 3: the restored client, or nothing when the session does not work.
async::awaitable<std::shared_ptr<Client>> restore(const SignInSettings& settings, const std::string& session_text,
                                                  const std::string& file_name) {
  std::shared_ptr<Client> client;
  try {
    client = Client::create(client_settings(settings), session_text);
    {
      const ConnectingNotice notice(*client);
      co_await client->connect();
    }
    print_line(fmt::format("会话信息已加载: {}", file_name));
    const ConnectingNotice notice(*client);
    auto user = co_await client->get_me(telegram::Wait::unbounded);
    print_line(fmt::format("当前登录用户: {}", telegram::text_field(user, "first_name")));
    co_return client;
  } catch (const telegram::LocalError&) {
    throw;  // the disk's fault: a fresh sign-in would not mend it
  } catch (const std::exception& failure) {
    print_line(fmt::format("会话失效或无效: {}", failure.what()));
  }
  // The fresh sign-in may take over the same data directory only once TDLib has let go of it.
  if (client) co_await client->close();
  co_return nullptr;
}

// Draws the code and publishes its URL.
void show_qr(State& state, const std::string& link) {
  console::print_block(render_qr(link));
  state.qr_login_global = link;
  print_line(fmt::format("二维码链接为：{}", link));
  print_line("请扫描以上二维码进行登录");
}

// The QR attempts; false when all of them failed.
async::awaitable<bool> qr_sign_in(State& state, Client& client, std::chrono::seconds timeout) {
  const auto show = [&state](const std::string& link) { show_qr(state, link); };
  int failures = 0;
  while (client.authorization_state_type() != "authorizationStateReady" && failures < max_qr_failures) {
    const std::string link = co_await begin_qr_login(client);
    show(link);
    try {
      co_await wait_qr_login(client, timeout, link, show);
      co_return true;
    } catch (const std::exception& failure) {
      print_line(fmt::format("扫码等待失败，重新生成二维码: {}", failure.what()));
      ++failures;
    }
  }
  co_return failures < max_qr_failures;
}

// Telegram may end the session at any time (terminated under Settings → Devices, or
// revoked): TDLib then logs out and closes the client, and nothing can be served any
// more. tgate says so, removes the keys of the dead session and exits with status 1, so
// that a supervisor starts it again into a fresh sign-in; running streams end with the
// process.
void watch_session(State& state, Client& client, const SignInSettings& settings) {
  client
      .subscribe(
          "updateAuthorizationState",
          [&state, &client, data_directory = settings.data_directory,
           exit_process = settings.exit_process](const boost::json::object&) {
            const auto type = client.authorization_state_type();
            if (type != "authorizationStateLoggingOut" && type != "authorizationStateClosed") return;
            if (state.phase == Phase::session_ended) return;
            state.enter(Phase::session_ended);
            spdlog::error(
                "The Telegram session was ended elsewhere (terminated under Settings → Devices, or revoked), so tgate "
                "stops; started again, it signs in afresh");
            if (!data_directory.empty()) telegram::forget_session(data_directory);
            exit_process(1);
          })
      .keep();
}

async::awaitable<void> sign_in(const SignInSettings& settings, State& state) {
  const std::string file_name = session_file_name(settings.credentials.api_id);

  std::string session_text = settings.auth;
  if (session_text.empty()) session_text = load_session(file_name).value_or("");

  std::shared_ptr<Client> client;
  if (!session_text.empty()) client = co_await restore(settings, session_text, file_name);

  if (!client) {
    state.enter(Phase::signing_in);
    print_line("重新授权");
    client = Client::create(client_settings(settings), "");
    {
      const ConnectingNotice notice(*client);
      co_await client->connect();
    }
    if (!settings.qr) {
      co_await start(*client);
    } else {
      state.enter(Phase::qr);
      if (!co_await qr_sign_in(state, *client, settings.qr_timeout)) {
        print_line("超过最大重试次数，程序退出");
        settings.exit_process(0);
        co_return;
      }
    }
    state.enter(Phase::signing_in);
    co_await start(*client);
    const std::string fresh_session = co_await client->save_session();
    state.fresh_session_claim.emplace(fresh_session);
    save_session(file_name, fresh_session);
    print_line(fmt::format("会话信息已保存: {}", file_name));
  }
  state.clientStatic = client;
  state.enter(Phase::signed_in);
  watch_session(state, *client, settings);
  // Numeric channel ids work for the channels the account has joined once TDLib has loaded
  // its chat list; the sign-in does not wait for that.
  asio::co_spawn(
      client->executor(), [client]() -> async::awaitable<void> { co_await telegram::load_chat_list(*client); },
      asio::detached);
}

}  // namespace

async::awaitable<void> init_clients(SignInSettings settings, State& state) {
  try {
    co_await sign_in(settings, state);
  } catch (const telegram::LocalError& failure) {
    // Nothing a sign-in can mend, and nothing worth serving without: end with a failure
    // status, so that a supervisor tries again once the disk is mended.
    state.enter(Phase::failed);
    spdlog::error("Cannot start the Telegram client on this machine's disk, so tgate stops: {}", failure.what());
    settings.exit_process(1);
  } catch (const std::exception& failure) {
    // The HTTP server keeps running; handlers keep answering without a client.
    state.enter(Phase::failed);
    print_line(fmt::format("登录失败: {}", failure.what()));
    spdlog::error("Sign-in failed: {}", failure.what());
  }
}

}  // namespace signin
