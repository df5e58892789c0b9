// Group calls as the engine's receive path reaches them.
#include "calls/groupcall.h"

#include "engine/capi.h"

// No conference is joined before group-call signalling runs: a received
// packet concerns no conference of this engine.
int groupcall_process_message(CAPI*, MessageParams*, const void*, int32_t) { return 0; }
