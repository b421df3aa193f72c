// Media files: TDLib file objects for the world's files and downloads with TDLib's
// semantics — one (offset, limit) window per file, parts written into the client's files
// directory as they "arrive", updateFile after each part, the file moved to its final
// path when complete.
//
// Timing: a window's first part arrives latency_ms plus its transfer time after the
// window is set; TDLib keeps further parts requested meanwhile, so the next ones follow
// at the file's speed. A new window whose next part is the one already on its way (a
// window extended or moved to where the download stands) keeps it coming, as TDLib keeps
// the part queries that still fall inside the new window.
#include "files.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace standin {
namespace {

namespace fs = std::filesystem;

// TDLib's part sizes for downloads (PartsManager::init, PartsManager.h): 64 KiB, doubled
// while the file would take more than MAX_PART_COUNT (4,000) parts, up to 512 KiB; so
// 64 KiB parts up to 250 MiB (4,000 x 64 KiB).
constexpr std::int64_t smallest_part_size = 64 * 1024;
constexpr std::int64_t largest_part_size = 512 * 1024;
constexpr std::int64_t max_part_count = 4000;
constexpr std::int32_t first_file_id = 101;
constexpr std::int64_t never_fails = -1;
constexpr const char* canceled_by_another = "Canceled by another downloadFile request";
constexpr const char* download_failed = "File download has failed or was canceled";

struct WorldFile {
  std::int32_t id;
  std::string source;  // absolute path of the bytes
  std::int64_t size;
  std::int64_t fail_after;
  std::int64_t bytes_per_second;  // 0: the world's speed
  std::string kind;               // folder of finished downloads, as TDLib names them
};

// Files in the order messages first named them (their TDLib ids: 101, 102, ... in that
// order, as TDLib numbers the files it meets); touched only by the worker thread.
auto& world_files = *new std::vector<WorldFile>;

// One client's download state of one file.
struct Download {
  std::vector<bool> parts;
  std::int64_t ready = 0;             // bytes of all parts on disk
  std::int64_t downloaded_total = 0;  // bytes ever downloaded, for the failure knob
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool active = false;
  bool completed = false;
  bool part_in_window = false;         // a part of the current window has arrived
  std::optional<std::int64_t> coming;  // the part on its way while active
  std::uint64_t generation = 0;        // invalidates parts scheduled for an earlier window
  std::vector<json::object> waiters;   // synchronous downloadFile requests of the window
};

// Downloads by client id, then file id.
auto& downloads = *new std::map<int, std::map<std::int32_t, Download>>;

fs::path world_directory() {
  const char* path = std::getenv("TGATE_STANDIN_WORLD");
  if (!path || !*path) return fs::current_path();
  return fs::absolute(fs::path(path)).parent_path();
}

std::string resolve(const std::string& path) {
  fs::path given(path);
  return given.is_absolute() ? given.string() : (world_directory() / given).string();
}

// The part size of a file: the world's download_part_size, else TDLib's for its size.
std::int64_t part_size(const WorldFile& file) {
  if (const auto size = int_of(world(), "download_part_size", 0); size > 0) return size;
  auto size = smallest_part_size;
  while (size < largest_part_size && (file.size + size - 1) / size > max_part_count) size *= 2;
  return size;
}

void journal(const std::string& line) {
  const std::string path = text_of(world(), "file_journal");
  if (path.empty()) return;
  std::ofstream out(resolve(path), std::ios::app);
  out << line << '\n';
}

const WorldFile& register_file(const json::object& written, const std::string& kind) {
  const std::string source = resolve(text_of(written, "path"));
  const auto fail_after = int_of(written, "fail_after", never_fails);
  const auto speed = int_of(written, "bytes_per_second", 0);
  for (const auto& file : world_files)
    if (file.source == source && file.fail_after == fail_after && file.bytes_per_second == speed && file.kind == kind)
      return file;
  std::error_code error;
  const auto size = fs::file_size(source, error);
  const auto id = first_file_id + static_cast<std::int32_t>(world_files.size());
  // A missing file has no bytes to give: its downloads fail at once.
  world_files.push_back({id, source, error ? 0 : static_cast<std::int64_t>(size), error ? 0 : fail_after, speed, kind});
  return world_files.back();
}

WorldFile* find_file(std::int64_t id) {
  const auto index = id - first_file_id;
  if (index < 0 || index >= static_cast<std::int64_t>(world_files.size())) return nullptr;
  return &world_files[static_cast<std::size_t>(index)];
}

Download& download_of(const ClientState& client, const WorldFile& file) {
  auto& download = downloads[client.id][file.id];
  if (download.parts.empty() && file.size > 0)
    download.parts.assign(static_cast<std::size_t>((file.size + part_size(file) - 1) / part_size(file)), false);
  return download;
}

std::string files_directory(const ClientState& client) {
  return client.files_directory.empty() ? client.database_directory : client.files_directory;
}

std::string partial_path(const ClientState& client, const WorldFile& file) {
  return files_directory(client) + "/temp/" + std::to_string(file.id) + ".part";
}

std::string final_path(const ClientState& client, const WorldFile& file) {
  return files_directory(client) + "/" + file.kind + "/" + std::to_string(file.id) + "_" +
         fs::path(file.source).filename().string();
}

// Bytes on disk from `offset` on without a gap.
std::int64_t prefix_from(const Download& download, const WorldFile& file, std::int64_t offset) {
  if (offset >= file.size) return 0;
  if (download.completed) return file.size - offset;
  const auto size = part_size(file);
  auto part = offset / size;
  std::int64_t end = offset;
  while (part < static_cast<std::int64_t>(download.parts.size()) && download.parts[static_cast<std::size_t>(part)]) {
    end = std::min(file.size, (part + 1) * size);
    ++part;
  }
  return end - offset;
}

std::int64_t window_end(const Download& download, const WorldFile& file) {
  return download.limit == 0 ? file.size : std::min(file.size, download.offset + download.limit);
}

bool window_satisfied(const Download& download, const WorldFile& file) {
  return download.completed ||
         download.offset + prefix_from(download, file, download.offset) >= window_end(download, file);
}

// The next part to fetch for the window: from its offset to its end; with no limit, the
// parts before the offset after that, so that the whole file arrives.
std::optional<std::int64_t> next_missing_part(const Download& download, const WorldFile& file) {
  const auto size = part_size(file);
  const auto end = window_end(download, file);
  const auto missing = [&](std::int64_t part) { return !download.parts[static_cast<std::size_t>(part)]; };
  if (end > download.offset)
    for (auto part = download.offset / size; part <= (end - 1) / size; ++part)
      if (missing(part)) return part;
  if (download.limit == 0)
    for (std::int64_t part = 0; part < static_cast<std::int64_t>(download.parts.size()); ++part)
      if (missing(part)) return part;
  return std::nullopt;
}

json::object local_file(const ClientState* client, const WorldFile& file, const Download* download) {
  std::string path;
  if (client && download && download->completed)
    path = final_path(*client, file);
  else if (client && download && download->ready > 0)
    path = partial_path(*client, file);
  const bool has_bytes = download && (download->completed || download->ready > 0);
  const auto offset = download ? download->offset : 0;
  return {{"@type", "localFile"},
          {"path", path},
          {"can_be_downloaded", true},
          {"can_be_deleted", has_bytes},
          {"is_downloading_active", download && download->active},
          {"is_downloading_completed", download && download->completed},
          {"download_offset", offset},
          {"downloaded_prefix_size", download ? prefix_from(*download, file, offset) : 0},
          {"downloaded_size", download ? (download->completed ? file.size : download->ready) : 0}};
}

// Telegram's ids of a file (remote.id, remote.unique_id) belong to its content and stay the
// same across restarts and accounts, while TDLib numbers files per process in the order it
// meets them. The stand-in derives them from what makes a world file: its bytes' path, its
// kind and its knobs (FNV-1a), never from the order.
std::string remote_id_of(const WorldFile& file) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;  // ends each field
  };
  for (const auto& field :
       {file.source, file.kind, std::to_string(file.fail_after), std::to_string(file.bytes_per_second)})
    mix(field);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "standin-";
  for (int shift = 60; shift >= 0; shift -= 4) id += digits[(hash >> shift) & 0xf];
  return id;
}

