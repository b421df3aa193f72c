// The stand-in on its own, where the real TDLib cannot be asked offline: what a signed-in
// TDLib answers about chats, searches and files, its log, Telegram's flood control and
// server errors, sessions Telegram has ended, and the lock on a database directory.
#include "../standin_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_standin::StandIn;

constexpr std::int64_t films_id = -1001000000001;
constexpr std::int64_t member_id = -1001000000002;
constexpr std::int64_t club_id = -1001000000003;
constexpr std::int64_t clips_id = -1001000000004;
constexpr std::int64_t words_id = -1001000000005;
// Telegram's answer time in this world: what TDLib asks Telegram for comes this much later.
constexpr std::int64_t latency_ms = 200;
using Clock = std::chrono::steady_clock;

// Posts of the "words" channel, by id: how Telegram's server splits text into words.
const std::vector<std::pair<int, const char*>> word_posts{
    {1, "測試 中文 搜尋"},       {2, "測試中文搜尋"},  {3, "Films and MOVIES"},   {4, "filmstrip"},
    {5, "名称：电影一号 #电影"}, {6, "中文abc 1080p"}, {7, "Cre\u0300me brûlée"}, {8, "ΣΊΣΥΦΟΣ"},
};

json::object text_post(int id, const char* text) {
  return {{"id", id},
          {"content",
           {{"@type", "messageText"},
            {"text", {{"@type", "formattedText"}, {"text", text}, {"entities", json::array{}}}}}}};
}

json::object video_post(int id, const std::string& path) {
  return {
      {"id", id},
      {"content",
       {{"@type", "messageVideo"},
        {"video", {{"@type", "video"}, {"mime_type", "video/mp4"}, {"video", {{"@type", "file"}, {"path", path}}}}}}}};
}

json::object channel(const char* username, std::int64_t id, bool joined) {
  return {{"username", username},
          {"id", id},
          {"title", username},
          {"joined", joined},
          {"messages", json::array{text_post(1, "a film"), text_post(2, "another film"), text_post(3, "nothing")}}};
}

class StandInAlone : public testing::Test {
 protected:
  // The world is read once per process, at the first request.
  static void SetUpTestSuite() {
    static const fs::path root = fs::temp_directory_path() / ("tgate-standin-test-" + std::to_string(getpid()));
    fs::create_directories(root);
    json::object world{
        {"latency_ms", latency_ms},
        {"accounts",
         json::array{json::object{
             {"phone", "+15550000001"}, {"code", "1"}, {"first_name", "A"}, {"revoked_keys", json::array{"dead"}}}}},
        {"log_requests", true},
        {"flood_wait",
         {{"getMessageLinkInfo", {{"after", 1}, {"seconds", 1}}}, {"registerUser", {{"after", 0}, {"seconds", 61}}}}},
        {"fail_requests",
         {{"setAuthenticationEmailAddress", {{"code", 500}, {"message", "INTERNAL"}, {"times", 2}}},
          {"requestQrCodeAuthentication", {{"code", 500}, {"message", "INTERNAL"}}},
          {"getFile", {{"code", 500}, {"message", "LOCAL"}, {"times", 1}}}}},
        {"channels", json::array{channel("films", films_id, false), channel("member", member_id, true),
                                 channel("club", club_id, true)}}};
    // Videos: a small one and sparse ones of 253 MiB (more than 4,000 but at most 4,096
    // parts of 64 KiB) and 300 MiB.
    std::ofstream(root / "small.mp4", std::ios::binary) << std::string(200 * 1024, 'v');
    for (const auto& [name, mib] : {std::pair{"middle.mp4", 253}, std::pair{"large.mp4", 300}}) {
      std::ofstream(root / name, std::ios::binary).close();
      fs::resize_file(root / name, std::uintmax_t(mib) << 20);
    }
    auto clips = channel("clips", clips_id, false);
    clips["messages"] =
        json::array{video_post(1, (root / "small.mp4").string()), video_post(2, (root / "large.mp4").string()),
                    video_post(3, (root / "middle.mp4").string())};
    world["channels"].as_array().push_back(std::move(clips));
    json::array words;
    for (const auto& [id, text] : word_posts) words.push_back(text_post(id, text));
    world["channels"].as_array().push_back(
        json::object{{"username", "words"}, {"id", words_id}, {"title", "words"}, {"messages", std::move(words)}});
    std::ofstream(root / "world.json") << json::serialize(world);
    setenv("TGATE_STANDIN_WORLD", (root / "world.json").c_str(), 1);
  }

