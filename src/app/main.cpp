// tgate: one signed-in Telegram user account behind an HTTP interface.
#include "app/logging.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "app/service.hpp"
#include "app/settings.hpp"
#include "async/asio.hpp"
#include "console/ask.hpp"
#include "guard/access.hpp"
#include "http/server.hpp"
#include "signin/init_clients.hpp"
#include "signin/session_lock.hpp"
#include "signin/session_store.hpp"
#include "telegram/client.hpp"
#include "telegram/data_directory.hpp"
#include "telegram/proxy_setting.hpp"
#include "telegram/td_json.hpp"
#include "util/service_manager.hpp"
#include "util/unique_fd.hpp"
#include "util/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Starts the sign-in in the background, then serves HTTP until the process ends.
async::awaitable<void> main_routine(http::Server& server, signin::SignInSettings settings, signin::State& state) {
  asio::co_spawn(co_await asio::this_coro::executor, signin::init_clients(std::move(settings), state), asio::detached);
  co_await server.run();
}

// The watchdog's sign of life comes from the event loop itself, so a loop that no longer
// turns (a handler that blocks, a busy loop) misses it and systemd restarts tgate.
async::awaitable<void> feed_watchdog(std::chrono::microseconds interval) {
  async::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    util::notify_watchdog();
    timer.expires_after(interval);
    co_await timer.async_wait();
  }
}

