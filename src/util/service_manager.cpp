/*
 * Reports the service's state to systemd through libsystemd, and reads the watchdog setting that
 * tells how often notify_watchdog is due.
 */
#include "util/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace util {

void notify_ready() { sd_notify(0, "READY=1"); }

void notify_status(std::string_view text) {
  // One line: a line break would end the assignment early.
  std::string line = "STATUS=";
  for (const char c : text) line += c == '\n' ? ' ' : c;
  sd_notify(0, line.c_str());
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  std::uint64_t usec = 0;
  // Zero means no watchdog and a negative result an error; both give nothing.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // A limit of 30 s gives 15 s.
  return std::chrono::microseconds(usec / 2);
}

void notify_watchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace util