  static fs::path directory_of(const std::string& name) {
    return fs::temp_directory_path() / ("tgate-standin-" + std::to_string(getpid()) + "-" + name);
  }
  static json::object parameters(const std::string& name, bool chat_info_database) {
    return {{"@type", "setTdlibParameters"},
            {"database_directory", directory_of(name).string()},
            {"use_chat_info_database", chat_info_database},
            {"api_id", 1},
            {"api_hash", "0123456789abcdef0123456789abcdef"}};
  }

  // A client signed in from a stand-in session with this key in `directory`.
  int signed_in(const std::string& name, bool chat_info_database, const std::string& key = "k1") {
    fs::create_directories(directory_of(name));
    std::ofstream(directory_of(name) / "td.binlog")
        << "tgate-standin-binlog 1\naccount=+15550000001\nkey=" << key << "\n";
    const int client = standin.new_client();
    const auto answer = standin.call(client, parameters(name, chat_info_database));
    EXPECT_EQ(answer.at("@type"), "ok") << json::serialize(answer);
    return client;
  }

  // The authorization states the client has announced so far, in order.
  std::vector<std::string> states_of(int client) const {
    std::vector<std::string> states;
    for (const auto& update : standin.received)
      if (update.at("@type") == "updateAuthorizationState" && update.at("@client_id") == client)
        states.emplace_back(update.at("authorization_state").at("@type").as_string());
    return states;
  }

  static json::object error(int code, const char* message) {
    return {{"@type", "error"}, {"code", code}, {"message", message}};
  }
  // The answer without the @extra and @client_id a TDLib user added or is given.
  static json::object bare(json::object answer) {
    answer.erase("@extra");
    answer.erase("@client_id");
    return answer;
  }

  StandIn standin;
};