json::object file_object(const ClientState* client, const WorldFile& file, const Download* download) {
  const std::string remote_id = remote_id_of(file);
  return {{"@type", "file"},
          {"id", file.id},
          {"size", file.size},
          {"expected_size", file.size},
          {"local", local_file(client, file, download)},
          {"remote",
           {{"@type", "remoteFile"},
            {"id", remote_id},
            {"unique_id", remote_id},
            {"is_uploading_active", false},
            {"is_uploading_completed", true},
            {"uploaded_size", file.size}}}};
}

void send_update(const ClientState& client, const WorldFile& file, const Download& download) {
  emit(client, {{"@type", "updateFile"}, {"file", file_object(&client, file, &download)}});
}

// Answers the synchronous requests of the window: the file when the window's bytes are
// there (TDLib's test), the generic failure otherwise.
void answer_waiters(const ClientState& client, const WorldFile& file, Download& download) {
  const bool ok = download.completed ||
                  (download.offset + prefix_from(download, file, download.offset) >= window_end(download, file));
  for (const auto& request : download.waiters) {
    if (ok)
      reply(client, request, file_object(&client, file, &download));
    else
      reply_error(client, request, 400, download_failed);
  }
  download.waiters.clear();
}

// The window ends: done, failed or cancelled.
void stop_window(const ClientState& client, const WorldFile& file, Download& download) {
  download.active = false;
  download.coming.reset();
  ++download.generation;
  answer_waiters(client, file, download);
}

