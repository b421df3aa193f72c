/*
 * Awaiting either handler raises std::runtime_error, so no Reply comes back; the co_return after
 * each throw is what makes the function a coroutine.
 */
#include "media/media_endpoints.hpp"

#include <stdexcept>

namespace media {

boost::asio::awaitable<app::Reply> video_stream(const app::Request&) {
  throw std::runtime_error("video streaming is not available yet");
  co_return app::Reply{};
}

boost::asio::awaitable<app::Reply> down(const app::Request&, bool) {
  throw std::runtime_error("picture download is not available yet");
  co_return app::Reply{};
}

}  // namespace media
