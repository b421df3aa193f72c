#pragma once

#include "async/asio.hpp"

#include <boost/asio/co_spawn.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace async {

// Runs `task` in the background on `executor`; a failure that escapes it is logged at
// `level` as "{what}: {error}" instead of being lost.
template <typename Executor>
void spawn_logged(Executor executor, awaitable<void> task, std::string what, spdlog::level::level_enum level) {
  asio::co_spawn(executor, std::move(task), [what = std::move(what), level](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      spdlog::log(level, "{}: {}", what, error.what());
    }
  });
}

}  // namespace async
