// Our TDLib adapter against the real, pinned libtdjson, offline: it loads, reaches the
// phone-number question, restores a session text into a second client, and takes proxies.
// Every request tgate builds parses in this TDLib, and each of its fields is one TDLib
// knows; the stand-in reads requests and links as this TDLib does.
#include "telegram/client.hpp"
#include "telegram/error.hpp"
#include "telegram/requests.hpp"
#include "telegram/session_text.hpp"
#include "telegram/td_json.hpp"

#include "../standin_driver.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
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
const telegram::ClientSettings settings{{12345, "0123456789abcdef0123456789abcdef"}, std::nullopt, "", ""};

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

using testing_standin::StandIn;

constexpr std::string_view parse_refusal = "Failed to parse JSON object as TDLib request: ";

bool refused_to_parse(const json::object& answer) {
  const auto* message = answer.if_contains("message");
  return message && message->is_string() && std::string_view(message->as_string()).starts_with(parse_refusal);
}

// Every field of the request, nested objects included, as the path of keys leading to it.
void field_paths(const json::object& object, std::vector<std::string>& path,
                 std::vector<std::vector<std::string>>& out) {
  for (const auto& [key, value] : object) {
    if (key == "@type" || key == "@extra") continue;
    path.emplace_back(key);
    out.push_back(path);
    if (value.is_object()) field_paths(value.as_object(), path, out);
    path.pop_back();
  }
}

// A copy whose field at `path` has a value no TDLib type of that field accepts: an object
// where an array is, an array anywhere else.
json::object wrongly_typed(json::object request, const std::vector<std::string>& path) {
  json::object* object = &request;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) object = &object->at(path[i]).as_object();
  auto& value = object->at(path.back());
  if (value.is_array())
    value = json::object{};
  else
    value = json::array{};
  return request;
}

std::string joined(const std::vector<std::string>& path) {
  std::string text;
  for (const auto& key : path) text += (text.empty() ? "" : ".") + key;
  return text;
}

TEST_F(RealTdlib, EveryRequestParsesAndEachOfItsFieldsIsKnown) {
  namespace requests = telegram::requests;
  const requests::Parameters parameters{"/nonexistent/db", "/nonexistent/files", 12345, "0123456789abcdef", false};
  auto kept = parameters;
  kept.chat_info_database = true;
  const std::vector<std::pair<std::string, json::object>> table{
      {"setLogStream", requests::set_log_stream_empty()},
      {"setLogVerbosityLevel", requests::set_log_verbosity(1)},
      {"setTdlibParameters", requests::set_tdlib_parameters(parameters)},
      {"setTdlibParameters with a data directory", requests::set_tdlib_parameters(kept)},
      {"addProxy socks5", requests::add_proxy("127.0.0.1", 1080, requests::proxy_type_socks5("user", "secret"))},
      {"addProxy http", requests::add_proxy("127.0.0.1", 3128, requests::proxy_type_http_connect())},
      {"close", requests::close()},
      {"getMe", requests::get_me()},
      {"setAuthenticationPhoneNumber", requests::set_phone_number("+15550000001")},
      {"checkAuthenticationCode", requests::check_code("12345")},
      {"checkAuthenticationPassword", requests::check_password("secret")},
      {"setAuthenticationEmailAddress", requests::set_email_address("someone@example.com")},
      {"checkAuthenticationEmailCode", requests::check_email_code("123456")},
      {"registerUser", requests::register_user("Alice", "")},
      {"requestQrCodeAuthentication", requests::request_qr_code()},
      {"searchPublicChat", requests::search_public_chat("films")},
      {"getInternalLinkType", requests::get_internal_link_type("https://t.me/films")},
      {"getMessageLinkInfo", requests::get_message_link_info("https://t.me/films/3")},
      {"getChat", requests::get_chat(-1001000000001)},
      {"createSupergroupChat", requests::create_supergroup_chat(1000000001)},
      {"loadChats", requests::load_chats("chatListMain", 100)},
      {"loadChats of the Archive", requests::load_chats("chatListArchive", 100)},
      {"getMessage", requests::get_message(-1001000000001, 3 << 20)},
      {"searchChatMessages", requests::search_chat_messages(-1001000000001, "film", 0, 100)},
      {"getChatHistory", requests::get_chat_history(-1001000000001, 3 << 20, 100)},
      {"openChat", requests::open_chat(-1001000000001)},
      {"downloadFile", requests::download_file(7, 0, 1 << 20, true)},
      {"getFile", requests::get_file(7)},
      {"getFileDownloadedPrefixSize", requests::get_downloaded_prefix_size(7, 0)},
      {"cancelDownloadFile", requests::cancel_download(7)},
      {"deleteFile", requests::delete_file(7)},
  };
  auto& real = telegram::TdJson::instance();
  StandIn standin;
  for (const auto& [name, request] : table) {
    SCOPED_TRACE(name);
    // td_execute parses every request and then answers only the synchronous ones.
    EXPECT_FALSE(refused_to_parse(real.execute(request))) << json::serialize(request);
    EXPECT_FALSE(refused_to_parse(standin.execute(request))) << json::serialize(request);
    std::vector<std::string> path;
    std::vector<std::vector<std::string>> paths;
    field_paths(request, path, paths);
    for (const auto& field : paths) {
      const auto wrong = wrongly_typed(request, field);
      EXPECT_TRUE(refused_to_parse(real.execute(wrong)))
          << "TDLib does not know the field " << joined(field) << ": " << json::serialize(wrong);
      EXPECT_TRUE(refused_to_parse(standin.execute(wrong)))
          << "the stand-in takes a wrongly typed " << joined(field) << ": " << json::serialize(wrong);
    }
  }
}

