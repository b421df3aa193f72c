#pragma once
// What tgate tells systemd when a unit of Type=notify runs it (sd_notify): that it is
// ready, a status line, and the watchdog's sign of life. Without NOTIFY_SOCKET (a console,
// a test) every call does nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace util {

// tgate listens: systemd counts the unit as started.
void notify_ready();

// The line `systemctl status` shows under the unit ("Status: ...").
void notify_status(std::string_view text);

// How often the watchdog wants a sign of life, half of the unit's WatchdogSec; nothing
// when the unit has no watchdog.
std::optional<std::chrono::microseconds> watchdog_interval();

// A sign of life for the watchdog.
void notify_watchdog();

}  // namespace util
