// CKestro's side of the engine's notifications: the events the application
// is told about go to its KestroListener; the others are answered here.
// Every call of the listener runs between listener_call_begin and
// listener_call_end, which setListener waits for.
#include "api/facade.h"
#include "api/message.h"
#include "services/file_transfer.h"

KestroListener* CKestro::listener_call_begin(ListenerCall* call) {
  mutex_lock(&listener_lock);
  KestroListener* target = listener.load(std::memory_order_acquire);
  if (target) {
    call->generation = listener_generation;
    call->thread = sys_gettid();
    call->replacing = 0;
    call->next = listener_calls;
    listener_calls = call;
  }
  mutex_unlock(&listener_lock);
  return target;
}

void CKestro::listener_call_end(ListenerCall* call) {
  mutex_lock(&listener_lock);
  ListenerCall** at = &listener_calls;
  while (*at != call) at = &(*at)->next;
  *at = call->next;
  cond_broadcast(&listener_calls_changed);
  mutex_unlock(&listener_lock);
}

// Plain data as the only field of a rich-content record.
int32_t CKestro::on_message(MessageParams* params, const char* peer, const void* data, int32_t len) {
  RichInfo rich = {};
  rich.data = (const uint8_t*)data;
  rich.datalen = len;
  return on_message_bundle(params, peer, &rich);
}

// A read session's row goes to the session's listener (params->listener)
// instead of the application's; nothing is delivered while the application
// has none. A message whose file is to be uploaded or downloaded starts its
// transfer here, unless it reports an update or a failed transfer: so
// transfers start only while the application listens. A transfer refused
// before it began (the account is being switched or the engine released)
// never stays registered and unstarted: its row is marked failed and the
// application shown the update, after the message itself; it may start it
// again. The message lives on this stack for the one call.
int32_t CKestro::on_message_bundle(MessageParams* params, const char* peer, RichInfo* rich) {
  ListenerCall call;
  KestroListener* target = listener_call_begin(&call);
  if (!target) return 0;
  const uint64_t id = params->id;
  const bool transfer = rich->transfer_mode == FILE_TRANSFER_UPLOAD || rich->transfer_mode == FILE_TRANSFER_DOWNLOAD;
  const bool starts = transfer && !(params->flags & (MSG_FLAG_TRANSFER_FAILED | MSG_FLAG_STATUS_UPDATE));
  const int32_t started = starts ? engine->file_transfer_start(id, 0, nullptr, nullptr) : 0;
  if (params->listener) target = params->listener;
  KestroMessageImpl message(params, rich, peer);
  if (params->flags & MSG_FLAG_STATUS_UPDATE) target->onMessageUpdate(&message);
  else target->onMessage(&message);
  // A transfer that failed once begun has reported and let go of its
  // registration; one refused before it began is still registered.
  if (started < 0 && engine->file_transfer_stop(id, 0) == 0)
    engine->update_file_transfer(id, -1, nullptr, nullptr, nullptr, nullptr);
  listener_call_end(&call);
  return 0;
}

// Statuses always go to the application's listener, never to a session's.
int32_t CKestro::on_message_status(MessageParams* params, const char* peer, int32_t value) {
  ListenerCall call;
  KestroListener* target = listener_call_begin(&call);
  if (!target) return 0;
  {
    KestroMessageImpl message(params, nullptr, peer);
    target->onMessageStatus(&message);
  }
  listener_call_end(&call);
  return 0;
}

int32_t CKestro::on_status_history(uint64_t id, const char* address, uint64_t delivered_ms, uint64_t read_ms) {
  return 0;
}

// The application gives no preview images.
int32_t CKestro::on_file_image(int32_t kind, const char* file, ImageBuffer* image) { return -1; }

// The internal status CONN_BATCH_ACKED stays inside the library; the others
// reach the listener without their argument.
int32_t CKestro::on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) {
  if (status == CONN_BATCH_ACKED) return 0;
  ListenerCall call;
  KestroListener* target = listener_call_begin(&call);
  if (!target) return 0;
  const int32_t answer = target->onConnectionStatus(status);
  listener_call_end(&call);
  return answer;
}

int32_t CKestro::on_group_member(uint32_t gid, const Blob* group_data, const Blob* group_image, const Blob* member,
                                 int32_t member_type, uint64_t reference, int32_t flags) {
  return 0;
}

int32_t CKestro::on_group_profile(ProfileRecord* profile) { return 0; }
int32_t CKestro::on_group_status(ProfileRecord* profile) { return 0; }
int32_t CKestro::on_profile_entry(uint64_t search_id, ContactRecord* contact) { return 0; }

int32_t CKestro::on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                             uint32_t gid) {
  return 0;
}

int32_t CKestro::on_e2e_status(const char* address, int32_t state) {
  ListenerCall call;
  KestroListener* target = listener_call_begin(&call);
  if (!target) return 0;
  target->onEndToEndStatus(address, state);
  listener_call_end(&call);
  return 0;
}

int32_t CKestro::on_phone_contacts(void* list, int32_t count, int32_t value) { return 0; }
