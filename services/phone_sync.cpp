// Phone-contact synchronisation: the sync operations of the engine's
// utilities interface, the comparison with the stored list, the batches
// handed on and the reminder thread.
#include "services/phone_sync.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/ratelimit.h"  // sort_u64
#include "runtime/strutil.h"
#include "services/phone.h"

// The batches of a finished sync in the order they go: gathered under the
// state's lock, handed on once it is let go (the application's listener
// may take them). numbers holds every batch's numbers one after another.
struct PhoneSyncHandOn {
  uint64_t* numbers;
  uint32_t count, capacity;  // of numbers
  uint32_t* sizes;           // per batch; the top bit marks a deletion
  uint32_t batches, batch_capacity;
};

namespace {

// Every engine's sync state; an entry is removed at its engine's release.
struct PhoneSyncRegistry {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  PhoneSync* first = nullptr;  // lock
};

PhoneSyncRegistry g_registry;

enum { NUMBER_TEXT = 21 };  // a u64 in decimal and its NUL

// ---- Lists --------------------------------------------------------------------

// A new list holding the marker: 0, or -1 when out of memory.
int list_create(PhoneSyncList* list, uint16_t capacity, size_t name_room) {
  memset(list, 0, sizeof *list);
  list->pool = allocpool_create((size_t)capacity * sizeof(uint64_t) + name_room + 64, PHONE_SYNC_POOL_GROWTH);
  if (!list->pool) return -1;
  list->numbers = static_cast<uint64_t*>(allocpool_alloc(list->pool, (size_t)capacity * sizeof(uint64_t)));
  if (!list->numbers || list->names.init() != 0) {
    phone_sync_list_free(list);
    return -1;
  }
  list->has_names = 1;
  list->capacity = capacity;
  list->numbers[0] = PHONE_SYNC_MARKER;
  list->count = 1;
  list->entries = 1;
  return 0;
}

// Room for PHONE_SYNC_GROWTH more entries: 0, or -1.
int list_grow(PhoneSyncList* list) {
  uint32_t capacity = list->capacity + PHONE_SYNC_GROWTH;
  if (capacity > PHONE_SYNC_MAX_ENTRIES) capacity = PHONE_SYNC_MAX_ENTRIES;
  if (capacity <= list->capacity) return -1;
  auto* numbers = static_cast<uint64_t*>(allocpool_alloc(list->pool, capacity * sizeof(uint64_t)));
  if (!numbers) return -1;
  memcpy(numbers, list->numbers, list->count * sizeof(uint64_t));
  list->numbers = numbers;
  list->capacity = (uint16_t)capacity;
  return 0;
}

void count_entry(PhoneSyncList* list) {
  if (list->entries < PHONE_SYNC_MAX_ENTRIES) list->entries++;
}

// Entries of a list before its end entry, from the first number on.
uint32_t list_numbers(const PhoneSyncList* list) {
  if (!list->numbers) return 0;
  uint32_t n = 1;
  while (n < list->count && list->numbers[n]) n++;
  return n - 1;
}

const char* list_name(PhoneSyncList* list, uint64_t number) {
  if (!list->numbers || !list->has_names) return nullptr;
  auto* name = static_cast<const char*>(list->names.get(number));
  return str_is_blank(name) ? nullptr : name;
}

int same_name(const char* a, const char* b) {
  int blank_a = str_is_blank(a), blank_b = str_is_blank(b);
  if (blank_a || blank_b) return blank_a && blank_b;
  return strcmp(a, b) == 0;
}

// ---- Session state ------------------------------------------------------------

int any_sync_ran(PhoneSync* sync) {
  if (sync->syncs_run) return 1;
  SessionState* s = sync->engine->get_session_state();
  if (!s) return 0;
  session_lock(sync->engine);
  int ran = s->phone_sync_ms != 0;
  session_unlock(sync->engine);
  return ran;
}

uint64_t last_sync_ms(CAPI* engine) {
  SessionState* s = engine->get_session_state();
  if (!s) return 0;
  session_lock(engine);
  uint64_t ms = s->phone_sync_ms;
  session_unlock(engine);
  return ms;
}

// The last sync's time and counts, and (when given) the default calling code.
void record_sync(CAPI* engine, const PhoneSyncList* list, uint64_t now, const uint16_t* country) {
  SessionState* s = engine->get_session_state();
  if (!s) return;
  session_lock(engine);
  s->phone_sync_ms = now;
  s->phone_sync_counts[0] = list->entries;
  s->phone_sync_counts[1] = list->count;
  if (country) s->phone_country = *country;
  session_unlock(engine);
  session_mark_save(engine);
}

// ---- Handing on ---------------------------------------------------------------

// One batch of at most PHONE_SYNC_BATCH numbers: 0 when handed on, -1 when
// there is no one to take it (no listener, no user id yet) or the engine's
// contact synchronisation refused it.
int deliver(PhoneSync* sync, const uint64_t* numbers, uint32_t n, int deletion) {
  char texts[PHONE_SYNC_BATCH][NUMBER_TEXT];
  Blob items[PHONE_SYNC_BATCH];
  const char* strings[PHONE_SYNC_BATCH];
  for (uint32_t i = 0; i < n; i++) {
    int len = snprintf(texts[i], NUMBER_TEXT, "%" PRIu64, numbers[i]);
    items[i] = Blob{0, (uint32_t)len, reinterpret_cast<uint8_t*>(texts[i])};
    strings[i] = texts[i];
  }
  CAPI* engine = sync->engine;
  if (sync->mode & PHONE_SYNC_TO_APP) {
    INotify* listener = engine->get_listener(0);
    if (!listener) {
      LOG_E("contacts_sync_end: no listener takes a batch of %u numbers\n", n);
      return -1;
    }
    listener->on_phone_contacts(items, (int32_t)n, deletion);
    return 0;
  }
  if (!engine->get_uid()) {
    LOG_E("contacts_sync_end: no user id yet for a batch of %u numbers\n", n);
    return -1;
  }
  uint32_t addition = deletion ? 0 : 1;
  // The application gets counted texts (Blob); the contact synchronisation
  // takes NUL-terminated ones.
  int32_t r = engine->set_contacts_sync_state(strings, (int32_t)n, addition, 1, 0,
                                              n == PHONE_SYNC_BATCH ? (int32_t)addition : 0, 0);
  if (r >= 0) return 0;
  LOG_E("contacts_sync_end: the contact synchronisation refused a batch of %u numbers (%d)\n", n, r);
  return -1;
}

constexpr uint32_t kDeletionBit = 0x80000000u;

void hand_on_free(PhoneSyncHandOn* h) {
  free(h->numbers);
  free(h->sizes);
  memset(h, 0, sizeof *h);
}

// Room for one more batch of n numbers. 0, -1 when out of memory.
int hand_on_room(PhoneSyncHandOn* h, uint32_t n) {
  if (h->count + n > h->capacity) {
    uint32_t capacity = h->capacity ? h->capacity * 2 : PHONE_SYNC_BATCH * 4;
    while (capacity < h->count + n) capacity *= 2;
    void* grown = realloc(h->numbers, capacity * sizeof *h->numbers);
    if (!grown) return -1;
    h->numbers = static_cast<uint64_t*>(grown);
    h->capacity = capacity;
  }
  if (h->batches == h->batch_capacity) {
    uint32_t capacity = h->batch_capacity ? h->batch_capacity * 2 : 16;
    void* grown = realloc(h->sizes, capacity * sizeof *h->sizes);
    if (!grown) return -1;
    h->sizes = static_cast<uint32_t*>(grown);
    h->batch_capacity = capacity;
  }
  return 0;
}

// Gathers numbers per PHONE_SYNC_BATCH into the sync's hand-on. 0, or -1
// when out of memory (logged).
int send_numbers(PhoneSync* sync, const uint64_t* numbers, uint32_t count, int deletion) {
  PhoneSyncHandOn* h = sync->gathering;
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < PHONE_SYNC_BATCH ? count - done : PHONE_SYNC_BATCH;
    if (hand_on_room(h, n) != 0) {
      LOG_E("contacts_sync_end: no memory for the batches of %u numbers\n", h->count + n);
      return -1;
    }
    memcpy(h->numbers + h->count, numbers + done, n * sizeof *numbers);
    h->count += n;
    h->sizes[h->batches++] = n | (deletion ? kDeletionBit : 0);
    done += n;
  }
  return 0;
}

