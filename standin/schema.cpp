// TDLib's reading of JSON requests, for the classes the stand-in answers: the field types
// of each class (as td_api.tl declares them) and the JSON each type accepts.
#include "schema.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace standin {
namespace {

// Checks a JSON request against tables of field types and words the refusal as TDLib would.
// request_parse_error finds the request in functions(), and check_fields passes each listed field
// that is present to check_value, which goes back through check_fields for nested objects
// described in objects(). An empty optional means acceptance, and the first error found is handed
// up unchanged. Nothing is converted or altered, so later code still meets numbers written as
// strings, and nulls. The UTF-8 helpers and is_synchronous stand apart from this path and can be
// called in any order.
struct Field {
  std::string_view name;
  std::string_view type;  // int32, int53, int64, Bool, string, bytes, vector<...>, or a class or abstract type
};

// An entry's type matters only in objects(), where check_value compares it with the abstract type
// a field asks for. In functions() it isn't read.
struct Class {
  std::string_view type;  // the abstract type the class belongs to (for functions, what they return)
  std::vector<Field> fields;
};
using Classes = std::map<std::string_view, Class, std::less<>>;

// The requests (TDLib's functions) the stand-in answers.
const Classes& functions() {
  // Built on the first call and constant afterwards; the string_views are backed by literals,
  // which live as long as the program. A field's type has to be spelled exactly as check_value
  // tests it, since any other word is taken for a class or abstract type and makes the field
  // demand an object.
  static const Classes table{
      {"setTdlibParameters",
       {"Ok",
        {{"use_test_dc", "Bool"},
         {"database_directory", "string"},
         {"files_directory", "string"},
         {"database_encryption_key", "bytes"},
         {"use_file_database", "Bool"},
         {"use_chat_info_database", "Bool"},
         {"use_message_database", "Bool"},
         {"use_secret_chats", "Bool"},
         {"api_id", "int32"},
         {"api_hash", "string"},
         {"system_language_code", "string"},
         {"device_model", "string"},
         {"system_version", "string"},
         {"application_version", "string"}}}},
      {"setLogStream", {"Ok", {{"log_stream", "LogStream"}}}},
      {"setLogVerbosityLevel", {"Ok", {{"new_verbosity_level", "int32"}}}},
      {"addProxy", {"AddedProxy", {{"proxy", "proxy"}, {"enable", "Bool"}, {"comment", "string"}}}},
      {"close", {"Ok", {}}},
      {"getMe", {"User", {}}},
      {"setAuthenticationPhoneNumber",
       {"Ok", {{"phone_number", "string"}, {"settings", "phoneNumberAuthenticationSettings"}}}},
      {"checkAuthenticationCode", {"Ok", {{"code", "string"}}}},
      {"checkAuthenticationPassword", {"Ok", {{"password", "string"}}}},
      {"setAuthenticationEmailAddress", {"Ok", {{"email_address", "string"}}}},
      {"checkAuthenticationEmailCode", {"Ok", {{"code", "EmailAddressAuthentication"}}}},
      {"registerUser", {"Ok", {{"first_name", "string"}, {"last_name", "string"}, {"disable_notification", "Bool"}}}},
      {"requestQrCodeAuthentication", {"Ok", {{"other_user_ids", "vector<int53>"}}}},
      {"searchPublicChat", {"Chat", {{"username", "string"}}}},
      {"getInternalLinkType", {"InternalLinkType", {{"link", "string"}}}},
      {"getMessageLinkInfo", {"MessageLinkInfo", {{"url", "string"}}}},
      {"getChat", {"Chat", {{"chat_id", "int53"}}}},
      {"getMessage", {"Message", {{"chat_id", "int53"}, {"message_id", "int53"}}}},
      {"getChatHistory",
       {"Messages",
        {{"chat_id", "int53"},
         {"from_message_id", "int53"},
         {"offset", "int32"},
         {"limit", "int32"},
         {"only_local", "Bool"}}}},
      {"openChat", {"Ok", {{"chat_id", "int53"}}}},
      {"loadChats", {"Ok", {{"chat_list", "ChatList"}, {"limit", "int32"}}}},
      {"createSupergroupChat", {"Chat", {{"supergroup_id", "int53"}, {"force", "Bool"}}}},
      {"searchChatMessages",
       {"FoundChatMessages",
        {{"chat_id", "int53"},
         {"topic_id", "MessageTopic"},
         {"query", "string"},
         {"sender_id", "MessageSender"},
         {"from_message_id", "int53"},
         {"offset", "int32"},
         {"limit", "int32"},
         {"filter", "SearchMessagesFilter"}}}},
      {"downloadFile",
       {"File",
        {{"file_id", "int32"},
         {"priority", "int32"},
         {"offset", "int53"},
         {"limit", "int53"},
         {"synchronous", "Bool"}}}},
      {"getFile", {"File", {{"file_id", "int32"}}}},
      {"getFileDownloadedPrefixSize", {"FileDownloadedPrefixSize", {{"file_id", "int32"}, {"offset", "int53"}}}},
      {"cancelDownloadFile", {"Ok", {{"file_id", "int32"}, {"only_if_pending", "Bool"}}}},
      {"deleteFile", {"Ok", {{"file_id", "int32"}}}},
  };
  return table;
}

// The objects their fields hold.
const Classes& objects() {
  // Keys are the class names expected in "@type", and the first string of each entry is the
  // abstract type it satisfies. A request reaches them by its fields: addProxy has a "proxy",
  // whose "type" field asks for a ProxyType, which proxyTypeHttp satisfies. No class here leads
  // back to itself, so the nesting that check_value follows is bounded by the table and not by the
  // request.
  static const Classes table{
      {"logStreamDefault", {"LogStream", {}}},
      {"logStreamFile", {"LogStream", {{"path", "string"}, {"max_file_size", "int53"}, {"redirect_stderr", "Bool"}}}},
      {"logStreamEmpty", {"LogStream", {}}},
      {"proxy", {"Proxy", {{"server", "string"}, {"port", "int32"}, {"type", "ProxyType"}}}},
      {"proxyTypeSocks5", {"ProxyType", {{"username", "string"}, {"password", "string"}}}},
      {"proxyTypeHttp", {"ProxyType", {{"username", "string"}, {"password", "string"}, {"http_only", "Bool"}}}},
      {"proxyTypeMtproto", {"ProxyType", {{"secret", "string"}}}},
      {"phoneNumberAuthenticationSettings",
       {"PhoneNumberAuthenticationSettings",
        {{"allow_flash_call", "Bool"},
         {"allow_missed_call", "Bool"},
         {"is_current_phone_number", "Bool"},
         {"has_unknown_phone_number", "Bool"},
         {"allow_sms_retriever_api", "Bool"},
         {"authentication_tokens", "vector<string>"}}}},
      {"emailAddressAuthenticationCode", {"EmailAddressAuthentication", {{"code", "string"}}}},
      {"emailAddressAuthenticationAppleId", {"EmailAddressAuthentication", {{"token", "string"}}}},
      {"emailAddressAuthenticationGoogleId", {"EmailAddressAuthentication", {{"token", "string"}}}},
      {"chatListMain", {"ChatList", {}}},
      {"chatListArchive", {"ChatList", {}}},
      {"chatListFolder", {"ChatList", {{"chat_folder_id", "int32"}}}},
      {"messageTopicThread", {"MessageTopic", {{"message_thread_id", "int53"}}}},
      {"messageTopicForum", {"MessageTopic", {{"forum_topic_id", "int32"}}}},
      {"messageTopicDirectMessages", {"MessageTopic", {{"direct_messages_chat_topic_id", "int53"}}}},
      {"messageTopicSavedMessages", {"MessageTopic", {{"saved_messages_topic_id", "int53"}}}},
      {"messageSenderUser", {"MessageSender", {{"user_id", "int53"}}}},
      {"messageSenderChat", {"MessageSender", {{"chat_id", "int53"}}}},
      {"searchMessagesFilterEmpty", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterAnimation", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterAudio", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterDocument", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterPhoto", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterVideo", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterVoiceNote", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterPhotoAndVideo", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterUrl", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterChatPhoto", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterVideoNote", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterVoiceAndVideoNote", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterMention", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterUnreadMention", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterUnreadReaction", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterFailedToSend", {"SearchMessagesFilter", {}}},
      {"searchMessagesFilterPinned", {"SearchMessagesFilter", {}}},
  };
  return table;
}

// TDLib's names of the JSON types in its messages.
std::string_view kind_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "Null";
    case json::kind::bool_:
      return "Boolean";
    case json::kind::string:
      return "String";
    case json::kind::array:
      return "Array";
    case json::kind::object:
      return "Object";
    // Signed, unsigned and floating-point numbers are three kinds in Boost.JSON but share one name
    // here.
    default:
      return "Number";
  }
}

