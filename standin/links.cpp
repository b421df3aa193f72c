// Reading Telegram links as TDLib's LinkManager does, for the kinds listed in links.hpp.
#include "links.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <vector>

namespace standin {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the text is lowered, so the prefix must be passed in lower case or it can't match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// A positive decimal number, or 0.
std::int64_t positive(std::string_view text) {
  // from_chars takes no leading blank or "+", and the end check refuses a tail: "12" gives 12,
  // while "12a", "-3", an empty text and a number past 64 bits give 0. Callers can therefore test
  // the result as a condition.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// True for an empty text as well, so a caller that needs a hash has to test for emptiness itself.
// The padding sign "=" is refused.
bool base64url(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Unlike base64url, this is false for an empty text.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A link's path segments and its query arguments, in order.
struct Query {
  // The first segment is never empty, since leading slashes are dropped, but later ones can be:
  // "name/" gives "name" and "".
  std::vector<std::string> path;
  // Kept exactly as written, undecoded and with repeated names; instant_view decodes its own copy.
  std::vector<std::pair<std::string, std::string>> args;

  // Returns the first argument of that name. A bare "single" yields a pointer to an empty string,
  // so presence is tested by the pointer and not by the text. The pointer is good only while this
  // Query lives and its args stay unchanged.
  const std::string* arg(std::string_view key) const {
    for (const auto& [name, value] : args)
      if (name == key) return &value;
    return nullptr;
  }
};

// Cuts at the first "?", then splits the left part on "/" and the right part on "&". For example
// "/name/12?single&x=1" gives the path "name", "12" and the arguments ("single", "") and ("x",
// "1").
Query split_query(std::string_view text) {
  Query query;
  const auto question = text.find('?');
  std::string_view path = text.substr(0, question);
  while (path.starts_with('/')) path.remove_prefix(1);
  for (std::size_t start = 0; !path.empty();) {
    const auto slash = path.find('/', start);
    // For the last segment slash is npos; npos - start is still larger than what is left, and
    // substr cuts it to the end of the text.
    query.path.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (question == std::string_view::npos) return query;
  std::string_view args = text.substr(question + 1);
  while (!args.empty()) {
    // Empty pieces, as between the two signs of "a&&b", are skipped. Only the first "=" splits a
    // pair, so "x=1=2" has the value "1=2".
    const auto amp = args.find('&');
    const auto pair = args.substr(0, amp);
    const auto equals = pair.find('=');
    if (!pair.empty())
      query.args.emplace_back(std::string(pair.substr(0, equals)),
                              equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1)));
    if (amp == std::string_view::npos) break;
    args.remove_prefix(amp + 1);
  }
  return query;
}

// TDLib's url_decode (tdutils misc.cpp): %XX, and "+" as a blank in query arguments.
std::string url_decode(std::string_view text) {
  std::string out;
  // Gives the digit's value in either letter case, or -1 for any other character, which the loop
  // below uses to recognise a broken escape.
  const auto hex = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c))
               ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
               : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape counts only when both digits are there; otherwise the "%" is copied as it stands,
    // so "%4" and "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, the slash. The index then moves over the two digits, and
      // the loop's own step passes the "%".
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// TDLib's url_encode: letters, digits and "-._~" stay, every other byte is %XX.
std::string url_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      // The cast matters where char is signed: a byte above 127 would otherwise give a negative
      // index. A slash, 47, gives digits 2 and 15, written "%2F".
      out += digits[static_cast<unsigned char>(c) / 16];
      out += digits[static_cast<unsigned char>(c) % 16];
    }
  }
  return out;
}

// t.me/iv?url=<url>&rhash=<rhash>: an Instant View page (LinkManager, InternalLinkInstantView),
// with the arguments decoded and written again as TDLib writes them.
std::optional<json::object> instant_view(const Query& query) {
  const std::string* url = nullptr;
  const std::string* rhash = nullptr;
  std::vector<std::pair<std::string, std::string>> decoded;
  // All pairs are decoded before any pointer is taken, because url and rhash point into this
  // vector and growing it would leave them dangling.
  for (const auto& [name, value] : query.args) decoded.emplace_back(url_decode(name), url_decode(value));
  for (const auto& [name, value] : decoded) {
    // The first argument of each name wins. Decoding and encoding again makes spellings equal:
    // "a+b" and "a%20b" both end as "a%20b".
    if (name == "url" && !url) url = &value;
    if (name == "rhash" && !rhash) rhash = &value;
  }
  if (query.path.size() != 1 || !url || url->empty()) return std::nullopt;
  std::string link = "https://t.me/iv?url=" + url_encode(*url);
  // An rhash that is present but empty is written as a bare "&rhash" without "=", and an absent
  // one is left out.
  if (rhash) link += "&rhash" + (rhash->empty() ? std::string() : "=" + url_encode(*rhash));
  return json::object{{"@type", "internalLinkTypeInstantView"}, {"url", std::move(link)}, {"fallback_url", *url}};
}

