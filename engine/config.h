// The service's configuration of a client: two TLV blocks of the login
// response.
//
//   SessionConfig (login response item 48): connection and account settings
//   FeatureConfig (login response item 49): optional features
//
// The engine keeps each block twice: the raw bytes as received (saved with
// the session state) and a decoded structure with defaults. Blob fields of the
// decoded structures are views into the kept raw bytes: a block is stored
// and decoded again within one hold of the session lock, under which other
// threads read the views, and every store or clear of a block is followed by
// its apply.
//
// Value rules of both blocks: an integer field is set to 0 and then takes the
// item's little-endian value when the value is not longer than the field (a
// longer value leaves 0, not the default). Item type 0 is skipped, type 2 ends
// the block, unknown types are skipped, an item that runs past the end stops
// the decoding (fields read so far and the defaults of the rest stay).
//
// Texts that the engine uses as C strings (own address, application names,
// TURN hosts) must carry a zero byte inside their value; one without is not
// taken, so no reader runs past the block. Log texts are used with their
// length.
#pragma once

#include <cstdint>

#include "runtime/pool.h"       // Blob
#include "runtime/ratelimit.h"  // RateLimit
#include "runtime/tlv.h"

class CAPI;

// ---- TLV lists of the service (configuration blocks, login answers, token
// payloads) --------------------------------------------------------------

// A little-endian value of at most sizeof(T) bytes; a longer value gives 0.
template <class T>
inline void tlv_take_uint(T* out, const uint8_t* value, uint32_t len) {
  *out = 0;
  if (len > sizeof(T)) return;
  uint64_t v = 0;
  for (uint32_t i = 0; i < len; i++) v |= (uint64_t)value[i] << (8 * i);
  *out = (T)v;
}

enum : uint16_t { TLV_END_ITEM = 2 };

// Bounds of what the service's SessionConfig asks: the pause between batches
// is at most an hour, as long as the longest retry wait the engine takes
// from a login answer, so no value stops sending for good; the default
// expiry fits the signed expiry of a message.
constexpr uint64_t SESSION_SEND_DELAY_MAX_US = 3600ull * 1000000;
constexpr uint32_t SESSION_EXPIRY_MAX_S = 0x7FFFFFFF;

// Calls visit(type, value, len) for the items of bytes in order until the
// end of the bytes, an item cut short, a visit that answers non-zero, or
// (with stop_at_end) the end item. Items of type 0 are skipped.
template <class Visit>
inline void tlv_walk(const uint8_t* bytes, uint32_t len, int stop_at_end, Visit visit) {
  if (!bytes) return;
  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(bytes), len);
  uint16_t type = 0;
  uint32_t n = 0;
  const uint8_t* value = nullptr;
  while (tlv_get(&c, &type, &n, &value) == 0) {
    if (stop_at_end && type == TLV_END_ITEM) return;
    if (type != 0 && visit(type, value, n)) return;
  }
}

struct SessionConfig {
  uint32_t value_3;          // 3: 0 asks for flag 0x8 in the login request
  uint32_t system_uid;       // 4: peer of address-less control messages (-1)
  Blob own_address;          // 32 (string)
  Blob app_name;             // 33 (string)
  Blob turn_host;            // 34 (string)
  Blob text_35;              // 35: kept
  Blob start_log[2];         // 36, 37: written to the log by start
  Blob online_log[2];        // 40, 41: written to the log on each login
  uint16_t keepalive_s;      // 6: keepalive interval (600)
  uint16_t sock_idle_s;      // 7: socket keepalive idle time (60; 0: not set)
  uint16_t sock_interval_s;  // 8: socket keepalive probe interval (10)
  uint16_t sock_count;       // 9: socket keepalive probe count (1)
  uint32_t msg_rate_max;     // 20..22: message rate limit, first rule and
  uint32_t msg_rate_window;  //   step multipliers
  uint32_t msg_rate_steps;
  uint32_t loc_rate_max;  // 23..25: location rate limit
  uint32_t loc_rate_window;
  uint32_t loc_rate_steps;
  uint32_t call_limit_s;      // 14: longest call (0: none)
  uint64_t send_delay_us;     // 10: pause between batches, sent in 20 ms units (200000; at most an hour)
  uint32_t default_expiry_s;  // 12: default message expiry (2592000; at most 2^31 - 1)
  uint16_t batch_max;         // 11: most messages in one batch (32)
  uint16_t value_13;          // 13: reported by get_session_config_13 (100)
};

