#include "media/file_stream.hpp"

#include "async/signal.hpp"
#include "async/spawn.hpp"
#include "media/disk_space.hpp"
#include "media/local_copies.hpp"
#include "telegram/error.hpp"
#include "telegram/fields.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace media {
namespace {

using telegram::Client;
using telegram::FileState;
namespace json = boost::json;

// While several readers need bytes, each gets a window of this size in turn.
constexpr std::int64_t request_size = 1024 * 1024;
// How far the download may run ahead of a reader; a reader asks for more when less than
// half of it is left.
constexpr std::int64_t read_ahead = 32 * 1024 * 1024;
// Without the media cache, after the last reader has gone the owner keeps the local copy
// this long for a player that comes back (players reconnect when they seek), then lets
// it be deleted.
constexpr auto keep_after_last_reader = std::chrono::seconds(3);
// How often a reader waits for TDLib to name the file's current path before giving up.
constexpr int path_waits = 50;
constexpr const char* download_failed = "File download has failed or was canceled";
// Once a stream runs, its bytes go out in batches of this size, or of what arrived within
// batch_wait, whichever comes first: one wake-up and one send per batch, not per TDLib
// part of 64 KiB. The first bytes of a stream (a seek) go out as soon as they are there.
constexpr std::int64_t batch_size = 1024 * 1024;
constexpr auto batch_wait = std::chrono::milliseconds(40);

}  // namespace

// The one owner of a file's download: it alone sets TDLib's download window, serving the
// readers that need bytes (together when they wait at the same point, else in turn),
// follows updateFile, and tells each reader how many bytes from its position are on disk.
// Lives while it has readers, then cancels and goes (without the media cache, after
// keeping its hold on the local copy a moment for a returning reader).
class FileDownload : public std::enable_shared_from_this<FileDownload> {
 public:
  static std::shared_ptr<FileDownload> of(Store& store, Client& client, const FileState& file,
                                          asio::any_io_executor executor);
  FileDownload(Store& store, Client& client, const FileState& file, asio::any_io_executor executor)
      : store_(store),
        client_(client),
        id_(file.id),
        size_(file.size),
        executor_(executor),
        hold_(store, client, file.id, executor, AfterLastHold::keep_in_cache),
        pump_wake_(executor) {}

  Client& client() { return client_; }
  std::int32_t id() const { return id_; }
  const std::string& path() const { return path_; }

  // Whether TDLib has told us the file's state yet (getFile or updateFile).
  bool knows_state() const { return knows_state_; }
  void learned(const FileState& state) { apply(state); }
  bool completed() const { return state_.completed; }

  std::uint64_t join(std::int64_t start, std::int64_t end);
  void leave(std::uint64_t reader);
  void probed(std::uint64_t reader, std::int64_t ready_end);
  void advanced(std::uint64_t reader, std::int64_t position);
  // Bytes on disk from the reader's position on (at least one); throws when its download
  // failed. With `batch`, waits up to batch_wait for that many, as long as some are there.
  async::awaitable<std::int64_t> wait_ready(std::uint64_t reader, std::int64_t batch = 1);
  // Waits for any news (an update, a failure); false after the stall limit.
  async::awaitable<bool> wait_change(std::uint64_t reader);

 private:
  struct Reader {
    explicit Reader(asio::any_io_executor executor, std::int64_t start, std::int64_t end)
        : position(start), end(end), ready_end(start), wake(std::move(executor)) {}
    std::int64_t position;
    std::int64_t end;
    std::int64_t ready_end;    // [position, ready_end) is on disk
    bool probed = false;       // ready_end has been asked of TDLib
    std::int64_t wake_at = 0;  // while it waits for a batch: new bytes wake it from here on
    std::optional<DownloadError> failure;
    async::Signal wake;  // news for this reader: bytes, a failure
  };

  struct Window {
    std::uint64_t reader;
    std::int64_t offset;
    std::int64_t limit;
    bool whole;             // the read-ahead of all readers that need bytes, which wait at one point
    bool answered = false;  // TDLib has answered the downloadFile that set it
  };