json::object public_chat(std::string_view username, bool open_profile) {
  return {{"@type", "internalLinkTypePublicChat"},
          {"chat_username", username},
          {"draft_text", ""},
          {"open_profile", open_profile}};
}

json::object message(std::string url) { return {{"@type", "internalLinkTypeMessage"}, {"url", std::move(url)}}; }

json::object invite(std::string_view hash) {
  return {{"@type", "internalLinkTypeChatInvite"}, {"invite_link", "tg:join?invite=" + std::string(hash)}};
}

// The public message link in TDLib's own form.
std::string resolve_post(std::string_view username, std::int64_t post, const Query& query, std::string thread) {
  // The thread is appended as it comes, so it must be empty or a ready "&thread=N". Any value
  // given to "single" is dropped; only its presence counts.
  return "tg://resolve?domain=" + std::string(username) + "&post=" + std::to_string(post) +
         (query.arg("single") ? "&single" : "") + thread;
}

// Links of the form tg://path?args (tg: and tg:// read the same).
std::optional<json::object> tg_link(std::string_view rest) {
  // Only the path is compared without regard to case; argument names must match exactly.
  const auto query = split_query(rest);
  const std::string path = query.path.empty() ? std::string() : lower(query.path[0]);
  if (path == "resolve") {
    const auto* domain = query.arg("domain");
    if (!domain || !valid_username(*domain)) return std::nullopt;
    // A post that is no positive number doesn't refuse the link: it falls through to the public
    // chat.
    if (const auto* post = query.arg("post"); post && positive(*post))
      return message(resolve_post(*domain, positive(*post), query, ""));
    return public_chat(*domain, query.arg("profile") != nullptr);
  }
  if (path == "privatepost") {
    const auto* channel = query.arg("channel");
    const auto* post = query.arg("post");
    if (!channel || !post || !positive(*channel) || !positive(*post)) return std::nullopt;
    return message("tg://privatepost?channel=" + std::to_string(positive(*channel)) +
                   "&post=" + std::to_string(positive(*post)));
  }
  if (path == "join") {
    const auto* hash = query.arg("invite");
    if (!hash || hash->empty() || !base64url(*hash)) return std::nullopt;
    return invite(*hash);
  }
  if (path.empty()) return std::nullopt;
  // An unrecognised path is still an answer, with the text after the scheme kept in its original
  // case and its arguments included.
  return json::object{{"@type", "internalLinkTypeUnknownDeepLink"}, {"link", "tg://" + std::string(rest)}};
}

// Links of t.me and its aliases, given as their path and query ("/name/12?single").
std::optional<json::object> t_me_link(std::string_view rest) {
  const auto query = split_query(rest);
  if (query.path.empty() || query.path[0].empty()) return std::nullopt;
  const auto& first = query.path[0];
  if (first == "c") {
    // "/c/123/45" becomes channel=123 and post=45. Going through positive() and to_string also
    // normalises the digits, so "007" is written as 7.
    if (query.path.size() < 3 || !positive(query.path[1]) || !positive(query.path[2])) return std::nullopt;
    return message("tg://privatepost?channel=" + std::to_string(positive(query.path[1])) +
                   "&post=" + std::to_string(positive(query.path[2])));
  }
  if (first == "joinchat") {
    if (query.path.size() < 2 || query.path[1].empty() || all_digits(query.path[1]) || !base64url(query.path[1]))
      return std::nullopt;
    return invite(query.path[1]);
  }
  if (first.starts_with('+')) {
    const auto hash = std::string_view(first).substr(1);
    if (hash.empty() || all_digits(hash) || !base64url(hash)) return std::nullopt;  // +digits is a phone number
    return invite(hash);
  }
  // Has to stand before the page list below, which contains "iv" and would refuse it.
  if (first == "iv") return instant_view(query);
  // Telegram's own pages, which are no chats (not modelled further).
  static const std::set<std::string_view> pages{
      "addemoji", "addlist", "addstickers", "addstyle", "addtheme",     "auction", "bg",    "boost",
      "call",     "contact", "giftcode",    "invoice",  "confirmphone", "iv",      "login", "m",
      "msg",      "newbot",  "nft",         "proxy",    "setlanguage",  "share",   "socks", "i"};
  if (!valid_username(first) || pages.contains(first)) return std::nullopt;
  if (query.path.size() >= 2 && positive(query.path[1])) {
    auto post = positive(query.path[1]);
    std::string thread;
    // With two numbers the first is the thread and the second the message: "/name/7/12" gives
    // post=12 and thread=7. If the third segment isn't a positive number, the second one stays the
    // post.
    if (query.path.size() >= 3 && positive(query.path[2])) {
      thread = "&thread=" + std::to_string(post);
      post = positive(query.path[2]);
    }
    return message(resolve_post(first, post, query, thread));
  }
  // The first argument that fits decides, in the order written. A start value with other
  // characters is passed over and the search goes on, while an empty one is accepted because
  // base64url is true for it.
  for (const auto& [name, value] : query.args) {
    if (name == "boost")
      return json::object{{"@type", "internalLinkTypeChatBoost"}, {"url", "tg://boost?domain=" + first}};
    if (name == "start" && base64url(value))
      return json::object{{"@type", "internalLinkTypeBotStart"},
                          {"bot_username", first},
                          {"start_parameter", value},
                          {"autostart", false}};
    if (name == "startgroup" && base64url(value))
      return json::object{{"@type", "internalLinkTypeBotStartInGroup"},
                          {"bot_username", first},
                          {"start_parameter", value},
                          {"administrator_rights", nullptr}};
  }
  return public_chat(first, query.arg("profile") != nullptr);
}

}  // namespace