struct FeatureConfig {
  uint32_t value_4;           // 4: sent back as login request item 9
  uint8_t value_3;            // 3: sent back as login request item 6
  Blob app_name;              // 8 (string; used when its length is at least 2)
  Blob text_9;                // 9: kept
  uint32_t value_5;           // 5
  uint32_t value_6;           // 6 (3)
  uint32_t value_7;           // 7 (15)
  uint32_t call_permissions;  // 16 (63)
  uint32_t call_limit_s;      // 17: longest call (0: none)
  Blob turn_host;             // 18 (string): TURN host for on-premise use
  uint32_t value_19;          // 19 (7)
  uint32_t value_20;          // 20
  // Location-service parameters 32..47 (defaults in config.cpp).
  uint32_t loc_41, loc_42, loc_47, loc_43, loc_45, loc_44, loc_46, loc_32, loc_36, loc_35, loc_34, loc_33, loc_38,
      loc_37, loc_39, loc_40;
  uint32_t value_50;  // 50
  uint32_t value_51;  // 51
};

// A raw block as received: capacity, length (0: no block) and the bytes.
struct ConfigBlock {
  uint32_t capacity;
  uint32_t len;
  uint8_t* data;
};

// The engine's configuration state (one member of CAPI).
struct ConfigState {
  ConfigBlock session_raw = {};  // saved with the session state
  ConfigBlock feature_raw = {};
  SessionConfig session = {};
  FeatureConfig feature = {};
  // The own address of the last applied SessionConfig (heap copy, NULL none):
  // a change is reported to the default listener.
  char* applied_own_address = {};
  // Rate limiters rebuilt from the SessionConfig: sending messages and the
  // location settings.
  RateLimit message_limit = {};
  RateLimit location_limit = {};
};

// Locks of the rate limiters, empty blocks, the defaults. 0.
int config_state_init(CAPI* engine);

void session_config_defaults(SessionConfig* block);
// Zeroes the block, writes the defaults, then reads the items.
void session_config_decode(const uint8_t* bytes, uint32_t len, SessionConfig* block);
void feature_config_defaults(FeatureConfig* block);
// Zeroes the block, writes the defaults when asked, reads the items; with
// defaults, the item-47 field is set to its default again after reading.
void feature_config_decode(const uint8_t* bytes, uint32_t len, int with_defaults, FeatureConfig* block);

// Copies bytes into a raw block: a larger block gets a new buffer of len + 512
// bytes (the old one is released after the copy). len 0 empties it. 0, or -1
// when out of memory (the block is then empty). The decoded views of the
// block's kind must be decoded again before the session lock is released.
int config_block_store(ConfigBlock* block, const uint8_t* bytes, uint32_t len);

// A block of a login response (feature 0: SessionConfig, 1: FeatureConfig)
// replaces the raw block and is decoded in the same hold of the session
// lock, so no decoded view outlives the buffer it pointed into; the apply
// below follows once the response was read. 0, or -1 as config_block_store.
int config_block_take(CAPI* engine, int feature, const uint8_t* bytes, uint32_t len);

// Decode the kept raw block into the engine's structure and apply it. With
// notify (a login response) a changed own address is reported to the default
// listener, the end-to-end context takes it, and the rate limiters are
// rebuilt; without (session-state load) only the decoding and the values the
// engine's queries report are applied.
// An empty raw block applies the defaults.
void session_config_apply(CAPI* engine, int notify);
void feature_config_apply(CAPI* engine, int notify);
// The longest call the service allows: the smaller of both blocks' limits,
// where 0 (none) gives way to the other.
void config_call_limit_apply(CAPI* engine);
// Empties both raw blocks and applies the defaults in their place (no
// notify), the call limit with them: nothing decoded from the blocks stays.
void config_blocks_clear(CAPI* engine);