// Hands the gathered batches on, with no lock held. The numbers handed on;
// *complete 0 when a batch was not (the rest is not tried).
uint32_t hand_on(PhoneSync* sync, const PhoneSyncHandOn* h, int* complete) {
  uint32_t sent = 0;
  *complete = 1;
  for (uint32_t b = 0, at = 0; b < h->batches; b++) {
    const uint32_t n = h->sizes[b] & ~kDeletionBit;
    if (deliver(sync, h->numbers + at, n, (h->sizes[b] & kDeletionBit) != 0) != 0) {
      *complete = 0;
      break;
    }
    sent += n;
    at += n;
  }
  return sent;
}

// Collects numbers of one kind and hands each full batch on.
struct Collector {
  uint64_t numbers[PHONE_SYNC_BATCH];
  uint32_t n;
  int deletion;
};

int collect(PhoneSync* sync, Collector* c, uint64_t number) {
  c->numbers[c->n++] = number;
  if (c->n < PHONE_SYNC_BATCH) return 0;
  c->n = 0;
  return send_numbers(sync, c->numbers, PHONE_SYNC_BATCH, c->deletion);
}

// Walks the current and the previous list in step and hands on what only
// one of them holds: additions and deletions. 0, or -1 when a batch was not
// handed on (nothing after it is).
int compare_lists(PhoneSync* sync) {
  const uint64_t* cur = sync->current.numbers;
  const uint64_t* prev = sync->previous.numbers;
  uint32_t cur_n = list_numbers(&sync->current) + 1, prev_n = list_numbers(&sync->previous) + 1;
  uint32_t i = 1, j = 1;
  Collector added = {{}, 0, 0}, deleted = {{}, 0, 1};
  int r = 0;
  while (r == 0 && i < cur_n && j < prev_n) {
    if (cur[i] == prev[j]) {
      i++;
      j++;
    } else if (cur[i] < prev[j]) {
      r = collect(sync, &added, cur[i++]);
    } else {
      r = collect(sync, &deleted, prev[j++]);
    }
  }
  if (r == 0) r = send_numbers(sync, added.numbers, added.n, 0);
  if (r == 0) r = send_numbers(sync, deleted.numbers, deleted.n, 1);
  if (r != 0) return r;
  if (i < cur_n) return send_numbers(sync, cur + i, cur_n - i, 0);
  return j < prev_n ? send_numbers(sync, prev + j, prev_n - j, 1) : 0;
}

