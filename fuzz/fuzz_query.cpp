// Query strings of the four routes (/, /login, /video, /down) as the handlers read them,
// without the event loop: any request target reads without a crash, a query never
// changes the route, the numbers agree with parse_int, a channel list splits and joins
// back, and values the client encoded (or left unencoded) decode to what the client meant.
#include "fuzz_check.hpp"
#include "http/message.hpp"
#include "http/target.hpp"
#include "media/message_query.hpp"
#include "search/search_query.hpp"
#include "util/parse_int.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace {

constexpr std::array<std::string_view, 5> keys = {"keyword", "channelUsername", "pic", "count", "id"};
constexpr std::array<std::string_view, 4> paths = {"/", "/login", "/video", "/down"};

http::Request request_for(std::string_view target) {
  http::Request request;
  request.message.method(http::verb::get);
  request.message.target(target);
  return request;
}

std::string percent_encoded(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// What each route reads, checked against the parameters it is made of.
void check_routes(const http::Request& request) {
  search::SearchQuery query;
  bool count_failed = false;
  try {
    query = search::read_search_query(request);
  } catch (const std::invalid_argument&) {
    count_failed = true;
  }
  const auto count_text = request.param("count");
  if (count_failed) {
    FUZZ_CHECK(count_text && !util::parse_int(*count_text));
  } else {
    FUZZ_CHECK(query.keyword == request.param("keyword").value_or(""));
    FUZZ_CHECK(query.channel_names == request.param("channelUsername").value_or(""));
    FUZZ_CHECK(query.count == (count_text ? *util::parse_int(*count_text) : 4));
    if (query.pic) FUZZ_CHECK(request.param("pic").has_value());
    const auto names = search::channel_name_list(query.channel_names);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    FUZZ_CHECK(joined == query.channel_names);
  }

  const auto message = media::read_message_query(request);
  const auto id_text = request.param("id");
  FUZZ_CHECK(message.id.has_value() == (id_text && util::parse_int(*id_text).has_value()));
  if (message.id) FUZZ_CHECK(*message.id == *util::parse_int(*id_text));
  FUZZ_CHECK(message.channel == request.param("channelUsername"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  // The input as a whole request target, and as the query of each route.
  check_routes(request_for(input));
  http::request_path(input);
  for (const auto path : paths) {
    const std::string target = std::string(path) + "?" + std::string(input);
    // Nothing in a query can move the request to another route.
    FUZZ_CHECK(http::request_path(target) == path);
    check_routes(request_for(target));
  }

  // The input as values of the known parameters (NUL between them), sent encoded and, where
  // that cannot change their meaning, unencoded.
  const auto values = fuzz::nul_separated(input);
  std::string encoded = "/?";
  std::string raw = "/video?";
  bool raw_is_plain = true;
  for (std::size_t i = 0; i < values.size() && i < keys.size(); ++i) {
    encoded += std::string(keys[i]) + "=" + percent_encoded(values[i]) + "&";
    raw += std::string(keys[i]) + "=" + std::string(values[i]) + "&";
    // "&" ends a value and "%" starts an escape; "+" reads as a blank.
    if (values[i].find_first_of("&%") != std::string_view::npos) raw_is_plain = false;
  }
  const auto from_encoded = request_for(encoded);
  const auto from_raw = request_for(raw);
  check_routes(from_encoded);
  check_routes(from_raw);
  for (std::size_t i = 0; i < values.size() && i < keys.size(); ++i) {
    FUZZ_CHECK(from_encoded.param(keys[i]) == std::string(values[i]));
    if (raw_is_plain) {
      std::string meant(values[i]);
      for (char& c : meant)
        if (c == '+') c = ' ';
      FUZZ_CHECK(from_raw.param(keys[i]) == meant);
    }
  }
  return 0;
}
