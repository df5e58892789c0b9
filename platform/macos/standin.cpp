// The stand-ins of standin.h over Linux's clock, interface list, threads and
// sleeps.
#include "platform/macos/standin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Here the names mean the system's own list.
#undef getifaddrs
#undef freeifaddrs

// ---- Mach clock ----------------------------------------------------------------

namespace {

// Starts at 1/1 because the unfrozen ticks are nanoseconds already.
std::atomic<uint32_t> g_numer{1};
std::atomic<uint32_t> g_denom{1};
std::atomic<uint32_t> g_timebase_queries{0};
std::atomic<int> g_ticks_frozen{0};
std::atomic<uint64_t> g_frozen_at{0};
// Added to frozen and running ticks alike, and never set back.
std::atomic<uint64_t> g_steps{0};

// The cast to 64 bits comes before the multiplication. 2 s and 5 ns give 2000000005.
uint64_t monotonic_ticks(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

}  // namespace

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info) {
  g_timebase_queries.fetch_add(1);
  info->numer = g_numer.load();
  info->denom = g_denom.load();
  return KERN_SUCCESS;
}

uint64_t mach_absolute_time(void) {
  uint64_t ticks = g_ticks_frozen.load() ? g_frozen_at.load() : monotonic_ticks();
  return ticks + g_steps.load();
}

int standin_set_timebase(uint32_t numer, uint32_t denom) {
  // Checked before either store, so a refused call leaves both halves of the old time base in
  // place.
  if (denom == 0) return -1;
  g_numer.store(numer);
  g_denom.store(denom);
  return 0;
}

// The value is stored before the flag, so a reader that sees the flag set never gets the value
// from before the first freeze. Earlier steps still count: freezing at 1000 after steps of 500
// reads as 1500.
void standin_freeze_ticks(uint64_t at) {
  g_frozen_at.store(at);
  g_ticks_frozen.store(1);
}

void standin_step_ticks(uint64_t ticks) { g_steps.fetch_add(ticks); }

uint32_t standin_timebase_queries(void) { return g_timebase_queries.load(); }

// ---- Interface addresses ------------------------------------------------------

namespace {

// A made-up list: one block holding the nodes, their addresses and names.
// Blocks given out are chained, so that freeifaddrs tells a made-up list
// from the system's.
struct MadeUpNode {
  struct ifaddrs node;
  // Large enough and aligned for an IPv4 or an IPv6 address, so one node type serves both
  // families.
  struct sockaddr_storage address;
  char name[32];
};
struct MadeUpList {
  MadeUpList* next_open;  // the next list given out (g_if_mutex)
  // Declared with one element but allocated longer. The address of the first node is what callers
  // hold, and what identifies the block when it comes back.
  MadeUpNode nodes[1];    // one for each entry
};

pthread_mutex_t g_if_mutex = PTHREAD_MUTEX_INITIALIZER;
// The name and address pointers in here point into g_entry_texts, so the two blocks are replaced
// and freed together.
StandinInterface* g_entries = nullptr;  // copies of the set entries (g_if_mutex)
char* g_entry_texts = nullptr;          // their texts (g_if_mutex)
// 0 is a made-up list without entries, which is different from -1.
int g_entry_count = -1;                 // -1: the system's list (g_if_mutex)
MadeUpList* g_made_up_open = nullptr;   // made-up lists given out (g_if_mutex)
std::atomic<int> g_fail{0};
std::atomic<int> g_open_lists{0};

// The caller holds g_if_mutex. Lists already given out are not affected, since their blocks hold
// their own names and addresses.
void clear_entries_locked(void) {
  free(g_entries);
  free(g_entry_texts);
  g_entries = nullptr;
  g_entry_texts = nullptr;
  g_entry_count = -1;
}

// Copies a text into the text block at *at; the copy.
const char* keep_text(const char* text, char** at) {
  // A missing text takes no room in the block, just as the size count in standin_set_interfaces
  // skips it.
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  memcpy(*at, text, n);
  const char* copy = *at;
  *at += n;
  return copy;
}

void fill_address(MadeUpNode* n, const StandinInterface* e) {
  // Set only at the end, once the text has parsed. A malformed address or another family leaves
  // the entry in the list with a null ifa_addr.
  n->node.ifa_addr = nullptr;
  if (e->family == AF_INET) {
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&n->address);
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, e->address, &sa->sin_addr) != 1) return;
  } else if (e->family == AF_INET6) {
    auto* sa = reinterpret_cast<struct sockaddr_in6*>(&n->address);
    sa->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, e->address, &sa->sin6_addr) != 1) return;
  } else {
    return;
  }
  n->node.ifa_addr = reinterpret_cast<struct sockaddr*>(&n->address);
}

