#pragma once
// HTTP validators of media answers (/video, /down): an entity tag from Telegram's unique
// id of the file's content and the message's (edit) date as Last-Modified, so that a
// browser or cache asks again with If-None-Match and gets 304 without a download, and a
// player resumes a range only of the same file (If-Range).

#include "http/message.hpp"
#include "telegram/files.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace media {

struct Validators {
  std::string etag;                           // "\"UNIQUE_ID\"", empty when Telegram gave none
  std::optional<std::int64_t> last_modified;  // Unix time
};

Validators validators_of(const telegram::FileState& file, const boost::json::object& message);

// Whether an If-None-Match list names `etag`, compared weakly (W/"x" matches "x"; "*"
// matches any).
bool tag_listed(std::string_view list, std::string_view etag);

// Whether the request's If-None-Match (or, without one, If-Modified-Since) says that the
// client already has this version.
bool not_modified(const http::Request& request, const Validators& validators);

// Whether a Range applies: always without If-Range, else only when If-Range names this
// version (the same strong entity tag, or exactly the Last-Modified date).
bool range_applies(const http::Request& request, const Validators& validators);

// Sets ETag, Last-Modified and Cache-Control: private (the access check opens an answer
// to shared caches when a signed link alone let it through).
void set_validators(http::Reply& reply, const Validators& validators);

// 304 Not Modified with the validators.
http::Reply not_modified_reply(const Validators& validators);

}  // namespace media
