// Phone-contact synchronisation: the application opens a sync, adds every
// phone number of its address book (and optionally a name) and closes the
// sync; the engine compares the canonical numbers with the list kept from
// the previous sync and hands the additions and deletions on, per 100, to
// the storage-backed engine's contact synchronisation (set_contacts_sync_state)
// or, with PHONE_SYNC_TO_APP, to the application (on_phone_contacts of the
// listener of index 0). A reminder thread asks the application to sync
// (on_phone_contacts(NULL, 0, 2)) once one was scheduled.
//
// The stored list: the setting "g_pc" holds the u64 array of the last sync
// that handed anything on, in the machine's byte order: PHONE_SYNC_MARKER,
// the numbers in ascending order, then 0. A value whose length is 0 or not a
// multiple of 8, or whose first entry is not the marker, counts as none.
// The last sync's time, entries, count and the default calling code it found
// are kept in the session state (SessionState::phone_sync_ms,
// phone_sync_counts, phone_country).
//
// State: one PhoneSync per engine object, made on first use and freed by the
// engine's release (PhoneService::release), which first ends the reminder
// thread and waits until it has let go of the state; a release made on the
// reminder thread itself (from its ask) leaves the freeing to that thread,
// which ends once the ask returns. From the release on no state is made for
// the engine: the sync operations then answer their failure value. The
// lists, their names and the schedule belong to the account: they end with
// it (PhoneService::account_end), and the next account's first sync
// compares with the list stored in its own file. Times are the engine's
// wall-clock milliseconds (now_ms); the reminder sleeps on the engine clock.
//
// Locking: PhoneSync::lock (recursive) guards every field of the state and
// both lists. The application's threads, the reminder thread and the
// listener callbacks share it. It is never held while the application is
// called: a sync's end gathers its batches under it and hands them on with
// it let go (PhoneSync::handing), and the reminder asks and sleeps without
// it. It is taken before the
// session lock and the store's locks, and never while either is held.
#pragma once

#include <cstdint>

#include "engine/upcalls.h"
#include "runtime/maps.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

class CAPI;

// Mode flags of contacts_sync_begin.
enum : uint32_t {
  PHONE_SYNC_KEEP_VALID = 0x1,     // keep numbers that parse as valid
  PHONE_SYNC_KEEP_INVALID = 0x2,   // keep numbers that parse as invalid
  PHONE_SYNC_KEEP_POSSIBLE = 0x4,  // keep numbers that parse as possible
  PHONE_SYNC_KEEP_NAMES = 0x10,    // keep the names given with the numbers
  PHONE_SYNC_TO_APP = 0x20,        // hand the batches to on_phone_contacts
  PHONE_SYNC_DEFAULT_MODE = 0x11,
};

enum : uint32_t {
  PHONE_SYNC_BATCH = 100,            // numbers per batch handed on
  PHONE_SYNC_MAX_ENTRIES = 65535,    // entries of one sync (16-bit counters)
  PHONE_SYNC_GROWTH = 1000,          // entries a full array grows by
  PHONE_SYNC_FIRST_CAPACITY = 2000,  // capacity when no sync completed before
  PHONE_SYNC_CAPACITY_MORE = 100,    // the last sync's entries + this
  PHONE_SYNC_CAPACITY_SLACK = 50,    // added to every capacity
  PHONE_SYNC_CAPACITY_MAX = 10000,   // capacity at the start of a sync
  PHONE_SYNC_POOL_GROWTH = 4096,
  PHONE_SYNC_NAME_ROOM = 32,  // pool bytes per entry for names (mode 0x10)
  PHONE_SYNC_RETRIES = 3,     // a failed sync is retried while below this
  PHONE_SYNC_ASK_CODE = 2,    // on_phone_contacts code of the reminder's ask
};

// Milliseconds of the scheduling and the reminder.
enum : uint64_t {
  PHONE_SYNC_DEBOUNCE_MS = 5000,      // schedule calls closer than this move the due time
  PHONE_SYNC_DELAY_FIRST_MS = 50,     // before any sync ran
  PHONE_SYNC_DELAY_FG_MS = 10000,     // in the foreground
  PHONE_SYNC_DELAY_BG_MS = 30000,     // in the background
  PHONE_SYNC_BG_STEP_MS = 5000,       // background wait: first wait and growth per round
  PHONE_SYNC_BG_MAX_MS = 30000,       // its longest wait
  PHONE_SYNC_BG_LONG_MAX_MS = 60000,  // its longest once in the background for longer than
  PHONE_SYNC_BG_LONG_MS = 60000,      //   this
  PHONE_SYNC_NO_ADDRESS_MS = 5000,    // wait while the own address is unknown
  PHONE_SYNC_QUIET_MS = 60000,        // no ask this soon after a sync started or ended
  PHONE_SYNC_QUIET_WAIT_MS = 61000,   //   waiting this long from it
  PHONE_SYNC_ASK_AGAIN_MS = 60000,    // wait after an unanswered ask
};

#define PHONE_SYNC_SETTING "g_pc"
constexpr uint64_t PHONE_SYNC_MARKER = 0x4a3c9e21b85d0f63ull;