asio::awaitable<json::object> link_type(std::shared_ptr<Client> client, std::string link) {
  co_await client->connect();
  try {
    co_return co_await client->send(telegram::requests::get_internal_link_type(link));
  } catch (const telegram::TdError& error) {
    co_return json::object{{"@type", "error"}, {"code", error.code}};
  }
}

// TDLib reads links without asking Telegram, also before the sign-in.
TEST_F(RealTdlib, TheStandInReadsLinksAsTdlibDoes) {
  const std::vector<std::string> links{
      "t.me/films", "https://t.me/films", "T.ME/Films", "http://t.me/films/", "telegram.me/films",
      "https://telegram.dog/films", "https://www.t.me/films", "films.t.me", "https://films.t.me/", "t.me/s/films",
      "https://t.me/films?x=1", "t.me/a", "tg://resolve?domain=films", "tg:resolve?domain=films",
      // message links
      "t.me/films/123", "https://t.me/s/films/12", "t.me/films/12/34", "t.me/films/123?single",
      "tg://resolve?domain=films&post=5", "t.me/c/1234567/89", "tg://privatepost?channel=1234567&post=89",
      // invites and bots
      "t.me/+AbCdEf123", "https://t.me/joinchat/AbCdEf123", "tg://join?invite=AbCdEf123", "t.me/films?start=x",
      "t.me/somebot?startgroup=1", "t.me/films?boost",
      // not links of a chat
      "t.me/c/1234567", "t.me/@films", "t.me/f.ilms", "t.me/", "films", "@films", "https://example.com/films", "a.t.me",
      // Instant View pages
      "https://t.me/iv?url=https%3A%2F%2Fexample.com%2Fa+b&rhash=ab1", "t.me/iv?url=example.com/x?y=1",
      "t.me/iv?rhash=ab1&url=example.com", "t.me/iv?url=example.com&rhash", "t.me/iv", "t.me/iv?rhash=ab1"};
  auto client = Client::create(settings, "");
  StandIn standin;
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    const auto real = run(link_type(client, link));
    const auto imitation = standin.call(telegram::requests::get_internal_link_type(link));
    ASSERT_EQ(real.at("@type"), imitation.at("@type")) << json::serialize(real) << " / " << json::serialize(imitation);
    for (const char* key :
         {"code", "chat_username", "url", "invite_link", "bot_username", "start_parameter", "fallback_url"})
      if (real.contains(key)) {
        EXPECT_EQ(real.at(key), imitation.at(key)) << key;
      }
  }
}

// Text that is not UTF-8 passes TDLib's JSON reader and is refused by the request.
TEST_F(RealTdlib, TextThatIsNotUtf8IsRefusedByBoth) {
  const json::object request{{"@type", "setTdlibParameters"},
                             {"database_directory", "/nonexistent/db"},
                             {"api_id", 12345},
                             {"api_hash", "0123456789abcdef"},
                             {"system_language_code", "en"},
                             {"device_model", "bad \xff byte"},
                             {"application_version", "1.0"}};
  auto client = Client::create(settings, "");
  json::object answer;
  try {
    run(client->send(request));
  } catch (const telegram::TdError& error) {
    answer = {{"code", error.code}, {"message", error.what()}};
  }
  const json::object refusal{{"code", 400}, {"message", "Strings must be encoded in UTF-8"}};
  EXPECT_EQ(answer, refusal);
  const auto imitation = StandIn().call(request);
  EXPECT_EQ(imitation.at("code"), 400);
  EXPECT_EQ(imitation.at("message"), "Strings must be encoded in UTF-8");
}