void complete(const ClientState& client, const WorldFile& file, Download& download) {
  std::error_code error;
  const auto target = final_path(client, file);
  fs::create_directories(fs::path(target).parent_path(), error);
  if (file.size == 0)
    std::ofstream(target, std::ios::binary | std::ios::trunc);
  else
    fs::rename(partial_path(client, file), target, error);
  download.completed = true;
  stop_window(client, file, download);
  send_update(client, file, download);
}

// How writing a part into the files directory went. TDLib's FileDownloader writes a part
// with one pwrite: a failed call (ENOSPC, say) is a system error, which leaves the
// partial file as it is; a call that writes only some of the bytes is the error "Failed to
// save file part to the file", after which FileManager removes the partial file from
// files/temp/ and forgets it.
// (A world file that cannot be read fails the download as `fail_after` does.)
enum class PartWrite { written, unreadable_source, system_error, short_write };

struct PartOutcome {
  PartWrite result;
  int error = 0;  // errno of a system error
};

void fail(const ClientState& client, const WorldFile& file, Download& download) {
  journal("download failed " + std::to_string(file.id));
  stop_window(client, file, download);
  send_update(client, file, download);
}

// A part that could not be written: TDLib logs a warning, stops the download (updateFile
// with is_downloading_active false) and answers the window's synchronous requests with
// the generic failure. After a short write it also removes the partial file and forgets
// the parts in it: the updateFile then has an empty path and no downloaded bytes.
void fail_write(const ClientState& client, const WorldFile& file, Download& download, PartOutcome outcome,
                std::int64_t begin) {
  const bool short_write = outcome.result == PartWrite::short_write;
  const auto what = short_write ? std::string("[Error : 0 : Failed to save file part to the file]")
                                : "[PosixError : " + std::string(std::strerror(outcome.error)) + " : " +
                                      std::to_string(outcome.error) + " : Pwrite at offset " + std::to_string(begin) +
                                      " has failed]";
  log(2, "Failed to download file " + std::to_string(file.id) + ": " + what);
  if (short_write) {
    journal("download failed " + std::to_string(file.id) + " short write");
    std::error_code ignored;
    fs::remove(partial_path(client, file), ignored);
    download.parts.assign(download.parts.size(), false);
    download.ready = 0;
  } else {
    journal("download failed " + std::to_string(file.id) + " write error");
  }
  stop_window(client, file, download);
  send_update(client, file, download);
}

// TDLib writes its binlog and its SQLite databases all along (the state of updates,
// messages, and the state of each file as its parts arrive: FileManager's file database),
// and a write that fails ends the process: Binlog::flush (Binlog.cpp) checks its write with
// ensure(), as the SQLite statements of MessageDb.cpp and FileDb do, which aborts (SIGABRT,
// status 134). The stand-in makes one such write, a 4 KiB page as SQLite appends to its
// write-ahead log (restarted after 1,000 pages, as a checkpoint does), for each part before
// it writes the part; since SQLite needs room beyond the page (the log's index, a journal),
// a filesystem with less than 1 MiB available fails it as surely as a failed write does.
constexpr const char* database_log_name = "standin-database.wal";
constexpr std::size_t database_page = 4096;
constexpr std::uintmax_t database_log_pages = 1000;
constexpr std::uint64_t database_write_room = 1024 * 1024;