// One list of canonical numbers: numbers[0] is PHONE_SYNC_MARKER; once the
// sync ended, the numbers ascend without repeats and a 0 ends them.
struct PhoneSyncList {
  U64Map names;  // number to name text (in pool); valid while has_names
  uint8_t has_names;
  uint64_t* numbers;  // in pool; NULL: no list
  AllocPool* pool;    // owns numbers and the name texts
  uint16_t entries;   // entries attempted, the marker and the end entry included
  uint16_t count;     // entries in numbers
  uint16_t capacity;  // entries numbers has room for
};

// The sync state of one engine. Every field: lock.
struct PhoneSync {
  mutex_t lock;  // recursive
  CAPI* engine;
  PhoneSync* next;         // the registry's list (its own lock)
  PhoneSyncList current;   // the open sync's
  PhoneSyncList previous;  // the last completed sync's
  uint8_t active;          // a sync is open
  uint8_t failed;          // the open sync lost an entry
  uint8_t scheduled;       // the application is to be asked to sync
  uint8_t thread_running;  // the reminder thread runs
  uint8_t unsorted;        // the open sync's numbers are out of order
  uint8_t retries;         // failed syncs in a row
  uint8_t own_known;       // the application set its own number or country
  uint16_t syncs_run;      // completed syncs of this run (saturates)
  uint32_t parse_flags;    // of the open sync
  uint32_t mode;           // of the open sync
  uint32_t sent;           // numbers handed on by the open sync
  uint64_t due_ms;         // when the reminder asks; 0 none
  uint64_t last_schedule_ms;
  uint64_t last_start_end_ms;  // last sync start or end
  uint32_t wake;               // changes whenever the reminder should look again
  uint8_t stopping;            // the engine is being released: the reminder ends
  cond_t ended;                // signalled when the reminder thread ends
  U64Map given;                // number to the copy of the name last handed out
  AllocPool* given_pool;       // holds those copies; NULL until the first
  // The engine was released from the reminder's own ask: the reminder frees
  // the state when it ends (nothing else holds it any more).
  uint8_t freed_by_reminder;
  uint32_t reminder_tid;  // the reminder thread's kernel id while it runs, else 0
  // The open sync's end hands its batches on with the lock let go: the sync
  // operations meanwhile answer as for a sync that is not open.
  uint8_t handing;
  struct PhoneSyncHandOn* gathering;  // where the end gathers the batches (under the lock)
  // Counts the ends of accounts (PhoneService::account_end): a sync whose
  // account ended while it handed its batches on keeps nothing.
  uint32_t account;
};

// The engine's sync state, made on first use; NULL when out of memory or
// once the engine is being released (CAPI::releasing).
PhoneSync* phone_sync_of(CAPI* engine);

// The name the open sync, else the previous sync, keeps for a number, as a
// copy that stays valid until the engine's release (a name handed out once
// is copied once); NULL when none (a blank name counts as none) or out of
// memory. Takes the lock.
const char* phone_sync_find_name(PhoneSync* sync, uint64_t number);

// The canonical number of a digit text (0 when none).
uint64_t phone_sync_number(const char* digits);

// Capacity of a new sync for the capacity given and the last sync's entries.
uint16_t phone_sync_capacity(int32_t given, uint16_t last_entries);

// Reads a stored list value: the numbers after the marker up to the end
// entry (or the value's end), sorted and without repeats, into a new pool;
// list->numbers stays NULL when the value is not a list. 0, or -1 when out
// of memory.
int phone_sync_list_load(PhoneSyncList* list, const uint8_t* data, uint32_t len);
// Frees a list's pool and names; the list becomes empty.
void phone_sync_list_free(PhoneSyncList* list);
// Sorts (when asked) the numbers after the marker and drops repeats; count
// shrinks accordingly (the end entry is not written).
void phone_sync_list_tidy(PhoneSyncList* list, int sort);

// The phone-number and address-book-sync area (services_setup registers it):
// the engine's phone_* operations (services/phone_ops.cpp) and its
// contacts_sync_* operations (services/phone_sync.cpp).
class PhoneService final : public PhoneArea {
 public:
  int32_t prepare(CAPI* e) override;
  int32_t set_mcc(CAPI* e, int32_t mcc) override;
  int32_t set_own_number(CAPI* e, const char* number, const char* country, PhoneNumberInfo* info) override;
  int32_t set_country(CAPI* e, const char* country, PhoneNumberInfo* info) override;
  int32_t get_country(CAPI* e, const char* country, PhoneNumberInfo* info) override;
  int32_t get_country_by_mcc(CAPI* e, int32_t mcc, PhoneNumberInfo* info) override;
  int32_t parse(CAPI* e, const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info) override;
  int32_t sync_begin(CAPI* e, uint32_t parse_flags, uint32_t mode_flags, int32_t capacity) override;
  int64_t sync_add(CAPI* e, const char* number, const char* name) override;
  int32_t sync_end(CAPI* e) override;
  int32_t sync_reset(CAPI* e) override;
  int32_t sync_schedule(CAPI* e) override;
  void release(CAPI* e) override;
  void account_end(CAPI* e) override;
};