// The set entries as a list; the entry count is above 0.
struct ifaddrs* made_up_list_locked(void) {
  // MadeUpList already contains one node, so 3 entries add room for 2 more.
  size_t size = sizeof(MadeUpList) + sizeof(MadeUpNode) * (size_t)(g_entry_count - 1);
  // Zeroed memory leaves the ifaddrs fields not set below, such as the flags and netmask, at zero
  // or null.
  auto* list = static_cast<MadeUpList*>(calloc(1, size));
  if (!list) return nullptr;
  list->next_open = g_made_up_open;
  g_made_up_open = list;
  for (int i = 0; i < g_entry_count; i++) {
    MadeUpNode* n = &list->nodes[i];
    // Names longer than 31 characters are cut to fit, with the terminator kept.
    snprintf(n->name, sizeof n->name, "%s", g_entries[i].name ? g_entries[i].name : "");
    n->node.ifa_name = n->name;
    fill_address(n, &g_entries[i]);
    n->node.ifa_next = i + 1 < g_entry_count ? &list->nodes[i + 1].node : nullptr;
  }
  return &list->nodes[0].node;
}

// Unchains the made-up list that begins with first: its block, or NULL for
// the system's list.
MadeUpList* take_made_up(struct ifaddrs* first) {
  pthread_mutex_lock(&g_if_mutex);
  // Walks the links rather than the blocks, so unchaining the head works like any other. Only
  // addresses are compared; first itself is not read.
  MadeUpList** link = &g_made_up_open;
  while (*link && &(*link)->nodes[0].node != first) link = &(*link)->next_open;
  MadeUpList* block = *link;
  if (block) *link = block->next_open;
  pthread_mutex_unlock(&g_if_mutex);
  return block;
}

}  // namespace

void standin_set_interfaces(const StandinInterface* entries, int count) {
  if (count < 0) count = 0;
  size_t texts = 0;
  for (int i = 0; i < count; i++) {
    if (entries[i].name) texts += strlen(entries[i].name) + 1;
    if (entries[i].address) texts += strlen(entries[i].address) + 1;
  }
  pthread_mutex_lock(&g_if_mutex);
  clear_entries_locked();
  // The extra element keeps a count of 0 from asking for zero bytes, where a null result would not
  // have to mean failure.
  g_entries = static_cast<StandinInterface*>(calloc((size_t)count + 1, sizeof(StandinInterface)));
  g_entry_texts = static_cast<char*>(malloc(texts + 1));
  if (g_entries && g_entry_texts) {
    char* at = g_entry_texts;
    for (int i = 0; i < count; i++) {
      g_entries[i].name = keep_text(entries[i].name, &at);
      g_entries[i].family = entries[i].family;
      g_entries[i].address = keep_text(entries[i].address, &at);
    }
    g_entry_count = count;
  } else {
    // Without memory, whichever block was obtained is freed and the system's list is in use again.
    clear_entries_locked();
  }
  pthread_mutex_unlock(&g_if_mutex);
}

void standin_use_system_interfaces(void) {
  pthread_mutex_lock(&g_if_mutex);
  clear_entries_locked();
  pthread_mutex_unlock(&g_if_mutex);
}

void standin_fail_interfaces(int fail) { g_fail.store(fail ? 1 : 0); }

int standin_interface_lists_open(void) { return g_open_lists.load(); }

int standin_getifaddrs(struct ifaddrs** out) {
  if (g_fail.load()) {
    errno = ENOMEM;
    return -1;
  }
  pthread_mutex_lock(&g_if_mutex);
  // Taken under the lock, so the rest of the call keeps to one choice even if another thread
  // changes the entries meanwhile.
  int made_up = g_entry_count >= 0;
  struct ifaddrs* list = g_entry_count > 0 ? made_up_list_locked() : nullptr;
  // Tells a failed allocation from an empty list; both leave list null.
  int failed = g_entry_count > 0 && !list;
  pthread_mutex_unlock(&g_if_mutex);
  if (failed) {
    errno = ENOMEM;
    return -1;
  }
  if (!made_up && getifaddrs(&list) != 0) return -1;
  // Null lists are not counted because standin_freeifaddrs returns early on null, which keeps the
  // count balanced.
  if (list) g_open_lists.fetch_add(1);
  *out = list;  // an empty made-up list is no entry at all
  return 0;
}

