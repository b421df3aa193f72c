#pragma once
// Media files of the world and their downloads.
//
// World format: inside a message's content, a file is written
//   {"@type": "file", "path": "media/clip.mp4"}
// (relative to the world file's directory, or absolute), optionally with "fail_after": N
// (a download of it fails at the first part that would take the bytes downloaded past N)
// and "bytes_per_second": N (its download speed; overrides the world's knob).
// World knobs: "download_bytes_per_second" (0 or absent: unlimited), "download_part_size"
// (bytes, default 512 KiB), "file_journal" (a text file to which every downloadFile,
// cancelDownloadFile, deleteFile and download failure is appended, one line each).

#include "standin.hpp"

namespace standin {

// A message content as TDLib writes it: every world file in it becomes a TDLib "file"
// object with its own file id, and media objects get the fields TDLib always writes.
json::object media_content(const json::object& content);

}  // namespace standin
