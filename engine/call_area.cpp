// The engine's call operations: each forwards to the calls area the engine
// holds (engine/call_area.h), the plain one until the calls are set up. The
// few that need nothing of the calls (the ICE cache in the settings, the
// TURN credentials kept in the engine, the media object's log) are the
// engine's own.
#include "engine/call_area.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/capi.h"
#include "engine/holds.h"
#include "runtime/log.h"

// ---- The plain area ---------------------------------------------------------------

int32_t CallArea::call_place(CAPI*, const char*, int32_t) { return -1; }
// The parameters stay unnamed because the plain area reads none of them, not even the engine. NULL
// pointers and out-of-range numbers are therefore harmless here, and an argument cannot change the
// answer.
int32_t CallArea::call_answer(CAPI*, int32_t, int32_t, int32_t) { return -1; }
int32_t CallArea::call_hangup(CAPI*, uint32_t, int32_t, int32_t) { return -1; }
int32_t CallArea::call_mute(CAPI*, int32_t, int32_t, int32_t) { return -1; }
int32_t CallArea::call_hold(CAPI*, int32_t) { return -1; }
int32_t CallArea::call_prepare_media(CAPI*, int32_t) { return -1; }
int32_t CallArea::call_send_info(CAPI*, uint64_t, uint16_t, uint16_t) { return -1; }
int32_t CallArea::call_has_waiting(CAPI*) { return 0; }
uint32_t CallArea::call_get_id(CAPI*) { return 0; }
int32_t CallArea::call_set_external_state(CAPI*, int32_t, int32_t) { return -1; }
int32_t CallArea::call_get_mute_state(CAPI*) { return 0; }
int32_t CallArea::call_get_type(CAPI*, uint32_t, uint32_t) { return 0; }
const char* CallArea::call_get_peer(CAPI*) { return nullptr; }
int32_t CallArea::set_call_option(CAPI*, int32_t, int32_t, void*) { return -1; }
void CallArea::set_call_factory(CAPI*, int32_t, CallFactory) {}
int32_t CallArea::call_observer_event(CAPI*, int32_t, const void*, int32_t) { return -1; }
// The media object's reports answer 0 from here to on_ice_server, while call_observer_event above
// answers -1. A report that arrives before the calls are set up is swallowed, not handed back as a
// failure.
int32_t CallArea::on_call_state(CAPI*, int32_t) { return 0; }
int32_t CallArea::on_call_data(CAPI*, const void*, int32_t) { return 0; }
int32_t CallArea::on_ice_server(CAPI*, int32_t, const char*, const char*, const char*) { return 0; }
int32_t CallArea::groupcall_start(CAPI*, uint32_t) { return -1; }
int32_t CallArea::groupcall_join(CAPI*, int32_t) { return -1; }
int32_t CallArea::groupcall_leave(CAPI*, int32_t) { return -1; }
int32_t CallArea::groupcall_add_local_stream(CAPI*, uint32_t, uint32_t) { return -1; }
int32_t CallArea::groupcall_call(CAPI*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t) { return -1; }
int32_t CallArea::groupcall_hangup(CAPI*, uint32_t, uint32_t) { return -1; }
int32_t CallArea::groupcall_mute(CAPI*, uint32_t, uint32_t, int32_t, int32_t, int32_t) { return -1; }
int32_t CallArea::groupcall_set_resolution(CAPI*, uint32_t, uint32_t, uint32_t, int32_t) { return -1; }
int32_t CallArea::groupcall_send_media_data(CAPI*, uint32_t, uint32_t, uint32_t, int32_t, const char*, const char*,
                                            uint32_t) {
  return -1;
}
void CallArea::groupcall_send_message(CAPI*, uint16_t, uint32_t, uint32_t, uint16_t, uint64_t, const uint32_t*,
                                      int32_t) {}
int32_t CallArea::groupcall_send_text(CAPI*, uint32_t, uint32_t, const char*) { return -1; }
int32_t CallArea::sfu_send(CAPI*, uint32_t, const void*, int32_t) { return -1; }
int32_t CallArea::sfu_send_participant(CAPI*, void*, int32_t) { return -1; }
int32_t CallArea::sfu_send_info(CAPI*, void*, int32_t) { return -1; }
// The 0 tells the caller that no call timer is pending. It is not a delay of zero milliseconds: a
// loop that took it as one would come back at once, again and again.
int64_t CallArea::check_timers(CAPI*) { return 0; }
// This must not be 0: 0 would claim the status record for a call, and the engine would then report
// it to its own listener.
int CallArea::on_delivery(CAPI*, MessageParams*) { return -1; }
int CallArea::on_call_message(CAPI*, MessageParams*, const char*, const void*, int32_t, int, int) { return 0; }
int CallArea::on_groupcall_message(CAPI*, MessageParams*, const void*, int32_t) { return 0; }
// The three empty bodies from here on have to exist. Engine destruction calls reset_ice_provider
// and release through call_area without asking whether the calls were ever set up, so on the plain
// area both must be callable and do nothing.
void CallArea::reset_ice_provider(CAPI*) {}
void CallArea::account_end(CAPI*) {}
void CallArea::release(CAPI*) {}

