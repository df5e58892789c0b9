// ReadSession: the flags and calls the store receives (a recording engine),
// and, against the process's singleton and its store, the rows that reach
// the session's listener, their order, the summary, listener choice, and
// the close a delete makes.
#include "api/read_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "api/message.h"
#include "engine/capi.h"
#include "singleton_fixture.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/read_session.h"
#include "support/store_now.h"
#include "support/test_token.h"

namespace {

// ---- The calls the store receives ------------------------------------------------

struct OpenCall {
  uint32_t id;
  uint32_t flags;
  uint64_t tid;
  std::string peer;  // "(null)" for NULL
  uint32_t gid;
  std::string query;
  KestroListener* listener;
};

std::string text_of(const char* s) { return s ? s : "(null)"; }

// A plain engine that records the read-session operations instead of
// running them. Open answers next_id for a new session, the id for a change
// and 0 for a close.
class RecordingEngine : public CAPI {
 public:
  RecordingEngine() : CAPI(nullptr, 0) {}
  uint32_t read_session_open(uint32_t id, uint32_t flags, uint64_t tid, const char* address, uint32_t gid,
                             const char* query, KestroListener* listener) override {
    opens.push_back({id, flags, tid, text_of(address), gid, text_of(query), listener});
    if (flags & RS_CLOSE) return 0;
    return id ? id : next_id;
  }
  int32_t read_session_read(uint32_t id, int32_t count) override {
    reads.push_back({id, count});
    return 3;
  }
  int32_t read_session_sync(uint32_t id, int32_t count) override {
    syncs.push_back({id, count});
    return 1;
  }
  uint32_t next_id = 77;
  std::vector<OpenCall> opens;
  std::vector<std::pair<uint32_t, int32_t>> reads;
  std::vector<std::pair<uint32_t, int32_t>> syncs;
};

// Engines live for the process (the engine's destructor is not the
// object's to test); a plain array keeps them reachable for the leak checker.
RecordingEngine* g_engines[32];
size_t g_engine_count = 0;

RecordingEngine* recording_engine() {
  RecordingEngine* e = new RecordingEngine();
  if (g_engine_count < 32) g_engines[g_engine_count++] = e;
  return e;
}

class ReadSessionCalls : public ::testing::Test {
 protected:
  void SetUp() override { engine = recording_engine(); }
  std::unique_ptr<ReadSession> make(const char* peer = "bob", uint32_t gid = 0, const char* query = nullptr) {
    return std::unique_ptr<ReadSession>(new ReadSession(engine, peer, gid, query, nullptr));
  }
  RecordingEngine* engine = nullptr;
};

}  // namespace

TEST_F(ReadSessionCalls, FlagSettersGiveTheStoreTheirBitsAtTheOpening) {
  typedef void (KestroReadSession::*Setter)(int32_t);
  struct Case {
    const char* name;
    Setter setter;
    uint32_t bits;
  };
  const Case cases[] = {
      {"setSummary", &KestroReadSession::setSummary, RS_SUMMARY},
      {"setAscending", &KestroReadSession::setAscending, RS_ASCENDING},
      {"setFilesOnly", &KestroReadSession::setFilesOnly, RS_FILES_ONLY},
      {"setSelectedStatusesOnly", &KestroReadSession::setSelectedStatusesOnly, RS_LISTED_STATUSES},
      {"includeStatus21", &KestroReadSession::includeStatus21, RS_STATUS_21},
      {"includeStatus22", &KestroReadSession::includeStatus22, RS_STATUS_22},
      {"includeStatus23", &KestroReadSession::includeStatus23, RS_STATUS_23},
      {"includeCallLog", &KestroReadSession::includeCallLog, RS_STATUS_21 | RS_STATUS_22 | RS_STATUS_23},
  };
  for (const Case& c : cases) {
    // On alone, then on over every other bit and off again: only its bits move.
    std::unique_ptr<ReadSession> on = make();
    (on.get()->*c.setter)(1);
    std::unique_ptr<ReadSession> off = make();
    for (const Case& other : cases) (off.get()->*other.setter)(1);
    (off.get()->*c.setter)(0);
    const size_t before = engine->opens.size();
    on->read(5);
    off->read(5);
    ASSERT_EQ(before + 2, engine->opens.size()) << c.name;
    EXPECT_EQ(c.bits, engine->opens[before].flags) << c.name;
    const uint32_t all = RS_SUMMARY | RS_ASCENDING | RS_FILES_ONLY | RS_LISTED_STATUSES | RS_STATUS_21 | RS_STATUS_22 |
                         RS_STATUS_23;
    EXPECT_EQ(all & ~c.bits, engine->opens[before + 1].flags) << c.name;
  }
}