[[noreturn]] void database_write_failed(const std::string& why) {
  log(0, "[Binlog.cpp] Failed to flush binlog: " + why);
  std::abort();
}

void write_database(const ClientState& client) {
  if (client.database_directory.empty()) return;
  struct statvfs status {};
  if (::statvfs(client.database_directory.c_str(), &status) == 0 &&
      static_cast<std::uint64_t>(status.f_bavail) * (status.f_frsize ? status.f_frsize : status.f_bsize) <
          database_write_room)
    database_write_failed(std::strerror(ENOSPC));
  const auto path = client.database_directory + "/" + database_log_name;
  std::error_code ignored;
  if (fs::file_size(path, ignored) >= database_log_pages * database_page) fs::remove(path, ignored);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  static const std::string page(database_page, '\0');
  const auto written = out < 0 ? -1 : ::write(out, page.data(), page.size());
  const int error = errno;
  if (out >= 0) ::close(out);
  if (written != static_cast<ssize_t>(page.size()))
    database_write_failed(written < 0 ? std::strerror(error) : "short write");
}

PartOutcome copy_part(const ClientState& client, const WorldFile& file, std::int64_t begin, std::int64_t length) {
  static auto& buffer = *new std::vector<char>;
  buffer.resize(static_cast<std::size_t>(length));
  const auto target = partial_path(client, file);
  std::error_code error;
  fs::create_directories(fs::path(target).parent_path(), error);
  const int in = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  PartOutcome outcome{PartWrite::unreadable_source};
  if (out < 0) {
    outcome = {PartWrite::system_error, errno};
  } else if (in >= 0 && ::pread(in, buffer.data(), buffer.size(), begin) == static_cast<ssize_t>(length)) {
    const auto written = ::pwrite(out, buffer.data(), buffer.size(), begin);
    if (written == static_cast<ssize_t>(length))
      outcome = {PartWrite::written};
    else if (written >= 0)
      outcome = {PartWrite::short_write};
    else
      outcome = {PartWrite::system_error, errno};
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return outcome;
}

std::chrono::milliseconds transfer_time(const WorldFile& file) {
  const auto speed =
      file.bytes_per_second > 0 ? file.bytes_per_second : int_of(world(), "download_bytes_per_second", 0);
  if (speed <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(part_size(file), file.size) * 1000 / speed);
}

void download_next_part(ClientState& client, std::int32_t file_id, std::uint64_t generation);

// Sends for the window's next part: the first part of a window goes to Telegram and back.
void schedule_part(const ClientState& client, const WorldFile& file, Download& download, bool first) {
  const auto id = file.id;
  const auto generation = download.generation;
  download.coming = next_missing_part(download, file);
  const auto delay = transfer_time(file) + (first ? telegram_latency() : std::chrono::milliseconds(0));
  later(client.id, delay, [id, generation](ClientState& client) { download_next_part(client, id, generation); });
}

void download_next_part(ClientState& client, std::int32_t file_id, std::uint64_t generation) {
  const auto* file = find_file(file_id);
  auto& download = download_of(client, *file);
  if (download.generation != generation || !download.active) return;
  const auto part = next_missing_part(download, *file);
  if (!part) {
    if (download.ready == file->size) return complete(client, *file, download);
    stop_window(client, *file, download);
    return send_update(client, *file, download);
  }
  const auto begin = *part * part_size(*file);
  const auto length = std::min(part_size(*file), file->size - begin);
  if (file->fail_after != never_fails && download.downloaded_total + length > file->fail_after)
    return fail(client, *file, download);
  write_database(client);
  const auto outcome = copy_part(client, *file, begin, length);
  if (outcome.result == PartWrite::unreadable_source) return fail(client, *file, download);
  if (outcome.result != PartWrite::written) return fail_write(client, *file, download, outcome, begin);
  download.parts[static_cast<std::size_t>(*part)] = true;
  download.ready += length;
  download.downloaded_total += length;
  download.part_in_window = true;
  if (download.ready == file->size) return complete(client, *file, download);
  if (window_satisfied(download, *file)) {
    // A window with a limit is done; one without goes on to the rest of the file.
    if (download.limit != 0) {
      stop_window(client, *file, download);
      return send_update(client, *file, download);
    }
    answer_waiters(client, *file, download);
  }
  send_update(client, *file, download);
  schedule_part(client, *file, download, false);
}

bool signed_in(const ClientState& client, const json::object& request) {
  if (client.authorization_state == "authorizationStateReady") return true;
  reply_error(client, request, 401, "Unauthorized");
  return false;
}

bool flag_of(const json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value && value->is_bool() && value->as_bool();
}

// The file a request names, or nothing. TDLib answers an unknown id differently per
// request: downloadFile "File not found", getFileDownloadedPrefixSize "Unknown file ID",
// while cancelDownloadFile and deleteFile just answer ok.
WorldFile* requested_file(const ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return nullptr;
  auto* file = find_file(int_of(request, "file_id"));
  if (file) return file;
  const auto type = text_of(request, "@type");
  if (type == "downloadFile")
    reply_error(client, request, 400, "File not found");
  else if (type == "getFileDownloadedPrefixSize")
    reply_error(client, request, 400, "Unknown file ID");
  else
    reply_ok(client, request);
  return nullptr;
}

void download_file(ClientState& client, const json::object& request) {
  const auto priority = int_of(request, "priority");
  const auto offset = int_of(request, "offset");
  const auto limit = int_of(request, "limit");
  if (priority < 1 || priority > 32)
    return reply_error(client, request, 400, "Download priority must be in [1;32] range");
  if (offset < 0) return reply_error(client, request, 400, "Download offset must be non-negative");
  if (limit < 0) return reply_error(client, request, 400, "Download limit must be non-negative");
  auto* file = requested_file(client, request);
  if (!file) return;
  const bool synchronous = flag_of(request, "synchronous");
  journal("downloadFile " + std::to_string(file->id) + " " + std::to_string(offset) + " " + std::to_string(limit) +
          (synchronous ? " synchronous" : ""));
  auto& download = download_of(client, *file);
  if (download.completed) return reply(client, request, file_object(&client, *file, &download));

  // One window per file: another offset or limit ends the waits of the previous one.
  if (download.offset != offset || download.limit != limit) {
    for (const auto& waiting : download.waiters) reply_error(client, waiting, 200, canceled_by_another);
    download.waiters.clear();
  }
  const bool new_window = !download.active || download.offset != offset || download.limit != limit;
  bool continues = false;  // the part on its way is the new window's next one
  if (new_window) {
    const bool was_active = download.active;
    download.offset = offset;
    download.limit = limit;
    download.active = true;
    download.part_in_window = false;
    continues = was_active && download.coming && next_missing_part(download, *file) == download.coming;
    if (!continues) ++download.generation;
  }
  if (synchronous)
    download.waiters.push_back(request);
  else
    reply(client, request, file_object(&client, *file, &download));
  if (!new_window) return;

  if (file->size == 0) return complete(client, *file, download);
  if (download.limit != 0 && window_satisfied(download, *file)) {
    stop_window(client, *file, download);
    return send_update(client, *file, download);
  }
  send_update(client, *file, download);
  if (!continues) schedule_part(client, *file, download, true);
}

// getFile: the file as this client has it now; TDLib answers it without Telegram.
void get_file(ClientState& client, const json::object& request) {
  if (!signed_in(client, request)) return;
  auto* file = find_file(int_of(request, "file_id"));
  if (!file) return reply_error(client, request, 404, "Not Found");
  reply(client, request, file_object(&client, *file, &download_of(client, *file)));
}

void get_file_downloaded_prefix_size(ClientState& client, const json::object& request) {
  const auto offset = int_of(request, "offset");
  if (offset < 0) return reply_error(client, request, 400, "Parameter offset must be non-negative");
  auto* file = requested_file(client, request);
  if (!file) return;
  const auto& download = download_of(client, *file);
  reply(client, request, {{"@type", "fileDownloadedPrefixSize"}, {"size", prefix_from(download, *file, offset)}});
}

void cancel_download_file(ClientState& client, const json::object& request) {
  auto* file = requested_file(client, request);
  if (!file) return;
  journal("cancelDownloadFile " + std::to_string(file->id));
  auto& download = download_of(client, *file);
  const bool only_if_pending = flag_of(request, "only_if_pending");
  if (download.active && !(only_if_pending && download.part_in_window)) {
    stop_window(client, *file, download);
    send_update(client, *file, download);
  }
  reply_ok(client, request);
}

void delete_file(ClientState& client, const json::object& request) {
  auto* file = requested_file(client, request);
  if (!file) return;
  journal("deleteFile " + std::to_string(file->id));
  auto& download = download_of(client, *file);
  if (download.active) stop_window(client, *file, download);
  std::error_code ignored;
  fs::remove(partial_path(client, *file), ignored);
  fs::remove(final_path(client, *file), ignored);
  download.parts.assign(download.parts.size(), false);
  download.ready = 0;
  download.completed = false;
  download.offset = 0;
  download.limit = 0;
  send_update(client, *file, download);
  reply_ok(client, request);
}

const Registrar registrar{
    {"downloadFile", download_file},
    {"getFile", get_file},
    {"getFileDownloadedPrefixSize", get_file_downloaded_prefix_size},
    {"cancelDownloadFile", cancel_download_file},
    {"deleteFile", delete_file},
};

// The folder TDLib keeps finished downloads of each content type in.
std::string kind_of(std::string_view content_type) {
  static const std::map<std::string_view, std::string_view> kinds{
      {"messageVideo", "videos"},          {"messageAnimation", "animations"}, {"messageDocument", "documents"},
      {"messageVideoNote", "video_notes"}, {"messagePhoto", "photos"},         {"messageAudio", "music"},
      {"messageVoiceNote", "voice"},       {"messageSticker", "stickers"}};
  auto it = kinds.find(content_type);
  return std::string(it == kinds.end() ? "documents" : it->second);
}

// Fields TDLib always writes, by object type, for those a world leaves out.
const std::map<std::string, json::object, std::less<>>& defaults() {
  static const json::object empty_text{{"@type", "formattedText"}, {"text", ""}, {"entities", json::array{}}};
  static const std::map<std::string, json::object, std::less<>> table{
      {"messageVideo",
       {{"caption", empty_text}, {"show_caption_above_media", false}, {"has_spoiler", false}, {"is_secret", false}}},
      {"messageAnimation",
       {{"caption", empty_text}, {"show_caption_above_media", false}, {"has_spoiler", false}, {"is_secret", false}}},
      {"messagePhoto",
       {{"caption", empty_text}, {"show_caption_above_media", false}, {"has_spoiler", false}, {"is_secret", false}}},
      {"messageDocument", {{"caption", empty_text}}},
      {"messageVideoNote", {{"is_viewed", false}, {"is_secret", false}}},
      {"video",
       {{"duration", 0},
        {"width", 0},
        {"height", 0},
        {"file_name", ""},
        {"mime_type", ""},
        {"has_stickers", false},
        {"supports_streaming", true},
        {"minithumbnail", nullptr},
        {"thumbnail", nullptr}}},
      {"animation",
       {{"duration", 0},
        {"width", 0},
        {"height", 0},
        {"file_name", ""},
        {"mime_type", ""},
        {"has_stickers", false},
        {"minithumbnail", nullptr},
        {"thumbnail", nullptr}}},
      {"document", {{"file_name", ""}, {"mime_type", ""}, {"minithumbnail", nullptr}, {"thumbnail", nullptr}}},
      {"videoNote",
       {{"duration", 0},
        {"waveform", ""},
        {"length", 0},
        {"minithumbnail", nullptr},
        {"thumbnail", nullptr},
        {"speech_recognition_result", nullptr}}},
      {"photo", {{"has_stickers", false}, {"minithumbnail", nullptr}}},
      {"photoSize", {{"type", "x"}, {"width", 0}, {"height", 0}, {"progressive_sizes", json::array{}}}},
  };
  return table;
}

void expand(json::value& value, const std::string& kind) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) expand(item, kind);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.as_object();
  const std::string type = text_of(object, "@type");
  if (type == "file" && object.contains("path") && !object.contains("id")) {
    value = file_object(nullptr, register_file(object, kind), nullptr);
    return;
  }
  if (auto it = defaults().find(type); it != defaults().end())
    for (const auto& [key, fallback] : it->second)
      if (!object.contains(key)) object[key] = fallback;
  for (auto& [key, child] : object) expand(child, kind);
}

}  // namespace

json::object media_content(const json::object& content) {
  json::value expanded = content;
  expand(expanded, kind_of(text_of(content, "@type")));
  return std::move(expanded.as_object());
}

}  // namespace standin
