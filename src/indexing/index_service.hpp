#pragma once
// The local index as the process holds it: opened at start when channels are chosen
// (TGATE_INDEX_CHANNELS) or an index with channels is there already, or at the first PUT of
// a channel; off otherwise. Its routes: GET /api/v1/index, PUT and DELETE
// /api/v1/index/channels/{name}.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "indexing/indexer.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"

#include <memory>

namespace indexing {

class IndexService {
 public:
  // `changes_allowed`: an access token is set (PUT and DELETE need one).
  IndexService(asio::any_io_executor executor, IndexSettings settings, search::Searches& searches,
               const signin::State& state, bool changes_allowed);
  // Opens the index when channels are chosen or it exists; throws StoreError when it
  // cannot be opened.
  void start();

  async::awaitable<http::Reply> get(const http::Request& request);
  async::awaitable<http::Reply> put(const http::Request& request);
  async::awaitable<http::Reply> remove(const http::Request& request);

 private:
  void open();

  asio::any_io_executor executor_;
  IndexSettings settings_;
  search::Searches& searches_;
  const signin::State& state_;
  bool changes_allowed_;
  std::unique_ptr<Indexer> indexer_;
};

}  // namespace indexing