TEST_F(StandInAlone, UnknownFileIdsAreAnsweredPerRequestAsTdlibDoes) {
  const int client = signed_in("files", false);
  const json::object ok{{"@type", "ok"}};
  const std::vector<std::pair<json::object, json::object>> cases{
      {{{"@type", "downloadFile"}, {"file_id", 999}, {"priority", 1}, {"offset", 0}, {"limit", 0}},
       error(400, "File not found")},
      {{{"@type", "getFileDownloadedPrefixSize"}, {"file_id", 999}, {"offset", 0}}, error(400, "Unknown file ID")},
      {{{"@type", "cancelDownloadFile"}, {"file_id", 999}, {"only_if_pending", false}}, ok},
      {{{"@type", "deleteFile"}, {"file_id", 999}}, ok},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(bare(standin.call(client, request)), expected) << request;
}

TEST_F(StandInAlone, OnlyChatsTheClientKnowsCanBeReached) {
  const int client = signed_in("chats", false);
  const json::object get_member{{"@type", "getChat"}, {"chat_id", member_id}};
  const json::object get_films{{"@type", "getChat"}, {"chat_id", films_id}};
  EXPECT_EQ(bare(standin.call(client, get_member)), error(400, "Chat not found"));
  EXPECT_EQ(bare(standin.call(
                client, {{"@type", "searchChatMessages"}, {"chat_id", member_id}, {"query", "film"}, {"limit", 10}})),
            error(400, "Chat not found"));

  // The chat list holds the two joined channels: a page each, then 404.
  const json::object load{{"@type", "loadChats"}, {"chat_list", nullptr}, {"limit", 1}};
  EXPECT_EQ(bare(standin.call(client, load)).at("@type"), "ok");
  EXPECT_EQ(bare(standin.call(client, load)).at("@type"), "ok");
  EXPECT_EQ(bare(standin.call(client, load)), error(404, "Not Found"));
  std::vector<json::value> announced;
  for (const auto& update : standin.received)
    if (update.at("@type") == "updateNewChat" && update.at("@client_id") == client)
      announced.push_back(update.at("chat").at("id"));
  EXPECT_EQ(announced, (std::vector<json::value>{member_id, club_id}));
  EXPECT_EQ(bare(standin.call(client, get_member)).at("id"), member_id);

  // A channel that is not joined becomes known by resolving its user name, which
  // Telegram reads without dots, letter case, blanks around and one leading "@".
  EXPECT_EQ(bare(standin.call(client, get_films)), error(400, "Chat not found"));
  EXPECT_EQ(bare(standin.call(client, {{"@type", "searchPublicChat"}, {"username", " @Fi.lms\t"}})).at("id"), films_id);
  EXPECT_EQ(bare(standin.call(client, get_films)).at("id"), films_id);
  EXPECT_EQ(
      bare(standin.call(client, {{"@type", "getMessage"}, {"chat_id", films_id}, {"message_id", 2 << 20}})).at("id"),
      2 << 20);
}

TEST_F(StandInAlone, AChatInfoDatabaseKeepsChannelsForTheNextClientOfTheDirectory) {
  const int first = signed_in("kept", true);
  ASSERT_EQ(bare(standin.call(first, {{"@type", "searchPublicChat"}, {"username", "films"}})).at("id"), films_id);

  const json::object get_films{{"@type", "getChat"}, {"chat_id", films_id}};
  const json::object create{{"@type", "createSupergroupChat"}, {"supergroup_id", 1000000001}, {"force", true}};
  // The chat itself is not kept (no message database), what TDLib knew of the channel is.
  standin.call(first, {{"@type", "close"}});  // TDLib's lock on the database goes with it
  const int next = signed_in("kept", true);
  EXPECT_EQ(bare(standin.call(next, get_films)), error(400, "Chat not found"));
  EXPECT_EQ(bare(standin.call(next, create)).at("id"), films_id);
  EXPECT_EQ(bare(standin.call(next, get_films)).at("id"), films_id);

  // Without the database nothing is kept.
  const int forgetful = signed_in("forgetful", false);
  ASSERT_EQ(bare(standin.call(forgetful, {{"@type", "searchPublicChat"}, {"username", "films"}})).at("id"), films_id);
  standin.call(forgetful, {{"@type", "close"}});
  const int after = signed_in("forgetful", false);
  EXPECT_EQ(bare(standin.call(after, create)), error(400, "Chat info not found"));
}

TEST_F(StandInAlone, TheLastSearchPageGivesItsLastMessageAndOnlyAnEmptyPageGivesZero) {
  const int client = signed_in("search", false);
  standin.call(client, {{"@type", "searchPublicChat"}, {"username", "films"}});
  auto search = [&](std::int64_t from) {
    return bare(standin.call(client, {{"@type", "searchChatMessages"},
                                      {"chat_id", films_id},
                                      {"query", "film"},
                                      {"from_message_id", from},
                                      {"limit", 100}}));
  };
  const auto last_page = search(0);
  EXPECT_EQ(last_page.at("messages").as_array().size(), 2u);
  EXPECT_EQ(last_page.at("next_from_message_id"), 1 << 20);
  const auto empty = search(1 << 20);
  EXPECT_TRUE(empty.at("messages").as_array().empty());
  EXPECT_EQ(empty.at("next_from_message_id"), 0);
}

std::vector<std::pair<int, std::string>> logged;
void keep_log(int verbosity, const char* message) { logged.emplace_back(verbosity, message); }

TEST_F(StandInAlone, TheLogCallbackGetsNothingAboveTheLevelsSet) {
  const int client = signed_in("log", false);
  standin.set_log_message_callback(1, keep_log);  // the stand-in's greeting is at level 2
  standin.call(client, {{"@type", "getChat"}, {"chat_id", 1}});
  ASSERT_EQ(logged, (std::vector<std::pair<int, std::string>>{{1, "stand-in request: getChat"}}));
  standin.execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 0}});
  standin.call(client, {{"@type", "getChat"}, {"chat_id", 1}});
  EXPECT_EQ(logged.size(), 1u);
  standin.execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 5}});
}