// The stored list becomes the previous list (none when nothing usable is stored).
void load_stored_list(PhoneSync* sync) {
  Blob value = {0, 0, nullptr};
  sync->engine->get_setting_binary(PHONE_SYNC_SETTING, &value);
  if (value.data && phone_sync_list_load(&sync->previous, value.data, value.len) != 0) {
    LOG_E("contacts_sync_end: no memory for the stored list of %u bytes\n", value.len);
  }
  free(value.data);
}

void store_list(PhoneSync* sync) {
  CAPI* engine = sync->engine;
  engine->set_setting_binary(PHONE_SYNC_SETTING, sync->previous.numbers,
                             (int32_t)(sync->previous.count * sizeof(uint64_t)));
  save_settings(engine);
}

// Closes a sync that lost an entry or could not hand a batch on (locked):
// its list is dropped, the previous list stays, and up to two more syncs are
// scheduled. -2.
int32_t end_failed(PhoneSync* sync, uint64_t now) {
  CAPI* engine = sync->engine;
  record_sync(engine, &sync->current, now, nullptr);
  phone_sync_list_free(&sync->current);
  sync->active = 0;
  sync->last_start_end_ms = now;
  sync->wake++;
  if (sync->retries < UINT8_MAX) sync->retries++;
  if (sync->retries < PHONE_SYNC_RETRIES) engine->contacts_sync_schedule();
  return -2;
}

