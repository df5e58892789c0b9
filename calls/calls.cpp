// The call service's state in the engine. The dispatch of received call
// statuses and delivery reports is calls/call_signalling.cpp, the timers
// calls/timers.cpp.
#include "calls/calls.h"

#include "engine/capi.h"

namespace {

constexpr size_t kCallPoolFirst = 4096;
constexpr uint32_t kCallPoolGrowth = 4096;

}  // namespace

int calls_init(CAPI* e) {
  CallState* cs = &e->calls;
  cs->current = nullptr;
  cs->waiting = nullptr;
  cs->missed_batch_ms = 0;
  mutex_init(&cs->lock);
  mutex_init(&cs->events_lock);
  cs->events_head = nullptr;
  cs->events_tail = nullptr;
  cs->options.capability = 0;
  cs->options.no_early_media = 0;
  cs->options.call_waiting = 1;
  cs->options.request_timeout_ms = 60000;
  cs->options.answer_timeout_ms = 60000;
  cs->options.media_timeout_ms = 60000;
  cs->options.ack_timeout_ms = 15000;
  cs->pool = allocpool_create(kCallPoolFirst, kCallPoolGrowth);
  return cs->pool ? 0 : -1;
}