// As TDLib's PartsManager: 64 KiB parts, doubled while a file would take more than 4,000.
TEST_F(StandInAlone, DownloadsComeInTdlibsPartSizes) {
  const int client = signed_in("parts", false);
  ASSERT_EQ(bare(standin.call(client, {{"@type", "searchPublicChat"}, {"username", "clips"}})).at("id"), clips_id);
  for (const auto& [message_id, part] : {std::pair{1, 64 * 1024}, std::pair{2, 128 * 1024}, std::pair{3, 128 * 1024}}) {
    SCOPED_TRACE(message_id);
    const auto message =
        bare(standin.call(client, {{"@type", "getMessage"}, {"chat_id", clips_id}, {"message_id", message_id << 20}}));
    const auto file_id = message.at("content").at("video").at("video").at("id");
    standin.received.clear();
    const auto done = bare(standin.call(client, {{"@type", "downloadFile"},
                                                 {"file_id", file_id},
                                                 {"priority", 1},
                                                 {"offset", 0},
                                                 {"limit", 2 * part},
                                                 {"synchronous", true}}));
    ASSERT_EQ(done.at("@type"), "file") << json::serialize(done);
    // What is on disk after the first update that brought bytes: one part.
    std::vector<std::int64_t> steps;
    for (const auto& update : standin.received)
      if (update.at("@type") == "updateFile" && update.at("file").at("id") == file_id)
        if (const auto prefix = update.at("file").at("local").at("downloaded_prefix_size").to_number<std::int64_t>();
            prefix > 0 && (steps.empty() || prefix != steps.back()))
          steps.push_back(prefix);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), part);
  }
}

// As TDLib: a short wait is waited out inside and the request answered after it; a wait
// that would take one request past a minute of waits fails it with 429 at once.
TEST_F(StandInAlone, FloodWaitsAreWaitedOutUpToAMinuteThenRefused) {
  const int client = signed_in("flood", false);
  const json::object link_info{{"@type", "getMessageLinkInfo"}, {"url", "https://t.me/films/1"}};
  for (int call = 0; call < 2; ++call) {  // the second is held for the second's wait
    const auto answer = bare(standin.call(client, link_info));
    EXPECT_EQ(answer.at("@type"), "messageLinkInfo") << json::serialize(answer);
  }
  const json::object register_user{{"@type", "registerUser"}, {"first_name", "A"}, {"last_name", ""}};
  EXPECT_EQ(bare(standin.call(client, register_user)), error(429, "Too Many Requests: retry after 61"));
}