// The copy of a name handed out for number (locked): the one made before
// when it is still the name, else a new one. NULL when out of memory.
const char* give_name(PhoneSync* sync, uint64_t number, const char* name) {
  if (!sync->given_pool) {
    sync->given_pool = allocpool_create(PHONE_SYNC_POOL_GROWTH, PHONE_SYNC_POOL_GROWTH);
    if (!sync->given_pool) return nullptr;
    if (sync->given.init() != 0) {
      allocpool_cleanup(sync->given_pool);
      sync->given_pool = nullptr;
      return nullptr;
    }
  }
  auto* given = static_cast<const char*>(sync->given.get(number));
  if (given && strcmp(given, name) == 0) return given;
  char* copy = allocpool_strdup(sync->given_pool, name);
  if (copy) sync->given.put(number, copy);  // an earlier copy stays valid
  return copy;
}

// ---- Reminder -----------------------------------------------------------------

struct SleepState {
  PhoneSync* sync;
  uint32_t wake;
};

int woken(void* arg) {
  auto* s = static_cast<SleepState*>(arg);
  mutex_lock(&s->sync->lock);
  int changed = s->sync->wake != s->wake;
  mutex_unlock(&s->sync->lock);
  return changed;
}

// Sleeps ms of engine time, or until the schedule changes. Called with the
// lock held; returns without it.
void sleep_unlocked(PhoneSync* sync, uint64_t ms) {
  SleepState s = {sync, sync->wake};
  mutex_unlock(&sync->lock);
  engine_clock_sleep_until_fn(engine_clock_us() + ms * 1000, woken, &s);
}

// Frees a state no thread uses any more.
void sync_free(PhoneSync* sync) {
  phone_sync_list_free(&sync->current);
  phone_sync_list_free(&sync->previous);
  if (sync->given_pool) {
    sync->given.destroy();
    allocpool_cleanup(sync->given_pool);
  }
  cond_destroy(&sync->ended);
  mutex_destroy(&sync->lock);
  free(sync);
}

// Ends the thread's run: called with the lock held, releases it. The
// thread touches the state no more, but frees it when the engine was
// released from its own ask.
void* reminder_end(PhoneSync* sync) {
  sync->thread_running = 0;
  sync->reminder_tid = 0;
  sync->due_ms = 0;
  const int free_it = sync->freed_by_reminder;
  cond_broadcast(&sync->ended);
  mutex_unlock(&sync->lock);
  if (free_it) sync_free(sync);
  return nullptr;
}

// Longest wait of a round in the background.
uint64_t background_cap(CAPI* engine) {
  uint64_t changed = engine->foreground_changed_us.load();
  uint64_t now = engine_clock_us();
  return now > changed && now - changed > PHONE_SYNC_BG_LONG_MS * 1000 ? PHONE_SYNC_BG_LONG_MAX_MS
                                                                       : PHONE_SYNC_BG_MAX_MS;
}

void* reminder_thread(void* arg) {
  auto* sync = static_cast<PhoneSync*>(arg);
  CAPI* engine = sync->engine;
  uint64_t background_wait = 0;
  mutex_lock(&sync->lock);
  sync->reminder_tid = sys_gettid();
  mutex_unlock(&sync->lock);
  for (;;) {
    mutex_lock(&sync->lock);
    if (sync->active || !sync->scheduled || sync->stopping) return reminder_end(sync);
    if (!engine->is_foreground() && any_sync_ran(sync)) {
      uint64_t cap = background_cap(engine);
      background_wait = background_wait + PHONE_SYNC_BG_STEP_MS > cap ? cap : background_wait + PHONE_SYNC_BG_STEP_MS;
      sleep_unlocked(sync, background_wait);
      continue;
    }
    background_wait = 0;
    if (!sync->own_known && get_calling_code(0) == 0) {
      const char* address = engine->get_address();
      if (str_is_blank(address)) {
        sleep_unlocked(sync, PHONE_SYNC_NO_ADDRESS_MS);
        continue;
      }
      PhoneNumberInfo info;
      engine->phone_set_own_number(address, nullptr, &info);
    }
    uint64_t now = engine->now_ms();
    if (sync->due_ms && now < sync->due_ms) {
      sleep_unlocked(sync, sync->due_ms - now);
      continue;
    }
    sync->due_ms = 0;
    uint64_t last = sync->last_start_end_ms;
    uint64_t completed = last_sync_ms(engine);
    if (completed > last) last = completed;
    if (last && now >= last && now - last < PHONE_SYNC_QUIET_MS) {
      sleep_unlocked(sync, PHONE_SYNC_QUIET_WAIT_MS - (now - last));
      continue;
    }
    // Asked and left unanswered, the application is asked again only after a wait.
    sync->due_ms = now + PHONE_SYNC_ASK_AGAIN_MS;
    mutex_unlock(&sync->lock);
    INotify* listener = engine->get_listener(0);
    if (listener) listener->on_phone_contacts(nullptr, 0, PHONE_SYNC_ASK_CODE);
  }
}

