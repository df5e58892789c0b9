// The send path without a service: what message accepts, refuses and
// echoes; the records in the ring; batches as they leave on a socket (read
// back with the loopback service's own decoder); acknowledgements, also at
// login; the queue size; raw and server messages.
#include "engine/queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/msgparams.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue_fixture.h"
#include "runtime/ring.h"
#include "support/log_capture.h"

using qf::Collector;
using qf::offline_engine;
using qf::plain_message;
using qf::Seen;

namespace {

// The engine's server socket is one end of a socket pair; the test reads the
// frames the engine sends from the other.
struct Wire {
  CAPI* e;
  int fds[2] = {-1, -1};
  explicit Wire(CAPI* engine) : e(engine) {
    // The pair is a byte stream with no message boundaries, so frame has to find the end of each
    // frame from its length field.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    e->server_fd = fds[0];
  }
  ~Wire() {
    // The engine outlives this object, because new_engine keeps engines for the process. It has to
    // forget the descriptor before the close, or it would hold a number that the system may give
    // to another file.
    e->server_fd = -1;
    close(fds[0]);
    close(fds[1]);
  }
  bool readable(int ms) {
    pollfd p = {fds[1], POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not readable.
    return poll(&p, 1, ms) == 1;
  }
  bool read_all(void* buf, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(buf);
    while (n) {
      // A stream read may return fewer bytes than asked for, so the loop goes on until n reaches
      // 0. A result of 0 means the other end was closed, and is treated like an error.
      ssize_t r = read(fds[1], b, n);
      if (r <= 0) return false;
      b += r;
      n -= (size_t)r;
    }
    return true;
  }
  // One frame, or false when none arrives.
  bool frame(TsFrame* f) {
    // The one second limit covers only the first byte. Once something has arrived, read_all blocks
    // until the header and the body are complete.
    if (!readable(1000)) return false;
    uint8_t h[8];
    if (!read_all(h, 8)) return false;
    f->kind = h[0] & 0x0F;
    f->type = h[1];
    // The length has 20 bits: the high half of byte 0 holds bits 16 to 19, bytes 2 and 3 the rest,
    // low byte first. A header starting 0x12, type, 0x34, 0x56 gives kind 2 and a length of
    // 0x15634.
    uint32_t len = ((uint32_t)(h[0] >> 4) << 16) | h[2] | ((uint32_t)h[3] << 8);
    f->arg = h[4] | ((uint32_t)h[5] << 8) | ((uint32_t)h[6] << 16) | ((uint32_t)h[7] << 24);
    f->body.resize(len);
    return len == 0 || read_all(f->body.data(), len);
  }
};

// A batch frame's sequence and records, decoded independently of the engine.
struct Batch {
  uint16_t seq = 0;
  std::vector<TsMessage> records;
};

// The body is one flat list of items: the sequence first, then the records, each opened by an item
// with tag 1. Nothing marks a record's end, so a record is complete when the next tag 1 or the end
// of the list is reached. For sequence, 1, a, b, 1, c the result is the two records {a, b} and
// {c}.
Batch parse_batch(const TsFrame& f) {
  Batch b;
  TsItems items;
  EXPECT_EQ(0, ts_items_decode(f.body.data(), f.body.size(), &items));
  EXPECT_FALSE(items.empty());
  // The EXPECT above records a failure but does not return, so an empty list has to be caught
  // before items[0] is read.
  if (items.empty()) return b;
  EXPECT_EQ(QUEUE_TAG_SEQUENCE, items[0].tag);
  uint64_t seq = 0;
  ts_items_uint(items, QUEUE_TAG_SEQUENCE, &seq);
  b.seq = (uint16_t)seq;
  TsItems group;
  for (size_t i = 1; i < items.size(); i++) {
    if (items[i].tag == 1) {
      // The first tag 1 is at index 1 and has no record before it, so there is nothing to store
      // yet.
      if (i > 1) {
        b.records.emplace_back();
        ts_message_from_items(group, &b.records.back());
      }
      group.clear();
    } else {
      group.push_back(items[i]);
    }
  }
  // The last record has no tag 1 after it and is stored here. A body holding only the sequence
  // gives no records at all.
  if (items.size() > 1) {
    b.records.emplace_back();
    ts_message_from_items(group, &b.records.back());
  }
  return b;
}

// Builds and sends one batch, reads it from the wire; then acknowledges it
// the way the worker does on a frame of kind 2.
bool next_batch(CAPI* e, Wire* w, TsFrame* f, Batch* b, bool ack = true) {
  send_bundle(e);
  // Loops that drain the queue rely on this false to end when a batch is missing, instead of
  // running forever.
  if (!w->frame(f)) return false;
  *b = parse_batch(*f);
  // Without the acknowledgement the batch stays outstanding, and further calls of send_bundle put
  // nothing on the wire until it is acknowledged or worker.pending is cleared. Tests of that state
  // pass ack as false.
  if (ack) on_reply_kind(e, FRAME_KIND_BATCH);
  return true;
}

std::string text_of(const TsMessage& m) { return std::string(m.data.begin(), m.data.end()); }

int send_text(CAPI* e, uint32_t id, const std::string& to, const std::string& text) {
  MessageParams p = plain_message(id);
  return e->message(&p, to.c_str(), text.data(), (int32_t)text.size());
}

// The address is null, so the uid is the only destination the record has.
int send_to_uid(CAPI* e, uint32_t id, uint32_t uid, const std::string& text) {
  MessageParams p = plain_message(id);
  p.uid = uid;
  return e->message(&p, nullptr, text.data(), (int32_t)text.size());
}

// ---------------------------------------------------------------------------
// What message accepts and refuses
// ---------------------------------------------------------------------------

struct Request {
  MessageParams p = plain_message(7);
  std::string to = "bob";
  bool null_to = false;
  std::string data = "hello";
  bool null_data = false;
  bool null_params = false;
  // Because -2 is taken as the marker, the row for a negative length uses -5, which reaches
  // message unchanged.
  int32_t len = -2;  // -2: the data's length
  uint32_t engine_uid = 1001;
};

// The three outcomes are independent, so each row states them all. A local-only message returns 0
// and is echoed but not queued; one with the no-echo flag returns 0 and is queued but not echoed;
// a refusal gives neither.
struct RefusalCase {
  const char* name;
  std::function<void(Request*)> setup;
  int result;
  int echoes;
  bool queued;
};

TEST(MessageChecks, RefusalTable) {
  // This size is the limit for the default request with its three-byte address. Room in a batch is
  // shared between address and data, so a longer address lowers the limit.
  const std::string fits(QUEUE_DATA_FIT, 'x');
  const RefusalCase cases[] = {
      {"no uid yet", [](Request* r) { r->engine_uid = 0; }, 133, 0, false},
      {"no data", [](Request* r) { r->null_data = true; }, 133, 0, false},
      {"length 0", [](Request* r) { r->len = 0; }, 133, 0, false},
      {"no parameters", [](Request* r) { r->null_params = true; }, 133, 0, false},
      {"address not UTF-8", [](Request* r) { r->to = "bo\xff\xfe"; }, 133, 0, false},
      {"address of 255 bytes", [](Request* r) { r->to = std::string(255, 'a'); }, 133, 0, false},
      {"address of 254 bytes", [](Request* r) { r->to = std::string(254, 'a'); }, 0, 1, true},
      {"long address of a group message is not used",
       [](Request* r) {
         // An address of 255 bytes is refused above. That 300 bytes pass here shows that a group
         // id takes the address out of the checks.
         r->to = std::string(300, 'a');
         r->p.groupid = 9;
       },
       0, 1, true},
      {"no destination", [](Request* r) { r->null_to = true; }, 133, 0, false},
      {"blank address is none", [](Request* r) { r->to = "  \t"; }, 133, 0, false},
      {"broadcast without destination",
       [](Request* r) {
         r->null_to = true;
         r->p.flags = MSG_FLAG_BROADCAST;  // also takes bit 42: no echo
       },
       0, 0, true},
      {"custom status 21", [](Request* r) { r->p.status = 21; }, 0, 1, false},
      {"custom status 35", [](Request* r) { r->p.status = 35; }, 0, 1, false},
      {"status 132 is a report, not a refusal", [](Request* r) { r->p.status = 132; }, 0, 1, true},
      {"id of 2^32", [](Request* r) { r->p.id = 1ull << 32; }, 133, 0, false},
      {"largest data that fits a batch", [&](Request* r) { r->data = fits; }, 0, 1, true},
      {"one byte more", [&](Request* r) { r->data = fits + "y"; }, 133, 0, false},
      {"31936 bytes never fit a batch", [](Request* r) { r->data.assign(31936, 'z'); }, 133, 0, false},
      {"31937 bytes", [](Request* r) { r->data.assign(31937, 'z'); }, 133, 0, false},
      {"negative length", [](Request* r) { r->len = -5; }, 133, 0, false},
      {"longest address with the largest data",
       [&](Request* r) {
         // Each of the two sizes is accepted in a row of its own; only their sum is too large for
         // a batch.
         r->to = std::string(254, 'a');
         r->data = fits;
       },
       133, 0, false},
      {"update without id",
       [](Request* r) {
         r->p.id = 0;
         r->p.flags = MSG_FLAG_UPDATE;
       },
       133, 0, false},
      {"update with id 5",
       [](Request* r) {
         r->p.id = 5;
         r->p.flags = MSG_FLAG_UPDATE;
       },
       0, 1, true},
      {"local only", [](Request* r) { r->p.flags = MSG_FLAG_LOCAL_ONLY; }, 0, 1, false},
      {"held", [](Request* r) { r->p.flags = MSG_FLAG_HELD; }, 0, 1, false},
      {"no echo", [](Request* r) { r->p.flags = MSG_FLAG_NO_ECHO; }, 0, 0, true},
      {"waiting row re-sent", [](Request* r) { r->p.origin = 3; }, 0, 0, true},
      {"expiry 0 while offline", [](Request* r) { r->p.expiry = 0; }, 0, 1, false},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.setup(&r);
    Collector l;
    // Each row gets a new engine and listener, so the echo count and the ring's fill come from
    // this one call.
    CAPI* e = offline_engine(&l, r.engine_uid);
    ASSERT_NE(nullptr, e);
    LogCapture quiet;
    int32_t len = r.len == -2 ? (int32_t)r.data.size() : r.len;
    int got = e->message(r.null_params ? nullptr : &r.p, r.null_to ? nullptr : r.to.c_str(),
                         r.null_data ? nullptr : r.data.data(), len);
    EXPECT_EQ(c.result, got);
    EXPECT_EQ((size_t)c.echoes, l.message_count());
    // The ring starts empty, so any used byte means that this message was queued.
    EXPECT_EQ(c.queued, ringbuf_used(e->out_ring) > 0);
  }
}

TEST(MessageChecks, EchoesCarryPreparedFlags) {
  Collector l;
  CAPI* e = offline_engine(&l);
  MessageParams p = plain_message(9);
  p.flags = MSG_FLAG_LOCAL_ONLY | 0x3;  // bits 0 and 1 stay for an ordinary message
  ASSERT_EQ(0, e->message(&p, "bob", "x", 1));
  ASSERT_EQ(1u, l.message_count());
  Seen s = l.all_messages()[0];
  EXPECT_EQ(0u, s.p.flags & MSG_FLAG_LOCAL_ONLY);
  EXPECT_EQ(3u, s.p.flags & 3);
  EXPECT_EQ(0, s.p.status);
  EXPECT_EQ("bob", s.peer);
  EXPECT_EQ("x", s.data);

  // A system message loses bits 0, 1 and 56 and gains 2 and 42 (no echo).
  MessageParams sys = plain_message(10);
  sys.flags = MSG_FLAG_SYSTEM | 0x3 | MSG_FLAG_LOCAL_ONLY;
  ASSERT_EQ(0, e->message(&sys, "bob", "x", 1));
  // message prepares the flags in the caller's structure. They are read from there because a
  // system message gives no echo to inspect.
  EXPECT_EQ(MSG_FLAG_SYSTEM | MSG_FLAG_SYSTEM_QUEUED | MSG_FLAG_NO_ECHO, sys.flags);

  // A broadcast goes to group 30 with bits 2, 14 and 42.
  MessageParams b = plain_message(11);
  b.flags = MSG_FLAG_BROADCAST | 0x1;
  ASSERT_EQ(0, e->message(&b, nullptr, "x", 1));
  EXPECT_EQ(30u, b.groupid);
  // Bit 0 was set on the way in and is missing from the expected value, so a broadcast loses it as
  // a system message does.
  EXPECT_EQ(MSG_FLAG_BROADCAST | 0x40000004004ull, b.flags);

  // A negative expiry takes the configured default.
  MessageParams d = plain_message(12, -1);
  ASSERT_EQ(0, e->message(&d, "bob", "x", 1));
  EXPECT_EQ((int32_t)e->config.session.default_expiry_s, d.expiry);
  EXPECT_GT(d.expiry, 0);
}

// With expiry 0 the message may not wait for a connection. The call itself still returns 0; the
// failure reaches the caller only through the status callback, which therefore has to carry the
// ids and the channel needed to match it to the message.
TEST(MessageChecks, UndeliverableWhileOfflineIsReported) {
  Collector l;
  CAPI* e = offline_engine(&l);
  MessageParams p = plain_message(77, 0);
  p.channel = 5;
  p.refid = 66;
  p.tid = 55;
  ASSERT_EQ(0, e->message(&p, "bob", "hi", 2));
  ASSERT_EQ(1u, l.status_count());
  Seen s = l.all_statuses()[0];
  EXPECT_EQ(132, s.p.status);
  EXPECT_EQ(77u, s.p.id);
  EXPECT_EQ(66u, s.p.refid);
  EXPECT_EQ(55u, s.p.tid);
  EXPECT_EQ(5, s.p.channel);
  // The value tells whether this is the last status of a group. A single report is its own last
  // one, hence 1.
  EXPECT_EQ(1, s.value);
  EXPECT_EQ(0u, ringbuf_used(e->out_ring));
}

TEST(MessageChecks, BusyWhenTheQueueLockIsTaken) {
  Collector l;
  CAPI* e = offline_engine(&l);
  MessageParams p = plain_message(3);
  p.flags = MSG_FLAG_NO_WAIT;
  // Another thread holds the lock (its owner may take it again).
  std::atomic<int> step{0};
  // The steps order the two threads: 1 says the lock is held, 2 asks for its release. Calling
  // message before step 1 could let it take the lock first and succeed.
  std::thread holder([&] {
    e->queue_lock();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    e->queue_unlock();
  });
  while (step.load() != 1) std::this_thread::yield();
  int r = e->message(&p, "bob", "x", 1);
  // The holder spins until it sees 2, so this has to come before the join, or both threads would
  // wait forever. The checks follow the join because leaving the test with a joinable thread would
  // terminate the process.
  step = 2;
  holder.join();
  EXPECT_EQ(KR_BUSY, r);
  EXPECT_EQ(1u, l.message_count());  // the echo was still given
  EXPECT_EQ(0u, ringbuf_used(e->out_ring));
  // The same kind of call goes through once the lock is free, which shows that the lock alone
  // caused the busy result.
  MessageParams q = plain_message(4);
  q.flags = MSG_FLAG_NO_WAIT;
  EXPECT_EQ(0, e->message(&q, "bob", "x", 1));
}

TEST(MessageChecks, FullRingRefusesWithNoRoom) {
  Collector l;
  CAPI* e = offline_engine(&l);
  const std::string body(1000, 'q');
  // The loop ends at the first result that is not 0, and sent then counts only the accepted
  // messages. Their ids run from 1 to sent, without a gap, which the drain below depends on.
  int r = 0, sent = 0;
  while ((r = send_text(e, (uint32_t)sent + 1, "bob", body)) == 0) sent++;
  EXPECT_EQ(KR_NO_ROOM, r);
  // More than 200 bodies of 1000 bytes means that at least 201000 bytes of text were taken before
  // the refusal.
  EXPECT_GT(sent, 200);
  EXPECT_LE(ringbuf_used(e->out_ring), e->out_ring->size);
  // Every record that was queued is still whole and leaves in order.
  Wire w(e);
  int seen = 0;
  TsFrame f;
  Batch b;
  while (seen < sent && next_batch(e, &w, &f, &b)) {
    // seen runs on across batches and doubles as the next expected id, so a lost, repeated or
    // reordered record shows up as a mismatch.
    for (const TsMessage& m : b.records) EXPECT_EQ((uint64_t)++seen, m.id);
  }
  EXPECT_EQ(sent, seen);
}

TEST(MessageChecks, VersionAnnouncedOncePerHalfHour) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  ASSERT_EQ(0, send_text(e, 1, "carol", "a"));  // expiry 86400 > 3600: announce time kept
  ASSERT_EQ(0, send_text(e, 2, "carol", "b"));
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  ASSERT_EQ(2u, b.records.size());
  EXPECT_EQ(e->protocol_version, b.records[0].version);
  // The second message to carol follows at once, well inside the half hour, so its record goes out
  // with version 0 and the receiver has to rely on the first.
  EXPECT_EQ(0u, b.records[1].version);
  PeerEntry* carol = get_peer(e, "carol", 0);
  ASSERT_NE(nullptr, carol);
  EXPECT_GT(carol->last_tx_ms, 0u);
}

// ---------------------------------------------------------------------------
// Batches on the wire
// ---------------------------------------------------------------------------

TEST(Batches, LayoutSequenceAndOwedAcknowledgement) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  e->batch_seq = 500;
  ASSERT_EQ(0, send_text(e, 0x101, "bob", "one"));
  ASSERT_EQ(0, send_to_uid(e, 0x102, 4242, "two"));
  MessageParams g = plain_message(0x103);
  g.groupid = 88;
  g.uid = 99;  // a group message names no user
  ASSERT_EQ(0, e->message(&g, "ignored", "three", 5));
  EXPECT_EQ(503, e->batch_seq);  // +1 per record

