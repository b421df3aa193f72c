/*
 * Measures a filesystem's space and from it decides whether a failed download is put down to a
 * full disk, then words the failure to match.
 */
#include "media/disk_space.hpp"

#include "telegram/database_disk.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace media {

std::optional<DiskSpace> disk_space(const std::string& directory) {
  struct statvfs status {};
  if (directory.empty() || ::statvfs(directory.c_str(), &status) != 0) return std::nullopt;
  // Block counts are in f_frsize units; f_bsize stands in when that is zero.
  const std::uint64_t unit = status.f_frsize ? status.f_frsize : status.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(status.f_blocks) * unit,
                   static_cast<std::uint64_t>(status.f_bavail) * unit};
}

std::uint64_t free_space_floor(std::uint64_t total) {
  // Dividing first keeps the product from overflowing. The percentage wins above about 5 GiB: 100
  // GiB total gives a floor of 5 GiB, not 256 MiB.
  return std::max(free_floor_bytes, total / 100 * free_floor_percent);
}

std::string_view cause_label(FailureCause cause) {
  switch (cause) {
    case FailureCause::no_space:
      return "no_space";
    case FailureCause::telegram:
      break;
  }
  return "telegram";
}

FailureCause failure_cause(const std::string& files_directory, bool write_failed) {
  const auto space = disk_space(files_directory);
  if (!space) return FailureCause::telegram;
  if (space->available < nearly_full_bytes) return FailureCause::no_space;
  // Below the floor of TDLib's database, the client cancels and refuses the downloads there.
  if (telegram::database_disk_low(files_directory)) return FailureCause::no_space;
  // With 100 GiB in total, 3 GiB free passes the checks on free space above, so here only a failed
  // write makes it no_space.
  if (write_failed && space->available < free_space_floor(space->total)) return FailureCause::no_space;
  return FailureCause::telegram;
}

std::string failure_text(FailureCause cause, const std::string& files_directory, const std::string& text) {
  if (cause != FailureCause::no_space) return text;
  // ENOSPC is named outright, since errno need not hold the download's error here.
  return text + ": " + std::strerror(ENOSPC) + " in " + files_directory;
}

}  // namespace media
