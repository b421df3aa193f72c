// Our TDLib adapter against the real, pinned libtdjson, offline: it loads, reaches the
// phone-number question, restores a session text into a second client, and takes proxies.
#include "telegram/client.hpp"
#include "telegram/error.hpp"
#include "telegram/session_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using telegram::Client;
using namespace std::chrono_literals;

constexpr const char* wait_phone = "authorizationStateWaitPhoneNumber";
// Offline TDLib checks only the form of the credentials.
const telegram::ClientSettings settings{12345, "0123456789abcdef0123456789abcdef", std::nullopt};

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

TEST_F(RealTdlib, SessionTextOfOneClientRestoresIntoAnother) {
  auto first = Client::create(settings, "");
  ASSERT_EQ(run(connected_state(first)), wait_phone);
  const std::string text = first->session_text();
  const std::string binlog = telegram::decode_session_text(text);
  EXPECT_FALSE(binlog.empty());

  auto second = Client::create(settings, text);
  {
    std::ifstream in(second->database_directory() + "/td.binlog", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), binlog);
  }
  EXPECT_EQ(run(connected_state(second)), wait_phone);
  // TDLib took the restored database as its own: it saves a session again.
  EXPECT_NO_THROW(telegram::decode_session_text(second->session_text()));
}

TEST_F(RealTdlib, DamagedBinlogStartsSignedOutWithoutACrash) {
  auto client = Client::create(settings, telegram::encode_session_text("not a binlog at all"));
  EXPECT_EQ(run(connected_state(client)), wait_phone);
}

TEST_F(RealTdlib, ProxySettingsReachAddProxy) {
  struct Case {
    app::ProxyType type;
    const char* expected_type;
  };
  for (const auto& c : {Case{app::ProxyType::socks5, "proxyTypeSocks5"}, Case{app::ProxyType::http, "proxyTypeHttp"}}) {
    auto with_proxy = settings;
    with_proxy.proxy = app::Proxy{c.type, "127.0.0.1", 1};
    auto client = Client::create(with_proxy, "");
    ASSERT_EQ(run(connected_state(client)), wait_phone);
    auto proxies = run([](std::shared_ptr<Client> client) -> asio::awaitable<json::object> {
      json::object request;
      request["@type"] = "getProxies";
      co_return co_await client->send(std::move(request));
    }(client));
    const auto& list = proxies["proxies"].as_array();
    ASSERT_EQ(list.size(), 1u) << json::serialize(proxies);
    const auto& added = list[0].as_object();
    EXPECT_EQ(added.at("is_enabled"), true);
    const auto& proxy = added.contains("proxy") ? added.at("proxy").as_object() : added;
    EXPECT_EQ(proxy.at("server"), "127.0.0.1");
    EXPECT_EQ(proxy.at("port"), 1);
    EXPECT_EQ(proxy.at("type").as_object().at("@type"), c.expected_type);
  }
}

TEST_F(RealTdlib, BadProxyPortFailsTheConnection) {
  auto with_proxy = settings;
  with_proxy.proxy = app::Proxy{app::ProxyType::socks5, "127.0.0.1", 70000};
  auto client = Client::create(with_proxy, "");
  EXPECT_THROW(run(connected_state(client)), telegram::TdError);
}

}  // namespace
