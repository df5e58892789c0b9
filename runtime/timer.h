// Two small intrusive containers, each guarded by its own leaf mutex.
//
// TimerList keeps caller-owned TimerEntry records sorted by due time
// (wall-clock milliseconds of the engine clock, runtime/clock.h). Any thread may arm or stop entries; one thread
// (the engine's worker) takes the due ones with pop_due and sleeps until the
// next one.
//
// LockedList is a singly linked queue of caller-owned ListItem nodes.
//
// Neither container allocates or owns anything: a node must stay valid while
// it is linked, and its owner frees it after taking it out. Callbacks of
// visit run with the list's mutex held and must not call the same list.
#pragma once

#include <cstdint>

#include "runtime/thread.h"

struct TimerEntry {
  TimerEntry* next;   // link in the list
  void* owner;        // the object that owns the timer
  int64_t due;        // engine_clock_ms
  uint8_t kind;       // what the owner's handler does at expiry (1: peer activity)
  uint8_t sub_kind;   // argument handed to the handler with the owner
  uint8_t cancelled;  // 1: dropped without firing; cleared by start
  uint8_t armed;      // 1 while linked after start; cleared when taken out
};

// Visit callback results: < 0 stop (node stays), 0 keep and go on,
// 1 take the node out and go on, > 1 take the node out and stop.
typedef int (*TimerVisitFn)(TimerEntry* entry, void* user);

struct TimerList {
  TimerEntry* head;  // due first; due times never decrease along the list
  mutex_t mutex;

  int init();
  // (Re)arms the entry to fall due ms milliseconds from now. 0.
  int start(int64_t ms, TimerEntry* entry);
  // Arms the entry unless it already falls due within ms. 0.
  int start_sooner(int64_t ms, TimerEntry* entry);
  // The first due entry, taken out (armed cleared), or NULL with *out_ms the
  // milliseconds until the head falls due (0 when the list is empty).
  // Cancelled entries met at the head are dropped.
  TimerEntry* pop_due(int64_t* out_ms);
  // Milliseconds until the entry falls due when armed and not cancelled;
  // 0 otherwise, and 0 when already due. Reads the entry under the mutex, as
  // pop_due on another thread may be clearing its flags.
  int64_t remaining(const TimerEntry* entry);
  // 0, or -1 when the entry was not linked.
  int stop(TimerEntry* entry);
  int stop_match(const void* owner, uint8_t kind, uint8_t sub_kind);
  TimerEntry* find(const void* owner, uint8_t kind, uint8_t sub_kind);
  TimerEntry* find_owner(const void* owner);
  void visit(TimerVisitFn fn, void* user);

  // For callers that hold the mutex. insert keeps the list sorted: an entry
  // goes behind entries due at the same millisecond, except that it goes
  // before a head due at the same millisecond. unlink returns 0, or -1 for a
  // NULL entry, an empty list or an entry that is not linked.
  void insert(TimerEntry* entry);
  int unlink(TimerEntry* entry);
};

struct ListItem {
  ListItem* next;
  void* payload;  // the object or data the item stands for
};

// Same results as TimerVisitFn.
typedef int (*ListVisitFn)(ListItem* item, void* user);

struct LockedList {
  ListItem* head;
  ListItem* tail;  // NULL when unset: the last item is then found by walking
  mutex_t mutex;

  int init();
  // Moves the item to the front (front != 0) or the back, taking it out
  // first when it is already linked.
  void push(ListItem* item, int front);
  void push_back(ListItem* item);
  // Nothing when the item is already linked or a linked item's payload is
  // the item's own address; otherwise push.
  void push_unique(ListItem* item, int front);
  void push_unique_back(ListItem* item);
  ListItem* pop_front();
  ListItem* find_payload(const void* payload);
  // 0, or -1 when the item was not linked.
  int remove(ListItem* item);
  // The item at which a negative result stopped the walk, else NULL.
  ListItem* visit(ListVisitFn fn, void* user);

  // For callers that hold the mutex; unlink as TimerList::unlink.
  void link(ListItem* item, int front);
  int unlink(ListItem* item);
};