// Declared ahead because the checks call each other: check_value needs both of these, and both
// lead back to it.
std::optional<std::string> check_object(const json::object& object, std::string_view class_name);
std::optional<std::string> check_fields(const json::object& object, const Class& of);

// A JSON number or a decimal string that holds an integer in [low, high].
bool integer_in(const json::value& value, std::int64_t low, std::int64_t high) {
  // Floating-point values are refused even when whole, so 1.0 fails where 1 passes.
  std::int64_t number = 0;
  if (value.is_int64()) {
    number = value.as_int64();
  } else if (value.is_uint64()) {
    // Compared as unsigned before the cast, because a value above the signed maximum would turn
    // negative. This needs high to be non-negative, as it is in the calls below.
    if (value.as_uint64() > static_cast<std::uint64_t>(high)) return false;
    number = static_cast<std::int64_t>(value.as_uint64());
  } else if (value.is_string()) {
    const auto& text = value.as_string();
    // The whole string must be the number: "12" passes, while "12 ", "+12" and "0x10" fail, as
    // does a number too large for 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  } else {
    return false;
  }
  // Both ends belong to the range.
  return low <= number && number <= high;
}

// A string is quoted by its plain text, because serializing it would add a second pair of quotes;
// other values appear as their JSON.
std::string integer_error(const json::value& value) {
  return "Can't parse as an integer string \"" +
         (value.is_string() ? std::string(value.as_string()) : json::serialize(value)) + "\"";
}