void standin_freeifaddrs(struct ifaddrs* list) {
  if (!list) return;
  g_open_lists.fetch_sub(1);
  // The block's origin decides how it is freed, not the current setting, so a made-up list may be
  // freed after a return to the system's interfaces.
  MadeUpList* block = take_made_up(list);
  if (block) {
    free(block);
  } else {
    freeifaddrs(list);
  }
}

// ---- The timed lock's sleep ---------------------------------------------------

namespace {

enum { kSleepsKept = 64 };

// Sleeps the whole time, resuming after interruptions.
void sleep_whole(uint32_t ms) {
  // 1500 ms become 1 s and 500000000 ns, keeping the nanoseconds below one second as nanosleep
  // requires.
  struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into left, so the next round sleeps
  // only the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

pthread_mutex_t g_sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
standin_sleep_fn g_sleep_hook = nullptr;  // g_sleep_mutex
void* g_sleep_user = nullptr;             // g_sleep_mutex
uint32_t g_sleep_count = 0;               // g_sleep_mutex
uint32_t g_sleep_lengths[kSleepsKept];    // g_sleep_mutex

}  // namespace

int standin_sleep_ms(uint32_t ms) {
  pthread_mutex_lock(&g_sleep_mutex);
  // Lengths past the first 64 are dropped, but the count goes on.
  if (g_sleep_count < kSleepsKept) g_sleep_lengths[g_sleep_count] = ms;
  g_sleep_count++;
  // Copied out so that the hook runs, or the sleep passes, without the mutex; a hook may therefore
  // call the other sleep functions without deadlock.
  standin_sleep_fn hook = g_sleep_hook;
  void* user = g_sleep_user;
  pthread_mutex_unlock(&g_sleep_mutex);
  if (hook) {
    hook(user, ms);
  } else {
    sleep_whole(ms);
  }
  return 0;
}

void standin_set_sleep_hook(standin_sleep_fn hook, void* user) {
  pthread_mutex_lock(&g_sleep_mutex);
  g_sleep_hook = hook;
  g_sleep_user = user;
  pthread_mutex_unlock(&g_sleep_mutex);
}

uint32_t standin_sleeps(uint32_t* lengths, uint32_t max) {
  pthread_mutex_lock(&g_sleep_mutex);
  uint32_t count = g_sleep_count;
  // The result may exceed the lengths written: after 70 sleeps with max 100, 64 are written and 70
  // is returned.
  for (uint32_t i = 0; i < max && i < count && i < kSleepsKept; i++) lengths[i] = g_sleep_lengths[i];
  pthread_mutex_unlock(&g_sleep_mutex);
  return count;
}

void standin_reset_sleeps(void) {
  pthread_mutex_lock(&g_sleep_mutex);
  // Old lengths need no clearing, as reads stop at the count. The hook stays set.
  g_sleep_count = 0;
  pthread_mutex_unlock(&g_sleep_mutex);
}

// ---- Dispatch semaphore -------------------------------------------------------

struct StandinSemaphore {
  pthread_mutex_t mutex;
  pthread_cond_t posted;
  // Never below 0: creation refuses negative values, and a wait subtracts only from a positive
  // one.
  long value;  // mutex
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  auto* s = static_cast<StandinSemaphore*>(calloc(1, sizeof(StandinSemaphore)));
  if (!s) return nullptr;
  pthread_mutex_init(&s->mutex, nullptr);
  pthread_cond_init(&s->posted, nullptr);
  s->value = value;
  return s;
}

long dispatch_semaphore_signal(dispatch_semaphore_t s) {
  pthread_mutex_lock(&s->mutex);
  s->value++;
  pthread_cond_signal(&s->posted);
  pthread_mutex_unlock(&s->mutex);
  return 0;
}

long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout) {
  pthread_mutex_lock(&s->mutex);
  while (s->value == 0 && timeout != DISPATCH_TIME_NOW) pthread_cond_wait(&s->posted, &s->mutex);
  // The loop rechecks the value after every wake-up, since a wake-up may be spurious or another
  // thread may have taken the unit first. It ends at 0 only for DISPATCH_TIME_NOW, which then
  // gives 1 and takes nothing.
  long r = s->value > 0 ? 0 : 1;
  if (r == 0) s->value--;
  pthread_mutex_unlock(&s->mutex);
  return r;
}
