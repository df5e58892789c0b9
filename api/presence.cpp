// KestroPresenceImpl (api/presence.h): sends through the engine's
// send_presence, which drops repeats and shortens timed activities.
#include "api/presence.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "api/facade.h"
#include "engine/records.h"
#include "runtime/strutil.h"

KestroPresenceImpl::KestroPresenceImpl(const char* peer_address, uint32_t gid)
    : activity(0), value(0), interval(0), expiry(0), group_id(gid), peer(nullptr) {
  if (peer_address) peer = str_duplicate(peer_address);
}

KestroPresenceImpl::~KestroPresenceImpl() { free(peer); }

// The code argument is sent, not the activity field, which stays as it was: after
// startTimedActivity sends 3 on a new object, activity is still 0 and isEmpty still true. The
// value, interval and expiry fields go along with whichever code is sent.
int32_t KestroPresenceImpl::sendActivity(int32_t code) {
  IKestro* engine = get_api();
  // Without an engine nothing is sent and the caller gets -1.
  if (!engine) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = group_id;
  p.expiry = (int32_t)expiry;
  return engine->send_presence(&p, peer, code, (int32_t)value, (int32_t)interval);
}

int32_t presence_deliver(KestroListener* target, const MessageParams* params, const char* peer, int32_t activity,
                         int32_t value) {
  // NULL params count as no group. The object and its copy of peer end with this function, so the
  // listener must not keep the pointer.
  KestroPresenceImpl presence(peer, params ? params->groupid : 0);
  presence.activity = (uint32_t)activity;
  presence.value = (uint32_t)value;
  target->onPresence(&presence);
  return 0;
}

KestroPresence* presence_object_new(const char* peer, uint32_t gid) {
  return new (std::nothrow) KestroPresenceImpl(peer, gid);
}

int32_t CKestro::on_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value) {
  ListenerCall call;
  KestroListener* target = listener_call_begin(&call);
  if (!target) return 0;
  // Must stay between begin and end, so that target remains registered as in use during the call.
  presence_deliver(target, params, peer, activity, value);
  listener_call_end(&call);
  return 0;
}
