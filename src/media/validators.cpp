#include "media/validators.hpp"

#include "telegram/fields.hpp"
#include "util/split.hpp"

#include <chrono>
#include <ctime>
#include <string_view>

namespace media {
namespace {

constexpr std::string_view weak_prefix = "W/";

// An HTTP date (IMF-fixdate, as every current client sends) as Unix time.
std::optional<std::int64_t> parse_http_date(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts));
}

}  // namespace

bool tag_listed(std::string_view list, std::string_view etag) {
  for (auto tag : util::split(list, ',')) {
    tag = util::trim_blanks(tag);
    if (tag == "*") return true;
    if (tag.starts_with(weak_prefix)) tag.remove_prefix(weak_prefix.size());
    if (tag == etag) return true;
  }
  return false;
}

Validators validators_of(const telegram::FileState& file, const boost::json::object& message) {
  Validators validators;
  if (!file.unique_id.empty()) validators.etag = "\"" + file.unique_id + "\"";
  auto date = telegram::integer_field(message, "edit_date");
  if (date <= 0) date = telegram::integer_field(message, "date");
  if (date > 0) validators.last_modified = date;
  return validators;
}

bool not_modified(const http::Request& request, const Validators& validators) {
  if (const auto tags = request.header(http::field::if_none_match))
    return !validators.etag.empty() && tag_listed(*tags, validators.etag);
  const auto since = request.header(http::field::if_modified_since);
  if (!since || !validators.last_modified) return false;
  const auto date = parse_http_date(*since);
  // A date later than now is not one the client can have had from us (RFC 9110, 13.1.3):
  // ignored, or any "far future" date would pin an old copy.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return date && *date <= now && *validators.last_modified <= *date;
}

bool range_applies(const http::Request& request, const Validators& validators) {
  const auto condition = request.header(http::field::if_range);
  if (!condition) return true;
  const auto value = util::trim_blanks(*condition);
  // An entity tag: a strong comparison, so a weak tag never matches.
  if (value.starts_with('"') || value.starts_with(weak_prefix))
    return !validators.etag.empty() && value == validators.etag;
  const auto date = parse_http_date(std::string(value));
  return date && validators.last_modified && *date == *validators.last_modified;
}

void set_validators(http::Reply& reply, const Validators& validators) {
  if (!validators.etag.empty()) reply.message.set(http::field::etag, validators.etag);
  if (validators.last_modified)
    reply.message.set(
        http::field::last_modified,
        http::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(*validators.last_modified))));
  // The access check makes it public for a signed link, until the link expires.
  reply.message.set(http::field::cache_control, "private");
}

http::Reply not_modified_reply(const Validators& validators) {
  http::Reply reply;
  reply.message.result(http::status::not_modified);
  set_validators(reply, validators);
  return reply;
}

}  // namespace media
