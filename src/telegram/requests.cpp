/*
 * Builds the JSON bodies of TDLib calls and of the objects nested in them: each function puts a
 * TDLib type name in "@type", sets its fields beside it and returns a fresh object. Nothing is
 * sent and no state is kept here, so the order of calls matters to TDLib alone. Arguments go in
 * unchecked; a bad value shows up as TDLib's error answer, not as a failure to build.
 */
#include "telegram/requests.hpp"

#include <boost/json/array.hpp>

namespace telegram::requests {
namespace {

// TDLib downloads parts with higher priorities first (1..32); a player is waiting.
constexpr int download_priority = 32;

}  // namespace

// TdJson::load executes this before it installs its log callback, so TDLib's messages reach the
// log through that callback alone.
json::object set_log_stream_empty() {
  return {{"@type", "setLogStream"}, {"log_stream", {{"@type", "logStreamEmpty"}}}};
}

// TdJson::load gives the same level to this request and to the log callback, so the two agree on
// which messages pass.
json::object set_log_verbosity(int level) {
  return {{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", level}};
}

// chat_info_database sets two fields, the file database and the chat info database, so they go on
// or off together. The caller must fill in api_id and api_hash: their defaults, 0 and empty, would
// be sent as they are.
json::object set_tdlib_parameters(const Parameters& parameters) {
  // The message database is on: without it TDLib never unloads a message of a user
  // account from memory (every post a search found would stay for the life of the
  // process); with it, messages go to disk in the database directory and are unloaded.
  return {{"@type", "setTdlibParameters"},
          {"use_test_dc", false},
          {"database_directory", parameters.database_directory},
          {"files_directory", parameters.files_directory},
          {"database_encryption_key", ""},
          {"use_file_database", parameters.chat_info_database},
          {"use_chat_info_database", parameters.chat_info_database},
          {"use_message_database", true},
          {"use_secret_chats", false},
          {"api_id", parameters.api_id},
          {"api_hash", parameters.api_hash},
          {"system_language_code", "en"},
          {"device_model", "tgate"},
          {"system_version", ""},
          {"application_version", "1.0"}};
}

// `type` is an object from one of the proxy_type functions below and is moved into the nested
// proxy. With "enable" true TDLib switches to the proxy at once, so no second request is needed.
json::object add_proxy(const std::string& server, std::int64_t port, json::object type) {
  return {{"@type", "addProxy"},
          {"proxy", {{"@type", "proxy"}, {"server", server}, {"port", port}, {"type", std::move(type)}}},
          {"enable", true},
          {"comment", ""}};
}

json::object proxy_type_socks5(const std::string& username, const std::string& password) {
  return {{"@type", "proxyTypeSocks5"}, {"username", username}, {"password", password}};
}

// "http_only" false tells TDLib that the proxy can tunnel TCP with CONNECT; true would limit it to
// plain HTTP requests.
json::object proxy_type_http_connect() {
  return {{"@type", "proxyTypeHttp"}, {"username", ""}, {"password", ""}, {"http_only", false}};
}

// Closing is not finished when this is answered: TDLib still flushes its databases and reports
// authorizationStateClosed as its last update.
json::object close() { return {{"@type", "close"}}; }

json::object get_me() { return {{"@type", "getMe"}}; }

// Null "settings" leaves the way the code is delivered to TDLib's defaults.
json::object set_phone_number(const std::string& phone_number) {
  return {{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", phone_number}, {"settings", nullptr}};
}

json::object check_code(const std::string& code) { return {{"@type", "checkAuthenticationCode"}, {"code", code}}; }

json::object check_password(const std::string& password) {
  return {{"@type", "checkAuthenticationPassword"}, {"password", password}};
}

json::object set_email_address(const std::string& email_address) {
  return {{"@type", "setAuthenticationEmailAddress"}, {"email_address", email_address}};
}

// The code is wrapped in an object of its own because the method accepts other kinds of proof as
// well, told apart by the inner "@type".
json::object check_email_code(const std::string& code) {
  return {{"@type", "checkAuthenticationEmailCode"},
          {"code", {{"@type", "emailAddressAuthenticationCode"}, {"code", code}}}};
}

json::object register_user(const std::string& first_name, const std::string& last_name) {
  return {
      {"@type", "registerUser"}, {"first_name", first_name}, {"last_name", last_name}, {"disable_notification", false}};
}

// The list is an explicit json::array so that an empty one is still written as []. The link to
// show as a QR code comes in an authorisation state update, not in the answer.
json::object request_qr_code() { return {{"@type", "requestQrCodeAuthentication"}, {"other_user_ids", json::array{}}}; }

json::object search_public_chat(const std::string& username) {
  return {{"@type", "searchPublicChat"}, {"username", username}};
}

json::object get_internal_link_type(const std::string& link) {
  return {{"@type", "getInternalLinkType"}, {"link", link}};
}

json::object get_message_link_info(const std::string& url) { return {{"@type", "getMessageLinkInfo"}, {"url", url}}; }

// TDLib answers this from the chats it already knows, so the id must have come from an earlier
// answer or update.
json::object get_chat(std::int64_t chat_id) { return {{"@type", "getChat"}, {"chat_id", chat_id}}; }

json::object create_supergroup_chat(std::int64_t supergroup_id) {
  // force: from what TDLib already has, without asking Telegram.
  return {{"@type", "createSupergroupChat"}, {"supergroup_id", supergroup_id}, {"force", true}};
}

// `chat_list` is itself the "@type" of the nested object. The chats arrive as updates rather than
// in the answer, and error 404 means that the whole list is loaded.
json::object load_chats(std::string_view chat_list, std::int32_t limit) {
  return {{"@type", "loadChats"}, {"chat_list", {{"@type", chat_list}}}, {"limit", limit}};
}

json::object get_message(std::int64_t chat_id, std::int64_t message_id) {
  return {{"@type", "getMessage"}, {"chat_id", chat_id}, {"message_id", message_id}};
}

// TDLib may give fewer than `limit` messages though older ones remain, so a short page does not
// prove the end of the history.
json::object get_chat_history(std::int64_t chat_id, std::int64_t from_message_id, std::int32_t limit) {
  return {{"@type", "getChatHistory"},
          {"chat_id", chat_id},
          {"from_message_id", from_message_id},
          {"offset", 0},
          {"limit", limit},
          {"only_local", false}};
}

json::object open_chat(std::int64_t chat_id) { return {{"@type", "openChat"}, {"chat_id", chat_id}}; }

// The null topic, sender and filter leave the search open to the whole chat. The pager in
// search.cpp passes each answer's next_from_message_id back in: for a count of 250 and full pages
// it asks with limits 100, 100 and 50.
json::object search_chat_messages(std::int64_t chat_id, const std::string& query, std::int64_t from_message_id,
                                  std::int64_t limit) {
  return {{"@type", "searchChatMessages"},
          {"chat_id", chat_id},
          {"topic_id", nullptr},
          {"query", query},
          {"sender_id", nullptr},
          {"from_message_id", from_message_id},
          {"offset", 0},
          {"limit", limit},
          {"filter", nullptr}};
}

// Asks for `limit` bytes from `offset`, or up to the end of the file when `limit` is 0: offset
// 1048576 with limit 65536 covers bytes 1048576 to 1114111. If `synchronous`, the answer waits for
// the download to end; otherwise it comes at once and updateFile reports progress.
json::object download_file(std::int32_t file_id, std::int64_t offset, std::int64_t limit, bool synchronous) {
  return {{"@type", "downloadFile"}, {"file_id", file_id}, {"priority", download_priority},
          {"offset", offset},        {"limit", limit},     {"synchronous", synchronous}};
}

json::object get_file(std::int32_t file_id) { return {{"@type", "getFile"}, {"file_id", file_id}}; }

// Counts the unbroken bytes on disk from `offset` on: with bytes 0 to 999 present, offset 200
// gives 800.
json::object get_downloaded_prefix_size(std::int32_t file_id, std::int64_t offset) {
  return {{"@type", "getFileDownloadedPrefixSize"}, {"file_id", file_id}, {"offset", offset}};
}

// "only_if_pending" false stops a download that has already begun too, not just one still queued.
json::object cancel_download(std::int32_t file_id) {
  return {{"@type", "cancelDownloadFile"}, {"file_id", file_id}, {"only_if_pending", false}};
}

json::object delete_file(std::int32_t file_id) { return {{"@type", "deleteFile"}, {"file_id", file_id}}; }

}  // namespace telegram::requests