TEST_F(ReadSessionCalls, OpensOnceWithTheOptionsInForceThen) {
  std::unique_ptr<ReadSession> s = make("bob", 9, "needle");
  s->setAscending(1);
  EXPECT_EQ(3, s->read(10));
  s->setSummary(1);  // too late for this session
  EXPECT_EQ(1, s->sync(20));
  EXPECT_EQ(3, s->read(-1));
  ASSERT_EQ(1u, engine->opens.size());
  const OpenCall& o = engine->opens[0];
  EXPECT_EQ(0u, o.id);
  EXPECT_EQ((uint32_t)RS_ASCENDING, o.flags);
  EXPECT_EQ(0u, o.tid);
  EXPECT_EQ("bob", o.peer);
  EXPECT_EQ(9u, o.gid);
  EXPECT_EQ("needle", o.query);
  EXPECT_EQ(static_cast<KestroListener*>(s.get()), o.listener);
  std::vector<std::pair<uint32_t, int32_t>> reads = {{77, 10}, {77, -1}};
  EXPECT_EQ(reads, engine->reads);
  std::vector<std::pair<uint32_t, int32_t>> syncs = {{77, 20}};
  EXPECT_EQ(syncs, engine->syncs);
}

TEST_F(ReadSessionCalls, ReadReceiptsAreAFlagBeforeTheOpeningAndAChangeAfter) {
  std::unique_ptr<ReadSession> s = make(nullptr, 0, nullptr);
  EXPECT_EQ(0, s->enableReadReceipt(1));
  EXPECT_TRUE(engine->opens.empty());
  s->open();
  ASSERT_EQ(1u, engine->opens.size());
  EXPECT_EQ((uint32_t)RS_RECEIPTS, engine->opens[0].flags);
  EXPECT_EQ("(null)", engine->opens[0].peer);
  EXPECT_EQ("(null)", engine->opens[0].query);
  EXPECT_EQ(77, s->enableReadReceipt(0));  // the store's answer: the id
  EXPECT_EQ(77, s->enableReadReceipt(5));
  ASSERT_EQ(3u, engine->opens.size());
  EXPECT_EQ(77u, engine->opens[1].id);
  EXPECT_EQ(0u, engine->opens[1].flags);
  EXPECT_EQ((uint32_t)RS_RECEIPTS, engine->opens[2].flags);

  std::unique_ptr<ReadSession> cleared = make();
  cleared->enableReadReceipt(1);
  cleared->enableReadReceipt(0);
  cleared->open();
  EXPECT_EQ(0u, engine->opens.back().flags);
}

TEST_F(ReadSessionCalls, CloseKeepsTheIdAndTheSessionIsNeverOpenedAgain) {
  std::unique_ptr<ReadSession> never = make();
  EXPECT_EQ(0, never->close());
  EXPECT_TRUE(engine->opens.empty());

  std::unique_ptr<ReadSession> s = make();
  s->read(1);
  EXPECT_EQ(0, s->close());
  ASSERT_EQ(2u, engine->opens.size());
  EXPECT_EQ(77u, engine->opens[1].id);
  EXPECT_EQ((uint32_t)RS_CLOSE, engine->opens[1].flags);
  EXPECT_EQ(static_cast<KestroListener*>(s.get()), engine->opens[1].listener);
  s->read(4);
  s->sync(4);
  EXPECT_EQ(2u, engine->opens.size());  // no new opening
  EXPECT_EQ(77u, engine->reads.back().first);
  EXPECT_EQ(77u, engine->syncs.back().first);
  s.reset();  // closed already: nothing more reaches the store
  EXPECT_EQ(2u, engine->opens.size());
}

