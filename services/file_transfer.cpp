// File transfers as the engine's life cycle reaches them.
#include "services/file_transfer.h"

#include "runtime/thread.h"

namespace {
// How long stop gives running transfers to notice they were stopped.
constexpr uint32_t kStopWaitMs = 500;
}  // namespace

void file_transfer_stop_all(CAPI*) {
  // Transfers are registered by the file-transfer service; none runs
  // before it does, so there is nothing to mark. The wait is part of the
  // contract stop relies on.
  sleep_ms(kStopWaitMs);
}
