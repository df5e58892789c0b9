// A file system that takes no lock on a folder, as an NFS client (which
// emulates a lock on a whole file with a byte-range lock, and so locks only
// a file open for writing), or no lock at all: while a HoldRefusal lives,
// the runtime's hold call (runtime/file_calls.h) fails with its errno on
// every folder, and on every file too when files is set. One at a time.
#pragma once

struct HoldRefusal {
  HoldRefusal(int error, bool files);
  // The system's hold call again.
  ~HoldRefusal();
  HoldRefusal(const HoldRefusal&) = delete;
  HoldRefusal& operator=(const HoldRefusal&) = delete;
};