// The engine's entry (registry lock held), NULL when it has none.
PhoneSync* registry_find(CAPI* engine) {
  PhoneSync* sync = g_registry.first;
  while (sync && sync->engine != engine) sync = sync->next;
  return sync;
}

// Marks the engine releasing (no state is made for it from here on) and
// takes its entry out of the registry; NULL when it has none.
PhoneSync* registry_take(CAPI* engine) {
  pthread_mutex_lock(&g_registry.lock);
  engine->releasing = 1;
  PhoneSync** at = &g_registry.first;
  while (*at && (*at)->engine != engine) at = &(*at)->next;
  PhoneSync* sync = *at;
  if (sync) *at = sync->next;
  pthread_mutex_unlock(&g_registry.lock);
  return sync;
}

}  // namespace

// ---------------------------------------------------------------------------
// State and lists
// ---------------------------------------------------------------------------

PhoneSync* phone_sync_of(CAPI* engine) {
  if (!engine) return nullptr;
  pthread_mutex_lock(&g_registry.lock);
  PhoneSync* sync = registry_find(engine);
  if (!sync && engine->releasing.load()) {
    LOG_EF("phone_sync", "the engine is being released: no contact-sync state is made\n");
  } else if (!sync) {
    sync = static_cast<PhoneSync*>(calloc(1, sizeof *sync));
    if (sync) {
      mutex_init_recursive(&sync->lock);
      cond_init(&sync->ended);
      sync->engine = engine;
      sync->next = g_registry.first;
      g_registry.first = sync;
    }
  }
  pthread_mutex_unlock(&g_registry.lock);
  return sync;
}

const char* phone_sync_find_name(PhoneSync* sync, uint64_t number) {
  mutex_lock(&sync->lock);
  const char* name = sync->active ? list_name(&sync->current, number) : nullptr;
  if (!name) name = list_name(&sync->previous, number);
  if (name) name = give_name(sync, number, name);
  mutex_unlock(&sync->lock);
  return name;
}

uint64_t phone_sync_number(const char* digits) {
  if (!digits) return 0;
  uint64_t n = 0;
  int len = 0;
  for (const char* p = digits; *p; p++, len++) {
    if (*p < '0' || *p > '9' || len >= 19) return 0;  // 19 digits always fit
    n = n * 10 + (uint64_t)(*p - '0');
  }
  return n;
}

uint16_t phone_sync_capacity(int32_t given, uint16_t last_entries) {
  uint32_t capacity = given > 0      ? (uint32_t)given
                      : last_entries ? (uint32_t)last_entries + PHONE_SYNC_CAPACITY_MORE
                                     : PHONE_SYNC_FIRST_CAPACITY;
  if (capacity > PHONE_SYNC_CAPACITY_MAX) capacity = PHONE_SYNC_CAPACITY_MAX;
  capacity += PHONE_SYNC_CAPACITY_SLACK;
  return (uint16_t)(capacity > PHONE_SYNC_CAPACITY_MAX ? PHONE_SYNC_CAPACITY_MAX : capacity);
}