// Telegram's server matches whole words: a run of letters or digits, a run of CJK
// characters being one word of its own, letter case ignored; every word of the query must
// be there.
TEST_F(StandInAlone, SearchesMatchWholeWordsAsTelegramsServerDoes) {
  const int client = signed_in("words", false);
  standin.call(client, {{"@type", "searchPublicChat"}, {"username", "words"}});
  auto found = [&](const char* query) {
    const auto answer = bare(standin.call(
        client, {{"@type", "searchChatMessages"}, {"chat_id", words_id}, {"query", query}, {"limit", 100}}));
    std::vector<std::int64_t> ids;
    for (const auto& message : answer.at("messages").as_array())
      ids.push_back(message.at("id").to_number<std::int64_t>() >> 20);
    EXPECT_EQ(answer.at("total_count"), ids.size());
    return ids;
  };
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(found("中文"), (Ids{6, 1}));  // not in 測試中文搜尋, one word
  EXPECT_EQ(found("測試中文搜尋"), (Ids{2}));
  EXPECT_EQ(found("测试"), Ids{});     // simplified characters are other characters
  EXPECT_EQ(found("电影"), (Ids{5}));  // the tag, not the title's 电影一号
  EXPECT_EQ(found("电影一号"), (Ids{5}));
  EXPECT_EQ(found("film"), Ids{});  // neither Films nor filmstrip
  EXPECT_EQ(found("films"), (Ids{3}));
  EXPECT_EQ(found("MOVIES films"), (Ids{3}));
  EXPECT_EQ(found("films nothing"), Ids{});
  EXPECT_EQ(found("ABC"), (Ids{6}));  // CJK and Latin letters are words apart
  EXPECT_EQ(found("1080P"), (Ids{6}));
  EXPECT_EQ(found("CRE\u0300ME"), (Ids{7}));  // the combining accent stays with its letter
  EXPECT_EQ(found("Cre"), Ids{});
  EXPECT_EQ(found("σίσυφος"), (Ids{8}));                 // Unicode case folding, final sigma too
  EXPECT_EQ(found("#"), (Ids{8, 7, 6, 5, 4, 3, 2, 1}));  // no words: every message
}

// A server error (500) or a transport error of a request that went to Telegram goes to
// TDLib's NetQueryDelayer: sent again after 1, 2, 4, 8 and 16 s, then failed with 429
// after about 31 s. A request TDLib answers itself gets its error at once.
TEST_F(StandInAlone, ServerErrorsAreRetriedAsTdlibDoes) {
  const int client = signed_in("server-errors", false);
  auto timed = [&](json::object request) {
    const auto start = Clock::now();
    auto answer = bare(standin.call(client, std::move(request), 45));
    return std::pair{std::move(answer), std::chrono::duration<double>(Clock::now() - start).count()};
  };
  // Two failures: answered after the waits of 1 and 2 s (by the handler, which does not
  // expect the request when signed in).
  const auto [retried, retried_after] = timed({{"@type", "setAuthenticationEmailAddress"}, {"email_address", "a@b.c"}});
  EXPECT_EQ(retried, error(400, "Call to setAuthenticationEmailAddress unexpected"));
  EXPECT_GE(retried_after, 3.0);
  EXPECT_LT(retried_after, 5.0);
  const auto [local, local_after] = timed({{"@type", "getFile"}, {"file_id", 999}});
  EXPECT_EQ(local, error(500, "LOCAL"));
  EXPECT_LT(local_after, 0.5);
  // Failing for ever: 1 + 2 + 4 + 8 + 16 s of waits, and the next one (32 s) is too many.
  const auto [refused, refused_after] = timed({{"@type", "requestQrCodeAuthentication"}});
  EXPECT_EQ(refused, error(429, "Too Many Requests: retry after 32"));
  EXPECT_GE(refused_after, 31.0);
  EXPECT_LT(refused_after, 34.0);
}

const std::vector<std::string> ready_then_lost{"authorizationStateWaitTdlibParameters", "authorizationStateReady",
                                               "authorizationStateLoggingOut", "authorizationStateClosed"};

// A client on a session Telegram has ended is Ready from its binlog; the first server reply
// (latency_ms after start) makes TDLib lose its authorization: LoggingOut, Closed, and
// every pending and later request answers 401 "Unauthorized".
TEST_F(StandInAlone, ASessionTelegramHasEndedIsReadyUntilTheFirstServerReply) {
  const int client = signed_in("revoked", false, "dead");
  const auto search =
      standin.send(client, {{"@type", "searchChatMessages"}, {"chat_id", member_id}, {"query", "film"}, {"limit", 10}});
  EXPECT_EQ(bare(standin.answer(client, search)).at("code"), 401);
  EXPECT_EQ(bare(standin.call(client, {{"@type", "getChat"}, {"chat_id", member_id}})), error(401, "Unauthorized"));
  EXPECT_EQ(bare(standin.call(client, {{"@type", "getMe"}})), error(401, "Unauthorized"));
  EXPECT_EQ(states_of(client), ready_then_lost);
}

