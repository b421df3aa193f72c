// Reading TDLib's "file" object; apart from files.cpp so that it builds without the event loop.
#include "telegram/fields.hpp"
#include "telegram/files.hpp"

namespace telegram {

FileState file_state(const json::object& file) {
  FileState state;
  state.id = static_cast<std::int32_t>(integer_field(file, "id"));
  state.size = integer_field(file, "size");
  // With size 0 and expected_size 5000 the state's size is 5000.
  if (state.size == 0) state.size = integer_field(file, "expected_size");
  // An absent "remote" or "local" object leaves its fields at their defaults.
  if (const auto* remote = object_field(file, "remote")) state.unique_id = text_field(*remote, "unique_id");
  if (const auto* local = object_field(file, "local")) {
    state.path = text_field(*local, "path");
    state.active = flag_field(*local, "is_downloading_active");
    state.completed = flag_field(*local, "is_downloading_completed");
    state.download_offset = integer_field(*local, "download_offset");
    state.downloaded_prefix_size = integer_field(*local, "downloaded_prefix_size");
    // Relies on the size settled above: a completed file counts as its full size, whatever
    // "downloaded_size" says, and a partial one as the bytes reported.
    state.downloaded_size = state.completed ? state.size : integer_field(*local, "downloaded_size");
  }
  return state;
}

}  // namespace telegram
