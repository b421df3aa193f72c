#pragma once
// Everything the process keeps for its whole life that handlers use, made once in main
// and handed to the route table: each handler is given the parts it uses.

#include "guard/access.hpp"
#include "indexing/index_service.hpp"
#include "media/store.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace app {

// Bounds of the search cache: what it may hold at most, whatever its ttl.
constexpr std::size_t search_cache_entries = 10000;
constexpr std::size_t search_cache_bytes = 64 * 1024 * 1024;

struct Service {
  Service(asio::any_io_executor executor, std::shared_ptr<const guard::Access> access, std::uint64_t media_cache_bytes,
          std::chrono::seconds search_cache_ttl, search::SearchLimits search_limits, bool pic_none)
      : access(std::move(access)),
        media(media_cache_bytes),
        searches(std::move(executor), search_cache_ttl, search_cache_entries, search_cache_bytes, search_limits),
        pic_none(pic_none) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The access token and the key of signed links.
  std::shared_ptr<const guard::Access> access;
  // The signed-in client (with its channel directory, channel_cache) and the QR login URL.
  signin::State sign_in;
  // The media cache and the downloads under way.
  media::Store media;
  // Identical channel searches, shared (TGATE_SEARCH_CACHE_S), and the bounds on them.
  search::Searches searches;
  // --picNone: /down refuses every request.
  bool pic_none;
  // The local index of chosen channels and its routes; none in tools that only list routes.
  std::unique_ptr<indexing::IndexService> index;
};

}  // namespace app
