#pragma once

#include "app/http_server.hpp"
#include "telegram/client.hpp"
#include "telegram/files.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace media {

// The body of a /video answer: prints "{start} {end}" and "{end - start}" on standard
// output, then passes bytes [start, end) of the file to `writer` as TDLib downloads them,
// one slice at a time.
boost::asio::awaitable<void> stream_video(telegram::Client& client, telegram::FileState file, std::int64_t start,
                                          std::int64_t end, app::BodyWriter& writer);

}  // namespace media
