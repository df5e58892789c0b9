// Group calls under concurrent use: application threads publish, subscribe,
// mute, resize, send media data and hang up while the receive path applies
// the SFU's answers, pings, announcements and removals, and another thread
// leaves and starts the conference again. The tables must stay consistent
// (each entry under its two keys) and every entry be freed once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "calls/groupcall_fixture.h"
#include "runtime/clock.h"
#include "runtime/maps.h"

namespace {

using gc::Bytes;
using gc::Pdu;
using gc::record;

constexpr uint32_t kOwn = 1001;
constexpr uint32_t kPeer = 1002;
constexpr uint32_t kSystem = 1;
constexpr uint32_t kConf = 500;
constexpr int kRounds = 400;

void receive(CAPI* e, const Bytes& pdu, uint64_t refid) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.uid = kSystem;
  p.refid = refid;
  p.channel = 144;
  groupcall_process_message(e, &p, pdu.data(), (int32_t)pdu.size());
}

int check_keys(void* bad, uint64_t key, void* value) {
  if (!value) return 0;
  const GroupCallEntry* x = static_cast<const GroupCallEntry*>(value);
  if (key != x->id && key != groupcall_stream_key(x->peer_uid, x->stream_id)) ++*static_cast<int*>(bad);
  return 0;
}

TEST(GroupCallConcurrency, OperationsRaceTheReceivePathAndRestarts) {
  engine_clock_manual(1000000000);
  static gc::RecordingEngine* e = new gc::RecordingEngine();  // engines live for the process
  static gc::Collector listener;
  e->uid = kOwn;
  e->system_uid = kSystem;
  e->add_listener(0, &listener, 1);
  ASSERT_EQ(0, e->groupcall_start(kConf));

  // PDUs of the SFU: announcements of the peer's streams 1-4 with rising
  // stamps, their removal, answers and pings naming whatever id is current.
  std::vector<Bytes> announce, remove;
  for (uint32_t s = 1; s <= 4; s++) {
    Pdu add;
    add.header.operation = GROUPCALL_OP_ROOM;
    add.header.id = 1;
    add.records.push_back(record(kPeer, s, SFU_PART_ACTIVE | SFU_PART_ADD, s, "peer"));
    announce.push_back(gc::encode(add));
    Pdu gone;
    gone.header.operation = GROUPCALL_OP_STOP;
    gone.header.id = 1;
    gone.records.push_back(record(kPeer, s, SFU_PART_ACTIVE));
    remove.push_back(gc::encode(gone));
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> seen_id{0};  // an entry id the application side saw last

  std::thread app([&] {
    for (int i = 0; i < kRounds; i++) {
      const uint32_t s = 1 + i % 4;
      e->groupcall_add_local_stream(10 + s, 6);
      e->groupcall_call(0, 10 + s, 6, 0, 0);
      e->groupcall_call(kPeer, s, 6, 320 | 240 << 16, i & 1);
      e->groupcall_mute(kPeer, s, 1, 1, i & 1);
      e->groupcall_mute(0, 10 + s, 0, 1, i & 1);
      e->groupcall_set_resolution(kPeer, s, (uint32_t)(320 + i) | 240 << 16, 0);
      e->groupcall_send_media_data(0, 10 + s, 0, 1, "abc", nullptr, 0);
      e->groupcall_send_message(110, 1, 2, 3, 4, nullptr, 0);
      std::vector<gc::Sent> sent = e->all_sent();
      if (!sent.empty()) seen_id = sent.back().p.refid;
      if (i % 3 == 0) e->groupcall_hangup(kPeer, s);
      if (i % 5 == 0) e->groupcall_hangup(0, 10 + s);
      e->forget();
    }
  });
  std::thread worker([&] {
    uint64_t next = 1ull << 50;
    while (!done) {
      for (size_t s = 0; s < announce.size(); s++) {
        receive(e, announce[s], 0);
        const uint64_t id = seen_id.load();
        SfuMediaParams m{};
        m.flags = 6;
        Pdu answer;
        answer.header.operation = GROUPCALL_OP_PUBLISHED;
        answer.header.id = ++next;
        answer.media = &m;
        receive(e, gc::encode(answer), id);
        Pdu ping;
        ping.header.operation = GROUPCALL_OP_PING;
        ping.header.id = next;
        receive(e, gc::encode(ping), next);
        if (next % 3 == 0) receive(e, remove[s], next);
      }
    }
  });
  std::thread restarts([&] {
    for (int i = 0; i < 20 && !done; i++) {
      e->groupcall_leave(0);
      e->groupcall_start(kConf);
      std::this_thread::yield();
    }
  });
  app.join();
  restarts.join();
  done = true;
  worker.join();

  int bad = 0;
  ASSERT_NE(nullptr, e->groupcall.streams);
  e->groupcall.streams->visit(&bad, check_keys);
  EXPECT_EQ(0, bad);
  EXPECT_EQ(0u, e->groupcall.streams->count() % 2);
  EXPECT_EQ(0, e->groupcall_leave(0));
  engine_clock_system();
}

}  // namespace
