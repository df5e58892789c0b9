/*
 * Takes records from the service through a hook, queues them in inbox and lets one worker thread
 * decode them, update the stream list and answer publishes. The hook runs under the service's lock
 * and then takes mu, so code here calls into the service only with mu released; the opposite order
 * could deadlock. Sends from a test go to the service on the caller's own thread, past the worker.
 * impl is null while detached, and every public function tests it first.
 */
#include "support/sfu_sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace {

const uint64_t kSentFlags = 0x404;  // message flags of what the simulator sends
const int32_t kSentExpiry = 5;      // seconds

}  // namespace

struct SfuSimImpl {
  TestService* ts = nullptr;
  SfuSimConfig config;      // copied at attach
  uint32_t system_uid = 0;  // the service's, read at attach (the hook may not ask the service)
  std::thread thread;
  // Atomic because sends run on the worker and on test threads without holding mu.
  std::atomic<uint32_t> next_msg_id{0x51000000};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<TsRecord> inbox;  // handed over by the hook, not yet read
  int stop = 0;
  std::vector<SfuSimReceived> received;
  std::vector<SfuSimStream> streams;
  std::map<uint32_t, std::pair<uint16_t, uint32_t>> rooms;  // by group: last active and time values sent
  std::mt19937_64 rng{std::random_device{}()};
};

namespace {

// A server message of an engine in SFU mode: to the service, or to a group.
bool is_sfu_mode_message(const SfuSimImpl* s, const TsMessage& m) {
  if (m.channel != 0 || m.type != SFU_SERVER_MSG_TYPE || !(m.flags & TS_MSG_FLAG_SYSTEM)) return false;
  return m.address == "1" || m.uid == s->system_uid || m.groupid;
}

// The record hook: runs under the service's lock, so it only hands over.
int take_record(SfuSimImpl* s, const TsRecord& r) {
  // An SFU-mode message is queued too but returns 0, which leaves it to the service; only a record
  // on the group-call channel returns 1 and is taken from it.
  int ours = r.msg.channel == SFU_CHANNEL;
  if (!ours && !is_sfu_mode_message(s, r.msg)) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  s->inbox.push_back(r);
  s->cv.notify_all();
  return ours;
}

std::vector<uint32_t> recipients(SfuSimImpl* s, const SfuSimSend* to) {
  // A single recipient wins over room, and is used even when it is also from_uid; only a room send
  // skips the sender.
  if (to->to_uid) return {to->to_uid};
  std::vector<uint32_t> out;
  for (uint32_t uid : test_service_group_members(s->ts, to->room)) {
    if (uid != to->from_uid) out.push_back(uid);
  }
  return out;
}

int send_data(SfuSimImpl* s, const SfuSimSend* to, const std::vector<uint8_t>& data) {
  TsMessage m;
  m.uid = to->from_uid;
  m.address = to->from_address;
  // Without from_uid the service's present uid and address fill in both, so a from_address set
  // alone has no effect.
  if (!to->from_uid) {
    test_service_configure(s->ts, [&m](TestServiceConfig* c) {
      m.uid = c->system_uid;
      m.address = c->system_address;
    });
  }
  m.type = SFU_MSG_TYPE;
  m.flags = kSentFlags;
  m.channel = SFU_CHANNEL;
  m.groupid = to->groupid;
  m.expiry = kSentExpiry;
  m.refid = to->refid;
  m.data = data;
  TsSenderForm form = m.address.empty() ? TS_SENDER_UID : TS_SENDER_UID_ADDRESS;
  std::vector<uint32_t> uids = recipients(s, to);
  if (uids.empty()) return -1;
  for (uint32_t uid : uids) {
    // Each recipient's copy gets its own id. When a push fails, the copies already pushed to
    // earlier recipients are not taken back.
    m.id = s->next_msg_id++;
    if (test_service_push(s->ts, uid, {m}, form) != 0) return -1;
  }
  return static_cast<int>(uids.size());
}

int send_pdu(SfuSimImpl* s, const SfuSimSend* to, const SfuSimPdu* pdu) {
  std::vector<uint8_t> data;
  sfu_sim_pdu_encode(pdu, &data);
  return send_data(s, to, data);
}

// A new stream id, neither 0 nor the member's (lock held).
uint64_t new_stream_id(SfuSimImpl* s, uint64_t not_this) {
  uint64_t id;
  // 0 marks a stream that was not answered, and an id equal to the member's own would make the two
  // ids of a stream indistinguishable.
  do {
    id = s->rng();
  } while (!id || id == not_this);
  return id;
}

void answer_publish(SfuSimImpl* s, const SfuSimReceived& r, uint64_t id) {
  SfuSimPdu answer;
  answer.op = SFU_OP_ANSWER;
  answer.id = id;
  answer.media.present = 1;
  answer.media.flags = s->config.media_flags;
  SfuSimSend to;
  to.to_uid = r.from_uid;
  to.refid = r.msg.refid;
  send_pdu(s, &to, &answer);
}

// What a member's PDU changes in the stream list (lock held). A publish to
// answer gets its new id, which is returned; else 0.
uint64_t note_streams(SfuSimImpl* s, const SfuSimReceived& r) {
  const SfuSimPdu& p = r.pdu;
  if (p.op == SFU_OP_PUBLISH && !p.participants.empty()) {
    SfuSimStream st;
    st.member = r.from_uid;
    st.target = p.participants[0].target;
    st.stream = p.participants[0].stream;
    st.member_id = r.msg.refid;
    // Only the member's own stream (target 0) gets an id; a subscription keeps 0, and that 0 tells
    // handle not to answer.
    if (!st.target && s->config.answer_publish) st.id = new_stream_id(s, st.member_id);
    s->streams.push_back(st);
    return st.id;
  }
  // A publish without participants also gets here and changes nothing, being neither a ping nor a
  // stop.
  for (size_t i = 0; i < s->streams.size(); i++) {
    SfuSimStream& st = s->streams[i];
    // A header id of 0 must not match, since every unanswered stream has id 0 as well.
    bool same = st.member == r.from_uid && p.id && (st.id == p.id || st.member_id == p.id);
    if (!same) continue;
    if (p.op == SFU_OP_PING) st.echoes++;
    // The erase invalidates st; the break below ends the loop before it is used again.
    if (p.op == SFU_OP_STOP) s->streams.erase(s->streams.begin() + static_cast<long>(i));
    break;
  }
  return 0;
}

void handle(SfuSimImpl* s, const TsRecord& rec) {
  SfuSimReceived r;
  r.from_uid = rec.from_uid;
  r.sfu_mode = rec.msg.channel != SFU_CHANNEL;
  r.msg = rec.msg;
  r.result = sfu_sim_pdu_decode(rec.msg.data.data(), rec.msg.data.size(), &r.pdu, &r.error);
  uint64_t answer_id = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // A PDU that failed to decode is still recorded, with its result and error, but does not touch
    // the streams.
    if (r.result == 0 && !r.sfu_mode) answer_id = note_streams(s, r);
    // The stream is noted under the same lock, so a test that waits for a publish finds its stream
    // listed, though the answer may not have been sent yet.
    s->received.push_back(r);
    s->cv.notify_all();
  }
  // Sent after mu is released, because send_data calls the service.
  if (answer_id) answer_publish(s, r, answer_id);
}