// The answer to a request as {code, message} for an error, or {"@type"} for anything else.
asio::awaitable<json::object> outcome(std::shared_ptr<Client> client, json::object request) {
  try {
    const auto answer = co_await client->send(std::move(request));
    co_return json::object{{"@type", answer.at("@type")}};
  } catch (const telegram::TdError& error) {
    co_return json::object{{"code", error.code}, {"message", error.what()}};
  }
}

json::object standin_outcome(StandIn& standin, int client, json::object request, double seconds = 10) {
  auto answer = standin.call(client, std::move(request), seconds);
  if (answer.at("@type") != "error") return {{"@type", answer.at("@type")}};
  return {{"code", answer.at("code")}, {"message", answer.at("message")}};
}

// Requests of a client that is not signed in, and of one that has closed, are refused at
// once, by both, with the same texts: 401 "Unauthorized" before the sign-in (Td.cpp, also
// for getChat of a chat nobody knows), 500 "Request aborted" after close (Client.cpp).
TEST_F(RealTdlib, RefusalsBeforeTheSignInAndAfterCloseAreTdlibs) {
  namespace requests = telegram::requests;
  const std::vector<json::object> table{
      requests::get_me(),
      requests::get_chat(-1001000000001),
      requests::search_public_chat("films"),
      requests::search_chat_messages(-1001000000001, "film", 0, 100),
      requests::get_message(-1001000000001, 3 << 20),
      requests::load_chats("chatListMain", 100),
  };
  auto client = Client::create(settings, "");
  ASSERT_EQ(run(connected_state(client)), wait_phone);
  StandIn standin;
  const auto directory = std::filesystem::temp_directory_path() / ("tgate-refusals-" + std::to_string(getpid()));
  const json::object parameters{{"@type", "setTdlibParameters"},
                                {"database_directory", directory.string()},
                                {"api_id", 12345},
                                {"api_hash", "0123456789abcdef0123456789abcdef"}};
  const int imitation = standin.new_client();
  ASSERT_EQ(standin.call(imitation, parameters).at("@type"), "ok");
  for (const auto& request : table) {
    SCOPED_TRACE(json::serialize(request));
    const auto start = std::chrono::steady_clock::now();
    const auto real = run(outcome(client, request));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(real, (json::object{{"code", 401}, {"message", "Unauthorized"}}));
    EXPECT_EQ(standin_outcome(standin, imitation, request), real);
  }
  run(client->close());
  standin.call(imitation, requests::close());
  for (const auto& request : table) {
    SCOPED_TRACE(json::serialize(request));
    const auto real = run(outcome(client, request));
    EXPECT_EQ(real, (json::object{{"code", 500}, {"message", "Request aborted"}}));
    EXPECT_EQ(standin_outcome(standin, imitation, request), real);
  }
  std::filesystem::remove_all(directory);
}

// A second client on a database directory that a live client holds: TDLib tries to lock
// td.binlog for about 10 s and refuses the parameters with a lock error, which tgate names
// as a lock (DatabaseLocked), not as a disk that failed. The stand-in answers the same.
TEST_F(RealTdlib, ASecondClientOfADatabaseIsRefusedWithALockError) {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("tgate-lock-test-" + std::to_string(getpid()));
  auto with_data = settings;
  with_data.data_directory = data.string();
  auto holder = Client::create(with_data, "");
  ASSERT_EQ(run(connected_state(holder)), wait_phone);
  // The session text records that the database belongs to it, so the next client reuses it.
  const auto text = run(holder->save_session());
  auto second = Client::create(with_data, text);
  ASSERT_EQ(second->database_directory(), holder->database_directory());
  const auto start = std::chrono::steady_clock::now();
  std::string refusal;
  try {
    run(connected_state(second), 30s);
  } catch (const telegram::DatabaseLocked& error) {
    refusal = error.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  const auto lock_refusal = [](const fs::path& directory) {
    return "Can't lock file \"" + fs::weakly_canonical(directory / "td.binlog").string() +
           "\", because it is already in use by current program";
  };
  EXPECT_NE(refusal.find(lock_refusal(holder->database_directory())), std::string::npos) << refusal;

  StandIn standin;
  const auto imitation = data / "imitation";
  const json::object parameters{{"@type", "setTdlibParameters"},
                                {"database_directory", imitation.string()},
                                {"api_id", 12345},
                                {"api_hash", "0123456789abcdef0123456789abcdef"}};
  ASSERT_EQ(standin.call(standin.new_client(), parameters).at("@type"), "ok");
  EXPECT_EQ(standin_outcome(standin, standin.new_client(), parameters, 15),
            (json::object{{"code", 400}, {"message", lock_refusal(imitation)}}));
  holder.reset();
  second.reset();
  fs::remove_all(data);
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
