// The calls area: what the calls hand an engine when they are set up on it
// (engine/call_area.h). Its operations are defined with the parts they
// belong to: the one-to-one calls in calls/call_signalling.cpp, the media
// object's reports in calls/media.cpp, the TURN servers in calls/ice.cpp,
// the group call and the SFU messages in calls/groupcall.cpp; the rest in
// calls/call_area.cpp.
#pragma once

#include "engine/call_area.h"

class CallsArea final : public CallArea {
 public:
  int32_t call_place(CAPI* engine, const char* address, int32_t video) override;
  int32_t call_answer(CAPI* engine, int32_t ignored, int32_t video, int32_t take_waiting) override;
  int32_t call_hangup(CAPI* engine, uint32_t call_id, int32_t status, int32_t reject_waiting) override;
  int32_t call_mute(CAPI* engine, int32_t audio, int32_t video, int32_t mute) override;
  int32_t call_hold(CAPI* engine, int32_t on) override;
  int32_t call_prepare_media(CAPI* engine, int32_t disable_turn) override;
  int32_t call_send_info(CAPI* engine, uint64_t value, uint16_t a, uint16_t b) override;
  int32_t call_has_waiting(CAPI* engine) override;
  uint32_t call_get_id(CAPI* engine) override;
  int32_t call_set_external_state(CAPI* engine, int32_t busy_status, int32_t event) override;
  int32_t call_get_mute_state(CAPI* engine) override;
  int32_t call_get_type(CAPI* engine, uint32_t uid, uint32_t gid) override;
  const char* call_get_peer(CAPI* engine) override;
  int32_t set_call_option(CAPI* engine, int32_t option, int32_t value, void* pointer) override;
  void set_call_factory(CAPI* engine, int32_t video, CallFactory factory) override;
  int32_t call_observer_event(CAPI* engine, int32_t event, const void* data, int32_t len) override;
  int32_t on_call_state(CAPI* engine, int32_t state) override;
  int32_t on_call_data(CAPI* engine, const void* data, int32_t len) override;
  int32_t on_ice_server(CAPI* engine, int32_t kind, const char* url, const char* user, const char* credential) override;
  int32_t groupcall_start(CAPI* engine, uint32_t gid) override;
  int32_t groupcall_join(CAPI* engine, int32_t ignored) override;
  int32_t groupcall_leave(CAPI* engine, int32_t ignored) override;
  int32_t groupcall_add_local_stream(CAPI* engine, uint32_t stream, uint32_t flags) override;
  int32_t groupcall_call(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size,
                         int32_t ask) override;
  int32_t groupcall_hangup(CAPI* engine, uint32_t uid, uint32_t stream) override;
  int32_t groupcall_mute(CAPI* engine, uint32_t uid, uint32_t stream, int32_t audio, int32_t video,
                         int32_t mute) override;
  int32_t groupcall_set_resolution(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t size,
                                   int32_t ignored) override;
  int32_t groupcall_send_media_data(CAPI* engine, uint32_t uid, uint32_t stream, uint32_t size, int32_t type,
                                    const char* text, const char* text2, uint32_t value) override;
  void groupcall_send_message(CAPI* engine, uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d,
                              const uint32_t* pairs, int32_t count) override;
  int32_t groupcall_send_text(CAPI* engine, uint32_t a, uint32_t b, const char* text) override;
  int32_t sfu_send(CAPI* engine, uint32_t gid, const void* data, int32_t len) override;
  int32_t sfu_send_participant(CAPI* engine, void* record, int32_t mode) override;
  int32_t sfu_send_info(CAPI* engine, void* info, int32_t flag) override;
  int64_t check_timers(CAPI* engine) override;
  int on_delivery(CAPI* engine, MessageParams* params) override;
  int on_call_message(CAPI* engine, MessageParams* params, const char* peer, const void* data, int32_t len, int linked,
                      int replay) override;
  int on_groupcall_message(CAPI* engine, MessageParams* params, const void* data, int32_t len) override;
  void reset_ice_provider(CAPI* engine) override;
  void account_end(CAPI* engine) override;
  void release(CAPI* engine) override;
};

// Sets the calls up on a new engine, before it is started or handed out:
// the call state's defaults (calls_init), then the engine holds the calls
// area. 0; -1 when the call state could not be made (the engine keeps the
// plain area). A second set-up of the same engine does nothing.
int calls_area_attach(CAPI* engine);
