/*
 * Implements both lists on two shared chain helpers: one splices out a single node, the other
 * walks the chain under a callback and removes nodes as it goes. The public operations hold the
 * list's mutex around insert, link and unlink, which take no lock themselves, so a compound change
 * is seen as one step. init must run first, as it sets up the mutex. An entry's due time changes
 * only while the entry is out of the chain, because the sort order rests on it.
 */
#include "runtime/timer.h"

#include <cstddef>

#include "runtime/clock.h"

namespace {

int64_t now_ms() { return (int64_t)engine_clock_ms(); }

// Splices node out of the singly linked chain at *head. Returns the node's
// predecessor through *prev_out (NULL when it was the head). -1 when the node
// is not in the chain.
template <typename Node>
int chain_unlink(Node** head, Node* node, Node** prev_out) {
  if (*head == node) {
    *head = node->next;
    *prev_out = nullptr;
  } else {
    Node* prev = *head;
    while (prev && prev->next != node) prev = prev->next;
    if (!prev) return -1;
    prev->next = node->next;
    *prev_out = prev;
  }
  node->next = nullptr;
  return 0;
}

// Walks the chain under the caller's lock and applies the visit results:
// < 0 stop (node stays), 0 keep, 1 remove and go on, > 1 remove and stop.
// on_remove(node, prev) runs after a node was spliced out. Returns the node
// at which a negative result stopped, else NULL.
template <typename Node, typename Fn, typename OnRemove>
Node* chain_visit(Node** head, Fn fn, void* user, OnRemove on_remove) {
  Node* prev = nullptr;
  Node* node = *head;
  while (node) {
    // Saved before the callback and the splice, because removal clears node->next and the walk
    // could not go on from it.
    Node* next = node->next;
    int r = fn(node, user);
    if (r < 0) return node;
    if (r == 0) {
      // Only kept nodes become prev, so neighbours removed in a row are bridged from the same one:
      // with A kept and B and C removed, A is linked first to C, then to what follows C.
      prev = node;
    } else {
      if (prev) prev->next = next;
      else *head = next;
      // The node is written after the callback has returned, so a callback that answers 1 or more
      // must not free it.
      node->next = nullptr;
      on_remove(node, prev);
      if (r > 1) break;
    }
    node = next;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TimerList
// ---------------------------------------------------------------------------

int TimerList::init() {
  head = nullptr;
  return mutex_init(&mutex);
}

void TimerList::insert(TimerEntry* entry) {
  entry->next = nullptr;
  if (!head || head->due >= entry->due) {
    entry->next = head;
    head = entry;
    return;
  }
  // The head is due before the entry here, so the walk can start behind it. With due times 10, 20,
  // 30, an entry due at 20 passes the existing 20 and lands before 30.
  TimerEntry* prev = head;
  while (prev->next && prev->next->due <= entry->due) prev = prev->next;
  entry->next = prev->next;
  prev->next = entry;
}

int TimerList::unlink(TimerEntry* entry) {
  if (!entry || !head) return -1;
  TimerEntry* prev;
  if (chain_unlink(&head, entry, &prev) != 0) return -1;
  // An entry out of the list is no longer armed: start_sooner must re-arm
  // a stopped entry rather than trust its old due time.
  entry->armed = 0;
  return 0;
}

int TimerList::start(int64_t ms, TimerEntry* entry) {
  mutex_lock(&mutex);
  // The -1 for an entry not yet linked is ignored. A linked one must leave before due changes, or
  // the chain would lose its order and insert would link the entry twice.
  unlink(entry);
  entry->due = now_ms() + ms;
  entry->cancelled = 0;
  insert(entry);
  entry->armed = 1;
  mutex_unlock(&mutex);
  return 0;
}

static int64_t entry_remaining(const TimerEntry* entry, int64_t now) {
  if (!entry->armed || entry->cancelled) return 0;
  int64_t left = entry->due - now;
  return left > 0 ? left : 0;
}

int64_t TimerList::remaining(const TimerEntry* entry) {
  int64_t now = now_ms();
  mutex_lock(&mutex);
  int64_t left = entry_remaining(entry, now);
  mutex_unlock(&mutex);
  return left;
}

int TimerList::start_sooner(int64_t ms, TimerEntry* entry) {
  // The check and the re-arm happen under one hold of the mutex, so a
  // concurrent pop or restart cannot slip between them.
  int64_t now = now_ms();
  mutex_lock(&mutex);
  if (entry_remaining(entry, now) >= ms) {
    unlink(entry);
    entry->due = now + ms;
    entry->cancelled = 0;
    insert(entry);
    entry->armed = 1;
  }
  mutex_unlock(&mutex);
  return 0;
}

// A caller must test the returned entry before *out_ms, which is 0 both for an entry handed out
// and for an empty list.
TimerEntry* TimerList::pop_due(int64_t* out_ms) {
  *out_ms = 0;
  int64_t now = now_ms();
  mutex_lock(&mutex);
  while (head && head->cancelled) {
    TimerEntry* dropped = head;
    head = dropped->next;
    dropped->next = nullptr;
    dropped->armed = 0;
  }
  TimerEntry* entry = head;
  if (entry) {
    // A due time equal to now counts as due. With due 1500 and now 1200 the caller gets NULL and a
    // wait of 300.
    if (entry->due > now) {
      *out_ms = entry->due - now;
      entry = nullptr;
    } else {
      head = entry->next;
      entry->next = nullptr;
      entry->armed = 0;
    }
  }
  mutex_unlock(&mutex);
  return entry;
}

int TimerList::stop(TimerEntry* entry) {
  mutex_lock(&mutex);
  int r = unlink(entry);
  mutex_unlock(&mutex);
  return r;
}

static TimerEntry* find_locked(TimerEntry* e, const void* owner, int match_kind, uint8_t kind, uint8_t sub_kind) {
  for (; e; e = e->next) {
    if (e->owner != owner) continue;
    if (!match_kind || (e->kind == kind && e->sub_kind == sub_kind)) return e;
  }
  return nullptr;
}

int TimerList::stop_match(const void* owner, uint8_t kind, uint8_t sub_kind) {
  mutex_lock(&mutex);
  TimerEntry* e = find_locked(head, owner, 1, kind, sub_kind);
  int r = e ? unlink(e) : -1;
  mutex_unlock(&mutex);
  return r;
}

// The entry stays linked, and cancelled ones match too. Once the mutex is released another thread
// may take it out, so the result describes only the moment of the search.
TimerEntry* TimerList::find(const void* owner, uint8_t kind, uint8_t sub_kind) {
  mutex_lock(&mutex);
  TimerEntry* e = find_locked(head, owner, 1, kind, sub_kind);
  mutex_unlock(&mutex);
  return e;
}

TimerEntry* TimerList::find_owner(const void* owner) {
  mutex_lock(&mutex);
  TimerEntry* e = find_locked(head, owner, 0, 0, 0);
  mutex_unlock(&mutex);
  return e;
}

void TimerList::visit(TimerVisitFn fn, void* user) {
  mutex_lock(&mutex);
  // A removal asked for by the callback must clear armed just as unlink does, or remaining would
  // go on reporting time for an entry outside the list.
  chain_visit(&head, fn, user, [](TimerEntry* e, TimerEntry*) { e->armed = 0; });
  mutex_unlock(&mutex);
}

// ---------------------------------------------------------------------------
// LockedList
// ---------------------------------------------------------------------------

int LockedList::init() {
  head = nullptr;
  tail = nullptr;
  return mutex_init(&mutex);
}

void LockedList::link(ListItem* item, int front) {
  item->next = nullptr;
  if (!head) {
    head = item;
    tail = item;
    return;
  }
  if (front) {
    item->next = head;
    head = item;
    return;
  }
  ListItem* last = tail;
  if (!last)
    for (last = head; last->next; last = last->next) {
    }
  last->next = item;
  tail = item;
}

int LockedList::unlink(ListItem* item) {
  if (!item || !head) return -1;
  ListItem* prev;
  if (chain_unlink(&head, item, &prev) != 0) return -1;
  // Without this the next append would hang its item on a node outside the list. prev is null when
  // the item was the head.
  if (tail == item) tail = prev;
  if (!head) tail = nullptr;
  return 0;
}

void LockedList::push(ListItem* item, int front) {
  mutex_lock(&mutex);
  // Linking an item that is still in the chain would cut the chain or close it into a loop. For a
  // new item the -1 is expected and ignored.
  unlink(item);
  link(item, front);
  mutex_unlock(&mutex);
}

void LockedList::push_back(ListItem* item) { push(item, 0); }

void LockedList::push_unique(ListItem* item, int front) {
  mutex_lock(&mutex);
  ListItem* n = head;
  while (n && n != item && n->payload != (void*)item) n = n->next;
  if (!n) link(item, front);
  mutex_unlock(&mutex);
}

void LockedList::push_unique_back(ListItem* item) { push_unique(item, 0); }

ListItem* LockedList::pop_front() {
  mutex_lock(&mutex);
  ListItem* item = head;
  if (item) {
    head = item->next;
    item->next = nullptr;
    if (!head) tail = nullptr;
  }
  mutex_unlock(&mutex);
  return item;
}

ListItem* LockedList::find_payload(const void* payload) {
  mutex_lock(&mutex);
  ListItem* n = head;
  while (n && n->payload != payload) n = n->next;
  mutex_unlock(&mutex);
  return n;
}

int LockedList::remove(ListItem* item) {
  mutex_lock(&mutex);
  int r = unlink(item);
  mutex_unlock(&mutex);
  return r;
}

ListItem* LockedList::visit(ListVisitFn fn, void* user) {
  mutex_lock(&mutex);
  ListItem** tail_ref = &tail;
  // For A, B, C with B and C removed, prev is A both times, so tail ends at A.
  ListItem* stopped = chain_visit(&head, fn, user, [tail_ref](ListItem* item, ListItem* prev) {
    if (*tail_ref == item) *tail_ref = prev;
  });
  if (!head) tail = nullptr;
  mutex_unlock(&mutex);
  return stopped;
}
