#include "media/slice_buffer.hpp"

#include <vector>

namespace media {
namespace {

// At most this many idle buffers are kept.
constexpr std::size_t kept_buffers = 32;

// Process-wide, on the event loop thread: buffers waiting for their next stream.
std::vector<std::unique_ptr<char[]>> idle_buffers;

}  // namespace

SliceBuffer::SliceBuffer() {
  if (idle_buffers.empty()) {
    bytes_ = std::make_unique_for_overwrite<char[]>(size);
    return;
  }
  bytes_ = std::move(idle_buffers.back());
  idle_buffers.pop_back();
}

SliceBuffer::~SliceBuffer() {
  if (idle_buffers.size() < kept_buffers) idle_buffers.push_back(std::move(bytes_));
}

}  // namespace media