// The object is built on the first call, which C++ guarantees to happen once even when threads
// race for it, so it can be used whatever the order in which other static objects are initialised.
// Every caller gets the same address, which works because the area has no fields.
CallArea* call_area_plain() {
  static CallArea plain;
  return &plain;
}

// ---- The engine's call operations -------------------------------------------------

int32_t CAPI::call_place(const char* address, int32_t video) { return call_area->call_place(this, address, video); }
// This forwarder, like the others, puts the engine first and passes the remaining arguments on in
// the same order, unchecked. The virtual call picks whichever area the engine holds at that
// moment. call_area is not tested for NULL, so it must point to an area for as long as the engine
// can be called.
int32_t CAPI::call_answer(int32_t ignored, int32_t video, int32_t take_waiting) {
  return call_area->call_answer(this, ignored, video, take_waiting);
}
int32_t CAPI::call_hangup(uint32_t call_id, int32_t status, int32_t reject_waiting) {
  return call_area->call_hangup(this, call_id, status, reject_waiting);
}
int32_t CAPI::call_mute(int32_t audio, int32_t video, int32_t mute) {
  return call_area->call_mute(this, audio, video, mute);
}
int32_t CAPI::call_hold(int32_t on) { return call_area->call_hold(this, on); }
int32_t CAPI::call_prepare_media(int32_t disable_turn) { return call_area->call_prepare_media(this, disable_turn); }
int32_t CAPI::call_send_info(uint64_t value, uint16_t a, uint16_t b) {
  return call_area->call_send_info(this, value, a, b);
}
int32_t CAPI::call_has_waiting() { return call_area->call_has_waiting(this); }
uint32_t CAPI::call_get_id() { return call_area->call_get_id(this); }
int32_t CAPI::call_set_external_state(int32_t busy_status, int32_t event) {
  return call_area->call_set_external_state(this, busy_status, event);
}
int32_t CAPI::call_get_mute_state() { return call_area->call_get_mute_state(this); }
// Reads a group record of the account: held, as a switch frees them.
int32_t CAPI::call_get_type(uint32_t uid, uint32_t gid) {
  // The lambda takes uid and gid by reference, so it has to run before this call returns and must
  // not be kept for later. The 0 handed to account_call equals the plain area's answer, and the
  // cast gives it the operation's return type.
  return account_call(this, "call_get_type", (int32_t)0, [&] { return call_area->call_get_type(this, uid, gid); });
}
// The area's pointer goes out as it is, with no copy made here. It is NULL on the plain area, so a
// caller has to test it before reading it as text.
const char* CAPI::call_get_peer() { return call_area->call_get_peer(this); }
int32_t CAPI::set_call_option(int32_t option, int32_t value, void* pointer) {
  return call_area->set_call_option(this, option, value, pointer);
}
void CAPI::set_call_factory(int32_t video, CallFactory factory) { call_area->set_call_factory(this, video, factory); }
int32_t CAPI::call_observer_event(int32_t event, const void* data, int32_t len) {
  return call_area->call_observer_event(this, event, data, len);
}
int32_t CAPI::on_call_state(int32_t state) { return call_area->on_call_state(this, state); }
// A NULL data or a negative len goes through as it came; checking the pair is left to the area
// that uses it.
int32_t CAPI::on_call_data(const void* data, int32_t len) { return call_area->on_call_data(this, data, len); }
int32_t CAPI::on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) {
  return call_area->on_ice_server(this, kind, url, user, credential);
}
int32_t CAPI::groupcall_start(uint32_t gid) { return call_area->groupcall_start(this, gid); }
int32_t CAPI::groupcall_join(int32_t ignored) { return call_area->groupcall_join(this, ignored); }
int32_t CAPI::groupcall_leave(int32_t ignored) { return call_area->groupcall_leave(this, ignored); }
int32_t CAPI::groupcall_add_local_stream(uint32_t stream, uint32_t flags) {
  return call_area->groupcall_add_local_stream(this, stream, flags);
}
int32_t CAPI::groupcall_call(uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size, int32_t ask) {
  return call_area->groupcall_call(this, uid, stream, flags, size, ask);
}
int32_t CAPI::groupcall_hangup(uint32_t uid, uint32_t stream) { return call_area->groupcall_hangup(this, uid, stream); }
int32_t CAPI::groupcall_mute(uint32_t uid, uint32_t stream, int32_t audio, int32_t video, int32_t mute) {
  return call_area->groupcall_mute(this, uid, stream, audio, video, mute);
}
int32_t CAPI::groupcall_set_resolution(uint32_t uid, uint32_t stream, uint32_t size, int32_t ignored) {
  return call_area->groupcall_set_resolution(this, uid, stream, size, ignored);
}
int32_t CAPI::groupcall_send_media_data(uint32_t uid, uint32_t stream, uint32_t size, int32_t type, const char* text,
                                        const char* text2, uint32_t value) {
  return call_area->groupcall_send_media_data(this, uid, stream, size, type, text, text2, value);
}
void CAPI::groupcall_send_message(uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d, const uint32_t* pairs,
                                  int32_t count) {
  call_area->groupcall_send_message(this, type, a, b, c, d, pairs, count);
}
int32_t CAPI::groupcall_send_text(uint32_t a, uint32_t b, const char* text) {
  return call_area->groupcall_send_text(this, a, b, text);
}
int32_t CAPI::sfu_send(uint32_t gid, const void* data, int32_t len) {
  return call_area->sfu_send(this, gid, data, len);
}
// The record's type is lost at this interface: nothing here checks what the pointer leads to, so
// caller and area have to agree on it.
int32_t CAPI::sfu_send_participant(void* record, int32_t mode) {
  return call_area->sfu_send_participant(this, record, mode);
}
int32_t CAPI::sfu_send_info(void* info, int32_t flag) { return call_area->sfu_send_info(this, info, flag); }

