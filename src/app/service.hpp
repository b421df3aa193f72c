#pragma once
// Everything the process keeps for its whole life that handlers use, made once in main
// and handed to the route table: each handler is given the parts it uses.

#include "guard/access.hpp"
#include "media/store.hpp"
#include "signin/state.hpp"

#include <cstdint>
#include <memory>

namespace app {

struct Service {
  Service(std::shared_ptr<const guard::Access> access, std::uint64_t media_cache_bytes, bool pic_none)
      : access(std::move(access)), media(media_cache_bytes), pic_none(pic_none) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The access token and the key of signed links.
  std::shared_ptr<const guard::Access> access;
  // The signed-in client (with its channel directory, channel_cache) and the QR login URL.
  signin::State sign_in;
  // The media cache and the downloads under way.
  media::Store media;
  // --picNone: /down refuses every request.
  bool pic_none;
};

}  // namespace app