  async::awaitable<void> pump();
  async::awaitable<void> serve(std::uint64_t reader);
  async::awaitable<bool> wind_down();
  void on_update(const json::object& update);
  void apply(const FileState& state);
  bool needy(const Reader& reader) const;
  bool all_needy_at(std::int64_t point) const;
  struct Wanted {
    std::int64_t end;       // the read-ahead beyond the furthest reader, within what each asked for
    std::int64_t furthest;  // the position of the furthest reader
  };
  Wanted wanted(std::int64_t from, std::int64_t to) const;
  std::optional<std::uint64_t> next_needy() const;
  std::int64_t window_end() const { return std::min(window_->offset + window_->limit, size_); }
  bool window_satisfied() const;
  bool needy_outside_window() const;
  async::awaitable<bool> extend_window();
  async::awaitable<void> failed(const std::string& text, std::exception_ptr origin);
  void fail_needy(const DownloadError& failure);
  void notify_readers();
  void wake_pump() { pump_wake_.notify(); }

  Store& store_;
  Client& client_;
  std::int32_t id_;
  std::int64_t size_;
  asio::any_io_executor executor_;
  FileState state_;
  std::string path_;
  std::map<std::uint64_t, Reader> readers_;
  std::uint64_t next_reader_ = 1;
  std::uint64_t last_served_ = 0;
  std::optional<Window> window_;
  bool download_started_ = false;
  bool knows_state_ = false;
  bool pump_started_ = false;
  bool copy_dropped_ = false;  // TDLib dropped the partial copy since the last failure
  LocalCopyHold hold_;
  async::Signal pump_wake_;  // news for the pump: a reader came, moved or went, an update
};

// An owner stays in the store until its pump has ended.
std::shared_ptr<FileDownload> FileDownload::of(Store& store, Client& client, const FileState& file,
                                               asio::any_io_executor executor) {
  auto& owner = store.downloads[file.id];
  if (!owner) owner = std::make_shared<FileDownload>(store, client, file, executor);
  return owner;
}

std::uint64_t FileDownload::join(std::int64_t start, std::int64_t end) {
  const auto id = next_reader_++;
  readers_.try_emplace(id, executor_, start, end);
  hold_.read();
  // The pump starts with the first reader (it may run at once, and ends when it has none).
  if (!pump_started_) {
    pump_started_ = true;
    async::spawn_logged(executor_, pump(), fmt::format("Download of file {} stopped", id_), spdlog::level::err);
  }
  wake_pump();
  return id;
}

void FileDownload::leave(std::uint64_t reader) {
  readers_.erase(reader);
  hold_.read();
  wake_pump();
}

void FileDownload::probed(std::uint64_t reader, std::int64_t ready_end) {
  auto& entry = readers_.at(reader);
  entry.ready_end = std::max(entry.ready_end, ready_end);
  entry.probed = true;
  // The current window may already reach further than the probe saw.
  apply(state_);
}

void FileDownload::advanced(std::uint64_t reader, std::int64_t position) {
  readers_.at(reader).position = position;
  wake_pump();
}

async::awaitable<bool> FileDownload::wait_change(std::uint64_t reader) {
  // A reader that gets no new bytes for as long as a request may wait for Telegram gives up.
  co_return co_await readers_.at(reader).wake.wait_for(client_.request_timeout());
}

async::awaitable<std::int64_t> FileDownload::wait_ready(std::uint64_t reader, std::int64_t batch) {
  const auto batch_deadline = async::steady_timer::clock_type::now() + batch_wait;
  for (;;) {
    auto& entry = readers_.at(reader);
    const auto ready = entry.ready_end - entry.position;
    // Bytes already on disk are passed on before a failure.
    if (ready >= std::min(batch, entry.end - entry.position) || (ready > 0 && entry.failure)) co_return ready;
    if (ready > 0) {
      entry.wake_at = entry.position + batch;
      const bool woken = co_await entry.wake.wait_until(batch_deadline);
      readers_.at(reader).wake_at = 0;
      if (!woken) co_return ready;
      continue;
    }
    if (entry.failure) throw *entry.failure;
    if (!co_await wait_change(reader))
      throw telegram::TelegramTimeout(
          fmt::format("no bytes of the file arrived from Telegram within {} s", client_.request_timeout().count()));
  }
}