TEST_F(ReadSessionCalls, DeletingAnOpenSessionClosesIt) {
  make().reset();  // never opened: nothing to close
  EXPECT_TRUE(engine->opens.empty());
  std::unique_ptr<ReadSession> s = make();
  s->sync(3);
  KestroListener* self = s.get();
  s.reset();
  ASSERT_EQ(2u, engine->opens.size());
  EXPECT_EQ(77u, engine->opens[1].id);
  EXPECT_EQ((uint32_t)RS_CLOSE, engine->opens[1].flags);
  EXPECT_EQ(self, engine->opens[1].listener);
}

// ---- Against the singleton's store -------------------------------------------------

namespace {

constexpr uint32_t kSelf = 1001;
constexpr uint32_t kBobUid = 1002;
constexpr uint64_t kBase = 1700000000000ull;

CKestro* singleton() { return test_singleton("kestro-readsession", "sessions.db", kSelf); }

DBApp* store_engine() { return static_cast<DBApp*>(singleton()->engine); }

struct Row {
  std::string method;  // "message", "update", "status"
  uint64_t id;
  uint8_t origin;
  bool last;
  std::string peer;
  std::string data;
};

// Records what reaches it.
class RowListener : public KestroListener {
 public:
  int32_t onMessage(KestroMessage* m) override { return note("message", m); }
  int32_t onMessageUpdate(KestroMessage* m) override { return note("update", m); }
  int32_t onMessageStatus(KestroMessage* m) override { return note("status", m); }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t) override { return 0; }
  void onEndToEndStatus(const char*, int32_t) override {}
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const Row& r : rows) out.push_back(r.id);
    return out;
  }
  std::vector<Row> rows;

 private:
  int32_t note(const char* method, KestroMessage* m) {
    KestroMessageImpl* i = static_cast<KestroMessageImpl*>(m);
    const KestroMessageData* d = m->getData();
    rows.push_back({method, i->id, i->origin, m->isLastMessage(), i->peer ? i->peer : "",
                    d && d->data ? std::string((const char*)d->data, d->length) : ""});
    return 7;  // a listener's own answer passes back
  }
};

uint64_t bob_id(uint32_t low) { return ((uint64_t)kBobUid << 32) | low; }

// Stores a received message from peer (id low, at kBase + low seconds).
void store_row(const char* peer, uint32_t low, uint32_t uid = kBobUid) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = ((uint64_t)uid << 32) | low;
  p.uid = uid;
  p.status = MSG_STATUS_RECEIVED;
  p.when = kBase + low * 1000ull;
  p.expiry = 5184000;
  const std::string text = "m" + std::to_string(low);
  saveMessage(store_now(store_engine()), &p, peer, text.data(), (int32_t)text.size());
}

int open_sessions() {
  LockedList* list = store_engine()->read_sessions;
  mutex_lock(&list->mutex);
  int n = 0;
  for (ListItem* it = list->head; it; it = it->next) n++;
  mutex_unlock(&list->mutex);
  return n;
}

class ReadSessionStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(nullptr, singleton());
    for (uint32_t low = 1; low <= 4; low++) store_row("bob", low);
    store_row("carol", 10, 1003);
  }
  void SetUp() override {
    ASSERT_NE(nullptr, singleton());
    singleton()->setListener(&app);
  }
  void TearDown() override { singleton()->setListener(nullptr); }
  KestroReadSession* create(const char* peer, KestroListener* target) {
    return singleton()->createReadSession(peer, 0, nullptr, target);
  }
  RowListener app;
  RowListener mine;
};

}  // namespace

