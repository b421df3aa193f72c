/*
 * An id that does not parse ends up as nothing, just like an absent one.
 */
#include "media/message_query.hpp"

#include "util/parse_int.hpp"

namespace media {

MessageQuery read_message_query(const http::Request& request) {
  const auto id_text = request.param("id");
  return {id_text ? util::parse_int(*id_text) : std::nullopt, request.param("channelUsername")};
}

}  // namespace media
