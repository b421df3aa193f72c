#pragma once
// Every request tgate sends to TDLib, built in one place (field names and types as TDLib
// 1.8.67's td_api.tl declares them). A test sends each to the real libtdjson, also with
// every field wrongly typed, so a misspelt or renamed field fails it.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace telegram::requests {

namespace json = boost::json;

// Logging of TDLib itself (sent with td_execute before any client exists).
json::object set_log_stream_empty();
json::object set_log_verbosity(int level);

struct Parameters {
  std::string database_directory;
  std::string files_directory;
  std::int64_t api_id = 0;
  std::string api_hash;
  // Keep what TDLib learns about chats in the database (a persistent data directory).
  bool chat_info_database = false;
};
json::object set_tdlib_parameters(const Parameters& parameters);
json::object add_proxy(const std::string& server, std::int64_t port, json::object type);
json::object proxy_type_socks5(const std::string& username, const std::string& password);
json::object proxy_type_http_connect();
json::object close();
json::object get_me();

// Sign-in.
json::object set_phone_number(const std::string& phone_number);
json::object check_code(const std::string& code);
json::object check_password(const std::string& password);
json::object set_email_address(const std::string& email_address);
json::object check_email_code(const std::string& code);
json::object register_user(const std::string& first_name, const std::string& last_name);
json::object request_qr_code();

// Chats and messages.
json::object search_public_chat(const std::string& username);
json::object get_internal_link_type(const std::string& link);
json::object get_message_link_info(const std::string& url);
json::object get_chat(std::int64_t chat_id);
json::object create_supergroup_chat(std::int64_t supergroup_id);
// chat_list: chatListMain or chatListArchive.
json::object load_chats(std::string_view chat_list, std::int32_t limit);
json::object get_message(std::int64_t chat_id, std::int64_t message_id);
json::object search_chat_messages(std::int64_t chat_id, const std::string& query, std::int64_t from_message_id,
                                  std::int64_t limit);
// A page of the chat's history: at most `limit` (100) messages older than from_message_id
// (0: from the newest), newest first.
json::object get_chat_history(std::int64_t chat_id, std::int64_t from_message_id, std::int32_t limit);
// The chat is being watched: TDLib then receives all of a channel's updates.
json::object open_chat(std::int64_t chat_id);

// Files.
json::object download_file(std::int32_t file_id, std::int64_t offset, std::int64_t limit, bool synchronous);
json::object get_file(std::int32_t file_id);
json::object get_downloaded_prefix_size(std::int32_t file_id, std::int64_t offset);
json::object cancel_download(std::int32_t file_id);
json::object delete_file(std::int32_t file_id);

}  // namespace telegram::requests
