// Interfaces between the engine and the call service: the observer through
// which an application's media object reports back, the listener of the
// ICE/TURN provider, and the factory through which the application supplies
// media objects. The engine implements the two listener interfaces privately.
#pragma once

#include <cstdint>

class INotify;
class KestroCallObserver;

// The media object of one call, supplied by the application through a
// CallFactory. Operations are in their fixed slot order; the engine calls
// the named ones (calls/media.cpp), the unnamed slots keep the table's
// layout and are never called. The engine never deletes an object: rtc_release ends its
// use, and it stays the factory's.
class KestroCall {
 public:
  virtual ~KestroCall() {}
  // First call on a new object.
  virtual void rtc_reset() = 0;
  virtual void rtc_set_uid(uint32_t own_uid) = 0;
  // Always 1.
  virtual void rtc_set_flag(uint8_t flag) = 0;
  virtual void rtc_unused_pair(uint32_t a, uint32_t b) = 0;
  virtual void rtc_unused_value(uint32_t a) = 0;
  virtual void rtc_set_observer(KestroCallObserver* observer) = 0;
  // The listener of channel 0 and the call id.
  virtual void rtc_set_listener(INotify* listener, uint32_t call_id) {}
  // Always 3.
  virtual void rtc_set_mode(int32_t mode) = 0;
  virtual void rtc_unused_four(uint32_t a, uint32_t b, uint32_t c, void* d) = 0;
  // flags: 1 audio, 2 video, 0x10 start with audio muted, 0x40 with video
  // muted; second argument 1.
  virtual int32_t rtc_start(uint32_t flags, int32_t one) = 0;
  // Starts media without peer data.
  virtual int32_t rtc_connect() = 0;
  // The peer's first media data.
  virtual int32_t rtc_set_remote_data(uint32_t peer_uid, const void* data, uint32_t len) = 0;
  virtual int32_t rtc_unused_1(void* a) = 0;
  // The call ended; the engine forgets the object.
  virtual int32_t rtc_release() = 0;
  // 0x10 audio muted, 0x20 audio unmuted, 0x40 video muted, 0x80 video unmuted.
  virtual int32_t rtc_mute(uint32_t bits) = 0;
  // Mute state of audio (video 0) or video; not called by the engine.
  virtual int32_t rtc_is_muted(int32_t video) = 0;
  virtual void rtc_add_stun_server(const char* url) = 0;
  virtual void rtc_add_turn_server(const char* url, const char* user, const char* credential) = 0;
  virtual int32_t rtc_unused_2(void* a) = 0;
  // Further media data of the peer.
  virtual int32_t rtc_add_remote_data(uint32_t peer_uid, const void* data, uint32_t len) = 0;
  virtual int32_t rtc_unused_3(void* a) = 0;
};

// Creates the media object of a call: (the factory's own address, early
// media flag) -> the object, or NULL on failure. One for audio and one for
// video calls.
typedef KestroCall* (*CallFactory)(void* factory, int32_t early_media);

// Reports of the media object to the engine. Operation order is fixed.
class KestroCallObserver {
 public:
  virtual ~KestroCallObserver() {}
  // 2 connected, 3 interrupted, 16 closed; other values only update state.
  virtual int32_t on_call_state(int32_t state) = 0;
  virtual int32_t on_call_event(int32_t event) = 0;
  // Local media data to be carried to the peer.
  virtual int32_t on_call_data(const void* data, int32_t len) = 0;
  virtual int32_t on_call_media(void* media, int32_t a, int32_t b, void* extra) = 0;
  virtual int32_t on_call_log(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Listener of the ICE/TURN provider. No destructor: never deleted through
// this interface.
class TurnProviderListener {
 public:
  // kind 1 STUN, 2 TURN, 0 end of the list.
  virtual int32_t on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) = 0;
  // Stores value under key; a NULL value deletes the key.
  virtual int32_t ice_cache_store(const char* key, const char* value) = 0;
  // A newly allocated copy of the stored value (the caller frees it).
  virtual int32_t ice_cache_load(const char* key, char** value) = 0;
};