void FileDownload::notify_readers() {
  for (auto& [id, reader] : readers_) reader.wake.notify();
}

bool FileDownload::needy(const Reader& reader) const {
  return reader.probed && !reader.failure && reader.ready_end < reader.end &&
         reader.ready_end - reader.position < read_ahead / 2;
}

// Whether every reader that needs bytes has its next missing byte at `point`, so that one
// download from there serves them all.
bool FileDownload::all_needy_at(std::int64_t point) const {
  return std::all_of(readers_.begin(), readers_.end(),
                     [&](const auto& entry) { return !needy(entry.second) || entry.second.ready_end == point; });
}

// How far the readers whose next missing byte lies in [from, to] want the download to go.
FileDownload::Wanted FileDownload::wanted(std::int64_t from, std::int64_t to) const {
  Wanted result{from, 0};
  for (const auto& [id, reader] : readers_)
    if (reader.probed && !reader.failure && from <= reader.ready_end && reader.ready_end <= to) {
      result.end = std::max(result.end, std::min(reader.end, reader.position + read_ahead));
      result.furthest = std::max(result.furthest, reader.position);
    }
  return result;
}

// Round robin: the first needy reader after the one served last.
std::optional<std::uint64_t> FileDownload::next_needy() const {
  std::optional<std::uint64_t> first;
  for (const auto& [id, reader] : readers_) {
    if (!needy(reader)) continue;
    if (id > last_served_) return id;
    if (!first) first = id;
  }
  return first;
}

bool FileDownload::window_satisfied() const {
  return state_.completed || (state_.download_offset <= window_->offset &&
                              state_.download_offset + state_.downloaded_prefix_size >= window_end());
}

bool FileDownload::needy_outside_window() const {
  return std::any_of(readers_.begin(), readers_.end(), [this](const auto& entry) {
    const auto& reader = entry.second;
    return needy(reader) && (reader.ready_end < window_->offset || reader.ready_end >= window_end());
  });
}

void FileDownload::fail_needy(const DownloadError& failure) {
  for (auto& [id, reader] : readers_)
    if (reader.probed && !reader.failure && reader.ready_end < reader.end) reader.failure.emplace(failure);
  notify_readers();
}

// TDLib gave up on the window. When the media filesystem is full, the cached copies
// nobody reads make room and the readers keep waiting: the pump sets their window again.
// Otherwise, or when there was nothing to delete, the readers that wait for bytes fail.
async::awaitable<void> FileDownload::failed(const std::string& text, std::exception_ptr origin) {
  const auto cause = record_download_failure(store_, copy_dropped_);
  copy_dropped_ = false;
  const auto what = failure_text(cause, client_.files_directory(), text);
  if (cause == FailureCause::no_space) {
    if (co_await free_disk_space(store_, client_.request_timeout())) {
      spdlog::warn("Download of file {} failed: {}; deleted cached files nobody reads, trying again", id_, what);
      co_return;
    }
    spdlog::error("Download of file {} failed: {}, and no cached file nobody reads is left to delete", id_, what);
  } else {
    spdlog::warn("Download of file {} failed: {}", id_, what);
  }
  fail_needy(DownloadError(cause, what, cause == FailureCause::no_space ? nullptr : std::move(origin)));
}

void FileDownload::on_update(const json::object& update) {
  auto* file = telegram::object_field(update, "file");
  if (!file) return;
  auto state = telegram::file_state(*file);
  if (state.id == id_) apply(state);
}