// With a chat-info database the account's user is kept, so the restored client answers
// getMe before Telegram has said anything; the session is lost after that all the same.
TEST_F(StandInAlone, ADatabaseAnswersGetMeBeforeTheEndedSessionIsNoticed) {
  const int first = signed_in("revoked-kept", true);
  ASSERT_EQ(bare(standin.call(first, {{"@type", "getMe"}})).at("@type"), "user");
  standin.call(first, {{"@type", "close"}});

  const int client = signed_in("revoked-kept", true, "dead");
  const auto start = Clock::now();
  EXPECT_EQ(bare(standin.call(client, {{"@type", "getMe"}})).at("@type"), "user");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(latency_ms / 2));
  EXPECT_EQ(states_of(client),
            (std::vector<std::string>{"authorizationStateWaitTdlibParameters", "authorizationStateReady"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * latency_ms));
  EXPECT_EQ(bare(standin.call(client, {{"@type", "getMe"}})), error(401, "Unauthorized"));
  EXPECT_EQ(states_of(client), ready_then_lost);
}

// TDLib's lock on td.binlog: a second client of a database directory that another client
// holds tries for about 10 s and is refused; one whose predecessor closes meanwhile opens
// it then.
TEST_F(StandInAlone, ADatabaseDirectoryIsLockedUntilItsClientCloses) {
  const int holder = signed_in("locked", false);
  const int second = standin.new_client();
  const auto start = Clock::now();
  const auto refused = bare(standin.call(second, parameters("locked", false), 15));
  const std::chrono::duration<double> waited = Clock::now() - start;
  const auto binlog = fs::weakly_canonical(directory_of("locked") / "td.binlog").string();
  EXPECT_EQ(
      refused,
      error(400, ("Can't lock file \"" + binlog + "\", because it is already in use by current program").c_str()));
  EXPECT_GE(waited.count(), 9.5);

  const int third = standin.new_client();
  const auto waiting = standin.send(third, parameters("locked", false));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  standin.call(holder, {{"@type", "close"}});
  EXPECT_EQ(bare(standin.answer(third, waiting)).at("@type"), "ok");
  EXPECT_EQ(bare(standin.call(third, {{"@type", "getMe"}})).at("@type"), "user");
}

// getChat is answered at once also for a chat the client does not know: a user account's
// TDLib never asks Telegram for it.
TEST_F(StandInAlone, GetChatOfAnUnknownChatIsAnsweredAtOnce) {
  const int client = signed_in("unknown-chat", false);
  const auto start = Clock::now();
  EXPECT_EQ(bare(standin.call(client, {{"@type", "getChat"}, {"chat_id", films_id}})), error(400, "Chat not found"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(latency_ms / 2));
}

TEST_F(StandInAlone, InstantViewLinksAreTheirOwnType) {
  const auto answer = bare(standin.call(
      {{"@type", "getInternalLinkType"}, {"link", "https://t.me/iv?url=https%3A%2F%2Fexample.com%2Fa+b&rhash=ab1"}}));
  EXPECT_EQ(answer, (json::object{{"@type", "internalLinkTypeInstantView"},
                                  {"url", "https://t.me/iv?url=https%3A%2F%2Fexample.com%2Fa%20b&rhash=ab1"},
                                  {"fallback_url", "https://example.com/a b"}}));
  EXPECT_EQ(bare(standin.call({{"@type", "getInternalLinkType"}, {"link", "https://t.me/iv"}})),
            error(404, "Not Found"));
}

}  // namespace