// Runs first: no application listener has been set before it.
TEST(ReadSessionBeforeListener, ASessionMadeWithoutAnyListenerDropsItsRows) {
  ASSERT_NE(nullptr, singleton());
  store_row("dave", 1, 1004);
  std::unique_ptr<KestroReadSession> s(singleton()->createReadSession("dave", 0, nullptr, nullptr));
  ASSERT_NE(nullptr, s);
  RowListener app;
  singleton()->setListener(&app);
  EXPECT_EQ(1, s->read(10));  // read, handed to the session, dropped there
  EXPECT_TRUE(app.rows.empty());
  KestroMessageImpl m("dave", 0);
  EXPECT_EQ(0, static_cast<ReadSession*>(s.get())->onMessage(&m));
  EXPECT_EQ(0, static_cast<ReadSession*>(s.get())->onMessageUpdate(&m));
  singleton()->setListener(nullptr);
}

TEST_F(ReadSessionStore, RowsReachTheSessionListenerNewestFirstWithTheLastMarked) {
  std::unique_ptr<KestroReadSession> s(create("bob", &mine));
  EXPECT_EQ(2, s->read(2));
  EXPECT_EQ(2, s->read(5));  // the rest
  std::vector<uint64_t> want = {bob_id(4), bob_id(3), bob_id(2), bob_id(1)};
  EXPECT_EQ(want, mine.ids());
  for (size_t i = 0; i < mine.rows.size(); i++) {
    const Row& r = mine.rows[i];
    EXPECT_EQ("message", r.method);
    EXPECT_EQ(1, r.origin);
    EXPECT_EQ("bob", r.peer);
    EXPECT_EQ(i == 1 || i == 3, r.last) << i;  // the last of each read
  }
  EXPECT_EQ("m4", mine.rows[0].data);
  EXPECT_TRUE(app.rows.empty());
  EXPECT_EQ(0, s->close());
}

TEST_F(ReadSessionStore, AscendingOrdersAFreshSessionOnly) {
  std::unique_ptr<KestroReadSession> fresh(create("bob", &mine));
  fresh->setAscending(1);
  EXPECT_EQ(4, fresh->read(10));
  std::vector<uint64_t> up = {bob_id(1), bob_id(2), bob_id(3), bob_id(4)};
  EXPECT_EQ(up, mine.ids());

  RowListener late_rows;
  std::unique_ptr<KestroReadSession> late(create("bob", &late_rows));
  EXPECT_EQ(1, late->read(1));
  late->setAscending(1);  // the session is open: no effect
  EXPECT_EQ(3, late->read(10));
  std::vector<uint64_t> down = {bob_id(4), bob_id(3), bob_id(2), bob_id(1)};
  EXPECT_EQ(down, late_rows.ids());
}

TEST_F(ReadSessionStore, ASummaryListsConversations) {
  std::unique_ptr<KestroReadSession> s(singleton()->createReadSession(nullptr, 0, nullptr, &mine));
  s->setSummary(1);
  EXPECT_GE(s->read(10), 2);
  std::vector<std::string> peers;
  for (const Row& r : mine.rows) {
    EXPECT_EQ(2, r.origin);
    peers.push_back(r.peer);
  }
  EXPECT_EQ(std::vector<std::string>({"carol", "bob"}), std::vector<std::string>(peers.begin(), peers.begin() + 2));
  EXPECT_TRUE(mine.rows.back().last);
}

TEST_F(ReadSessionStore, WithoutItsOwnListenerASessionTakesTheApplicationsOfThatMoment) {
  std::unique_ptr<KestroReadSession> s(create("bob", nullptr));
  RowListener later;
  singleton()->setListener(&later);  // the session keeps the one of its creation
  EXPECT_EQ(4, s->read(10));
  EXPECT_EQ(4u, app.rows.size());
  EXPECT_TRUE(later.rows.empty());
}