// Tests the types from the most specific to the most general: numbers, Bool, strings, vectors, and
// then objects for whatever is left. The type must not be empty, since its first letter is read at
// the end.
std::optional<std::string> check_value(const json::value& value, std::string_view type) {
  if (value.is_null()) return std::nullopt;  // TDLib takes null as the type's default
  // Made a std::string so that it can be joined to the message texts below.
  const auto kind = std::string(kind_name(value));
  if (type == "int32" || type == "int53" || type == "int64") {
    // A fraction such as 1.5 gets past this test of the kind and is refused by integer_in, so its
    // error speaks of parsing and not of the expected type.
    const bool number_like = value.is_number() || value.is_string();
    if (!number_like)
      return std::string(type == "int32" ? "Expected Number" : "Expected String or Number") + ", but receive " + kind;
    // The int32 limits are widened to 64 bits by the conditional, so both cases share one call.
    // int53 and int64 have the same full range here: 3000000000 is refused for an int32, whose
    // maximum is 2147483647, and accepted for an int53.
    const auto low =
        type == "int32" ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
    const auto high =
        type == "int32" ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int64_t>::max();
    if (!integer_in(value, low, high)) return integer_error(value);
    return std::nullopt;
  }
  if (type == "Bool") {
    // Numbers and decimal strings count as false (0) or true.
    if (value.is_bool() ||
        integer_in(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    // The string "true" ends here too, as only strings of decimal digits, with or without a minus
    // sign, pass as numbers.
    return "Expected Boolean, but receive " + kind;
  }
  if (type == "string" || type == "bytes") {
    // Only the JSON kind is tested. Numbers aren't taken as strings, and the content of bytes
    // isn't decoded.
    if (!value.is_string()) return "Expected String, but receive " + kind;
    return std::nullopt;
  }
  if (type.starts_with("vector<")) {
    if (!value.is_array()) return "Expected Array, but receive " + kind;
    // Takes off the 7 characters of "vector<" and the closing ">": "vector<int53>" has 13
    // characters, so 13 - 8 = 5 are kept from position 7, "int53". The call below repeats the
    // whole check on each item, so a null item passes and an empty array does too.
    const auto element = type.substr(7, type.size() - 8);
    for (const auto& item : value.as_array())
      if (auto error = check_value(item, element)) return error;
    return std::nullopt;
  }
  if (!value.is_object()) return "Expected Object, but receive " + kind;
  const auto& object = value.as_object();
  // A class (lower-case name) is read without looking at "@type"; an abstract type
  // (capitalised) needs "@type" naming one of its classes.
  if (std::islower(static_cast<unsigned char>(type[0]))) return check_object(object, type);
  // Only abstract types get this far, so an object that would do for a lower-case class is refused
  // here if it lacks "@type".
  auto* name = object.if_contains("@type");
  if (!name) return std::string("Can't find field \"@type\"");
  if (!name->is_string()) return "Expected String or Integer, but receive " + std::string(kind_name(*name));
  auto it = objects().find(std::string_view(name->as_string()));
  // A known class of the wrong family gets the same error as an unknown one: chatListMain exists,
  // but is refused where a ProxyType is wanted.
  if (it == objects().end() || it->second.type != type)
    return "Unknown class \"" + std::string(name->as_string()) + "\"";
  return check_fields(object, it->second);
}

// Walks the table and not the request, so missing fields are accepted, extra ones are ignored, and
// errors surface in table order. If both chat_id and limit of a getChatHistory are malformed, the
// one reported is chat_id, whatever their order in the JSON.
std::optional<std::string> check_fields(const json::object& object, const Class& of) {
  for (const auto& field : of.fields)
    if (auto* value = object.if_contains(field.name))
      if (auto error = check_value(*value, field.type)) return error;
  return std::nullopt;
}

std::optional<std::string> check_object(const json::object& object, std::string_view class_name) {
  auto it = objects().find(class_name);
  // A class name without an entry in objects() is accepted unchecked, so a lower-case field type
  // needs an entry there for its fields to be tested.
  return it == objects().end() ? std::nullopt : check_fields(object, it->second);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length of the sequence. 0 marks a byte that
    // can't begin one, such as a continuation byte.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Must come before the inner loop, which reads length - 1 further bytes; a sequence cut off by
    // the end of the text is refused here.
    if (length == 0 || i + length > text.size()) return false;
    // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. With C3 A9, 0xC3 gives 3, and adding the next byte gives 3 * 64 + 41 = 233,
    // U+00E9.
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // smallest is indexed by length, with slot 0 unused. C0 80 decodes to 0, below the 0x80 that
    // two bytes must reach, so it is refused as overlong.
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

// Returns the error text, or nothing when the request can be read. Only "@type" is compulsory; a
// request without any of its other fields passes. Passing says nothing about whether the values
// make sense, such as a limit of 0.
std::optional<std::string> request_parse_error(const json::object& request) {
  auto* type = request.if_contains("@type");
  if (!type) return std::string("Can't find field \"@type\"");
  if (!type->is_string()) return "Expected String or Integer, but receive " + std::string(kind_name(*type));
  auto it = functions().find(std::string_view(type->as_string()));
  if (it == functions().end()) return "Unknown class \"" + std::string(type->as_string()) + "\"";
  return check_fields(request, it->second);
}

// Answers for the request's name alone and looks at no text; has_invalid_utf8 does the looking. A
// name that isn't listed gives false, so a new request is exempt until it is added.
bool checks_utf8(std::string_view type) {
  static const std::set<std::string_view> types{"setTdlibParameters",
                                                "setAuthenticationPhoneNumber",
                                                "checkAuthenticationCode",
                                                "checkAuthenticationPassword",
                                                "setAuthenticationEmailAddress",
                                                "checkAuthenticationEmailCode",
                                                "registerUser",
                                                "addProxy",
                                                "searchPublicChat",
                                                "getMessageLinkInfo",
                                                "searchChatMessages"};
  return types.contains(type);
}

// Searches arrays and objects to any depth and stops at the first bad string. Object keys aren't
// tested, and numbers, booleans and null count as valid.
bool has_invalid_utf8(const json::value& value) {
  if (value.is_string()) return !valid_utf8(value.as_string());
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (has_invalid_utf8(item)) return true;
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.as_object())
      if (has_invalid_utf8(item)) return true;
  }
  return false;
}

// The names must equal their keys in functions(); any other name, known or not, gives false.
bool is_synchronous(std::string_view type) { return type == "setLogStream" || type == "setLogVerbosityLevel"; }

}  // namespace standin