  // A value left in batch_arg travels in the argument of the next batch frame. Building the batch
  // takes it and leaves 0 behind, so it is handed over once.
  e->worker.batch_arg = 0xABCD;
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b, false));
  EXPECT_EQ(FRAME_KIND_BATCH, f.kind);
  EXPECT_EQ(3, f.type);
  EXPECT_EQ(0xABCDu, f.arg);
  EXPECT_EQ(0u, e->worker.batch_arg);
  // Each record steps the counter first, 500 to 503. The batch uses the value it finds, 503, as
  // its sequence and steps the counter to 504 afterwards.
  EXPECT_EQ(503, b.seq);
  EXPECT_EQ(504, e->batch_seq);  // +1 per batch
  ASSERT_EQ(3u, b.records.size());
  EXPECT_EQ(0x101u, b.records[0].id);
  EXPECT_EQ("bob", b.records[0].address);
  EXPECT_EQ("one", text_of(b.records[0]));
  EXPECT_EQ(4242u, b.records[1].uid);
  EXPECT_TRUE(b.records[1].address.empty());
  EXPECT_EQ(88u, b.records[2].groupid);
  EXPECT_EQ(0u, b.records[2].uid);
  EXPECT_TRUE(b.records[2].address.empty());
  EXPECT_EQ(86400, b.records[0].expiry);
  // The ring is empty although nothing has been acknowledged: building a batch takes its records
  // out of the ring, and the batch itself is kept apart in case it has to be sent again.
  EXPECT_EQ(0u, ringbuf_used(e->out_ring));
}

