#pragma once
// Request targets: the path that routes are matched on and the query parameters.

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The target as a URL. Clients do not always percent-encode what they send (a raw
// backslash, UTF-8 bytes, a stray "%"), so those bytes are encoded first and the target
// parses as the client meant it. Nothing when it is not an origin-form target.
std::optional<boost::urls::url> parsed_target(std::string_view target);

// The origin form ("/path?query") of a target in absolute form ("http://host/path?query",
// which a client may send to any server); nothing for any other target.
std::optional<std::string> origin_form(std::string_view target);

// The decoded path of a request target.
std::string request_path(std::string_view target);

}  // namespace http
