#pragma once
// GET /video: one channel message's video, whole or as one byte range.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "media/file_stream.hpp"
#include "media/store.hpp"
#include "signin/state.hpp"
#include "telegram/client.hpp"
#include "telegram/files.hpp"

#include <cstdint>
#include <memory>

namespace media {

// The handler.
async::awaitable<http::Reply> video_stream(const http::Request& request, const signin::State& state, Store& store);

// The body of a /video answer: prints "{start} {end}" and "{end - start}" on standard
// output, then passes bytes [start, end) of the file to `writer` from the stream of those
// bytes, as TDLib downloads them, straight from TDLib's copy on disk.
async::awaitable<void> stream_video(std::shared_ptr<FileStream> stream, std::int64_t start, std::int64_t end,
                                    http::BodyWriter& writer);

}  // namespace media
