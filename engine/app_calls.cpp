// Calls into the application kept while a lock of the library is held
// (engine/app_calls.h).
#include "engine/app_calls.h"

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/queue.h"
#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

enum : int32_t {
  KEPT_MESSAGE = 1,
  KEPT_STATUS = 2,
  KEPT_E2E_STATUS = 3,
};

// One kept call with its own copies (malloc'd, freed once it was made).
struct KeptCall {
  KeptCall* next;
  INotify* listener;
  CAPI* engine;   // builds no batch until the call was made (a message); may be NULL
  int32_t kind;   // KEPT_*
  int32_t value;  // the status call's value, the end-to-end state
  MessageParams params;
  char* peer;  // the peer or address; NULL when none was given
  void* data;
  int32_t len;
};

// This thread's scopes and the calls they kept, oldest first.
struct KeptCalls {
  int32_t depth;
  KeptCall* first;
  KeptCall* last;
};
thread_local KeptCalls t_kept = {0, nullptr, nullptr};
thread_local uint64_t t_statuses = 0;  // app_call_status calls of this thread

void* copy_bytes(const void* bytes, size_t len) {
  if (!bytes || len == 0) return nullptr;
  void* copy = malloc(len);
  if (copy) memcpy(copy, bytes, len);
  return copy;
}

void kept_free(KeptCall* call) {
  free(call->params.thumbnail);
  free(call->params.filepath);
  free(call->peer);
  free(call->data);
  free(call);
}

// A call with copies of what it hands over; NULL when out of memory.
KeptCall* kept_new(INotify* listener, int32_t kind, const MessageParams* p, const char* peer, const void* data,
                   int32_t len) {
  KeptCall* call = static_cast<KeptCall*>(calloc(1, sizeof *call));
  if (!call) return nullptr;
  call->listener = listener;
  call->kind = kind;
  bool whole = true;
  if (p) {
    call->params = *p;
    call->params.e2e = Blob{};
    call->params.thumbnail = static_cast<uint8_t*>(copy_bytes(p->thumbnail, p->thumbnail_len));
    call->params.filepath = p->filepath ? str_duplicate(p->filepath) : nullptr;
    whole = (call->params.thumbnail || !p->thumbnail || !p->thumbnail_len) && (call->params.filepath || !p->filepath);
    if (!call->params.thumbnail) call->params.thumbnail_len = 0;
  }
  call->peer = peer ? str_duplicate(peer) : nullptr;
  call->data = len > 0 ? copy_bytes(data, (size_t)len) : nullptr;
  call->len = call->data ? len : 0;
  if (!whole || (peer && !call->peer) || (len > 0 && data && !call->data)) {
    kept_free(call);
    return nullptr;
  }
  return call;
}

// Keeps call; 0, or -1 when it cannot be kept (the caller calls at once).
int keep(KeptCall* call) {
  if (!call) {
    LOG_EF("app_calls", "no memory to keep a call into the application: made with a library lock held\n");
    return -1;
  }
  if (t_kept.last) t_kept.last->next = call;
  else t_kept.first = call;
  t_kept.last = call;
  return 0;
}

void make(KeptCall* call) {
  switch (call->kind) {
    case KEPT_MESSAGE: call->listener->on_message(&call->params, call->peer, call->data, call->len); break;
    case KEPT_STATUS: call->listener->on_message_status(&call->params, call->peer, call->value); break;
    case KEPT_E2E_STATUS: call->listener->on_e2e_status(call->peer, call->value); break;
  }
}

}  // namespace

void app_calls_hold(void) { t_kept.depth++; }

void app_calls_release(void) {
  if (t_kept.depth > 0) t_kept.depth--;
  // A call made here may open a scope of its own and keep more: those are
  // made by its own release, or by this loop.
  while (t_kept.depth == 0 && t_kept.first) {
    KeptCall* call = t_kept.first;
    t_kept.first = call->next;
    if (!t_kept.first) t_kept.last = nullptr;
    make(call);
    if (call->engine) queue_echo_done(call->engine);
    kept_free(call);
  }
}

int app_calls_held(void) { return t_kept.depth > 0; }

int32_t app_call_message(INotify* listener, MessageParams* p, const char* peer, const void* data, int32_t len,
                         CAPI* engine) {
  if (t_kept.depth > 0) {
    KeptCall* call = kept_new(listener, KEPT_MESSAGE, p, peer, data, len);
    if (call && engine) {
      call->engine = engine;
      queue_echo_hold(engine);
    }
    if (keep(call) == 0) return 0;
  }
  return listener->on_message(p, peer, data, len);
}

uint64_t app_call_status_count(void) { return t_statuses; }

int32_t app_call_status(INotify* listener, MessageParams* p, const char* peer, int32_t value) {
  t_statuses++;
  if (t_kept.depth > 0) {
    KeptCall* call = kept_new(listener, KEPT_STATUS, p, peer, nullptr, 0);
    if (call) call->value = value;
    if (keep(call) == 0) return 0;
  }
  return listener->on_message_status(p, peer, value);
}

int32_t app_call_e2e_status(INotify* listener, const char* address, int32_t state) {
  if (t_kept.depth > 0) {
    KeptCall* call = kept_new(listener, KEPT_E2E_STATUS, nullptr, address, nullptr, 0);
    if (call) call->value = state;
    if (keep(call) == 0) return 0;
  }
  return listener->on_e2e_status(address, state);
}
