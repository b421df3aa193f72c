// Our TDLib adapter against the real, pinned libtdjson, offline: it loads, reaches the
// phone-number question, restores a session text into a second client, and takes proxies.
#include "telegram/client.hpp"
#include "telegram/error.hpp"
#include "telegram/session_text.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using telegram::Client;
using namespace std::chrono_literals;

constexpr const char* wait_phone = "authorizationStateWaitPhoneNumber";
// Offline TDLib checks only the form of the credentials.
const telegram::ClientSettings settings{{12345, "0123456789abcdef0123456789abcdef"}, std::nullopt, ""};

class RealTdlib : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TDJSON_PATH", TGATE_REAL_TDJSON, 1);
    telegram::start_tdjson(loop().get_executor());
  }
  static asio::io_context& loop() {
    static asio::io_context context;
    return context;
  }
  // Runs a coroutine on the loop until it ends; fails the test after `limit`.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto future = asio::co_spawn(loop(), std::move(task), asio::use_future);
    loop().restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      loop().run_for(50ms);
    if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
  }
  static asio::awaitable<std::string> connected_state(std::shared_ptr<Client> client) {
    co_await client->connect();
    co_return client->authorization_state_type();
  }
};

TEST_F(RealTdlib, EmptySessionWaitsForAPhoneNumber) {
  auto client = Client::create(settings, "");
  EXPECT_EQ(run(connected_state(client)), wait_phone);
  EXPECT_EQ(std::filesystem::status(client->database_directory()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// With a media directory (TGATE_MEDIA_DIR) each client gets a private files directory
// there, which TDLib takes and which goes with the client; one left by a killed process
// (nobody holds its lock) is removed when the first client is made.
TEST_F(RealTdlib, FilesDirectoryInTheMediaDirectory) {
  namespace fs = std::filesystem;
  const fs::path media = fs::temp_directory_path() / ("tgate-media-test-" + std::to_string(getpid()));
  fs::create_directories(media / "tgate-files-left" / "videos");
  fs::create_directories(media / "operator-files");
  auto with_media = settings;
  with_media.media_directory = media.string();
  auto client = Client::create(with_media, "");
  EXPECT_EQ(run(connected_state(client)), wait_phone);
  const fs::path files = client->files_directory();
  EXPECT_EQ(files.parent_path(), media);
  EXPECT_EQ(fs::status(files).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(media / "tgate-files-left"));
  EXPECT_TRUE(fs::exists(media / "operator-files"));
  client.reset();
  EXPECT_FALSE(fs::exists(files));
  fs::remove_all(media);
}

TEST_F(RealTdlib, SessionTextOfOneClientRestoresIntoAnother) {
  auto first = Client::create(settings, "");
  ASSERT_EQ(run(connected_state(first)), wait_phone);
  const std::string text = run(first->save_session());
  const std::string binlog = telegram::decode_session_text(text);
  EXPECT_FALSE(binlog.empty());

  auto second = Client::create(settings, text);
  {
    std::ifstream in(second->database_directory() + "/td.binlog", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), binlog);
  }
  EXPECT_EQ(run(connected_state(second)), wait_phone);
  // TDLib took the restored database as its own: it saves a session again.
  EXPECT_NO_THROW(telegram::decode_session_text(run(second->save_session())));
}

TEST_F(RealTdlib, DamagedBinlogStartsSignedOutWithoutACrash) {
  auto client = Client::create(settings, telegram::encode_session_text("not a binlog at all"));
  EXPECT_EQ(run(connected_state(client)), wait_phone);
}

// What TDLib was told about proxies (getProxies), as (server, port, type, username).
struct ProxySeen {
  std::string server;
  std::int64_t port;
  std::string type;
  std::string username;
  bool operator==(const ProxySeen&) const = default;
};

asio::awaitable<std::vector<ProxySeen>> proxies_of(std::shared_ptr<Client> client) {
  json::object request;
  request["@type"] = "getProxies";
  auto answer = co_await client->send(std::move(request));
  std::vector<ProxySeen> seen;
  for (const auto& entry : answer["proxies"].as_array()) {
    const auto& added = entry.as_object();
    const auto& proxy = added.contains("proxy") ? added.at("proxy").as_object() : added;
    const auto& type = proxy.at("type").as_object();
    seen.push_back({std::string(proxy.at("server").as_string()), proxy.at("port").to_number<std::int64_t>(),
                    std::string(type.at("@type").as_string()),
                    type.contains("username") ? std::string(type.at("username").as_string()) : ""});
  }
  co_return seen;
}

TEST_F(RealTdlib, ProxySettingsReachAddProxy) {
  // A listening socket stands for the operator's proxy: it only has to accept connections.
  asio::ip::tcp::acceptor proxy(loop(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = proxy.local_endpoint().port();
  struct Case {
    telegram::ProxyType type;
    const char* expected_type;
  };
  for (const auto& c :
       {Case{telegram::ProxyType::socks5, "proxyTypeSocks5"}, Case{telegram::ProxyType::http, "proxyTypeHttp"},
        Case{telegram::ProxyType::socks4, "proxyTypeSocks5"}}) {
    auto with_proxy = settings;
    with_proxy.proxy = telegram::Proxy{c.type, "127.0.0.1", port};
    auto client = Client::create(with_proxy, "");
    ASSERT_EQ(run(connected_state(client)), wait_phone);
    auto seen = run(proxies_of(client));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server, "127.0.0.1");
    EXPECT_EQ(seen[0].type, c.expected_type);
    if (c.type == telegram::ProxyType::socks4) {
      // TDLib talks to our bridge, with the bridge's credentials.
      EXPECT_NE(seen[0].port, port);
      EXPECT_EQ(seen[0].username.size(), 32u);
    } else {
      EXPECT_EQ(seen[0].port, port);
      EXPECT_EQ(seen[0].username, "");
    }
  }
}

TEST_F(RealTdlib, UnusableProxiesFailTheConnection) {
  for (std::int64_t port : {std::int64_t{70000}, std::int64_t{0}, std::int64_t{1}}) {
    auto with_proxy = settings;
    with_proxy.proxy = telegram::Proxy{telegram::ProxyType::socks5, "127.0.0.1", port};
    auto client = Client::create(with_proxy, "");
    EXPECT_THROW(run(connected_state(client)), std::runtime_error) << port;
  }
}

}  // namespace

// TDLib's threads keep running until the process ends and its static teardown is not safe
// while clients exist, so leave without it, as the service does.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(result);
}
