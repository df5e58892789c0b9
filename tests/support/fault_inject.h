// Injected storage faults for tests: a SQLite VFS that wraps the default one
// and a replacement of the runtime's file calls (runtime/file_calls.h), both
// counting one sequence of operations and failing the k-th (a full disk or
// an I/O error), as a failing disk would.
//
//   FaultScope faults;                       // installs both, disarmed
//   fault_arm({FAULT_ALL, k, SQLITE_FULL, /*persist=*/1, folder});
//   ... run the scenario ...
//   fault_disarm();                          // the disk is fine again
//   bool walked_past_end = fault_fired() == 0;
//
// Only operations on files whose path starts with the plan's prefix count
// (every runtime write and flush counts: they name no path). Within a
// scope the VFS is SQLite's default: every connection opened meanwhile
// goes through it.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
  FAULT_OPEN = 1,      // xOpen
  FAULT_WRITE = 2,     // xWrite, and the runtime's write
  FAULT_SYNC = 4,      // xSync, and the runtime's fsync
  FAULT_TRUNCATE = 8,  // xTruncate
  FAULT_DELETE = 16,   // xDelete, and the runtime's unlink
  FAULT_RENAME = 32,   // the runtime's rename
  FAULT_MKDIR = 64,    // the runtime's mkdir
  FAULT_ALL = 127,
};

struct FaultPlan {
  uint32_t ops = FAULT_ALL;  // the kinds that count and may fail
  int64_t fail_at = 0;       // the k-th counted operation fails (1-based; 0: none)
  int error = 0;             // SQLITE_FULL (errno ENOSPC) or SQLITE_IOERR (EIO)
  int persist = 1;           // 1: every later counted operation fails too
  std::string prefix;        // paths counted: those starting with it ("": all)
};

// Registers the VFS as SQLite's default and replaces the runtime's file
// calls for its life; disarmed. One scope at a time.
class FaultScope {
 public:
  FaultScope();
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

// Starts counting from 0 under the plan.
void fault_arm(const FaultPlan& plan);
// Nothing fails any more (counting goes on).
void fault_disarm();
// Counted operations since fault_arm.
int64_t fault_count();
// Faults injected since fault_arm.
int64_t fault_fired();
// "xWrite 3 of m.db-wal" for the first injected fault ("" when none).
std::string fault_first();
