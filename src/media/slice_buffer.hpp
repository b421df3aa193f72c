#pragma once
// The buffer a media stream reads into and writes from, one slice at a time.

#include <cstddef>
#include <memory>

namespace media {

// Buffers are kept for reuse (on the event loop thread): a fresh one would cost a page
// fault per page on every request.
class SliceBuffer {
 public:
  static constexpr std::size_t size = 128 * 1024;

  SliceBuffer();
  ~SliceBuffer();
  SliceBuffer(const SliceBuffer&) = delete;
  SliceBuffer& operator=(const SliceBuffer&) = delete;

  char* data() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

}  // namespace media
