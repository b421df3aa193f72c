#include "signin/init_clients.hpp"

#include "console/status.hpp"
#include "signin/connecting_notice.hpp"
#include "signin/dialogue.hpp"
#include "signin/qr_code.hpp"
#include "signin/service_status.hpp"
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
async::awaitable<std::shared_ptr<Client>> restore(const SignInSettings& settings, State& state,
                                                  const std::string& session_text, const std::string& file_name) {
  std::shared_ptr<Client> client;
  try {
    client = Client::create(client_settings(settings), session_text);
    follow_connection(state, *client);
    {
      const ConnectingNotice notice(*client);
      co_await client->connect();
    }
    print_line(fmt::format("会话信息已加载: {}", file_name));
    const ConnectingNotice notice(*client);
    auto user = co_await client->get_me(telegram::Wait::unbounded);
    print_line(fmt::format("当前登录用户: {}", telegram::text_field(user, "first_name")));
    state.account = account_text(user);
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
  report_status(state);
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

// Who signed in, for the status line; nothing when Telegram does not say.
async::awaitable<std::string> account_of(Client& client) {
  std::string account;
  try {
    account = account_text(co_await client.get_me());
  } catch (const std::exception&) {
  }
  co_return account;
}

bool session_lost(std::string_view authorization_state) {
  return authorization_state == "authorizationStateLoggingOut" || authorization_state == "authorizationStateClosed";
}

// Telegram may end the session at any time (terminated under Settings → Devices, or
// revoked): TDLib then logs out and closes the client, and nothing can be served any
// more. tgate says so, removes the keys of the dead session (and the session file, when it
// holds that session) and exits with status 1, so that a supervisor starts it again into a
// fresh sign-in; running streams end with the process.
//
// The client has kept every authorization update since it was made, before it connected:
// the watch starts from the latest, so a session lost between the sign-in's end and this
// call (while the new session is saved, say) is not missed.
void watch_session(State& state, Client& client, const SignInSettings& settings, std::string file_name,
                   std::string session_text) {
  auto end = [&state, &client, data_directory = settings.data_directory, exit_process = settings.exit_process,
              file_name = std::move(file_name), session_text = std::move(session_text)] {
    if (!session_lost(client.authorization_state_type()) || state.phase == Phase::session_ended) return;
    state.enter(Phase::session_ended);
    const bool file_removed = forget_session_file(file_name, session_text);
    spdlog::error(
        "The Telegram session was ended elsewhere (terminated under Settings → Devices, or revoked), so tgate "
        "stops{}; started again, it signs in afresh",
        file_removed ? fmt::format(" and removes the session file {}", file_name) : std::string());
    if (!data_directory.empty()) telegram::forget_session(data_directory);
    exit_process(1);
  };
  client.subscribe("updateAuthorizationState", [end](const boost::json::object&) { end(); }).keep();
  end();
}

async::awaitable<void> sign_in(const SignInSettings& settings, State& state) {
  const std::string file_name = session_file_name(settings.credentials.api_id);

  std::string session_text = settings.auth;
  if (session_text.empty()) session_text = load_session(file_name).value_or("");

  std::shared_ptr<Client> client;
  if (!session_text.empty()) client = co_await restore(settings, state, session_text, file_name);
  std::string client_session = client ? session_text : std::string();

  if (!client) {
    state.enter(Phase::signing_in);
    print_line("重新授权");
    client = Client::create(client_settings(settings), "");
    follow_connection(state, *client);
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
    client_session = fresh_session;
    state.account = co_await account_of(*client);
  }
  state.clientStatic = client;
  state.enter(Phase::signed_in);
  watch_session(state, *client, settings, file_name, client_session);
  if (state.phase == Phase::session_ended) co_return;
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
  } catch (const telegram::DatabaseLocked& failure) {
    // Another TDLib client still holds the database: no fault of the disk's, and nothing a
    // sign-in can mend.
    state.enter(Phase::failed);
    spdlog::error("Cannot start the Telegram client, so tgate stops: {}", failure.what());
    settings.exit_process(1);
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
