// The search and media handlers called directly, with the state they are handed, against
// a client of the stand-in Telegram component (it answers as TDLib does): what a handler
// answers, and what it leaves in the media store.
#include "media/down.hpp"
#include "media/store.hpp"
#include "media/video_stream.hpp"
#include "metrics/metrics.hpp"
#include "search/get.hpp"
#include "signin/login.hpp"
#include "signin/state.hpp"
#include "telegram/client.hpp"
#include "telegram/session_text.hpp"
#include "telegram/td_json.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* phone = "+15550000001";
constexpr std::int64_t video_size = 300000;

std::string video_bytes() {
  std::string bytes(video_size, '\0');
  for (std::int64_t i = 0; i < video_size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

json::object text_post(std::int64_t id, const std::string& text) {
  return {{"id", id},
          {"date", 1700000000 + id},
          {"content", {{"@type", "messageText"}, {"text", {{"@type", "formattedText"}, {"text", text}}}}}};
}

class Handlers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory() = fs::temp_directory_path() / ("tgate-handlers-" + std::to_string(getpid()));
    fs::create_directories(directory());
    const auto video = (directory() / "clip.mp4").string();
    const auto photo = (directory() / "photo.jpg").string();
    std::ofstream(video, std::ios::binary) << video_bytes();
    std::ofstream(photo, std::ios::binary) << "\xff\xd8picture";
    // clang-format off
    // getMe is answered 300 ms late: the logins at once all start, and one leaves, before
    // the answer (a sanitized build's loop was slow enough for it to come first).
    auto world = json::parse(R"({
      "accounts": [{"phone": "+15550000001", "code": "12345", "first_name": "Alice"}],
      "slow_requests": {"getMe": 300},
      "channels": [{"username": "films", "id": -1001000000001, "title": "Films", "messages": [
        {"id": 3, "date": 1700000003, "content": {"@type": "messageVideo", "video": {"@type": "video",
          "file_name": "clip.mp4", "mime_type": "video/mp4", "video": {"@type": "file", "path": "VIDEO"}}}},
        {"id": 4, "date": 1700000004, "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": [
          {"@type": "photoSize", "type": "x", "width": 10, "height": 10,
           "photo": {"@type": "file", "path": "PHOTO"}}]}}}]}]
    })").as_object();
    // clang-format on
    auto& messages = world["channels"].as_array()[0].as_object()["messages"].as_array();
    messages[0].as_object()["content"].as_object()["video"].as_object()["video"].as_object()["path"] = video;
    messages[1]
        .as_object()["content"]
        .as_object()["photo"]
        .as_object()["sizes"]
        .as_array()[0]
        .as_object()["photo"]
        .as_object()["path"] = photo;
    // Telegram finds whole words: the keyword 电影 is the posts' tag, not a part of 电影一.
    messages.push_back(text_post(1, "名称：电影一 描述：https://pan.quark.cn/s/film1\n#电影"));
    messages.push_back(text_post(2, "名称：电影二 描述：https://pan.quark.cn/s/film2\n#电影"));
    const auto world_path = (directory() / "world.json").string();
    std::ofstream(world_path) << json::serialize(world);
    setenv("TGATE_STANDIN_WORLD", world_path.c_str(), 1);
    setenv("TDJSON_PATH", TGATE_STANDIN_LIB, 1);
    setenv("TMPDIR", directory().c_str(), 1);
    telegram::start_tdjson(loop().get_executor());
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(directory(), ignored);
  }

  static fs::path& directory() {
    static fs::path path;
    return path;
  }
  static asio::io_context& loop() {
    static asio::io_context context;
    return context;
  }

  // Runs a coroutine on the loop until it ends; fails after `limit`.
  template <typename T>
  static T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto future = asio::co_spawn(loop(), std::move(task), asio::use_future);
    loop().restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      loop().run_for(20ms);
    if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
  }

  // Lets the loop run a while, for work a handler left in the background.
  static void settle(std::chrono::milliseconds time = 300ms) {
    loop().restart();
    loop().run_for(time);
  }

  // Runs the loop until `done()` holds (at most `limit`): background work that ends on an
  // event, not after a time a test would have to copy.
  template <typename Done>
  static bool settle_until(Done done, std::chrono::seconds limit = 30s) {
    loop().restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) loop().run_for(10ms);
    return done();
  }

  // Publishes a client of the stand-in's account, restored from its session, in `state`.
  void sign_in() {
    const std::string binlog = std::string("tgate-standin-binlog 1\naccount=") + phone + "\nkey=k1\n";
    auto client = telegram::Client::create({{4242, "0123456789abcdef0123456789abcdef"}, std::nullopt, "", ""},
                                           telegram::encode_session_text(binlog));
    run([](std::shared_ptr<telegram::Client> client) -> asio::awaitable<void> {
      co_await client->connect();
      co_await client->get_me();
    }(client));
    state.clientStatic = std::move(client);
  }

  static http::Request request(const std::string& target, const std::string& range = "") {
    http::Request request;
    request.message.method(http::verb::get);
    request.message.target(target);
    if (!range.empty()) request.message.set(http::field::range, range);
    return request;
  }

  // The body a streamed reply sends over a real connection on loopback.
  std::string streamed_body(http::Reply& reply) {
    return run([](http::Reply& reply) -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket client(executor);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      boost::beast::tcp_stream server(co_await acceptor.async_accept(asio::use_awaitable));
      http::BodyWriter writer(server, 10s);
      std::string body(reply.stream_length, '\0');
      co_await (reply.stream(writer) && asio::async_read(client, asio::buffer(body), asio::use_awaitable));
      co_return body;
    }(reply));
  }

  signin::State state;
};

