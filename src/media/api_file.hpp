#pragma once
// GET /api/v1/file: a channel message's media of any kind, for programs and players.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "media/store.hpp"
#include "signin/state.hpp"

namespace media {

// ?channel=A&id=N: the message's file (the largest size of a photo; a video, animation,
// document, audio, voice note, video note or sticker), streamed as /video streams (shared
// download windows, read-ahead, the media cache, sendfile), with its name and media type.
// Ranges as RFC 9110 reads them: several in one multipart/byteranges answer, 416 with
// "bytes */SIZE" when none lies within the file. HEAD answers from the message alone and
// downloads nothing. Failures are problems with a code (api/failure.hpp).
async::awaitable<http::Reply> api_file(const http::Request& request, const signin::State& state, Store& store);

}  // namespace media