TEST(Batches, SequenceSkipsZeroForRecordsOnly) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  e->batch_seq = 0xFFFF;
  ASSERT_EQ(0, send_text(e, 1, "bob", "x"));
  // The record's step from 0xFFFF would give 0, which records skip, so the counter lands on 1.
  EXPECT_EQ(1, e->batch_seq);
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  EXPECT_EQ(1, b.seq);
  e->batch_seq = 0xFFFE;
  ASSERT_EQ(0, send_text(e, 2, "bob", "x"));
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  EXPECT_EQ(0xFFFF, b.seq);
  EXPECT_EQ(0, e->batch_seq);  // a batch is counted without skipping
}

// Thirty-three records with the bundle maximum 32 leave as 32 + 1; a larger
// maximum is held to 255, as the type byte carries the count.
TEST(Batches, RecordsPerBatchFollowTheBundleMaximum) {
  struct Case {
    uint16_t batch_max;
    uint32_t records;
    std::vector<uint32_t> batches;
  };
  const Case cases[] = {{32, 33, {32, 1}}, {1000, 300, {255, 45}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_max);
    Collector l;
    CAPI* e = offline_engine(&l);
    Wire w(e);
    if (c.batch_max == 32) {
      EXPECT_EQ(32, e->config.session.batch_max);  // the default
    }
    e->config.session.batch_max = c.batch_max;
    // All records are queued before the first send, so each batch is cut by the maximum and not by
    // a lack of records: 300 records give 255, then 45.
    for (uint32_t i = 1; i <= c.records; i++) ASSERT_EQ(0, send_to_uid(e, i, 5, "m" + std::to_string(i)));
    uint32_t next_id = 1;
    for (uint32_t count : c.batches) {
      TsFrame f;
      Batch b;
      ASSERT_TRUE(next_batch(e, &w, &f, &b));
      EXPECT_EQ(count, f.type);
      ASSERT_EQ(count, b.records.size());
      for (const TsMessage& m : b.records) EXPECT_EQ(next_id++, m.id);
    }
    send_bundle(e);
    EXPECT_FALSE(w.readable(50));  // nothing left
  }
}

