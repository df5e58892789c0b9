// A listener that answers every engine event with nothing: tests derive from
// it and override only the events they watch.
#pragma once

#include "engine/interfaces.h"

// Holds no fields and touches none of its arguments, so a call from the engine's worker or from an
// application thread shares nothing here. A derived class that records what it sees must guard its
// own state, as Releaser does with atomics. Marking its methods override matters: with a signature
// that differs slightly, the constant answer here would still run and the test would see no event.
class QuietListener : public INotify {
 public:
  int32_t on_message(MessageParams*, const char*, const void*, int32_t) override { return 0; }
  int32_t on_message_bundle(MessageParams*, const char*, RichInfo*) override { return 0; }
  // UndeliverableSeen reads the status and the id from the MessageParams, not from the trailing
  // integer.
  int32_t on_message_status(MessageParams*, const char*, int32_t) override { return 0; }
  int32_t on_status_history(uint64_t, const char*, uint64_t, uint64_t) override { return 0; }
  // The one answer that is not 0: the ImageBuffer is left unfilled, and -1 keeps that apart from a
  // 0.
  int32_t on_file_image(int32_t, const char*, ImageBuffer*) override { return -1; }
  int32_t on_connection_status(int32_t, int32_t, uint8_t, void*) override { return 0; }
  int32_t on_presence(MessageParams*, const char*, int32_t, int32_t) override { return 0; }
  int32_t on_call(uint32_t, uint32_t, int32_t, const void*, int32_t, uint64_t, uint64_t, uint64_t, int32_t) override {
    return 0;
  }
  int32_t on_group_call(uint32_t, uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int32_t on_group_call_message(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const char*, const char*, uint32_t) override {
    return 0;
  }
  int32_t on_profile(ContactRecord*) override { return 0; }
  int32_t on_group_member(uint32_t, const Blob*, const Blob*, const Blob*, int32_t, uint64_t, int32_t) override {
    return 0;
  }
  int32_t on_group_profile(ProfileRecord*) override { return 0; }
  int32_t on_group_status(ProfileRecord*) override { return 0; }
  int32_t on_profile_entry(uint64_t, ContactRecord*) override { return 0; }
  int32_t on_location(uint64_t, uint8_t, uint8_t, uint32_t, const Blob*, uint32_t) override { return 0; }
  int32_t on_setting(const char*, const char*) override { return 0; }
  int32_t on_e2e_status(const char*, int32_t) override { return 0; }
  int32_t on_phone_contacts(void*, int32_t, int32_t) override { return 0; }
  int32_t on_ice_servers(uint32_t, const char*, const char*, const char*) override { return 0; }
};