// How many getMe requests tgate has sent to TDLib so far, from its own metrics.
int get_me_requests() {
  static const std::regex line(R"(tgate_tdlib_requests_total\{type="getMe"\} (\d+))");
  std::smatch found;
  const auto text = metrics::exposition();
  return std::regex_search(text, found, line) ? std::stoi(found[1]) : 0;
}

std::vector<std::string> results_of(const http::Reply& reply) {
  std::vector<std::string> texts;
  const auto body = json::parse(reply.message.body());
  for (const auto& text : body.at("results").as_array()) texts.emplace_back(text.as_string());
  return texts;
}

TEST_F(Handlers, SearchAnswersOneTextPerNameAndEmptyTextsBeforeTheSignIn) {
  const auto target = "/?keyword=%E7%94%B5%E5%BD%B1&channelUsername=films,,nosuch&pic=true";
  search::Searches off(loop().get_executor(), 0s, 0, 0, search::SearchLimits{});
  auto before = run(search::get(request(target), state, off));
  EXPECT_EQ(before.message.result(), http::status::ok);
  EXPECT_EQ(results_of(before), (std::vector<std::string>{"", "", ""}));

  sign_in();
  auto after = run(search::get(request(target), state, off));
  ASSERT_EQ(after.message.result(), http::status::ok);
  const auto texts = results_of(after);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "films$$$https://pan.quark.cn/s/film2@2$$电影二##https://pan.quark.cn/s/film1@1$$电影一");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "");
  // The name is in the client's channel directory now: the next search does not resolve it.
  EXPECT_TRUE(state.clientStatic->channel_cache().resolved("films").has_value());
  EXPECT_FALSE(state.clientStatic->channel_cache().resolved("nosuch").has_value());
}