TEST(Batches, RecordThatDoesNotFitWhatIsLeftWaitsForTheNext) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  ASSERT_EQ(0, send_text(e, 1, "bob", std::string(16000, 'a')));
  // Together the first two texts have 31900 bytes; with the other items of both records that is
  // more than one batch takes, though each fits alone.
  ASSERT_EQ(0, send_text(e, 2, "bob", std::string(15900, 'b')));
  ASSERT_EQ(0, send_text(e, 3, "bob", "c"));
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  // The third record is small enough for the space left after the first, yet it does not overtake
  // the second. Records leave strictly in the order they were queued.
  ASSERT_EQ(1u, b.records.size());
  EXPECT_EQ(1u, b.records[0].id);
  EXPECT_LE(f.body.size(), (size_t)QUEUE_BATCH_PAYLOAD);
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  ASSERT_EQ(2u, b.records.size());
  EXPECT_EQ(15900u, b.records[0].data.size());
  EXPECT_EQ("c", text_of(b.records[1]));
}

// Whatever optional items a record carries, one that message accepts leaves
// whole in a batch of its own: no record can stall the queue.
TEST(Batches, EveryAcceptedRecordFitsAnEmptyBatch) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  // The fixed seed makes every run build the same 120 messages, so a failure can be repeated.
  std::mt19937 rng(12345);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 120; i++) {
    // The id, the expiry and the optional fields below use values at or near the top of their
    // ranges, so that the items take as much room as they can.
    MessageParams p = plain_message(0x80000000u | (uint32_t)i, 0x7FFFFFFF);
    uint64_t big = ~0ull;
    if (rng() & 1) p.type = 0xFFFF;
    if (rng() & 1) p.channel = 0xFF00;
    if (rng() & 1) p.tid = big;
    if (rng() & 1) p.userdata = big;
    if (rng() & 1) p.refid = big;
    if (rng() & 1) p.ackid = big;
    if (rng() & 1) p.syncid = big, p.sync_left = 0xFFFF;
    if (rng() & 1) p.syncref = big;
    if (rng() & 1) p.sensitivity = 0xFFFFFFFF;
    if (rng() & 1) p.age_sent = p.age_recv = p.age_read = 0xFFFFFFFF;
    // This sets bits 16 to 31, less any that belong to the two named flags. The conversion to 32
    // bits leaves the upper half at 0, so the no-echo bit 42 stays clear.
    p.flags = 0xFFFF0000u & ~(uint32_t)(MSG_FLAG_UPDATE | MSG_FLAG_HIDDEN_PRESENCE);
    std::string to;
    switch (rng() % 3) {
      case 0:
        p.groupid = 0xFFFFFFFF;
        to = "g";
        break;
      case 1: p.uid = 0xFFFFFFFF; break;
      // The length runs from 1 to 254, the longest address that message accepts.
      default: to = std::string(1 + rng() % 254, 'r'); break;
    }
    // The data is between 0 and 399 bytes short of the limit. This close to it, the optional items
    // and the address decide whether a record still fits.
    uint32_t len = QUEUE_DATA_FIT - (rng() % 400);
    std::string data(len, (char)('a' + i % 26));
    int r = e->message(&p, to.empty() ? nullptr : to.c_str(), data.data(), (int32_t)data.size());
    // A refusal by message is a valid outcome, since the record never enters the queue. What must
    // not happen is an accepted record that then cannot leave; any other error fails the check
    // below.
    if (r == KR_BAD_REQUEST) {
      refused++;
      continue;
    }
    ASSERT_EQ(0, r);
    accepted++;
    TsFrame f;
    Batch b;
    ASSERT_TRUE(next_batch(e, &w, &f, &b)) << i;
    // Every accepted record is sent and acknowledged before the next is made, so it has a batch to
    // itself.
    ASSERT_EQ(1u, b.records.size()) << i;
    EXPECT_EQ(data.size(), b.records[0].data.size());
    EXPECT_LE(f.body.size(), (size_t)QUEUE_BATCH_PAYLOAD);
    EXPECT_EQ(0u, ringbuf_used(e->out_ring));
  }
  // Without these two counts the loop could pass while exercising only one of the outcomes.
  EXPECT_GT(accepted, 20);
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Acknowledgements
// ---------------------------------------------------------------------------

