// The stand-in on its own, where the real TDLib cannot be asked offline: what a signed-in
// TDLib answers about chats, searches and files, its log, and Telegram's flood control.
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
        {"accounts", json::array{json::object{{"phone", "+15550000001"}, {"code", "1"}, {"first_name", "A"}}}},
        {"log_requests", true},
        {"flood_wait", {{"getMe", {{"after", 1}, {"seconds", 1}}}, {"registerUser", {{"after", 0}, {"seconds", 61}}}}},
        {"channels", json::array{channel("films", films_id, false), channel("member", member_id, true),
                                 channel("club", club_id, true)}}};
    // Two videos: a small one and a sparse one above 256 MiB.
    std::ofstream(root / "small.mp4", std::ios::binary) << std::string(200 * 1024, 'v');
    std::ofstream(root / "large.mp4", std::ios::binary).close();
    fs::resize_file(root / "large.mp4", std::uintmax_t{300} << 20);
    auto clips = channel("clips", clips_id, false);
    clips["messages"] =
        json::array{video_post(1, (root / "small.mp4").string()), video_post(2, (root / "large.mp4").string())};
    world["channels"].as_array().push_back(std::move(clips));
    std::ofstream(root / "world.json") << json::serialize(world);
    setenv("TGATE_STANDIN_WORLD", (root / "world.json").c_str(), 1);
  }

  // A client signed in from a stand-in session in `directory`.
  int signed_in(const std::string& name, bool chat_info_database) {
    const auto directory = fs::temp_directory_path() / ("tgate-standin-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(directory);
    std::ofstream(directory / "td.binlog") << "tgate-standin-binlog 1\naccount=+15550000001\nkey=k1\n";
    const int client = standin.new_client();
    const auto answer = standin.call(client, {{"@type", "setTdlibParameters"},
                                              {"database_directory", directory.string()},
                                              {"use_chat_info_database", chat_info_database},
                                              {"api_id", 1},
                                              {"api_hash", "0123456789abcdef0123456789abcdef"}});
    EXPECT_EQ(answer.at("@type"), "ok") << json::serialize(answer);
    return client;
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
  const int next = signed_in("kept", true);
  EXPECT_EQ(bare(standin.call(next, get_films)), error(400, "Chat not found"));
  EXPECT_EQ(bare(standin.call(next, create)).at("id"), films_id);
  EXPECT_EQ(bare(standin.call(next, get_films)).at("id"), films_id);

  // Without the database nothing is kept.
  const int forgetful = signed_in("forgetful", false);
  ASSERT_EQ(bare(standin.call(forgetful, {{"@type", "searchPublicChat"}, {"username", "films"}})).at("id"), films_id);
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

// As TDLib's PartsManager: 64 KiB parts, doubled while a file would take more than 4096.
TEST_F(StandInAlone, DownloadsComeInTdlibsPartSizes) {
  const int client = signed_in("parts", false);
  ASSERT_EQ(bare(standin.call(client, {{"@type", "searchPublicChat"}, {"username", "clips"}})).at("id"), clips_id);
  for (const auto& [message_id, part] : {std::pair{1, 64 * 1024}, std::pair{2, 128 * 1024}}) {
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
  const json::object get_me{{"@type", "getMe"}};
  for (int call = 0; call < 2; ++call) {  // the second is held for the second's wait
    const auto answer = bare(standin.call(client, get_me));
    EXPECT_EQ(answer.at("@type"), "user") << json::serialize(answer);
  }
  const json::object register_user{{"@type", "registerUser"}, {"first_name", "A"}, {"last_name", ""}};
  EXPECT_EQ(bare(standin.call(client, register_user)), error(429, "Too Many Requests: retry after 61"));
}

}  // namespace
