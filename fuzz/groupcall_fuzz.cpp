// Fuzz target for the group-call receive path, which reads what the SFU and
// the conference's members send. Input: one byte choosing the sender (the
// service or a member), the message's group id and its refid, then the PDU.
// Each run starts a conference with an own published stream and a
// subscription; afterwards every entry must still be filed under exactly its
// id and its stream key, every reported text must be NUL-terminated, and
// leaving must free everything (the leak checker watches).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calls/call_area.h"
#include "calls/groupcall.h"
#include "calls/sfu.h"
#include "engine/capi.h"
#include "runtime/clock.h"
#include "runtime/maps.h"
#include "runtime/tlv.h"
#include "tests/engine/quiet_listener.h"

namespace {

constexpr uint32_t kOwn = 1001;
constexpr uint32_t kPeer = 1002;
constexpr uint32_t kSystem = 1;
constexpr uint32_t kConf = 500;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads every byte of a reported text up to its NUL.
void touch(const char* text) {
  if (text) check(strlen(text) < (1u << 20));
}

class Listener : public QuietListener {
 public:
  int32_t on_group_call(uint32_t, uint32_t, const char* address, const char* name, uint32_t, uint32_t,
                        uint32_t) override {
    check(address && name && strlen(address) <= 256 && strlen(name) <= 256);
    return 0;
  }
  int32_t on_group_call_message(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const char* text, const char* text2, uint32_t) override {
    touch(text);
    touch(text2);
    return 0;
  }
};

class Engine : public CAPI {
 public:
  Engine() : CAPI(nullptr, 0) { calls_area_attach(this); }
  int32_t message(MessageParams*, const char*, const void*, int32_t) override { return 0; }
};

struct Setup {
  Engine* e;
  Listener listener;
  Setup() {
    engine_clock_manual(1000000000);
    e = new Engine();
    e->uid = kOwn;
    e->system_uid = kSystem;
    e->add_listener(0, &listener, 1);
  }
};

// Every value is filed under its own id and its stream key, and nothing else.
int consistent(void*, uint64_t key, void* value) {
  if (!value) return 0;
  const GroupCallEntry* x = static_cast<const GroupCallEntry*>(value);
  check(key == x->id || key == groupcall_stream_key(x->peer_uid, x->stream_id));
  return 0;
}

// The SFU's announcement of the peer's stream 5, so that it can be
// subscribed to.
void announce_peer_stream(CAPI* e) {
  SfuPdu pdu;
  memset(&pdu, 0, sizeof pdu);
  pdu.operation = GROUPCALL_OP_ROOM;
  SfuParticipant r;
  memset(&r, 0, sizeof r);
  r.uid = kPeer;
  r.stream_id = 5;
  r.flags = SFU_PART_ACTIVE | SFU_PART_ADD;
  r.stamp = 1;
  r.address = "peer";
  TlvCursor c;
  check(sfu_encode_start(&c, 512, &pdu) == 0);
  check(sfu_encode_participant(&c, &r, SFU_PART_MODE_ADD) == 0 && sfu_encode_end(&c) == 0);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.uid = kSystem;
  p.channel = 144;
  groupcall_process_message(e, &p, c.data, c.pos);
  free(c.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size < 1 || size > (1u << 16)) return 0;
  CAPI* e = s.e;
  check(e->groupcall_start(kConf) == 0);
  e->groupcall_add_local_stream(7, 6);
  e->groupcall_call(0, 7, 6, 0, 0);
  e->groupcall_add_local_stream(8, 6);  // announced, never published
  announce_peer_stream(e);
  check(e->groupcall_call(kPeer, 5, 6, 320 | 240 << 16, 1) == 0);
  GroupCallEntry* own = static_cast<GroupCallEntry*>(e->groupcall.streams->get(groupcall_stream_key(0, 7)));
  check(own != nullptr);
  const uint64_t own_id = own->id;

  const uint8_t choice = data[0];
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.uid = (choice & 1) ? kPeer : kSystem;
  p.groupid = (choice & 6) == 0 ? 0 : (choice & 6) == 2 ? kConf : 600;
  GroupCallEntry* sub = static_cast<GroupCallEntry*>(e->groupcall.streams->get(groupcall_stream_key(kPeer, 5)));
  check(sub != nullptr);
  p.refid = (choice & 8) ? own_id : (choice & 16) ? sub->id : 0;
  p.channel = 144;
  p.type = 21;
  std::vector<uint8_t> pdu(data + 1, data + size);  // an exact-size copy
  groupcall_process_message(e, &p, pdu.data(), (int32_t)pdu.size());

  U64Map* streams = e->groupcall.streams;
  streams->visit(nullptr, consistent);
  check(streams->count() % 2 == 0);
  e->groupcall_leave(0);
  check(e->groupcall.streams == nullptr && e->groupcall.participants == nullptr);
  return 0;
}
