// Group calls over a selective forwarding unit, as the engine's receive path
// reaches them.
#pragma once

#include <cstdint>

class CAPI;
struct MessageParams;

// One received group-call packet (channel 144). 0.
int groupcall_process_message(CAPI* engine, MessageParams* params, const void* data, int32_t len);
