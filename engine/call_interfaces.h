// Interfaces between the engine and the call service: the observer through
// which an application's media object reports back, the listener of the
// ICE/TURN provider, and the factory through which the application supplies
// media objects. The engine implements the two listener interfaces privately.
#pragma once

#include <cstdint>

// The media object of one call, supplied by the application (its operations
// belong to the call service).
class KestroCall;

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
