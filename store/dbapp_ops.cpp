// DBApp's storage-backed engine operations: the key-value settings, new
// message ids, table resets, the newest message and the newest profile
// time. Most check for the store and call the table operation; the id
// generator and the typed settings carry their own rules.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/random.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_store.h"
#include "store/schema.h"
#include "store/settings_store.h"
#include "store/uid_map.h"

namespace {

// Scans every slot. A slot holding 0 cannot match a candidate, because message_id_candidate never
// returns 0. new_message_id calls this with ids_lock held.
bool is_recent(const DBApp* app, uint32_t value) {
  for (uint32_t id : app->recent_ids)
    if (id == value) return true;
  return false;
}

// Shifts the ids down one slot, so the oldest, at index 0, drops out and the newest is last. The
// caller holds ids_lock.
void remember_id(DBApp* app, uint32_t value) {
  for (uint32_t i = 1; i < DBAPP_RECENT_IDS; i++) app->recent_ids[i - 1] = app->recent_ids[i];
  app->recent_ids[DBAPP_RECENT_IDS - 1] = value;
}

}  // namespace

// Draws until the result is nonzero. Bits set in forced are cleared and values is then ORed in
// whole: with forced 0x07 and values 0x05, a draw of 0x12345678 becomes 0x1234567D. With forced 0,
// values is ignored.
uint32_t message_id_candidate(uint32_t (*draw)(void), uint8_t forced, uint8_t values) {
  for (;;) {
    uint32_t value = draw();
    if (forced) value = (value & ~(uint32_t)forced) | values;
    if (value != 0) return value;
  }
}

// Returns -1 when no store is held, as the other settings calls here do.
int32_t DBApp::set_setting(const char* name, const char* value) {
  return store_call(this, [&](MessageStore* held) { return held ? setKey(held, name, value) : -1; });
}

int32_t DBApp::delete_setting(const char* name) {
  return store_call(this, [&](MessageStore* held) { return held ? deleteKey(held, name) : -1; });
}

int32_t DBApp::get_settings(const char* name, char** value) {
  return store_call(
      this, [&](MessageStore* held) { return held ? getKeys(held, name, value, static_cast<INotify*>(this)) : -1; });
}

int32_t DBApp::free_setting(char* value) {
  free(value);
  return 0;
}

int32_t DBApp::set_setting_int(const char* name, uint64_t value) {
  // The largest uint64_t has 20 decimal digits, so the text and its NUL fit.
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  return set_setting(name, text);
}

// The default covers a null name, a failed read and a missing value. Stored text that does not
// start with a number gives 0, not the default.
uint64_t DBApp::get_setting_int(const char* name, uint64_t default_value) {
  char* text = nullptr;
  if (!name || get_settings(name, &text) < 0 || !text) return default_value;
  uint64_t value = strtoull(text, nullptr, 10);
  free_setting(text);
  return value;
}

int32_t DBApp::count_settings(const char* name, const char* value) {
  return store_call(this, [&](MessageStore* held) { return held ? countKeys(held, name, value) : -1; });
}

int32_t DBApp::set_setting_binary(const char* name, const void* data, int32_t len) {
  return store_call(this, [&](MessageStore* held) { return held ? setKeyBinary(held, name, data, len) : -1; });
}

int32_t DBApp::get_setting_binary(const char* name, Blob* out) {
  if (!out) return -1;
  return store_call(this, [&](MessageStore* held) {
    // Without a store the blob is still emptied, so the caller finds no stale pointer in it.
    if (!held) {
      *out = Blob{0, 0, nullptr};
      return -1;
    }
    return getKeyBinary(held, name, out);
  });
}

uint32_t DBApp::new_message_id() {
  uint8_t forced = 0, values = 0;
  if (state) {
    // Both bytes are copied under one lock so they match, and it is released before ids_lock is
    // taken.
    session_lock(this);
    forced = state->msgid_forced;
    values = state->msgid_values;
    session_unlock(this);
  }
  return store_call(this, [&](MessageStore* held) {
    // Held from the check to remember_id, so two threads cannot pick the same fresh id.
    mutex_lock(&ids_lock);
    uint32_t value = 0;
    for (uint32_t attempt = 0; attempt < DBAPP_ID_TRIES; attempt++) {
      value = message_id_candidate(random32, forced, values);
      if (is_recent(this, value)) continue;
      // The recent list also covers ids handed out but not yet stored. Without a store it is the
      // only check.
      if (held && messageExists(held, value) > 0) continue;
      remember_id(this, value);
      break;
    }
    mutex_unlock(&ids_lock);
    return value;
  });
}

int32_t DBApp::reset_database(uint32_t mask) {
  LOG_E("resetting database: %u\n", mask);
  return store_call(this, [&](MessageStore* held) { return held ? resetTables(held, mask) : -1; });
}

uint64_t DBApp::last_message(const char* address, uint64_t* time_ms) {
  return store_call(this, [&](MessageStore* held) -> uint64_t {
    if (!held) {
      if (time_ms) *time_ms = 0;
      return 0;
    }
    return getLastMessage(held, address, time_ms);
  });
}

// The argument is ignored: the result is the maximum over the store, or 0 without one.
uint32_t DBApp::get_contact_profile_time(uint32_t) {
  return store_call(this, [&](MessageStore* held) -> uint32_t { return held ? getMaxProfileTime(held) : 0; });
}