TEST(Acknowledgement, ReportsEachRecordSentThenStatus11) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  ASSERT_EQ(0, send_text(e, 0xF0000001u, "bob", "a"));
  ASSERT_EQ(0, send_to_uid(e, 0xF0000002u, 31, "b"));
  MessageParams g = plain_message(0xF0000003u);
  g.groupid = 12;
  g.channel = 7;
  ASSERT_EQ(0, e->message(&g, nullptr, "c", 1));
  // The echoes of the three messages are dropped here, so that what follows concerns only the
  // acknowledgement.
  l.clear();
  send_bundle(e);
  TsFrame f;
  ASSERT_TRUE(w.frame(&f));
  // Writing the batch to the socket reports nothing. The sent status waits for the server's reply,
  // since until then the batch may have to go again.
  EXPECT_EQ(0u, l.status_count());
  on_reply_kind(e, FRAME_KIND_BATCH);
  std::vector<Seen> s = l.all_statuses();
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(0xF0000001u, s[0].p.id);
  EXPECT_EQ("bob", s[0].peer);
  EXPECT_EQ(0xF0000002u, s[1].p.id);
  EXPECT_EQ(0xF0000003u, s[2].p.id);
  EXPECT_EQ(12u, s[2].p.groupid);
  EXPECT_EQ(7, s[2].p.channel);
  // The collector stores a null address as an empty string, so this accepts either for a group
  // record.
  EXPECT_EQ("", s[2].peer);
  for (size_t i = 0; i < s.size(); i++) {
    EXPECT_EQ(MSG_STATUS_SENT, s[i].p.status);
    // Only the last report of a batch has the value 1: with three records the values are 0, 0, 1.
    EXPECT_EQ(i + 1 == s.size() ? 1 : 0, s[i].value);
  }
  EXPECT_EQ(1, l.connection_count(CONN_BATCH_ACKED));
  EXPECT_FALSE(queue_batch_pending(e));
}

