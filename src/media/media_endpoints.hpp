#pragma once

#include "app/http_server.hpp"

namespace media {

// GET /video: the video of one channel message, whole or as one byte range.
boost::asio::awaitable<app::Reply> video_stream(const app::Request& request);

// GET /down: the media of one channel message as image/jpeg; `pic_none` refuses it.
boost::asio::awaitable<app::Reply> down(const app::Request& request, bool pic_none);

}  // namespace media