void run(SfuSimImpl* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    // The same condition variable also signals new entries in received, so a wake-up need not mean
    // work. A stop wins over a filled inbox, and the records left there are dropped.
    s->cv.wait(lock, [s] { return s->stop || !s->inbox.empty(); });
    if (s->stop) return;
    TsRecord rec = std::move(s->inbox.front());
    s->inbox.pop_front();
    // Released while the record is handled, so the hook can go on queueing and handle can take mu
    // itself.
    lock.unlock();
    handle(s, rec);
    lock.lock();
  }
}

// Operation 10 with one stream announcement and the room's last values.
int send_stream_change(SfuSim* sim, const SfuSimSend* to, const SfuSimParticipant* p, uint32_t flags) {
  SfuSimImpl* s = sim->impl;
  if (!s) return -1;
  SfuSimPdu pdu;
  pdu.op = SFU_OP_ROOM;
  pdu.id = to->refid;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The key must be formed as in sfu_sim_send_room_state: to_uid 5 with groupid 77 and room 0
    // finds the values of 77. Without stored values the PDU's active and time are left alone.
    auto room = s->rooms.find(to->room ? to->room : to->groupid);
    if (room != s->rooms.end()) {
      pdu.active = room->second.first;
      pdu.time = room->second.second;
    }
  }
  pdu.participants.push_back(*p);
  pdu.participants[0].target = 0;
  pdu.participants[0].flags = flags;
  return send_pdu(s, to, &pdu);
}

}  // namespace