void phone_sync_list_free(PhoneSyncList* list) {
  if (list->has_names) list->names.destroy();
  if (list->pool) allocpool_cleanup(list->pool);
  memset(list, 0, sizeof *list);
}

void phone_sync_list_tidy(PhoneSyncList* list, int sort) {
  if (!list->numbers || list->count < 2) return;
  uint64_t* numbers = list->numbers + 1;
  uint32_t n = list->count - 1u;
  if (sort) sort_u64(numbers, n);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (kept && numbers[kept - 1] == numbers[i]) continue;
    numbers[kept++] = numbers[i];
  }
  list->count = (uint16_t)(kept + 1);
}

int phone_sync_list_load(PhoneSyncList* list, const uint8_t* data, uint32_t len) {
  memset(list, 0, sizeof *list);
  uint64_t first = 0;
  if (len == 0 || len % sizeof(uint64_t) != 0) return 0;
  memcpy(&first, data, sizeof first);
  if (first != PHONE_SYNC_MARKER) return 0;
  uint32_t n = len / sizeof(uint64_t);
  if (n >= PHONE_SYNC_MAX_ENTRIES) n = PHONE_SYNC_MAX_ENTRIES - 1;
  // Numbers up to the end entry, with room for one.
  uint32_t count = 1;
  while (count < n) {
    uint64_t v;
    memcpy(&v, data + count * sizeof v, sizeof v);
    if (!v) break;
    count++;
  }
  if (list_create(list, (uint16_t)(count + 1), 0) != 0) return -1;
  memcpy(list->numbers, data, count * sizeof(uint64_t));
  list->count = (uint16_t)count;
  phone_sync_list_tidy(list, 1);
  list->numbers[list->count++] = 0;
  list->entries = list->count;
  return 0;
}

// ---------------------------------------------------------------------------
// Sync operations
// ---------------------------------------------------------------------------

int32_t PhoneService::sync_begin(CAPI* e, uint32_t parse_flags, uint32_t mode_flags, int32_t capacity) {
  PhoneSync* sync = phone_sync_of(e);
  if (!sync) return -1;
  mutex_lock(&sync->lock);
  if (sync->active) {
    mutex_unlock(&sync->lock);
    return -1;
  }
  sync->failed = 0;
  sync->last_start_end_ms = e->now_ms();
  sync->mode = mode_flags ? mode_flags : PHONE_SYNC_DEFAULT_MODE;
  uint16_t last_entries = 0;
  if (e->session) {
    session_lock(e);
    last_entries = e->session->phone_sync_counts[0];
    session_unlock(e);
  }
  uint16_t room = phone_sync_capacity(capacity, last_entries);
  size_t name_room = (sync->mode & PHONE_SYNC_KEEP_NAMES) ? (size_t)room * PHONE_SYNC_NAME_ROOM : 0;
  if (list_create(&sync->current, room, name_room) != 0) {
    LOG_E("contacts_sync_begin: no memory for %u entries\n", room);
    mutex_unlock(&sync->lock);
    return -1;
  }
  sync->active = 1;
  sync->unsorted = 0;
  sync->sent = 0;
  sync->scheduled = 0;
  sync->due_ms = 0;
  sync->wake++;
  // Only the first sync of a run counts into the majority country.
  sync->parse_flags = parse_flags | (sync->syncs_run ? (uint32_t)PHONE_NO_COUNT : 0u);
  mutex_unlock(&sync->lock);
  return 0;
}

