// KestroPresenceImpl: the KestroPresence the application makes to send its
// own presence and activities, and the one the library builds on the
// notifying thread's stack for each presence it reports (presence_deliver).
// An object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "kestro/kestro.h"

struct MessageParams;

class KestroPresenceImpl : public KestroPresence {
 public:
  // For a peer (copied; NULL stays NULL) or a group; every code field 0.
  KestroPresenceImpl(const char* peer, uint32_t gid);
  ~KestroPresenceImpl() override;
  KestroPresenceImpl(const KestroPresenceImpl&) = delete;
  KestroPresenceImpl& operator=(const KestroPresenceImpl&) = delete;

  int32_t send() override { return sendActivity((int32_t)activity); }
  int32_t sendActivity(int32_t code) override;
  int32_t startTimedActivity() override { return sendActivity(3); }
  int32_t endTimedActivity() override { return sendActivity(4); }
  int32_t startActivity() override { return sendActivity(10); }
  int32_t beginActivity() override { return sendActivity(10); }
  int32_t endActivity() override { return sendActivity(11); }
  int32_t sendOnline() override { return sendActivity(1); }
  int32_t sendOffline() override { return sendActivity(2); }
  bool isEmpty() override { return activity == 0; }
  bool isOnline() override { return activity == 1 && value != 2; }
  bool isOffline() override { return activity == 2 || (activity == 1 && value == 2); }
  bool isTimedActivity() override { return activity == 3; }
  bool isTimedActivityEnded() override { return activity == 4; }
  bool isActivity() override { return activity == 10; }
  bool hasActivity() override { return activity == 10; }
  bool isActivityEnded() override { return activity == 11; }

  uint32_t activity;  // presence code (store/presence.h PRESENCE_*)
  uint32_t value;     // the value that goes with the code
  uint32_t interval;  // duration or repeat interval of a send, ms
  uint32_t expiry;    // expiry of a send, s
  uint32_t group_id;  // the group the presence is about; 0 none
  char* peer;         // the peer's address; NULL none; owned
};

// Builds the presence of (peer, params' group) with activity and value on
// this stack and hands it to target's onPresence for the call. 0.
int32_t presence_deliver(KestroListener* target, const MessageParams* params, const char* peer, int32_t activity,
                         int32_t value);
