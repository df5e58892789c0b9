// Releasing an engine in a test whose leak checker must not count what the
// engine keeps for the process (its pool, its tables): a copy of the
// engine's bytes, taken just before its release, keeps those blocks
// reachable.
#pragma once

#include <atomic>
#include <cstring>

#include "engine/capi.h"
#include "store/dbapp.h"

// Deletes the engine (plain or storage-backed) after keeping its bytes.
inline void release_keeping_blocks(CAPI* engine) {
#if !defined(__SANITIZE_THREAD__)
  static unsigned char kept[16][sizeof(DBApp)];
  static std::atomic<int> next{0};
  const size_t size = dynamic_cast<const DBApp*>(engine) ? sizeof(DBApp) : sizeof(CAPI);
  memcpy(kept[next++ % 16], dynamic_cast<const void*>(engine), size);
#endif
  delete static_cast<IKestro*>(engine);
}
