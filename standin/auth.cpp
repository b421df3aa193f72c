// Sign-in: TDLib's authorization states, sessions in td.binlog, the console dialogue and
// QR codes that refresh and are accepted after a while (or never).
#include "chats.hpp"
#include "standin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace standin {
namespace {

constexpr const char* binlog_magic = "tgate-standin-binlog 1";
constexpr std::int64_t default_qr_refresh_ms = 30000;

const json::array& accounts() {
  static const json::array empty;
  auto* list = world().if_contains("accounts");
  return list && list->is_array() ? list->as_array() : empty;
}

const json::object* find_account(std::string_view phone) {
  for (const auto& entry : accounts())
    if (entry.is_object() && text_of(entry.as_object(), "phone") == phone) return &entry.as_object();
  return nullptr;
}

std::string random_token() {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  for (int i = 0; i < 32; ++i) token += alphabet[generator() % 64];
  return token;
}

bool key_revoked(const json::object& account, const std::string& key) {
  auto* revoked = account.if_contains("revoked_keys");
  if (!revoked || !revoked->is_array()) return false;
  for (const auto& entry : revoked->as_array())
    if (entry.is_string() && entry.as_string() == key) return true;
  return false;
}

// td.binlog of the stand-in: a magic line, the account's phone and a session key.
void write_binlog(const ClientState& client, const std::string& key) {
  std::ofstream out(client.database_directory + "/td.binlog", std::ios::trunc);
  out << binlog_magic << "\naccount=" << text_of(*client.account, "phone") << "\nkey=" << key << "\n";
}

// The account a restored td.binlog names; garbage is dropped as TDLib does with a
// binlog that fails its checks.
void restore_binlog(ClientState& client) {
  std::ifstream in(client.database_directory + "/td.binlog");
  if (!in) return;
  std::string magic, account_line, key_line;
  std::getline(in, magic);
  std::getline(in, account_line);
  std::getline(in, key_line);
  if (magic != binlog_magic || !account_line.starts_with("account=") || !key_line.starts_with("key=")) {
    std::filesystem::resize_file(client.database_directory + "/td.binlog", 0);
    return;
  }
  client.account = find_account(account_line.substr(8));
  if (client.account) client.session_revoked = key_revoked(*client.account, key_line.substr(4));
}

// With a chat-info (or message) database TDLib keeps the users it learns, the account's own
// among them, so that a later client of the directory answers getMe without Telegram
// (UserManager::get_me, have_user_force).
constexpr const char* me_database_name = "standin-me.txt";

void learn_me(ClientState& client) {
  if (client.me_known) return;
  client.me_known = true;
  if (client.chat_info_database)
    std::ofstream(client.database_directory + "/" + me_database_name) << int_of(*client.account, "user_id", 777000);
}

bool me_in_database(const ClientState& client) {
  return client.chat_info_database && std::filesystem::exists(client.database_directory + "/" + me_database_name);
}

// Signing in brings the account's user along (auth.authorization), so getMe needs no
// Telegram afterwards.
void become_ready(ClientState& client) {
  client.qr_generation++;
  write_binlog(client, random_token());
  learn_me(client);
  set_authorization_state(client, "authorizationStateReady");
}

// After the phone number (or the e-mail steps): the code question.
void ask_code(ClientState& client) {
  set_authorization_state(
      client, "authorizationStateWaitCode",
      {{"code_info",
        {{"@type", "authenticationCodeInfo"},
         {"phone_number", text_of(*client.account, "phone")},
         {"type", {{"@type", "authenticationCodeTypeSms"}, {"length", text_of(*client.account, "code").size()}}},
         {"next_type", nullptr},
         {"timeout", 0}}}});
}

void ask_email_code(ClientState& client) {
  set_authorization_state(client, "authorizationStateWaitEmailCode",
                          {{"allow_apple_id", false},
                           {"allow_google_id", false},
                           {"code_info",
                            {{"@type", "emailAddressAuthenticationCodeInfo"},
                             {"email_address_pattern", "e***@example.com"},
                             {"length", text_of(*client.account, "email_code").size()}}},
                           {"email_address_reset_state", nullptr}});
}

// After the code (or a QR scan): the 2-step password when the account has one.
void after_code(ClientState& client) {
  if (!text_of(*client.account, "password").empty()) {
    set_authorization_state(client, "authorizationStateWaitPassword",
                            {{"password_hint", text_of(*client.account, "password_hint")},
                             {"has_recovery_email_address", false},
                             {"has_passport_data", false},
                             {"recovery_email_address_pattern", ""}});
  } else if (int_of(*client.account, "registered", 1) == 0 &&
             client.authorization_state != "authorizationStateWaitOtherDeviceConfirmation") {
    set_authorization_state(client, "authorizationStateWaitRegistration", {{"terms_of_service", nullptr}});
  } else {
    become_ready(client);
  }
}

// TDLib reports its connection to Telegram; the stand-in's is ready at once, unless the
// world's "connection_stuck" keeps it connecting.
void announce_connection(ClientState& client, bool through_proxy) {
  const bool stuck = int_of(world(), "connection_stuck", 0) != 0;
  for (const char* state : {through_proxy ? "connectionStateConnectingToProxy" : "connectionStateConnecting",
                            "connectionStateUpdating", "connectionStateReady"}) {
    emit(client, {{"@type", "updateConnectionState"}, {"state", {{"@type", state}}}});
    if (stuck) break;
  }
}

bool flag_of(const json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_bool() && value->as_bool();
}

bool in_state(ClientState& client, const json::object& request, std::string_view state) {
  if (client.authorization_state == state) return true;
  reply_error(client, request, 400, "Call to " + text_of(request, "@type") + " unexpected");
  return false;
}

// What keeps TDLib from using its directories, in the words of its PosixError; nothing
// when they can be used.
std::optional<std::string> open_database(const ClientState& client) {
  std::error_code error;
  for (const auto& directory : {client.database_directory, client.files_directory}) {
    if (directory.empty()) continue;
    std::filesystem::create_directories(directory, error);
    if (error) return "[PosixError : " + error.message() + " : Can't create directory \"" + directory + "\"]";
  }
  const std::string binlog = client.database_directory + "/td.binlog";
  const int fd = ::open(binlog.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return "[PosixError : " + std::string(std::strerror(errno)) + " : File \"" + binlog +
           "\" can't be opened/created for reading and writing]";
  ::close(fd);
  return std::nullopt;
}

// TDLib locks td.binlog for its client (Binlog::open_binlog, FileFd::lock with 100 tries):
// while another client of this process has the same database open, it tries again every
// 100 ms, and after 100 tries (about 10 s) refuses the parameters.
constexpr int binlog_lock_tries = 100;
constexpr auto binlog_lock_pause = std::chrono::milliseconds(100);

void open_tdlib_database(ClientState& client, const json::object& request, int tries_left);

void set_tdlib_parameters(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitTdlibParameters")) return;
  if (int_of(request, "api_id") <= 0 || text_of(request, "api_hash").empty())
    return reply_error(client, request, 400, "Valid api_id must be provided");
  client.database_directory = text_of(request, "database_directory");
  client.files_directory = text_of(request, "files_directory");
  // TDLib makes its directories and opens td.binlog for writing here, and refuses its
  // parameters when it cannot (a full or read-only disk).
  if (auto refusal = open_database(client))
    return reply_error(client, request, 400,
                       "Can't init database in the directory \"" + client.database_directory + "\": " + *refusal);
  open_tdlib_database(client, request, binlog_lock_tries);
}

void open_tdlib_database(ClientState& client, const json::object& request, int tries_left) {
  if (database_in_use(client)) {
    if (--tries_left <= 0)
      return reply_error(
          client, request, 400,
          "Can't lock file \"" + binlog_path(client) + "\", because it is already in use by current program");
    auto held = std::make_shared<json::object>(request);
    return later(client.id, binlog_lock_pause,
                 [held, tries_left](ClientState& client) { open_tdlib_database(client, *held, tries_left); });
  }
  client.database_open = true;
  restore_binlog(client);
  open_chat_database(client, flag_of(request, "use_chat_info_database"), flag_of(request, "use_message_database"));
  client.me_known = client.account && me_in_database(client);
  reply_ok(client, request);
  // A binlog that says "signed in" is Ready at once, before Telegram has said anything
  // (AuthManager's constructor); a session Telegram has ended is lost only with the first
  // server reply, one latency_ms later.
  if (client.account)
    set_authorization_state(client, "authorizationStateReady");
  else
    set_authorization_state(client, "authorizationStateWaitPhoneNumber");
  announce_connection(client, false);
  if (client.account && client.session_revoked) later(client.id, telegram_latency(), lose_authorization);
}

void set_phone_number(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitPhoneNumber")) return;
  client.account = find_account(text_of(request, "phone_number"));
  if (!client.account) return reply_error(client, request, 400, "PHONE_NUMBER_INVALID");
  if (flag_of(*client.account, "premium_purchase")) {
    // Telegram wants Telegram Premium bought in an app store before this number signs in.
    set_authorization_state(client, "authorizationStateWaitPremiumPurchase",
                            {{"store_product_id", "org.telegram.telegramPremium.oneWeek.auth"},
                             {"premium_day_count", 7},
                             {"support_email_address", "login@stel.com"},
                             {"support_email_subject", "Login " + text_of(*client.account, "phone")}});
  } else if (!text_of(*client.account, "email_code").empty() && !text_of(*client.account, "email_address").empty()) {
    // The account signs in with a code sent to its login e-mail address.
    ask_email_code(client);
  } else if (!text_of(*client.account, "email_code").empty()) {
    set_authorization_state(client, "authorizationStateWaitEmailAddress",
                            {{"allow_apple_id", false}, {"allow_google_id", false}});
  } else {
    ask_code(client);
  }
  reply_ok(client, request);
}

void set_email_address(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitEmailAddress")) return;
  ask_email_code(client);
  reply_ok(client, request);
}

// A code from the e-mail address just set up leads on to the login code; a code sent to
// the account's login address signs in.
void check_email_code(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitEmailCode")) return;
  auto* code = request.if_contains("code");
  const std::string given = code && code->is_object() ? text_of(code->as_object(), "code") : "";
  if (given != text_of(*client.account, "email_code")) return reply_error(client, request, 400, "EMAIL_CODE_INVALID");
  if (text_of(*client.account, "email_address").empty())
    ask_code(client);
  else
    after_code(client);
  reply_ok(client, request);
}

void check_code(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitCode")) return;
  if (text_of(request, "code") != text_of(*client.account, "code"))
    return reply_error(client, request, 400, "PHONE_CODE_INVALID");
  after_code(client);
  reply_ok(client, request);
}

void register_user(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitRegistration")) return;
  if (text_of(request, "first_name").empty()) return reply_error(client, request, 400, "FIRSTNAME_INVALID");
  become_ready(client);
  reply_ok(client, request);
}

void check_password(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitPassword")) return;
  if (text_of(request, "password") != text_of(*client.account, "password"))
    return reply_error(client, request, 400, "PASSWORD_HASH_INVALID");
  become_ready(client);
  reply_ok(client, request);
}

const json::object& qr_settings() {
  static const json::object empty;
  auto* qr = world().if_contains("qr");
  return qr && qr->is_object() ? qr->as_object() : empty;
}

void issue_qr_link(ClientState& client) {
  ++client.qr_links_issued;
  set_authorization_state(client, "authorizationStateWaitOtherDeviceConfirmation",
                          {{"link", "tg://login?token=" + random_token()}});
}

// TDLib replaces the link before the token expires, for as long as nobody scans it.
void schedule_qr_refresh(ClientState& client, std::uint64_t generation) {
  const auto refresh = std::chrono::milliseconds(int_of(qr_settings(), "refresh_ms", default_qr_refresh_ms));
  later(client.id, refresh, [generation](ClientState& client) {
    if (client.qr_generation != generation) return;
    if (client.authorization_state != "authorizationStateWaitOtherDeviceConfirmation") return;
    issue_qr_link(client);
    schedule_qr_refresh(client, generation);
  });
}

void request_qr(ClientState& client, const json::object& request) {
  if (!in_state(client, request, "authorizationStateWaitPhoneNumber")) return;
  const auto generation = ++client.qr_generation;
  issue_qr_link(client);
  reply_ok(client, request);
  schedule_qr_refresh(client, generation);

  // The other device scans after "accept_after_ms" (counted from this request); without
  // that knob nobody ever scans.
  const auto& qr = qr_settings();
  if (!qr.contains("accept_after_ms")) return;
  const auto* account = find_account(text_of(qr, "account"));
  later(client.id, std::chrono::milliseconds(int_of(qr, "accept_after_ms")),
        [generation, account](ClientState& client) {
          if (client.qr_generation != generation || !account) return;
          if (client.authorization_state != "authorizationStateWaitOtherDeviceConfirmation") return;
          client.account = account;
          after_code(client);
        });
}

// An account's public user name ("username" in the world) as TDLib gives it; null without.
json::value usernames_of(const json::object& account) {
  const std::string name = text_of(account, "username");
  if (name.empty()) return nullptr;
  return json::object{{"@type", "usernames"},
                      {"active_usernames", json::array{json::value(name)}},
                      {"disabled_usernames", json::array{}},
                      {"editable_username", name}};
}

void get_me(ClientState& client, const json::object& request) {
  if (client.authorization_state != "authorizationStateReady" || !client.account)
    return reply_error(client, request, 401, "Unauthorized");
  const auto& account = *client.account;
  learn_me(client);
  reply(client, request,
        {{"@type", "user"},
         {"id", int_of(account, "user_id", 777000)},
         {"first_name", text_of(account, "first_name")},
         {"last_name", text_of(account, "last_name")},
         {"usernames", usernames_of(account)},
         {"phone_number", text_of(account, "phone")},
         {"is_contact", false},
         {"type", {{"@type", "userTypeRegular"}}}});
}

void add_proxy(ClientState& client, const json::object& request) {
  auto* proxy = request.if_contains("proxy");
  if (!proxy || !proxy->is_object()) return reply_error(client, request, 400, "Proxy must be non-empty");
  const auto port = int_of(proxy->as_object(), "port", -1);
  if (port <= 0 || port > 65535) return reply_error(client, request, 400, "Wrong port number");
  reply(client, request, {{"@type", "addedProxy"}, {"id", 1}, {"proxy", *proxy}, {"is_enabled", true}});
  if (flag_of(request, "enable")) announce_connection(client, true);
}

void close(ClientState& client, const json::object& request) {
  set_authorization_state(client, "authorizationStateClosing");
  reply_ok(client, request);
  set_authorization_state(client, "authorizationStateClosed");
  client.closed = true;
}

const Registrar registrar{
    {"setTdlibParameters", set_tdlib_parameters},
    {"setAuthenticationPhoneNumber", set_phone_number},
    {"setAuthenticationEmailAddress", set_email_address},
    {"checkAuthenticationEmailCode", check_email_code},
    {"checkAuthenticationCode", check_code},
    {"registerUser", register_user},
    {"checkAuthenticationPassword", check_password},
    {"requestQrCodeAuthentication", request_qr},
    {"getMe", get_me},
    {"addProxy", add_proxy},
    {"close", close},
};

}  // namespace
}  // namespace standin