void FileDownload::apply(const FileState& state) {
  if (state.id != id_) return;
  // TDLib removes a partial copy whose part it could not write whole (a short write on a
  // full disk): the bytes readers were told about are gone, and come again with the next
  // window.
  if (state_.downloaded_size > 0 && state.downloaded_size == 0 && state.path.empty() && !state.completed) {
    copy_dropped_ = true;
    for (auto& [id, reader] : readers_) reader.ready_end = std::min(reader.ready_end, reader.position);
  }
  knows_state_ = true;
  state_ = state;
  hold_.set_size(state.downloaded_size);
  if (state.size > 0) size_ = state.size;
  if (!state.path.empty()) path_ = state.path;
  const auto covered_end = state.download_offset + state.downloaded_prefix_size;
  for (auto& [id, reader] : readers_) {
    if (!reader.probed) continue;
    if (state.completed)
      reader.ready_end = std::max(reader.ready_end, size_);
    else if (state.download_offset <= reader.ready_end && covered_end > reader.ready_end)
      reader.ready_end = covered_end;
  }
  // A reader gathering a batch wakes only once the batch is there.
  for (auto& [id, reader] : readers_)
    if (reader.ready_end >= reader.wake_at || state.completed) reader.wake.notify();
  wake_pump();
}

async::awaitable<void> FileDownload::pump() {
  auto self = shared_from_this();
  const auto subscription = client_.subscribe("updateFile", [this](const json::object& update) { on_update(update); });
  // However the pump ends, the owner leaves the store (before its subscription goes), so
  // that the next reader of the file starts a new one instead of joining one that is done.
  struct LeaveStore {
    Store& store;
    std::int32_t id;
    ~LeaveStore() { store.downloads.erase(id); }
  } const leave{store_, id_};
  for (;;) {
    std::exception_ptr failure;
    std::string text;
    try {
      if (readers_.empty()) {
        if (co_await wind_down()) break;
        continue;
      }
      if (auto reader = next_needy()) {
        co_await serve(*reader);
        continue;
      }
      co_await pump_wake_.wait();
    } catch (const std::exception& error) {
      failure = std::current_exception();
      text = error.what();
    }
    // A failed TDLib call ends the window; the readers that wait for it get the failure.
    if (failure) {
      window_.reset();
      std::optional<std::string> unhandled;
      try {
        co_await failed(text, failure);
      } catch (const std::exception& error) {
        unhandled = error.what();
      }
      // Making room failed too: the readers get the download's failure all the same.
      if (unhandled) fail_needy(DownloadError(FailureCause::telegram, text + "; " + *unhandled, failure));
    }
  }
}

// Sets a window for the readers waiting where this one does and follows it until it is
// on disk, fails, or is better shared in turns with readers that need bytes elsewhere.
async::awaitable<void> FileDownload::serve(std::uint64_t reader) {
  last_served_ = reader;
  const auto at = readers_.at(reader).ready_end;
  const bool whole = all_needy_at(at);
  const auto want = wanted(at, at).end - at;
  window_ = Window{reader, at, whole ? want : std::min(request_size, want), whole};
  download_started_ = true;
  apply(co_await telegram::download_file(client_, id_, window_->offset, window_->limit, false));
  window_->answered = true;
  for (;;) {
    if (readers_.empty() || window_satisfied()) break;
    if (!state_.active) {
      window_.reset();
      co_await failed(download_failed, nullptr);
      break;
    }
    if (!readers_.contains(window_->reader)) {
      // Its reader has gone: stop fetching bytes nobody asked for.
      co_await telegram::cancel_download(client_, id_);
      break;
    }
    if (window_->whole && needy_outside_window()) break;
    if (window_->whole && co_await extend_window()) continue;
    co_await pump_wake_.wait();
  }
  window_.reset();
}

// Moves a whole window's end on as its readers read, before the download reaches it, so
// that TDLib's download runs on instead of stopping and starting again (each start costs
// a round trip to Telegram). The end stays the read-ahead beyond the furthest reader, so a
// reader that stops reading stops the download there. True when it moved the end.
async::awaitable<bool> FileDownload::extend_window() {
  const auto end = window_end();
  const auto want = wanted(window_->offset, end);
  if (want.end <= end || end - want.furthest >= read_ahead / 2) co_return false;
  window_->limit = want.end - window_->offset;
  apply(co_await telegram::download_file(client_, id_, window_->offset, window_->limit, false));
  co_return true;
}