TEST_F(Handlers, VideoAnswersRangesAndItsCopyGoesOrStaysAsTheStoreSays) {
  media::Store unused;
  EXPECT_THROW(run(media::video_stream(request("/video?id=3&channelUsername=films"), state, unused)), std::exception);
  sign_in();
  const std::string bytes = video_bytes();
  struct Case {
    std::uint64_t budget;
    bool kept;
  };
  for (const auto& [budget, kept] : {Case{0, false}, Case{1 << 30, true}}) {
    SCOPED_TRACE(budget);
    media::Store store(budget);
    auto reply = run(media::video_stream(request("/video?id=3&channelUsername=films", "bytes=100-199"), state, store));
    EXPECT_EQ(reply.message.result(), http::status::partial_content);
    EXPECT_EQ(reply.message[http::field::content_range], "bytes 100-199/300000");
    EXPECT_EQ(reply.stream_length, 100u);
    EXPECT_EQ(streamed_body(reply), bytes.substr(100, 100));

    auto whole = run(media::video_stream(request("/video?id=3&channelUsername=films"), state, store));
    EXPECT_EQ(whole.message.result(), http::status::ok);
    EXPECT_EQ(streamed_body(whole), bytes);
    // The readers are gone: the download's owner leaves, and without a cache the copy is
    // deleted, with one it stays.
    EXPECT_TRUE(settle_until([&] { return store.downloads.empty() && store.copies.empty() != kept; }));
    settle();
    EXPECT_EQ(!store.copies.empty(), kept);
  }

  media::Store store;
  auto text = run(media::video_stream(request("/video?id=1&channelUsername=films"), state, store));
  EXPECT_EQ(text.message.result(), http::status::not_found);
  EXPECT_EQ(text.message.body(), "No video found");
}

TEST_F(Handlers, DownSendsAPictureAndNoCopyOutlivesIt) {
  media::Store store(1 << 30);
  auto off = run(media::down(request("/down?id=4&channelUsername=films"), state, store, true));
  EXPECT_EQ(off.message.result(), http::status::ok);
  EXPECT_EQ(off.message.body(), R"({"error":"不支持图片"})");
  auto early = run(media::down(request("/down?id=4&channelUsername=films"), state, store, false));
  EXPECT_EQ(early.message.result(), http::status::internal_server_error);

  sign_in();
  auto picture = run(media::down(request("/down?id=4&channelUsername=films"), state, store, false));
  ASSERT_EQ(picture.message.result(), http::status::ok);
  EXPECT_EQ(picture.message[http::field::content_type], "image/jpeg");
  EXPECT_EQ(streamed_body(picture), "\xff\xd8picture");
  picture = {};
  settle();
  // Pictures are never cached, whatever the budget.
  EXPECT_TRUE(store.copies.empty());

  auto video = run(media::down(request("/down?id=3&channelUsername=films"), state, store, false));
  EXPECT_EQ(video.message.result(), http::status::not_found);
}

// A burst of GET /login costs one getMe; when the request that asked it leaves before the
// answer, the others are still answered, by a getMe of their own.
TEST_F(Handlers, LoginsAtOnceShareOneGetMe) {
  sign_in();
  struct Case {
    const char* name;
    bool first_leaves;
    int get_me_sent;
  };
  for (const auto& c : {Case{"all stay", false, 1}, Case{"the asker leaves", true, 2}}) {
    SCOPED_TRACE(c.name);
    const auto sent_before = get_me_requests();
    constexpr int logins = 20;
    std::vector<std::future<http::Reply>> answers;
    asio::cancellation_signal leave;
    for (int i = 0; i < logins; ++i) {
      auto task = signin::login(request("/login"), state);
      if (i == 0)
        answers.push_back(
            asio::co_spawn(loop(), std::move(task), asio::bind_cancellation_slot(leave.slot(), asio::use_future)));
      else
        answers.push_back(asio::co_spawn(loop(), std::move(task), asio::use_future));
    }
    // Every login has started (and the first sent the one getMe) before TDLib's answer.
    loop().restart();
    loop().poll();
    if (c.first_leaves) leave.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(settle_until([&] {
      return std::all_of(answers.begin() + 1, answers.end(),
                         [](auto& answer) { return answer.wait_for(0s) == std::future_status::ready; });
    }));
    for (std::size_t i = 1; i < answers.size(); ++i) {
      const auto reply = answers[i].get();
      EXPECT_EQ(reply.message.result(), http::status::ok);
      EXPECT_EQ(reply.message.body(), "已登录");
    }
    EXPECT_EQ(get_me_requests() - sent_before, c.get_me_sent);
    settle_until([&] { return answers[0].wait_for(0s) == std::future_status::ready; });
  }
}

}  // namespace
