// File transfers as the engine's life cycle and the store reach them.
#include "services/file_transfer.h"

#include "engine/records.h"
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

int file_transfer_get_mode(CAPI*, uint64_t, RichInfo* rich) {
  // No transfer service is registered yet, so no file travels.
  rich->transfer_mode = 0;
  return 0;
}

int file_transfer_add_message(CAPI*, uint64_t, MessageParams*, RichInfo*) {
  // Mode 0, the only one file_transfer_get_mode gives so far, needs no
  // transfer.
  return -1;
}