TEST(Acknowledgement, PendingBatchIsResentUnchangedAfterAReconnection) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  for (uint32_t i = 1; i <= 3; i++) ASSERT_EQ(0, send_text(e, i, "bob", "r"));
  TsFrame first, again;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &first, &b, false));
  // A fourth message is waiting in the ring, so the silence that follows comes from the
  // outstanding batch and not from an empty queue.
  ASSERT_EQ(0, send_text(e, 4, "bob", "later"));
  send_bundle(e);  // still awaiting the acknowledgement: nothing goes
  EXPECT_FALSE(w.readable(30));
  e->worker.pending = 0;  // what a new connection does
  send_bundle(e);
  ASSERT_TRUE(w.frame(&again));
  // The body includes the sequence, so equal bodies also prove that the batch kept its number and
  // that the fourth message was not added to it.
  EXPECT_EQ(first.body, again.body);
  EXPECT_EQ(first.type, again.type);
  EXPECT_EQ(first.arg, again.arg);
  on_reply_kind(e, FRAME_KIND_BATCH);
  ASSERT_TRUE(next_batch(e, &w, &again, &b));
  ASSERT_EQ(1u, b.records.size());
  EXPECT_EQ(4u, b.records[0].id);
}

TEST(Acknowledgement, LoginNamingThePendingSequenceAcknowledgesWithoutResending) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  for (uint32_t i = 1; i <= 2; i++) ASSERT_EQ(0, send_text(e, i, "bob", "s"));
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b, false));
  l.clear();

  // Another sequence: nothing is acknowledged, the batch goes again.
  e->worker.pending = 0;
  // The cast keeps the difference in 16 bits, so that a sequence of 0 would give 0xFFFF here.
  queue_set_server_sequence(e, (uint16_t)(b.seq - 1));
  EXPECT_EQ(0, queue_ack_at_login(e));
  EXPECT_EQ(0u, l.status_count());
  send_bundle(e);
  ASSERT_TRUE(w.frame(&f));

  // Its own sequence: echoes and status 11, nothing sent.
  e->worker.pending = 0;
  queue_set_server_sequence(e, b.seq);
  EXPECT_EQ(1, queue_ack_at_login(e));
  EXPECT_EQ(2u, l.status_count());
  EXPECT_EQ(1, l.connection_count(CONN_BATCH_ACKED));
  // The login has settled the batch and the ring is empty, so sending again would deliver both
  // messages twice.
  send_bundle(e);
  EXPECT_FALSE(w.readable(30));
  // The sequence is forgotten once used.
  EXPECT_EQ(0, queue_ack_at_login(e));
}

