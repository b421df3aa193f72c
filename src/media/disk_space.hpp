#pragma once
// The free space of the filesystem TDLib downloads media into: the media cache keeps a
// floor of it free, and a download that TDLib gave up on is put down to a full disk when
// that filesystem has run out.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace media {

// The free space the media cache keeps on the media filesystem whatever its budget: the
// larger of these two, so that TDLib's downloads (and anything else on that filesystem)
// have room.
constexpr std::uint64_t free_floor_bytes = 256ull * 1024 * 1024;
constexpr std::uint64_t free_floor_percent = 5;
// Below this much free space a failed download is put down to the full disk: TDLib
// writes parts of at most 512 KiB, several at a time.
constexpr std::uint64_t nearly_full_bytes = 4ull * 1024 * 1024;
// Downloads that run at once fail on a full disk together, but TDLib may free space (it
// removes a partial file written short) before tgate hears of all of them: for this long
// after one failure on the full disk, others below the floor are put down to it too.
constexpr auto full_disk_memory = std::chrono::seconds(10);

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // what an unprivileged writer may still use
};

// statvfs of the directory; nothing when it cannot be asked.
std::optional<DiskSpace> disk_space(const std::string& directory);

// The free space to keep on a filesystem of `total` bytes.
std::uint64_t free_space_floor(std::uint64_t total);

// Why a download failed, as counted by tgate_media_download_failures_total.
enum class FailureCause { no_space, telegram };
std::string_view cause_label(FailureCause cause);

// TDLib tells only that a download "has failed or was canceled" (its own log has the write
// error): the cause is a full disk when the media filesystem has (nearly) no space left,
// or holds TDLib's database and is below that database's floor (the client cancels and
// refuses downloads there: telegram/database_disk.hpp), or when it is below its floor and
// a write has just failed there (TDLib dropped the partial copy it was writing, as it does
// after a short write, or another download failed on the full disk moments ago). Anything
// else is put down to Telegram.
FailureCause failure_cause(const std::string& files_directory, bool write_failed);

// The failure's text for the log and the readers: TDLib's text, followed for a full disk
// by "No space left on device in {files directory}".
std::string failure_text(FailureCause cause, const std::string& files_directory, const std::string& text);

// A download that failed, with its cause and, when a call to TDLib failed, that call's
// failure as it was thrown (a TdError with its kind and retry-after, a TelegramTimeout),
// so that an answer can say what Telegram did.
struct DownloadError : std::runtime_error {
  DownloadError(FailureCause cause, const std::string& what, std::exception_ptr origin = nullptr)
      : std::runtime_error(what), cause(cause), origin(std::move(origin)) {}
  FailureCause cause;
  std::exception_ptr origin;
};

}  // namespace media
