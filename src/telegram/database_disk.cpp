/*
 * Tells whether downloads into a directory would eat into the last free space of a filesystem that
 * a live TDLib database is on. Registrations keep a process-wide list of database directories,
 * without a lock, and the check compares devices against that list before it looks at free space.
 */
#include "telegram/database_disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <vector>

namespace telegram {
namespace {

// The database directories of the live clients (few: one, two during a restore).
std::vector<std::string>& databases() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

std::optional<std::uint64_t> available_bytes(const std::string& path) {
  struct statvfs status {};
  if (path.empty() || ::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  // f_bavail counts in units of f_frsize; the block size stands in when that is zero.
  const std::uint64_t unit = status.f_frsize ? status.f_frsize : status.f_bsize;
  return static_cast<std::uint64_t>(status.f_bavail) * unit;
}

bool same_filesystem(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev;
}

DatabaseRegistration::DatabaseRegistration(std::string directory) : directory_(std::move(directory)) {
  databases().push_back(directory_);
}

DatabaseRegistration::~DatabaseRegistration() {
  auto& list = databases();
  // Erases one entry only, so a directory registered twice stays listed until both registrations
  // end.
  if (auto it = std::find(list.begin(), list.end(), directory_); it != list.end()) list.erase(it);
}

bool database_disk_low(const std::string& directory) {
  const auto& list = databases();
  if (std::none_of(list.begin(), list.end(),
                   [&directory](const std::string& database) { return same_filesystem(directory, database); }))
    return false;
  const auto available = available_bytes(directory);
  // Free space that cannot be read does not count as low, nor does exactly the floor.
  return available && *available < database_floor_bytes;
}

}  // namespace telegram