// The batch counter wraps through 0 without skipping; a login naming 0 as
// the last sequence the server received confirms the batch that carried it.
TEST(Acknowledgement, SequenceZeroAfterTheWrapIsConfirmedAtLogin) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  e->batch_seq = 0xFFFE;
  ASSERT_EQ(0, send_text(e, 1, "bob", "a"));  // the record takes 0xFFFF
  ASSERT_EQ(0, send_text(e, 2, "bob", "b"));  // steps over 0 to 1
  e->batch_seq = 0;                           // as after a batch built at 0xFFFF
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b, false));
  ASSERT_EQ(0, b.seq);
  l.clear();

  // A login that names no sequence leaves the batch to be sent again.
  e->worker.pending = 0;
  EXPECT_EQ(0, queue_ack_at_login(e));
  EXPECT_EQ(0u, l.status_count());
  send_bundle(e);
  ASSERT_TRUE(w.frame(&f));

  e->worker.pending = 0;
  // Naming 0 has to differ from naming nothing, which the login above did without any effect. A
  // plain 0 therefore cannot serve as the mark for a sequence that is not known.
  queue_set_server_sequence(e, 0);
  EXPECT_EQ(1, queue_ack_at_login(e));
  EXPECT_EQ(2u, l.status_count());
  EXPECT_EQ(1, l.connection_count(CONN_BATCH_ACKED));
  send_bundle(e);
  EXPECT_FALSE(w.readable(30));
}

TEST(Acknowledgement, WithoutABatchOnlyStatus11) {
  Collector l;
  CAPI* e = offline_engine(&l);
  // An acknowledgement with no batch outstanding is harmless: it returns 0 and reports no records,
  // but the listener still hears of it.
  EXPECT_EQ(0, on_bundle_ack(e));
  EXPECT_EQ(0u, l.status_count());
  EXPECT_EQ(1, l.connection_count(CONN_BATCH_ACKED));
}

// No listener is ever called with the queue lock held.
TEST(Acknowledgement, ListenersRunWithoutTheQueueLock) {
  Collector l;
  CAPI* e = offline_engine(&l);
  int locked = 0, calls = 0;
  auto probe = [&] {
    calls++;
    if (mutex_trylock(&e->queue_mutex) == 0) mutex_unlock(&e->queue_mutex);
    else locked++;
  };
  l.message_hook = [&](MessageParams*, const char*, const void*, int32_t) { probe(); };
  l.status_hook = [&](MessageParams*, const char*, int32_t) { probe(); };
  Wire w(e);
  for (uint32_t i = 1; i <= 4; i++) ASSERT_EQ(0, send_text(e, i, "bob", "l"));
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  // Four echoes come from message and four sent reports from the acknowledgement. The count proves
  // that the probe ran in both kinds of callback.
  EXPECT_EQ(8, calls);
  EXPECT_EQ(0, locked);
}

// ---------------------------------------------------------------------------
// Queue size
// ---------------------------------------------------------------------------

TEST(QueueSize, LimitsAndRounding) {
  Collector l;
  CAPI* e = offline_engine(&l);
  EXPECT_EQ(-1, e->set_queue_size(255999, 0));
  EXPECT_EQ(-1, e->set_queue_size(-1, 0));
  EXPECT_EQ(0, e->set_queue_size(256001, 0));
  // The size is rounded up to a multiple of 8: 256000 is one already, so 256001 becomes 256008.
  // The refusal of 255999 puts the lower limit just above that value.
  EXPECT_EQ(256008u, e->out_ring->size);
}

TEST(QueueSize, QueuedMessagesSurviveAChange) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  for (uint32_t i = 1; i <= 10; i++) ASSERT_EQ(0, send_text(e, i, "bob", "keep " + std::to_string(i)));
  ASSERT_EQ(0, e->set_queue_size(300000, 0));
  // 300000 is a multiple of 8 and is kept as it is.
  EXPECT_EQ(300000u, e->out_ring->size);
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  ASSERT_EQ(10u, b.records.size());
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ("keep " + std::to_string(i + 1), text_of(b.records[i]));
}

TEST(QueueSize, RefusedWhenQueuedMessagesWouldNotFit) {
  Collector l;
  // The larger ring is needed to hold 30 bodies of 10000 bytes, 300000 in all, which is more than
  // the size asked for below.
  CAPI* e = offline_engine(&l, 1001, 1000000);
  Wire w(e);
  const std::string body(10000, 'k');
  for (uint32_t i = 1; i <= 30; i++) ASSERT_EQ(0, send_text(e, i, "bob", body));
  uint32_t before = ringbuf_used(e->out_ring);
  ASSERT_GT(before, 256000u);
  {
    LogCapture quiet;
    EXPECT_EQ(-1, e->set_queue_size(256000, 0));
  }
  // A refused change leaves the old ring in use with its contents, and the loop below then drains
  // all 30 messages in order.
  EXPECT_EQ(before, ringbuf_used(e->out_ring));
  uint32_t seen = 0;
  TsFrame f;
  Batch b;
  while (seen < 30 && next_batch(e, &w, &f, &b))
    for (const TsMessage& m : b.records) EXPECT_EQ(++seen, m.id);
  EXPECT_EQ(30u, seen);
}