// No readers: cancels the download and, without the media cache, waits a moment for a
// returning reader. True when the owner is done (its hold on the local copy then goes
// with it: the cache keeps the copy, or it is deleted).
async::awaitable<bool> FileDownload::wind_down() {
  if (download_started_) {
    download_started_ = false;
    co_await telegram::cancel_download(client_, id_);
  }
  // With the cache the copy stays anyway, and a copy is held only while it is read.
  if (store_.keeps_copies()) co_return readers_.empty();
  // Updates may wake the pump meanwhile: only a reader or the deadline ends the wait.
  const auto deadline = async::steady_timer::clock_type::now() + keep_after_last_reader;
  for (;;) {
    if (!readers_.empty() || !co_await pump_wake_.wait_until(deadline)) break;
  }
  co_return readers_.empty();
}

FileStream::FileStream(Store& store, Client& client, const FileState& file, std::int64_t start, std::int64_t end)
    : store_(&store), client_(&client), file_(file), position_(start), end_(end) {}

FileStream::~FileStream() {
  if (owner_) owner_->leave(reader_);
}

// First read: join the file's owner, and learn from TDLib what is on disk already at our
// position (once any deletion of an earlier copy has ended). A new owner asks for the
// file's state first: a copy kept in the cache is read from its path without downloading.
async::awaitable<void> FileStream::join() {
  owner_ = FileDownload::of(*store_, *client_, file_, co_await asio::this_coro::executor);
  reader_ = owner_->join(position_, end_);
  if (!co_await wait_while_deleting(*store_, file_.id, client_->request_timeout()))
    throw std::runtime_error("the local copy is not deleted in time");
  if (!owner_->knows_state()) owner_->learned(co_await telegram::get_file(*client_, file_.id));
  const auto prefix =
      owner_->completed() ? end_ - position_ : co_await telegram::downloaded_prefix_size(*client_, file_.id, position_);
  owner_->probed(reader_, position_ + prefix);
}

bool FileStream::open_file() {
  const auto& path = owner_->path();
  if (path.empty()) return false;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  fd_ = std::move(fd);
  fd_path_ = path;
  return true;
}

// Sends `count` bytes at our position from TDLib's local copy, which TDLib has reported
// on disk, straight to the connection.
async::awaitable<void> FileStream::send_from_disk(http::BodyWriter& writer, std::size_t count) {
  std::size_t done = 0;
  int waits = 0;
  bool reopened = false;
  while (done < count) {
    if (!fd_ && !open_file()) {
      // TDLib has not named the path yet, or has just moved the finished file.
      if (++waits > path_waits || !co_await owner_->wait_change(reader_))
        throw std::runtime_error("cannot open the downloaded file " + owner_->path());
      continue;
    }
    const auto sent = co_await writer.send_file(fd_.get(), position_, count - done);
    done += sent;
    position_ += static_cast<std::int64_t>(sent);
    if (done == count) break;
    // A file ending early may have been replaced: read once more from the latest path.
    if (!reopened && owner_->path() != fd_path_) {
      reopened = true;
      fd_.reset();
      continue;
    }
    throw std::runtime_error("the downloaded file " + fd_path_ + " ends before the bytes TDLib reported");
  }
}

async::awaitable<void> FileStream::wait_first_bytes() {
  if (position_ >= end_) co_return;
  if (!owner_) co_await join();
  co_await owner_->wait_ready(reader_);
}

async::awaitable<std::size_t> FileStream::send(http::BodyWriter& writer, std::size_t most) {
  if (position_ >= end_ || most == 0) co_return 0;
  if (!owner_) co_await join();
  const auto ready = co_await owner_->wait_ready(reader_, started_ ? batch_size : 1);
  started_ = true;
  const auto count =
      static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(most), ready, end_ - position_}));
  co_await send_from_disk(writer, count);
  owner_->advanced(reader_, position_);
  co_return count;
}

}  // namespace media