TEST_F(ReadSessionStore, StatusesGoToTheApplicationListener) {
  std::unique_ptr<KestroReadSession> s(create("bob", &mine));
  s->read(1);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = bob_id(4);
  p.listener = static_cast<ReadSession*>(s.get());  // even one that names the session
  EXPECT_EQ(0, singleton()->on_message_status(&p, "bob", 0));
  ASSERT_EQ(1u, app.rows.size());
  EXPECT_EQ("status", app.rows[0].method);
  EXPECT_EQ(1u, mine.rows.size());  // the one row read
}

TEST_F(ReadSessionStore, ClosedSessionsAreRefusedAndNeverReopened) {
  const int before = open_sessions();
  std::unique_ptr<KestroReadSession> s(create("bob", &mine));
  EXPECT_EQ(1, s->read(1));
  EXPECT_EQ(before + 1, open_sessions());
  EXPECT_EQ(0, s->close());
  EXPECT_EQ(before, open_sessions());
  EXPECT_EQ(-1, s->read(1));
  EXPECT_EQ(-1, s->sync(1));
  EXPECT_EQ(before, open_sessions());
  EXPECT_EQ(1u, mine.rows.size());
}

// What the application may still call on a closed session (a second close,
// the receipt switch) opens nothing: no session is left on the
// conversation, and a message of it that arrives later is stored unread.
TEST_F(ReadSessionStore, ACallOnAClosedSessionOpensNothing) {
  constexpr uint32_t kErinUid = 1005;
  const struct {
    const char* name;
    std::function<int32_t(KestroReadSession*)> call;
  } cases[] = {
      {"close again", [](KestroReadSession* s) { return s->close(); }},
      {"receipts on", [](KestroReadSession* s) { return s->enableReadReceipt(1); }},
      {"receipts off", [](KestroReadSession* s) { return s->enableReadReceipt(0); }},
  };
  uint32_t low = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = open_sessions();
    std::unique_ptr<KestroReadSession> s(create("erin", &mine));
    s->enableReadReceipt(1);
    ASSERT_GE(s->read(1), 0);  // opens it
    EXPECT_EQ(0, s->close());
    EXPECT_EQ(0, c.call(s.get()));
    EXPECT_EQ(before, open_sessions());
    s.reset();
    EXPECT_EQ(before, open_sessions());

    MessageParams p;  // from the wire, as the worker hands it over
    memset(&p, 0, sizeof p);
    p.id = ((uint64_t)kErinUid << 32) | ++low;
    p.uid = kErinUid;
    p.when = kBase + low;
    p.expiry = 86400;
    p.status = MSG_STATUS_RECEIVED;
    EXPECT_EQ(0, in_store_call(store_engine(), [&] { return store_engine()->on_message(&p, "erin", "new", 3); }));
    MessageParams row;
    ASSERT_EQ(0, readMessageHeader(store_now(store_engine()), p.id, &row, nullptr, 0));
    EXPECT_EQ(MSG_STATUS_RECEIVED, row.status);
  }
}

// Deleted without close: the store lets the session go, so a sync answer
// that names it later finds nothing to hand to freed memory.
TEST_F(ReadSessionStore, DeletingWithoutCloseLetsTheStoreSessionGo) {
  const int before = open_sessions();
  KestroReadSession* s = create("bob", &mine);
  EXPECT_EQ(1, s->sync(10));  // asked (queued for the service)
  const uint32_t id = static_cast<ReadSession*>(s)->id;
  ASSERT_NE(0u, id);
  EXPECT_EQ(before + 1, open_sessions());
  delete s;
  EXPECT_EQ(before, open_sessions());
  EXPECT_EQ(nullptr, read_session_find(store_engine(), id));

  MessageParams p;  // the service's answer, as the worker hands it over
  memset(&p, 0, sizeof p);
  p.id = bob_id(0);
  p.uid = kBobUid;
  p.when = kBase;
  p.status = MSG_STATUS_RECEIVED;
  p.syncid = id;
  p.flags = MSG_FLAG_LAST_ROW;
  EXPECT_EQ(0, in_store_call(store_engine(), [&] { return store_engine()->on_message(&p, "bob", "old", 3); }));
  EXPECT_TRUE(mine.rows.empty());
}