int64_t PhoneService::sync_add(CAPI* e, const char* number, const char* name) {
  PhoneSync* sync = phone_sync_of(e);
  if (!sync) return 1;
  mutex_lock(&sync->lock);
  int64_t result = 1;
  PhoneSyncList* list = &sync->current;
  if (!sync->active || sync->handing || str_is_blank(number)) {
    result = 1;
  } else if (sync->failed) {
    count_entry(list);
    result = 2;
  } else if (list->entries >= PHONE_SYNC_MAX_ENTRIES - 1) {
    result = 2;  // full: one entry is left for the end entry, and the counters never wrap
  } else if (list->count + 1u >= list->capacity && list_grow(list) != 0) {
    sync->failed = 1;
    count_entry(list);
    result = 2;
  } else {
    PhoneParse parse;
    parse.digits = nullptr;
    parse.formatted = nullptr;
    parse.formatted_size = 0;
    int kind = parse_number(number, sync->parse_flags, nullptr, &parse);
    uint32_t keep = kind < 0 ? PHONE_SYNC_KEEP_INVALID : kind == 0 ? PHONE_SYNC_KEEP_POSSIBLE : PHONE_SYNC_KEEP_VALID;
    uint64_t n = phone_sync_number(parse.digits);
    if (!(sync->mode & keep) || !n) {
      result = 1;
    } else if (list_name(list, n)) {
      result = 0;  // named once in this sync already
    } else {
      int changed = 0;
      if (sync->previous.numbers && sync->syncs_run) changed = !same_name(list_name(&sync->previous, n), name);
      char* kept = nullptr;
      if ((sync->mode & PHONE_SYNC_KEEP_NAMES) && !str_is_blank(name)) {
        kept = allocpool_strdup(list->pool, name);
        if (!kept || list->names.put(n, kept) < 0) {
          sync->failed = 1;
          count_entry(list);
          mutex_unlock(&sync->lock);
          return 2;
        }
      }
      if (list->count > 1 && n < list->numbers[list->count - 1]) sync->unsorted = 1;
      count_entry(list);
      list->numbers[list->count++] = n;
      result = changed ? (int64_t)n : 0;
    }
  }
  mutex_unlock(&sync->lock);
  return result;
}

int32_t PhoneService::sync_end(CAPI* e) {
  PhoneSync* sync = phone_sync_of(e);
  if (!sync) return -1;
  mutex_lock(&sync->lock);
  if (!sync->active || sync->handing) {
    mutex_unlock(&sync->lock);
    return -1;
  }
  uint64_t now = e->now_ms();
  if (sync->failed) {
    int32_t failed = end_failed(sync, now);
    mutex_unlock(&sync->lock);
    return failed;
  }
  phone_sync_list_tidy(&sync->current, sync->unsorted);
  count_entry(&sync->current);
  sync->current.numbers[sync->current.count++] = 0;
  if (!sync->previous.numbers) load_stored_list(sync);
  // The list becomes the one to compare with only once all of it was handed
  // on: what was not is handed on by the next sync. The batches go with the
  // lock let go; the sync stays open (handing) meanwhile.
  PhoneSyncHandOn batches;
  memset(&batches, 0, sizeof batches);
  sync->gathering = &batches;
  int gathered = compare_lists(sync);
  sync->gathering = nullptr;
  int complete = 0;
  const uint32_t account = sync->account;
  if (gathered == 0) {
    sync->handing = 1;
    mutex_unlock(&sync->lock);
    const uint32_t sent = hand_on(sync, &batches, &complete);
    mutex_lock(&sync->lock);
    sync->handing = 0;
    if (sync->account == account) sync->sent += sent;
  }
  hand_on_free(&batches);
  if (sync->account != account) {
    // The account ended meanwhile, and its sync with it: nothing of it is
    // kept for the next account.
    mutex_unlock(&sync->lock);
    return -1;
  }
  if (!complete) {
    int32_t failed = end_failed(sync, now);
    mutex_unlock(&sync->lock);
    return failed;
  }
  sync->retries = 0;
  if (sync->syncs_run < UINT16_MAX) sync->syncs_run++;

  phone_sync_list_free(&sync->previous);
  sync->previous = sync->current;
  memset(&sync->current, 0, sizeof sync->current);
  uint16_t old_country = 0;
  if (e->session) {
    session_lock(e);
    old_country = e->session->phone_country;
    session_unlock(e);
  }
  uint16_t country = (uint16_t)default_country();
  record_sync(e, &sync->previous, now, &country);
  if (sync->sent) store_list(sync);
  sync->active = 0;
  sync->last_start_end_ms = now;
  sync->wake++;
  if (sync->sent) e->set_contacts_sync_state(nullptr, 0, 0, 0, 0, 0, 1);
  if (sync->syncs_run == 1 && country && country != old_country) e->contacts_sync_schedule();
  int32_t sent = (int32_t)sync->sent;
  mutex_unlock(&sync->lock);
  return sent;
}

