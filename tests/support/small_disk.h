// A small file system of its own (tmpfs) for a test's lifetime: a disk that
// fills up, or a second file system where a rename between folders fails.
// Mounting needs the right to mount (root, or a mount namespace of one's
// own); without it the folder is "" and the reason says why, so the test
// can skip with a message.
#pragma once

#include <cstddef>
#include <string>

struct SmallDisk {
  std::string path;    // the mounted folder, "" when none could be mounted
  std::string reason;  // why not

  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};