// Every connection holds a descriptor; the usual soft limit of 1024 would refuse
// clients long before the machine runs short, so take what the hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The session file's text for the machine-wide claim; a file that cannot be read is left
// for the sign-in to report.
std::string stored_session(const std::string& session_file) {
  try {
    return signin::load_session(session_file).value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

// Start fails: the message for standard error (none when it has been written) and the
// exit status.
struct StartFailure {
  std::string message;
  int status = 1;
};

// What main reads from its environment before anything starts.
struct Start {
  app::Args args;
  signin::SignInSettings settings;
  std::chrono::seconds idle_timeout{};
  std::string access_token;
  std::uint64_t media_cache_bytes = 0;
  std::chrono::seconds search_cache_ttl{};
  search::SearchLimits search_limits;
  asio::ip::address listen_address;
  http::CorsOrigins cors;
  http::TrustedProxies trusted_proxies;
  indexing::IndexSettings index;
};

// What keeps a second tgate away from this one's data directory and session, held until
// the process ends.
struct Claims {
  util::UniqueFd data_directory_lock;
  std::optional<signin::SessionLock> session_lock;
  std::optional<signin::SessionClaim> session_claim;
};

app::Args read_args(int argc, char** argv) {
  app::Args args;
  try {
    args = app::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const app::OptionsExit& exit) {
    std::cout << exit.out;
    std::cerr << exit.err;
    throw StartFailure{"", exit.status};
  }
  if (args.version) {
    std::cout << "tgate " << util::tgate_version << std::endl;
    throw StartFailure{"", 0};
  }
  return args;
}

// A setting that stops the start names the settings file to mend when the unit that
// started tgate says which one it reads (TGATE_SETTINGS_FILE).
std::string with_settings_file(std::string message) {
  const char* file = std::getenv("TGATE_SETTINGS_FILE");
  if (file && *file) message += fmt::format(" (edit {})", file);
  return message;
}

// Logging first, so that everything after it logs as asked; then every setting, each
// checked before anything starts.
Start read_settings(app::Args args) {
  Start start;
  try {
    app::setup_logging(app::log_format_from_environment());
    start.settings.proxy = telegram::parse_proxy(args.proxy);
    start.listen_address = app::listen_address_from_environment();
    start.cors = app::cors_origins_from_environment();
    start.trusted_proxies = app::trusted_proxies_from_environment();
    start.idle_timeout = app::idle_timeout_from_environment();
    start.access_token = app::access_token_from_environment();
    start.settings.credentials = app::credentials_from_environment();
    start.settings.qr_timeout = app::qr_timeout_from_environment();
    start.settings.telegram_timeout = app::telegram_timeout_from_environment();
    start.settings.unknown_name_ttl = app::unknown_name_ttl_from_environment();
    start.media_cache_bytes = app::media_cache_bytes_from_environment();
    start.search_cache_ttl = app::search_cache_ttl_from_environment();
    start.search_limits = app::search_limits_from_environment();
    start.settings.media_directory = app::media_directory_from_environment();
    start.settings.data_directory = app::data_directory_from_environment();
    start.index = app::index_settings_from_environment(start.settings.data_directory);
  } catch (const app::SettingsError& error) {
    throw StartFailure{with_settings_file(error.what())};
  } catch (const telegram::ProxyError& error) {
    throw StartFailure{with_settings_file(error.what())};
  }
  start.settings.auth = args.auth;
  start.settings.qr = args.qr;
  start.args = std::move(args);
  return start;
}

void prepare_process() {
  raise_open_file_limit();
  // Everything tgate writes (the session file, TDLib's databases with the account's keys,
  // downloaded media) is for this account alone, whatever umask it was started with.
  umask(S_IRWXG | S_IRWXO);
}

// A second tgate on the same data directory or session stops here, before it has read,
// cleared or signed in anything.
Claims claim_session(const Start& start) {
  Claims claims;
  try {
    const auto& directory = start.settings.data_directory;
    if (!directory.empty()) claims.data_directory_lock = telegram::lock_data_directory(directory);
    const auto session_file = signin::session_file_name(start.settings.credentials.api_id);
    if (start.args.auth.empty()) claims.session_lock.emplace(signin::session_lock_path(session_file), session_file);
    const std::string session_text = start.args.auth.empty() ? stored_session(session_file) : start.args.auth;
    if (!session_text.empty()) claims.session_claim.emplace(session_text);
  } catch (const std::exception& error) {
    throw StartFailure{error.what()};
  }
  return claims;
}

// Listens, loads TDLib, starts the sign-in and serves until a signal or the sign-in ends
// the process. Listening comes before TDLib is loaded: once TDLib's threads run, the
// process must leave through _exit, not through static destruction.
[[noreturn]] void serve(Start start) {
  const bool access_control = !start.access_token.empty();
  asio::io_context loop(1);
  app::Service service(loop.get_executor(), guard::make_access(std::move(start.access_token)), start.media_cache_bytes,
                       start.search_cache_ttl, start.search_limits, start.args.picNone);
  service.index = std::make_unique<indexing::IndexService>(loop.get_executor(), std::move(start.index),
                                                           service.searches, service.sign_in, access_control);
  try {
    service.index->start();
  } catch (const indexing::StoreError& error) {
    spdlog::error("The index cannot be opened, indexing is off: {}", error.what());
  }
  const auto trusted_description = start.trusted_proxies.describe();
  http::Server server(loop.get_executor(), app::make_routes(service), start.idle_timeout, std::move(start.cors),
                      std::move(start.trusted_proxies));

  const auto& address = start.listen_address;
  const auto port = app::listen_port(start.args);
  const auto where = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                                     : fmt::format("{}:{}", address.to_string(), port);
  try {
    server.listen(address, port);
  } catch (const boost::system::system_error& error) {
    throw StartFailure{"cannot listen on " + where + ": " + error.code().message()};
  }
  spdlog::info("Listening on {}; access control {}", where,
               access_control ? "on (TGATE_ACCESS_TOKEN)" : "off: every route is open to whoever reaches it");
  if (!trusted_description.empty())
    spdlog::info("Clients are named by X-Forwarded-For or Forwarded of requests from {} (TGATE_TRUSTED_PROXIES)",
                 trusted_description);
  try {
    telegram::start_tdjson(loop.get_executor());
  } catch (const telegram::LibraryError& error) {
    throw StartFailure{error.what()};
  }
  // Listening, with TDLib loaded: a unit of Type=notify counts as started from here.
  util::notify_ready();
  signin::report_status(service.sign_in);
  if (const auto interval = util::watchdog_interval()) asio::co_spawn(loop, feed_watchdog(*interval), asio::detached);

  int exit_status = 0;
  start.settings.exit_process = [&](int status) {
    exit_status = status;
    loop.stop();
  };
  // Every way an operator or the system asks tgate to stop (Ctrl-C, kill, a closed terminal
  // or ssh session, Ctrl-\ on a terminal) ends it the same way: TDLib's directories with the
  // account's keys removed, the terminal restored, status 128 + signal.
  asio::signal_set stop_signals(loop, SIGINT, SIGTERM, SIGHUP);
  for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2}) stop_signals.add(signal);
  stop_signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    exit_status = 128 + signal;
    loop.stop();
  });

  asio::co_spawn(loop, main_routine(server, std::move(start.settings), service.sign_in), asio::detached);
  // The last line of defence: a failure that escaped every handler is logged and the loop
  // goes on serving everyone else, since run() may be called again after it threw.
  for (;;) {
    try {
      loop.run();
      break;
    } catch (const std::exception& failure) {
      spdlog::error("Unexpected failure, the service goes on: {}", failure.what());
    }
  }

  // TDLib's threads are still running: leave without tearing down shared state under
  // them, after removing the clients' private directories.
  telegram::remove_client_directories();
  console::restore_terminal();
  // Only the output streams: a console read may hold standard input's lock meanwhile.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(exit_status);
}

}  // namespace

int main(int argc, char** argv) {
  // A status line or log line written to a pipe that has gone away must not end the
  // service: the write fails (and is dropped) instead. Media bodies go out with sendfile,
  // which (unlike Asio's own writes) cannot ask the kernel not to raise SIGPIPE either.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto start = read_settings(read_args(argc, argv));
    prepare_process();
    const auto claims = claim_session(start);
    serve(std::move(start));
  } catch (const StartFailure& failure) {
    if (!failure.message.empty()) std::cerr << "tgate: error: " << failure.message << std::endl;
    return failure.status;
  }
}