int32_t PhoneService::sync_reset(CAPI* e) {
  PhoneSync* sync = phone_sync_of(e);
  if (sync) {
    mutex_lock(&sync->lock);
    phone_sync_list_free(&sync->previous);
    mutex_unlock(&sync->lock);
  }
  e->delete_setting(PHONE_SYNC_SETTING);
  return 0;
}

int32_t PhoneService::sync_schedule(CAPI* e) {
  PhoneSync* sync = phone_sync_of(e);
  if (!sync) return -1;
  uint64_t now = e->now_ms();
  int foreground_now = e->is_foreground();
  mutex_lock(&sync->lock);
  int ran = any_sync_ran(sync);
  uint64_t since = now - sync->last_schedule_ms;
  if (sync->due_ms && now >= sync->last_schedule_ms && since < PHONE_SYNC_DEBOUNCE_MS && foreground_now && ran) {
    sync->due_ms += since;  // calls in quick succession put the ask off
    sync->wake++;
  }
  sync->last_schedule_ms = now;
  int32_t result = 1;
  uint64_t delay = foreground_now ? (uint64_t)PHONE_SYNC_DELAY_FG_MS : (uint64_t)PHONE_SYNC_DELAY_BG_MS;
  if (!ran) delay = PHONE_SYNC_DELAY_FIRST_MS;
  if (!sync->scheduled) {
    // A due time that comes sooner stands; the reminder is scheduled either way.
    if (!(sync->due_ms > now && sync->due_ms <= now + delay)) {
      sync->due_ms = now + delay;
      result = 0;
    }
    sync->scheduled = 1;
    sync->wake++;
    if (!sync->thread_running && !sync->stopping) {
      sync->thread_running = 1;
      if (thread_start(reminder_thread, sync) != 0) {
        LOG_E("e->contacts_sync_schedule: the reminder thread did not start\n");
        sync->thread_running = 0;
      }
    }
  }
  mutex_unlock(&sync->lock);
  return result;
}

// The lists end, and the open sync; a sync's end handing its batches on
// meanwhile keeps nothing (PhoneSync::account). The copies of names handed
// out stay valid (until the release), but no lookup reaches them through
// the ended lists. The reminder, no longer scheduled, ends at its next look.
void PhoneService::account_end(CAPI* e) {
  pthread_mutex_lock(&g_registry.lock);
  PhoneSync* sync = registry_find(e);
  pthread_mutex_unlock(&g_registry.lock);
  if (!sync) return;
  mutex_lock(&sync->lock);
  phone_sync_list_free(&sync->current);
  phone_sync_list_free(&sync->previous);
  sync->active = 0;
  sync->failed = 0;
  sync->unsorted = 0;
  sync->retries = 0;
  sync->own_known = 0;
  sync->syncs_run = 0;
  sync->sent = 0;
  sync->scheduled = 0;
  sync->due_ms = 0;
  sync->last_schedule_ms = 0;
  sync->last_start_end_ms = 0;
  sync->account++;
  sync->wake++;
  mutex_unlock(&sync->lock);
}

void PhoneService::release(CAPI* e) {
  PhoneSync* sync = registry_take(e);
  if (!sync) return;
  mutex_lock(&sync->lock);
  sync->stopping = 1;
  sync->wake++;
  // Released from the reminder's own ask: it cannot be waited for here; it
  // ends, and frees the state, once the ask returns.
  if (sync->thread_running && sync->reminder_tid == sys_gettid()) {
    sync->freed_by_reminder = 1;
    mutex_unlock(&sync->lock);
    return;
  }
  // The reminder sees stopping within a look of its sleep, or once the
  // application's answer to its ask returned.
  while (sync->thread_running) cond_wait_timeout(&sync->ended, &sync->lock, 0);
  mutex_unlock(&sync->lock);
  sync_free(sync);
}
