// Bodies that the listener interface gives itself: the notifications that a
// listener may ignore answer 0 (or nothing) unless it overrides them.
#include "engine/interfaces.h"

int32_t INotify::dispatch_system_message(MessageParams*, const char*, const void*, int32_t) { return 0; }

int32_t INotify::on_uid_mapping(uint32_t, const char*, PeerEntry*) { return 0; }

int32_t INotify::on_group_record(PeerEntry*) { return 0; }

int32_t INotify::on_profile_time(uint32_t, const char*, uint32_t, uint32_t, uint32_t) { return 0; }

int32_t INotify::on_profile_list(uint64_t, const void*, int32_t) { return 0; }

void INotify::on_sync_end(uint32_t, uint32_t, uint64_t) {}
