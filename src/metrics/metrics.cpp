/*
 * Turns events reported from elsewhere in the process into Prometheus series held in one registry,
 * and writes that registry out as text for a scrape. A reporting function reaches the registry
 * through families(), picks the series for its labels and changes it, so no setup call has to come
 * first. The HTTP request, body byte and TDLib request counts take a shorter path: they remember
 * pointers to their series in maps guarded by series_lock. The others look their series up by
 * label or use one fixed at construction, and rely on the library's own locking. No series is ever
 * removed here, which keeps the remembered pointers valid.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Process-wide: the registry and its families, made on first use and kept until exit
// (prometheus-cpp guards them for use from any thread).
struct Families {
  // Must stay the first member: members are initialized in declaration order, and each initializer
  // below dereferences the registry to register its family. The registry owns the families, so the
  // references last as long as it does.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests = BuildCounter()
                                                          .Name("tgate_http_requests_total")
                                                          .Help("HTTP requests answered, by route and status")
                                                          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& durations =
      BuildHistogram()
          .Name("tgate_http_request_duration_seconds")
          .Help("Time from reading a request to sending the last byte of its answer, by route")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& body_bytes = BuildCounter()
                                                            .Name("tgate_http_response_body_bytes_total")
                                                            .Help("Bytes of answer bodies sent, by route")
                                                            .Register(*registry);
  prometheus::Family<prometheus::Gauge>& video_streams = BuildGauge()
                                                             .Name("tgate_video_streams_active")
                                                             .Help("Media answers being streamed now, by route")
                                                             .Register(*registry);
  prometheus::Family<prometheus::Counter>& tdlib_requests =
      BuildCounter().Name("tgate_tdlib_requests_total").Help("Requests sent to TDLib, by type").Register(*registry);
  prometheus::Family<prometheus::Counter>& tdlib_errors = BuildCounter()
                                                              .Name("tgate_tdlib_request_errors_total")
                                                              .Help(
                                                                  "TDLib requests answered with an error, by type "
                                                                  "and kind (timeout: no answer in time); not_found "
                                                                  "is routine (a plain channel name, the end of the "
                                                                  "chat list)")
                                                              .Register(*registry);
  // A metric without labels: Add({}) creates its single series at once, so it is exported as 0
  // before anything is counted. The labelled families export nothing until a label set is first
  // added.
  prometheus::Counter& downloaded = BuildCounter()
                                        .Name("tgate_telegram_downloaded_bytes_total")
                                        .Help("Bytes of media downloaded from Telegram")
                                        .Register(*registry)
                                        .Add({});
  prometheus::Gauge& cache_bytes = BuildGauge()
                                       .Name("tgate_media_cache_bytes")
                                       .Help("Bytes of downloaded media kept for later readers")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Family<prometheus::Counter>& download_failures =
      BuildCounter()
          .Name("tgate_media_download_failures_total")
          .Help(
              "Media downloads (video windows, whole files for /down) that TDLib gave up on, by cause: no_space "
              "(the media filesystem was full; a download retried after freeing space counts each failure) or "
              "telegram (any other)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& search_cache = BuildCounter()
                                                              .Name("tgate_search_cache_lookups_total")
                                                              .Help(
                                                                  "Channel searches by how the search cache served "
                                                                  "them: hit, shared (joined one in flight) or miss")
                                                              .Register(*registry);
  prometheus::Family<prometheus::Gauge>& search_cache_size =
      BuildGauge()
          .Name("tgate_search_cache_size")
          .Help("What the search cache holds: its entries, and their bytes")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& connection = BuildGauge()
                                                          .Name("tgate_telegram_connection_state")
                                                          .Help(
                                                              "1 for the state of TDLib's connection to Telegram, "
                                                              "0 for the others (none: no client yet)")
                                                          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& sign_in = BuildGauge()
                                                       .Name("tgate_sign_in_state")
                                                       .Help("1 for the sign-in's current state, 0 for the others")
                                                       .Register(*registry);
  prometheus::Counter& unknown_names = BuildCounter()
                                           .Name("tgate_unknown_channel_names_remembered_total")
                                           .Help(
                                               "Channel names answered as unknown from memory, without asking "
                                               "Telegram to resolve them again (TGATE_UNKNOWN_NAME_S)")
                                           .Register(*registry)
                                           .Add({});
  prometheus::Family<prometheus::Gauge>& index_messages =
      BuildGauge().Name("tgate_index_messages").Help("Messages in the local index, by channel").Register(*registry);
  prometheus::Family<prometheus::Gauge>& index_state =
      BuildGauge()
          .Name("tgate_index_channel_state")
          .Help(
              "1 for the state of each indexed channel (waiting, resolving, backfilling, current, paused), 0 "
              "for the others")
          .Register(*registry);
  prometheus::Gauge& index_bytes = BuildGauge()
                                       .Name("tgate_index_file_bytes")
                                       .Help("Bytes of the local index's files (database, WAL, shared memory)")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Family<prometheus::Counter>& index_searches =
      BuildCounter()
          .Name("tgate_channel_searches_total")
          .Help("Channel searches by the source that answered them: index or telegram")
          .Register(*registry);
};

// Seconds: a search answers in milliseconds, a video stream may take an hour.
const prometheus::Histogram::BucketBoundaries duration_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                  2.5,   5,    10,    30,   60,  300,  3600};

// The static's initializer runs once even when several threads make the first call together: the
// language makes the others wait until it has finished.
Families& families() {
  static Families* instance = [] {
    auto* made = new Families;  // never destroyed: TDLib's threads may count until _exit
    // Creates both gauges up front, so that a scrape before the first stream shows 0 for these
    // routes rather than no series. The ActiveVideoStream constructor later gets the same gauges
    // back, because Add returns the existing series for equal labels.
    for (auto route : {"/video", "/api/v1/file"}) made->video_streams.Add({{"route", route}});
    return made;
  }();
  return *instance;
}

// The series of a route, found once: prometheus-cpp's Add builds and hashes the label set
// on every call, which the per-request metrics would pay on every answer.
struct RouteSeries {
  prometheus::Histogram* durations;
  prometheus::Counter* body_bytes;
  // Filled by http_request as statuses occur, since the set a route will answer with isn't known
  // when the entry is made.
  std::map<unsigned, prometheus::Counter*> requests;  // by status
};

// Guards the two maps of remembered series and the status map inside each RouteSeries. The
// library's locks don't cover these, as they are plain std::map objects.
std::mutex series_lock;

// The caller must hold series_lock, also while it uses the result's status map. The reference
// stays valid as other routes are added, because std::map doesn't move its nodes.
RouteSeries& route_series(std::string_view route) {
  // Allocated and never freed, like the families, so that a thread still counting during exit
  // doesn't meet a destroyed map. std::less<> lets find take the string_view directly, without
  // building a string for a route already known.
  static auto& known = *new std::map<std::string, RouteSeries, std::less<>>;
  auto it = known.find(route);
  if (it != known.end()) return it->second;
  auto& all = families();
  const std::string name(route);
  // The first sight of a route creates its histogram and its byte counter together, so a route
  // that has sent no body still exports 0 bytes. Bucket bounds are inclusive upper limits: an
  // answer of 0.03 s is above 0.025 and first counts in the 0.05 bucket, and one over 3600 s
  // counts only in the implicit +Inf bucket.
  RouteSeries made{&all.durations.Add({{"route", name}}, duration_buckets), &all.body_bytes.Add({{"route", name}}), {}};
  return known.emplace(name, std::move(made)).first->second;
}

// Works as route_series does, under the same lock, with one counter for each request type.
prometheus::Counter& tdlib_request_series(std::string_view type) {
  static auto& known = *new std::map<std::string, prometheus::Counter*, std::less<>>;
  auto it = known.find(type);
  if (it == known.end())
    it = known.emplace(std::string(type), &families().tdlib_requests.Add({{"type", std::string(type)}})).first;
  return *it->second;
}

}  // namespace

// Doesn't take series_lock, so a scrape can fall between the two updates of http_request and show
// a request whose duration is not there yet.
std::string exposition() { return prometheus::TextSerializer().Serialize(families().registry->Collect()); }

void http_request(std::string_view route, unsigned status, double seconds) {
  const std::lock_guard lock(series_lock);
  auto& series = route_series(route);
  // For a new status, operator[] inserts a null pointer, which the next step replaces with the
  // real counter. Later answers with that route and status skip building the labels.
  auto& requests = series.requests[status];
  if (!requests)
    requests = &families().requests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}});
  requests->Increment();
  // The duration is kept by route only: a 404 and a 200 of the same route land in one histogram.
  series.durations->Observe(seconds);
}

void http_body_bytes(std::string_view route, std::uint64_t bytes) {
  const std::lock_guard lock(series_lock);
  // Prometheus values are doubles, so the total stays exact up to 2^53 bytes (about 9 PB) and is
  // rounded beyond that.
  route_series(route).body_bytes->Increment(static_cast<double>(bytes));
}

void tdlib_request(std::string_view type) {
  const std::lock_guard lock(series_lock);
  tdlib_request_series(type).Increment();
}

void tdlib_error(std::string_view type, std::string_view kind) {
  // Looks the series up on each call instead of remembering it, and needs no series_lock: Add and
  // Increment are thread-safe in the library.
  families().tdlib_errors.Add({{"type", std::string(type)}, {"kind", std::string(kind)}}).Increment();
}

void telegram_bytes_downloaded(std::uint64_t bytes) { families().downloaded.Increment(static_cast<double>(bytes)); }

// Takes the current total, not a change: Set overwrites the gauge, so the last call wins.
void media_cache_bytes(std::uint64_t bytes) { families().cache_bytes.Set(static_cast<double>(bytes)); }

void media_download_failure(std::string_view cause) {
  families().download_failures.Add({{"cause", std::string(cause)}}).Increment();
}

void search_cache_lookup(std::string_view outcome) {
  families().search_cache.Add({{"outcome", std::string(outcome)}}).Increment();
}

void search_cache_size(std::uint64_t entries, std::uint64_t bytes) {
  // Two series of one family, told apart by the "what" label. They are set one after the other, so
  // a scrape in between can pair a new entry count with an old byte count.
  families().search_cache_size.Add({{"what", "entries"}}).Set(static_cast<double>(entries));
  families().search_cache_size.Add({{"what", "bytes"}}).Set(static_cast<double>(bytes));
}

void telegram_connection_state(std::string_view state, std::span<const std::string_view> states) {
  auto& all = families();
  // Writes every listed state, so the one left behind drops to 0. With states "none" and "ready"
  // and state "ready", "none" gets 0 and "ready" gets 1. A state missing from the list would keep
  // its old value, so callers need to pass the full list each time.
  for (auto known : states) all.connection.Add({{"state", std::string(known)}}).Set(known == state ? 1 : 0);
}

void sign_in_state(std::string_view state, std::span<const std::string_view> states) {
  auto& all = families();
  for (auto known : states) all.sign_in.Add({{"state", std::string(known)}}).Set(known == state ? 1 : 0);
}

void index_channel(std::string_view channel, std::int64_t messages, std::string_view state,
                   std::span<const std::string_view> states) {
  auto& all = families();
  const std::string name(channel);
  // The series outlives the channel's indexing: it goes on exporting the last count given, so a
  // caller that drops a channel decides here what remains visible.
  all.index_messages.Add({{"channel", name}}).Set(static_cast<double>(messages));
  for (auto known : states)
    all.index_state.Add({{"channel", name}, {"state", std::string(known)}}).Set(known == state ? 1 : 0);
}

void index_file_bytes(std::uint64_t bytes) { families().index_bytes.Set(static_cast<double>(bytes)); }

void channel_search(std::string_view source) {
  families().index_searches.Add({{"source", std::string(source)}}).Increment();
}

void unknown_channel_name_remembered() { families().unknown_names.Increment(); }

// Keeps the gauge's address so that the destructor can lower the same series without a lookup.
// Copying is deleted in the header, which keeps one decrement for each increment.
ActiveVideoStream::ActiveVideoStream(std::string_view route)
    : gauge_(&families().video_streams.Add({{"route", std::string(route)}})) {
  gauge_->Increment();
}
// Runs however the owner's scope ends, so a stream that fails or is abandoned midway is also taken
// off the count.
ActiveVideoStream::~ActiveVideoStream() { gauge_->Decrement(); }

}  // namespace metrics