bool valid_username(std::string_view name) {
  // The emptiness test must come first, since name[0] and back() need at least one character.
  if (name.empty() || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0])) || name.back() == '_')
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_') return false;
    if (c == '_' && i > 0 && name[i - 1] == '_') return false;
  }
  return true;
}

std::optional<json::object> internal_link_type(std::string_view link) {
  // The fragment goes first, so that no later step takes it for part of a host, number or
  // argument.
  link = link.substr(0, link.find('#'));
  if (starts_with_nocase(link, "tg:")) {
    link.remove_prefix(3);
    if (link.starts_with("//")) link.remove_prefix(2);
    return tg_link(link);
  }
  if (starts_with_nocase(link, "https://"))
    link.remove_prefix(8);
  else if (starts_with_nocase(link, "http://"))
    link.remove_prefix(7);
  else if (link.find("://") != std::string_view::npos)
    return std::nullopt;

  const auto host_end = link.find_first_of("/?");
  std::string host = lower(link.substr(0, host_end));
  // Keeps the leading "/" or "?", and a bare host gets "/", so the subdomain case below can put
  // "/name" directly in front of it.
  const std::string rest = host_end == std::string_view::npos ? "/" : std::string(link.substr(host_end));
  // Only ports 80 and 443 are accepted, and they are cut off so that the host comparisons see the
  // plain name.
  if (const auto colon = host.find(':'); colon != std::string::npos) {
    const auto port = host.substr(colon + 1);
    if (port != "80" && port != "443") return std::nullopt;
    host.resize(colon);
  }
  // name.t.me is t.me/name.
  static const std::set<std::string_view> not_usernames{
      "addemoji",     "addlist", "addstickers", "addstyle", "addtheme", "auction", "auth", "boost", "call",
      "confirmphone", "contact", "giftcode",    "invoice",  "joinchat", "login",   "m",    "nft",   "proxy",
      "setlanguage",  "share",   "socks",       "web",      "a",        "k",       "z"};
  if (host.size() >= 9 && host.ends_with(".t.me") && host.find('.') == host.size() - 5) {
    const auto subdomain = host.substr(0, host.size() - 5);
    if (valid_username(subdomain) && !not_usernames.contains(subdomain)) return t_me_link("/" + subdomain + rest);
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host != "t.me" && host != "telegram.me" && host != "telegram.dog") return std::nullopt;
  std::string_view path = rest;
  while (path.starts_with("/s/")) path.remove_prefix(2);  // t.me/s/name is the channel's web preview
  return t_me_link(path);
}

// A public link fills username and leaves channel_id 0; a private one does the reverse.
std::optional<MessageLink> message_link(std::string_view url) {
  auto type = internal_link_type(url);
  if (!type || text_of(*type, "@type") != "internalLinkTypeMessage") return std::nullopt;
  // TDLib's own form of the link: tg://resolve?domain=... or tg://privatepost?channel=...
  const auto canonical = text_of(*type, "url");
  const auto query = split_query(std::string_view(canonical).substr(5));
  MessageLink result;
  if (const auto* post = query.arg("post")) result.post = positive(*post);
  if (const auto* domain = query.arg("domain")) result.username = *domain;
  if (const auto* channel = query.arg("channel")) result.channel_id = positive(*channel);
  return result;
}

}  // namespace standin