// ---- The engine's own ---------------------------------------------------------------

uint32_t CAPI::groupcall_get_gid() { return groupcall.gid.load(); }

// Keeps a copy of both texts in the engine, so the caller's strings may go once this returns. The
// first argument is not used. The pair is taken whole or not at all: both texts are checked before
// the first copy, so a refused call leaves the earlier credentials as they were.
int32_t CAPI::set_turn_credentials(int32_t, const char* user, const char* credential) {
  if (!user || !credential) return -1;
  size_t ul = strlen(user);
  size_t cl = strlen(credential);
  // An empty text is refused like one that is too long. A text of exactly TURN_TEXT_MAX characters
  // passes, and the copies below then write TURN_TEXT_MAX + 1 bytes with the NUL, so both arrays
  // must have room for that one byte more.
  if (ul == 0 || cl == 0 || ul > TURN_TEXT_MAX || cl > TURN_TEXT_MAX) return -1;
  memcpy(calls.turn_user, user, ul + 1);
  memcpy(calls.turn_credential, credential, cl + 1);
  return 0;
}

// Only a NULL value deletes the key; an empty string is stored like any other text. On an engine
// without storage both setting calls answer -1, so the provider learns that nothing was cached.
int32_t CAPI::ice_cache_store(const char* key, const char* value) {
  if (!key) return -1;
  return value ? set_setting(key, value) : delete_setting(key);
}

int32_t CAPI::ice_cache_load(const char* key, char** value) {
  // The result is cleared before anything can fail. With a NULL key, or on a plain engine whose
  // get_settings answers -1 without writing, the caller still finds NULL and may pass it to free.
  if (value) *value = nullptr;
  if (!key || !value) return -1;
  return get_settings(key, value);
}

// Media object events need no action from the engine; 0 is answered so that the media object does
// not see an error. on_call_media below does the same.
int32_t CAPI::on_call_event(int32_t) { return 0; }

int32_t CAPI::on_call_media(void*, int32_t, int32_t, void*) { return 0; }

int32_t CAPI::on_call_log(const char* format, ...) {
  // vsnprintf keeps at most 1023 characters and the NUL, so a longer line is cut, not written past
  // the array.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text is handed over as an argument of "%s", not as the format. A percent sign in
  // it, say from a URL, would otherwise be read as a conversion a second time.
  log_printf(0, nullptr, "KestroJNIWebrtc: %s", text);
  return 0;
}