int sfu_sim_attach(SfuSim* sim, TestService* ts) {
  if (sim->impl) return -1;
  SfuSimImpl* s = new SfuSimImpl();
  s->ts = ts;
  s->config = sim->config;
  // Read before the hook is set, because take_record uses it and may not ask the service.
  test_service_configure(ts, [s](TestServiceConfig* c) { s->system_uid = c->system_uid; });
  sim->impl = s;
  s->thread = std::thread(run, s);
  // The hook comes last, so the first record finds the state complete and the worker started.
  test_service_set_record_hook(ts, [s](const TsRecord& r) { return take_record(s, r); });
  return 0;
}

void sfu_sim_detach(SfuSim* sim) {
  SfuSimImpl* s = sim->impl;
  if (!s) return;
  // The hook holds a bare pointer to s, so it is removed before s is stopped and deleted.
  test_service_set_record_hook(s->ts, nullptr);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stop = 1;
    s->cv.notify_all();
  }
  // mu has to be free by now: the worker needs it to wake up and see stop.
  s->thread.join();
  sim->impl = nullptr;
  delete s;
}

std::vector<SfuSimReceived> sfu_sim_received(SfuSim* sim) {
  if (!sim->impl) return {};
  std::lock_guard<std::mutex> lock(sim->impl->mu);
  return sim->impl->received;
}

std::vector<SfuSimStream> sfu_sim_streams(SfuSim* sim) {
  if (!sim->impl) return {};
  std::lock_guard<std::mutex> lock(sim->impl->mu);
  return sim->impl->streams;
}

int sfu_sim_wait(SfuSim* sim, const std::function<bool(const SfuSimReceived&)>& pred, uint32_t timeout_ms,
                 SfuSimReceived* out) {
  SfuSimImpl* s = sim->impl;
  if (!s) return 0;
  std::unique_lock<std::mutex> lock(s->mu);
  // Points into received, so it is good only while mu is held; the copy to out is made before the
  // lock goes.
  const SfuSimReceived* found = nullptr;
  auto match = [&] {
    for (const SfuSimReceived& r : s->received) {
      // pred runs with mu held, so a call from it to a function here that locks mu would deadlock.
      if (pred(r)) {
        found = &r;
        return true;
      }
    }
    return false;
  };
  if (!s->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), match)) return 0;
  if (out) *out = *found;
  return 1;
}

void sfu_sim_clear(SfuSim* sim) {
  if (!sim->impl) return;
  std::lock_guard<std::mutex> lock(sim->impl->mu);
  sim->impl->received.clear();
}

int sfu_sim_send(SfuSim* sim, const SfuSimSend* to, const SfuSimPdu* pdu) {
  return sim->impl ? send_pdu(sim->impl, to, pdu) : -1;
}

int sfu_sim_send_raw(SfuSim* sim, const SfuSimSend* to, const std::vector<uint8_t>& data) {
  return sim->impl ? send_data(sim->impl, to, data) : -1;
}

int sfu_sim_send_room_state(SfuSim* sim, const SfuSimSend* to, const SfuSimRoom* room) {
  SfuSimImpl* s = sim->impl;
  if (!s) return -1;
  SfuSimPdu pdu;
  pdu.op = SFU_OP_ROOM;
  pdu.id = to->refid;
  pdu.active = room->active;
  pdu.time = room->time;
  pdu.participants = room->participants;
  // The block goes out only with non-zero flags.
  pdu.media.present = room->media_flags != 0;
  pdu.media.flags = room->media_flags;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Stored before the send, so later stream changes carry these values even if this send returns
    // -1.
    s->rooms[to->room ? to->room : to->groupid] = {room->active, room->time};
  }
  return send_pdu(s, to, &pdu);
}

int sfu_sim_add_stream(SfuSim* sim, const SfuSimSend* to, const SfuSimParticipant* p) {
  return send_stream_change(sim, to, p, p->flags | SFU_PART_ACTIVE | SFU_PART_ADD);
}

int sfu_sim_remove_stream(SfuSim* sim, const SfuSimSend* to, const SfuSimParticipant* p) {
  return send_stream_change(sim, to, p, (p->flags | SFU_PART_ACTIVE) & ~static_cast<uint32_t>(SFU_PART_ADD));
}

int sfu_sim_ping(SfuSim* sim, uint32_t to_uid, uint64_t id) {
  if (!sim->impl) return -1;
  SfuSimPdu pdu;
  pdu.op = SFU_OP_PING;
  pdu.id = id;
  SfuSimSend to;
  to.to_uid = to_uid;
  // A member's echo carrying this id as its header id is matched in note_streams against both ids
  // of each of its streams.
  to.refid = id;
  return send_pdu(sim->impl, &to, &pdu);
}
