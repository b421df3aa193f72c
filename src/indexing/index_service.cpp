/*
 * Answers the index routes and decides when the index comes into being. start() or the first
 * accepted PUT creates the Indexer, which then also serves local searches through the hook set in
 * the shared Searches object. Until then indexer_ is null, and each handler checks it before use.
 * Store failures while adding or removing a channel become error replies here.
 */
#include "indexing/index_service.hpp"

#include "api/failure.hpp"
#include "util/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <filesystem>

namespace indexing {
namespace {

constexpr std::size_t max_name_bytes = 256;

http::Reply refuse(std::string message) { return api::problem({api::Code::bad_request, std::move(message)}); }

}  // namespace

IndexService::IndexService(asio::any_io_executor executor, IndexSettings settings, search::Searches& searches,
                           const signin::State& state, bool changes_allowed)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      searches_(searches),
      state_(state),
      changes_allowed_(changes_allowed) {}

void IndexService::start() {
  // A shared index may hold channels other instances index: it is always opened.
  if (!settings_.url.empty()) {
    open();
    return;
  }
  if (settings_.path.empty()) {
    if (!settings_.channels.empty())
      spdlog::error(
          "TGATE_INDEX_CHANNELS names channels, but the index has no place: set TGATE_DATA_DIR or "
          "TGATE_INDEX_PATH; indexing is off");
    return;
  }
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be checked counts as
  // absent, and the index stays off until a PUT opens it.
  if (settings_.channels.empty() && !std::filesystem::exists(settings_.path, error)) return;
  open();
}

// When the Indexer's constructor throws, indexer_ stays null and the search hook is untouched, so
// a later PUT tries again. The hook keeps a plain pointer to the Indexer, so this object must
// outlive the searches that use it, and indexer_ must not be replaced while they run.
void IndexService::open() {
  indexer_ = std::make_unique<Indexer>(executor_, settings_);
  searches_.local = [indexer = indexer_.get()](const std::string& channel, const std::string& keyword,
                                               std::int64_t count, std::int64_t before) {
    // (Copies: the search runs after this call returns.)
    return indexer->search(channel, keyword, count, before);
  };
  indexer_->start(state_);
}

async::awaitable<http::Reply> IndexService::get(const http::Request&) {
  boost::json::object body;
  if (indexer_)
    body = co_await indexer_->describe();
  else
    body = {{"path", settings_.path.empty() ? boost::json::value(nullptr) : boost::json::value(settings_.path)},
            {"file_bytes", 0},
            {"trigram_backlog", 0},
            {"channels", boost::json::array()}};
  co_return http::json_reply(http::status::ok, boost::json::serialize(body));
}

async::awaitable<http::Reply> IndexService::put(const http::Request& request) {
  // Checked before anything else, so a refused request neither opens the index nor touches the
  // store.
  if (!changes_allowed_) co_return refuse("changing the index needs TGATE_ACCESS_TOKEN to be set");
  if (settings_.path.empty() && settings_.url.empty())
    co_return refuse("the index has no place: set TGATE_DATA_DIR, TGATE_INDEX_PATH or TGATE_INDEX_URL");
  const auto name = http::path_parameter(request);
  // The limit is in bytes, not characters: 100 characters of three bytes each are refused.
  if (name.empty() || name.size() > max_name_bytes || !util::valid_utf8(name))
    co_return refuse("the channel name must be UTF-8 text of 1 to 256 bytes");
  try {
    // Nothing is awaited between this check and open(), so no other coroutine on this thread can
    // open a second Indexer in between.
    if (!indexer_) open();
    const bool added = co_await indexer_->add(name);
    // A channel already indexed is no error: repeating the PUT answers 200 with "added" false,
    // where the first answered 201.
    co_return http::json_reply(added ? http::status::created : http::status::ok,
                               boost::json::serialize(boost::json::object{{"channel", name}, {"added", added}}));
  } catch (const StoreError& error) {
    spdlog::error("The index cannot take channel {}: {}", name, error.what());
    co_return api::problem({api::Code::internal_error, std::string("the index failed: ") + error.what()});
  }
}

async::awaitable<http::Reply> IndexService::remove(const http::Request& request) {
  if (!changes_allowed_) co_return refuse("changing the index needs TGATE_ACCESS_TOKEN to be set");
  const auto name = http::path_parameter(request);
  // With the index off there is nothing to remove; unlike PUT, this does not open it.
  if (!indexer_) co_return api::problem({api::Code::channel_not_found, "channel " + name + " is not indexed"});
  try {
    const bool removed = co_await indexer_->remove(name);
    // False means the channel was neither running in this process nor in the store.
    if (!removed) co_return api::problem({api::Code::channel_not_found, "channel " + name + " is not indexed"});
    co_return http::json_reply(http::status::ok,
                               boost::json::serialize(boost::json::object{{"channel", name}, {"removed", true}}));
  } catch (const StoreError& error) {
    spdlog::error("The index cannot drop channel {}: {}", name, error.what());
    co_return api::problem({api::Code::internal_error, std::string("the index failed: ") + error.what()});
  }
}

}  // namespace indexing