// ---------------------------------------------------------------------------
// Raw and server messages
// ---------------------------------------------------------------------------

TEST(RawMessages, CutAtTheFirstHighByteAndSentAsSystem) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  e->system_uid = 7;
  EXPECT_EQ(-1, e->send_raw("x", 1, 60, nullptr, 3));
  EXPECT_EQ(-1, e->send_raw("x", 1, 60, "abc", 0));
  // The hexadecimal escape ends at the t, which is no hexadecimal digit, so the literal has 5 + 1
  // + 4 = 10 bytes. A tail beginning with a to f would become part of the escape and change the
  // byte.
  ASSERT_EQ(0, e->send_raw(nullptr, 0x55, 60, "plain\x80tail", 10));
  ASSERT_EQ(0, e->send_raw(QUEUE_WEBHOOK_ADDRESS, 0x56, 60, "hook", 4));
  // The first byte is already a high one, so the cut leaves an empty text. That is refused with a
  // different result than the -1 for null data or length 0.
  EXPECT_EQ(KR_BAD_REQUEST, e->send_raw("dest", 0x57, 60, "\x90rest", 5));  // nothing left
  // The webhook address given to message goes the same way, with the id's
  // low half.
  MessageParams p = plain_message(0x58, 60);
  ASSERT_EQ(0, e->message(&p, QUEUE_WEBHOOK_ADDRESS, "via message", 11));
  EXPECT_EQ(0u, l.message_count());  // system messages are not echoed
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  // Six calls were made; the three refused ones left nothing in the ring.
  ASSERT_EQ(3u, b.records.size());
  EXPECT_EQ("plain", text_of(b.records[0]));
  EXPECT_EQ("hook", text_of(b.records[1]));
  EXPECT_EQ("via message", text_of(b.records[2]));
  for (const TsMessage& m : b.records) {
    EXPECT_EQ(130, m.channel);
    EXPECT_EQ(12, m.type);
    EXPECT_EQ(7u, m.uid);
    // The mask drops the upper bits, among them the no-echo bit 42 that system messages gain. Of
    // the lower 16, exactly these two flags may be set.
    EXPECT_EQ(MSG_FLAG_SYSTEM | MSG_FLAG_SYSTEM_QUEUED, m.flags & 0xFFFF);
  }
}

TEST(RawMessages, ServerMessagesGoToThePseudoAddress) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Wire w(e);
  MessageParams p = plain_message(0x77);
  p.type = 10;
  ASSERT_EQ(0, send_server_message(e, &p, "token", 5));
  EXPECT_EQ(0u, l.message_count());
  TsFrame f;
  Batch b;
  ASSERT_TRUE(next_batch(e, &w, &f, &b));
  ASSERT_EQ(1u, b.records.size());
  EXPECT_EQ(QUEUE_SERVER_ADDRESS, b.records[0].address);
  EXPECT_NE(0u, b.records[0].flags & MSG_FLAG_SYSTEM);
  EXPECT_EQ(1, is_custom_status_type(e, 22));
  EXPECT_EQ(1, is_custom_status_type(e, 23));
  EXPECT_EQ(1, is_custom_status_type(e, 32));
  // 23 and 32 belong to the set but 24 does not, so it cannot be tested as one unbroken range.
  EXPECT_EQ(0, is_custom_status_type(e, 24));
  EXPECT_EQ(0, is_custom_status_type(e, 132));
}

// ---------------------------------------------------------------------------
// Problem report
// ---------------------------------------------------------------------------

TEST(ProblemReport, PreparedBoundedAndLogged) {
  Collector l;
  CAPI* e = offline_engine(&l);
  EXPECT_EQ(nullptr, debug_report_frame(e));
  LogCapture log;
  debug_global(e, "missing address for uid: %u\n", 42u);
  EXPECT_TRUE(log.contains("*** BUG *** debug_global: missing address for uid: 42\n"));
  PacketHeader* h = debug_report_frame(e);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(FRAME_KIND_REPORT, h->kind);
  // The frame carries only the formatted text with its newline. The marker and function name seen
  // in the log are not part of it, and a terminating zero is not counted.
  EXPECT_EQ(strlen("missing address for uid: 42\n"), h->length);
  // Preparing the report also sets its bit in worker.pending, next to the frame itself.
  EXPECT_NE(0, e->worker.pending.load() & PENDING_REPORT);
  debug_global(e, "%s", std::string(600, 'w').c_str());
  // The 600 characters are cut to the report's limit, so an overlong message still yields a frame.
  EXPECT_EQ((uint16_t)QUEUE_REPORT_TEXT, debug_report_frame(e)->length);
  // Once the report is marked as sent the frame is given up, and the engine is back in the state
  // checked at the start of the test.
  debug_report_sent(e);
  EXPECT_EQ(nullptr, debug_report_frame(e));
}

}  // namespace
