// Reading TDLib's "file" object; apart from files.cpp so that it builds without the event loop.
#include "telegram/files.hpp"

#include "telegram/fields.hpp"

namespace telegram {

FileState file_state(const json::object& file) {
  FileState state;
  state.id = static_cast<std::int32_t>(integer_field(file, "id"));
  state.size = integer_field(file, "size");
  if (state.size == 0) state.size = integer_field(file, "expected_size");
  if (auto* local = file.if_contains("local"); local && local->is_object()) {
    const auto& fields = local->as_object();
    if (auto* path = fields.if_contains("path"); path && path->is_string()) state.path = std::string(path->as_string());
    state.active = flag_field(fields, "is_downloading_active");
    state.completed = flag_field(fields, "is_downloading_completed");
    state.download_offset = integer_field(fields, "download_offset");
    state.downloaded_prefix_size = integer_field(fields, "downloaded_prefix_size");
  }
  return state;
}

}  // namespace telegram
