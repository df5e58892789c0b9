// Read sessions' pages, the summary, counts and lookups by conversation,
// and read marking, on a real SQLite file with the engine clock stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/msgparams.h"
#include "rows_fixture.h"
#include "runtime/clock.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/read_marks.h"
#include "store/read_session.h"
#include "support/log_capture.h"

using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RowListener;

namespace {

// A row with the fields the readers filter on.
struct Row {
  // The flat row lists in the tests lean on brace elision: the first six values fill spec (id,
  // status, peer, body, time, group id) and the last three fill channel, tid and filepath. A new
  // field in either struct shifts every list.
  store_test::RowSpec spec;
  uint16_t channel;
  uint64_t tid;
  const char* filepath;
};

// Keeps the channel (the unread count of summary rows) and the time beside
// the rest.
class SummaryListener : public RowListener {
 public:
  // Records its two values first, then hands the row to RowListener, whose answer decides whether
  // the read goes on.
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override {
    channels.push_back(params->channel);
    whens.push_back(params->when);
    return RowListener::on_message(params, peer, data, len);
  }
  std::vector<int> channels;
  std::vector<uint64_t> whens;
};

// Fixture that owns the read sessions a test opens, so a test can create them inline in a call and
// never free them itself.
class MessageReaderTest : public MessageRowsTest {
 protected:
  MessageReaderTest() { memory_folder = true; }
  // freeReadSession takes the store, so the sessions are freed while s_ is still held, before the
  // base class tears down.
  void TearDown() override {
    for (ReadSessionInfo* s : sessions_) freeReadSession(s_, s);
    MessageRowsTest::TearDown();
  }
  // Saves one row through saveMessage, as the engine would. A failed ASSERT leaves only this
  // helper, not the calling test, which then runs on without the row; the row id in the message
  // tells which one.
  void put(const Row& r) {
    MessageParams p = store_test::row_params(r.spec);
    p.channel = r.channel;
    p.tid = r.tid;
    p.filepath = const_cast<char*>(r.filepath);
    ASSERT_EQ(0, saveMessage(s_, &p, r.spec.peer, r.spec.body, (int32_t)strlen(r.spec.body))) << r.spec.id;
  }
  // Opens a session and keeps it for TearDown. A session holds its paging position, so a test that
  // wants to read from the start again has to ask for a new one.
  ReadSessionInfo* session(const char* address, uint32_t gid, uint32_t flags, const char* search = nullptr) {
    ReadSessionInfo* s = initReadSession(s_, nullptr, address, gid, flags, search);
    s->id = 77;
    sessions_.push_back(s);
    return s;
  }
  std::vector<ReadSessionInfo*> sessions_;
};

// Pages run newest first and the cursor is a time: the next page takes rows strictly older than
// the last row delivered. Rows 4 and 6 both lie at kNow - 60, so a page that ends on 6 leaves 4
// behind.
TEST_F(MessageReaderTest, PagesCarryTheEndFlagsAndMoveTheCursor) {
  for (uint64_t id = 1; id <= 5; id++) put({id, 1, "bob", "m", kNow - 100 + id * 10, 0, 0, 0, nullptr});
  put({6, 1, "bob", "same time as 4", kNow - 60, 0, 0, 0, nullptr});
  put({7, 1, "carol", "other conversation", kNow - 5, 0, 0, 0, nullptr});

  ReadSessionInfo* s = session("bob", 0, 0);
  struct Page {
    int count;
    std::vector<uint64_t> ids;
    uint64_t last_flags;
  } pages[] = {
      {2, {5, 6}, MSG_FLAG_LAST_ROW},                       // exactly the count asked
      {2, {3, 2}, MSG_FLAG_LAST_ROW},                       // 4 shares 6's time: skipped
      {2, {1}, MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS},  // fewer than asked
      {2, {}, 0},                                           // nothing left: nothing delivered
  };
  // All pages read through the one session s, so the table's order matters: each entry starts
  // where the one before it stopped.
  for (const Page& page : pages) {
    RowListener listener;
    EXPECT_EQ((int)page.ids.size(), readMessages(s_, s, page.count, &listener));
    EXPECT_EQ(page.ids, listener.ids);
    // An empty page delivers no row that could carry flags, and back() on the empty vector below
    // would be undefined.
    if (page.ids.empty()) continue;
    for (size_t i = 0; i + 1 < listener.flags.size(); i++) EXPECT_EQ(0u, listener.flags[i]);
    EXPECT_EQ(page.last_flags, listener.flags.back());
    EXPECT_EQ((std::vector<int>(page.ids.size(), READ_MODE_SESSION)), listener.origins);
  }
  for (int count : {0, -3}) {  // no limit: every row, never "fewer than asked"
    RowListener all;
    // A new session for each count starts at the newest row. All six of bob's rows come, 4
    // included, because no page boundary falls between the two rows of the same time.
    EXPECT_EQ(6, readMessages(s_, session("bob", 0, 0), count, &all));
    EXPECT_EQ(MSG_FLAG_LAST_ROW, all.flags.back());
  }
}

// Reads a page of another session from inside its first row: the inner
// read runs while the outer statement, of the same text, is still stepping.
class NestedReader : public RowListener {
 public:
  // The inner read has to come before the base call: RowListener adds the row to ids, and ids
  // being empty is what limits the inner read to the first outer row.
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override {
    if (ids.empty() && store) inner_rows = readMessages(store, inner_session, 2, &inner);
    return RowListener::on_message(params, peer, data, len);
  }
  MessageStore* store = nullptr;
  ReadSessionInfo* inner_session = nullptr;
  RowListener inner;
  // Stays -1 if the inner read never ran, which cannot be mistaken for a read that found 0 rows.
  int inner_rows = -1;
};

TEST_F(MessageReaderTest, SessionsOfOneShapePageTheirOwnRowsEvenWhenNested) {
  // Two conversations' sessions read pages through statements of the same
  // text, kept prepared between reads; each keeps its own cursor, address
  // and count, in turns and with one read inside the other's.
  for (uint64_t k = 1; k <= 5; k++) {
    // The two conversations interleave in time (bob's 5 at kNow - 50, carol's 15 at kNow - 45), so
    // a cursor or address leaking from one read into the other would change the ids of a page.
    put({k, 1, "bob", "b", kNow - 100 + k * 10, 0, 0, 0, nullptr});
    put({10 + k, 1, "carol", "c", kNow - 95 + k * 10, 0, 0, 0, nullptr});
  }
  ReadSessionInfo* bob = session("bob", 0, 0);
  ReadSessionInfo* carol = session("carol", 0, 0);
  const std::vector<std::vector<uint64_t>> bob_pages = {{5, 4}, {3, 2}, {1}};
  const std::vector<std::vector<uint64_t>> carol_pages = {{15, 14}, {13, 12}, {11}};
  for (size_t i = 0; i < bob_pages.size(); i++) {
    RowListener b, c;
    EXPECT_EQ((int)bob_pages[i].size(), readMessages(s_, bob, 2, &b));
    EXPECT_EQ(bob_pages[i], b.ids) << "page " << i;
    EXPECT_EQ((int)carol_pages[i].size(), readMessages(s_, carol, 2, &c));
    EXPECT_EQ(carol_pages[i], c.ids) << "page " << i;
  }
  ReadSessionInfo* outer = session("bob", 0, 0);
  NestedReader nested;
  nested.store = s_;
  nested.inner_session = session("carol", 0, 0);
  // The outer read must still deliver its own three rows after the inner one has bound carol's
  // address and a count of 2 to a statement of the same text.
  EXPECT_EQ(3, readMessages(s_, outer, 3, &nested));
  EXPECT_EQ((std::vector<uint64_t>{5, 4, 3}), nested.ids);
  EXPECT_EQ(2, nested.inner_rows);
  EXPECT_EQ((std::vector<uint64_t>{15, 14}), nested.inner.ids);
  RowListener next;  // both cursors moved on
  EXPECT_EQ(2, readMessages(s_, outer, 3, &next));
  EXPECT_EQ((std::vector<uint64_t>{2, 1}), next.ids);
}

// An ascending session fixes its upper bound at the first read and keeps it for the later pages.
// Without that, a reader paging towards the present could chase newly stored rows without end.
TEST_F(MessageReaderTest, AscendingNeverReadsRowsStoredAfterItsFirstRead) {
  for (uint64_t id = 1; id <= 4; id++) put({id, 1, "bob", "m", kNow - 100 + id * 10, 0, 0, 0, nullptr});
  ReadSessionInfo* s = session("bob", 0, RS_ASCENDING);
  RowListener first;
  EXPECT_EQ(2, readMessages(s_, s, 2, &first));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), first.ids);
  // The bound is exclusive and lies one millisecond past the stopped clock, so a row stamped
  // exactly kNow would still be read.
  EXPECT_EQ(kNow + 1, s->upper_ms);
  engine_clock_advance(1000);
  // Row 5 lies exactly on the bound and row 6 beyond it, so both the edge and the range past it
  // are tried.
  put({5, 1, "bob", "later", kNow + 1, 0, 0, 0, nullptr});
  put({6, 1, "bob", "later", kNow + 500, 0, 0, 0, nullptr});
  RowListener rest;
  // Five rows are asked for and two are left below the bound, so the last one also carries the
  // flag for no more rows, although 5 and 6 are in the table.
  EXPECT_EQ(2, readMessages(s_, s, 5, &rest));
  EXPECT_EQ((std::vector<uint64_t>{3, 4}), rest.ids);
  EXPECT_EQ(MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS, rest.flags.back());
}

TEST_F(MessageReaderTest, FilterFlags) {
  const Row rows[] = {
      {1, 1, "bob", "sent", kNow - 90, 0, 0, 0, nullptr},
      {2, 18, "bob", "unread", kNow - 80, 0, 0, 0, nullptr},
      {3, 19, "bob", "read", kNow - 70, 0, 0, 0, nullptr},
      {4, 21, "bob", "missed", kNow - 60, 0, 0, 0, nullptr},
      {5, 22, "bob", "incoming", kNow - 50, 0, 0, 0, nullptr},
      {6, 23, "bob", "outgoing", kNow - 40, 0, 0, 0, nullptr},
      {7, 1, "bob", "file", kNow - 30, 0, 0, 0, "Images/photo.jpg"},
      {8, 1, "bob", "short path", kNow - 20, 0, 0, 0, "a.jpg"},
      {9, 39, "bob", "marker", kNow - 10, 0, 0, 0, nullptr},
      {10, 1, "bob", "channel 64", kNow - 5, 0, 64, 0, nullptr},
      {11, 1, "bob", "channel 63", kNow - 4, 0, 63, 0, nullptr},
      {12, 1, "bob", "thread", kNow - 3, 0, 0, 9, nullptr},
      {13, 1, "bob", "group", kNow - 2, 5, 0, 0, nullptr},
  };
  for (const Row& r : rows) put(r);
  // The status flags work in two ways. Added to 0 they widen the default set: RS_STATUS_21 adds
  // row 4. Together with RS_LISTED_STATUSES they are the whole set: with RS_STATUS_22 only row 5
  // is left. RS_UNREAD_ONLY starts from status 18 alone and can be widened too, so with
  // RS_STATUS_23 it gives rows 2 and 6.
  struct Case {
    uint32_t flags;
    uint64_t thread;
    int result;
    std::vector<uint64_t> ids;  // oldest first
  } cases[] = {
      {0, 0, 8, {1, 2, 3, 7, 8, 11, 12}},  // not 21-23, the marker, channel 64 or the group
      {RS_STATUS_21, 0, 8, {1, 2, 3, 4, 7, 8, 11, 12}},
      {RS_STATUS_21 | RS_STATUS_22 | RS_STATUS_23, 0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 11, 12}},
      {RS_UNREAD_ONLY, 0, 1, {2}},
      {RS_LISTED_STATUSES | RS_STATUS_22, 0, 1, {5}},
      {RS_UNREAD_ONLY | RS_STATUS_23, 0, 2, {2, 6}},
      {RS_LISTED_STATUSES, 0, -1, {}},  // nothing selected
      {RS_FILES_ONLY, 0, 1, {7}},
      {0, 9, 1, {12}},
  };
  // The expected counts of the first two cases follow their id lists, 7 and 8, whatever the table
  // holds.
  cases[0].result = (int)cases[0].ids.size();
  cases[1].result = (int)cases[1].ids.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A null address with group 0 reads across all one-to-one conversations. The ascending flag is
    // added to each case so that the id lists can be written oldest first.
    ReadSessionInfo* s = session(nullptr, 0, c.flags | RS_ASCENDING);
    // The thread is no argument of initReadSession, so it is set on the session before the first
    // read; 0 means no thread filter, and row 12 then comes with the others.
    s->thread_id = c.thread;
    RowListener listener;
    // The refused case answers -1 and not 0, which tells a filter that can match nothing from one
    // that found nothing; the listener stays empty either way.
    EXPECT_EQ(c.result, readMessages(s_, s, 0, &listener));
    EXPECT_EQ(c.ids, listener.ids);
  }
}

// The address and the search text reach the statement as values, so quotes and SQL in them are
// compared as plain characters. Reading and counting are both tried with each text.
TEST_F(MessageReaderTest, SearchAndAddressAreBoundTexts) {
  put({1, 1, "o'brien", "it's here", kNow - 50, 0, 0, 0, nullptr});
  put({2, 1, "bob", "plain", kNow - 40, 0, 0, 0, nullptr});
  put({3, 18, "dave", "here in a group", kNow - 30, 7, 0, 0, nullptr});
  struct Case {
    const char* address;
    const char* search;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"o'brien", nullptr, {1}},        // a quote in the address
      {nullptr, "it's", {1}},           // and in the search text
      {nullptr, "h_re", {1, 3}},        // LIKE's wildcards keep their meaning; a search reads groups too
      {"bob' or '1'='1", nullptr, {}},  // no statement is changed by a text
      {nullptr, "%' or 1=1 --", {}},
  };
  for (const Case& c : cases) {
    // Each case sets just one of the two texts, so the trace always has a string to print.
    SCOPED_TRACE(c.search ? c.search : c.address);
    RowListener listener;
    EXPECT_EQ((int)c.ids.size(), readMessages(s_, session(c.address, 0, RS_ASCENDING, c.search), 0, &listener));
    EXPECT_EQ(c.ids, listener.ids);
    // countMessages needs no opened session: a zeroed one with the two texts set serves as a
    // filter. It only borrows the strings and is not passed to freeReadSession.
    ReadSessionInfo filter = {};
    filter.address = const_cast<char*>(c.address);
    filter.search = const_cast<char*>(c.search);
    EXPECT_EQ((int)c.ids.size(), countMessages(s_, &filter, COUNT_ANY));
  }
}

// One row comes per one-to-one conversation or group, newest first. The times collide on purpose:
// row 3 has the time of alice's newest row and row 7 that of bob's, so picking rows by a newest
// time alone would let wrong ones in.
TEST_F(MessageReaderTest, SummaryTakesEachConversationsOwnNewestRow) {
  const uint64_t t = kNow - 1000;
  const Row rows[] = {
      {1, 18, "alice", "a1", t + 10, 0, 0, 0, nullptr},
      {2, 18, "alice", "a2", t + 40, 0, 0, 0, nullptr},   // alice's newest
      {3, 1, "bob", "b1", t + 40, 0, 0, 0, nullptr},      // shares alice's time, bob's older row
      {4, 19, "bob", "b2", t + 60, 0, 0, 0, nullptr},     // bob's newest
      {5, 22, "bob", "call", t + 70, 0, 0, 0, nullptr},   // a call log is not a one-to-one's newest
      {6, 18, "carol", "c1", t + 80, 0, 0, 0, nullptr},   // carol's newest
      {7, 1, "carol", "ch", t + 60, 0, 100, 0, nullptr},  // another channel, bob's newest time
      {8, 18, "dave", "g1", t + 20, 7, 0, 0, nullptr},
      {9, 18, "dave", "g2", t + 30, 7, 0, 0, nullptr},
      {10, 18, "erin", "g3", t + 50, 7, 0, 0, nullptr},   // the group's newest
      {11, 1, "zed", "old", t + 80, 0, 100, 0, nullptr},  // another channel with carol's time
      {12, 18, "dave", "direct", t + 5, 0, 0, 0, nullptr},
  };
  for (const Row& r : rows) put(r);
  SummaryListener listener;
  ReadSessionInfo* s = session(nullptr, 0, RS_SUMMARY);
  EXPECT_EQ(5, readMessages(s_, s, 10, &listener));
  // The group gives one row, 10, whoever sent it, and dave's one-to-one row 12 stands apart from
  // his group rows 8 and 9.
  EXPECT_EQ((std::vector<uint64_t>{6, 4, 10, 2, 12}), listener.ids);
  // In the order of the ids: carol has 1 unread row, bob 0 since his newest is read, the group 3
  // (8, 9, 10), alice 2 and dave 1, as his group rows are counted with the group.
  EXPECT_EQ((std::vector<int>{1, 0, 3, 2, 1}), listener.channels);  // unread per conversation
  EXPECT_EQ((std::vector<int>(5, READ_MODE_SUMMARY)), listener.origins);
  EXPECT_EQ(MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS, listener.flags.back());

  SummaryListener page;  // the next page continues before the last row's time
  ReadSessionInfo* paged = session(nullptr, 0, RS_SUMMARY);
  EXPECT_EQ(2, readMessages(s_, paged, 2, &page));
  EXPECT_EQ((std::vector<uint64_t>{6, 4}), page.ids);
  SummaryListener next;
  // The second page looks only before t + 60. Bob therefore comes again, with row 3, so a
  // conversation can appear on more than one page.
  EXPECT_EQ(4, readMessages(s_, paged, 5, &next));
  ASSERT_EQ(4u, next.ids.size());  // each conversation's newest row before bob's time
  EXPECT_EQ(10u, next.ids[0]);
  // Rows 2 and 3 share the time t + 40 and their order is not fixed, so the pair is compared
  // sorted.
  EXPECT_EQ((std::vector<uint64_t>{2, 3}),
            (std::vector<uint64_t>{std::min(next.ids[1], next.ids[2]), std::max(next.ids[1], next.ids[2])}));
  EXPECT_EQ(12u, next.ids[3]);
}

TEST_F(MessageReaderTest, CountsAndLookups) {
  const Row rows[] = {
      {1, 1, "bob", "sent", kNow - 90, 0, 0, 0, nullptr},
      {kPeerHigh | 2, 18, "bob", "unread", kNow - 80, 0, 0, 0, nullptr},
      {kPeerHigh | 3, 19, "bob", "read", kNow - 70, 0, 0, 0, nullptr},
      {4, 145, "bob", "failed", kNow - 60, 0, 0, 0, nullptr},
      {5, 1, "bob", "sent later", kNow - 50, 0, 0, 0, nullptr},
      {kPeerHigh | 6, 18, "bob", "group", kNow - 40, 3, 0, 0, nullptr},
      {7, 1, "bob", "channel 63", kNow - 30, 0, 63, 0, nullptr},
  };
  for (const Row& r : rows) put(r);
  // The COUNT_ filters select kinds of rows, while a plain number is an exact status. The failed
  // row 4 (145) counts as sent too: COUNT_SENT finds 1, 4 and 5, but status 1 only 1 and 5. Group
  // row 6 and channel 63 are in none of these counts.
  struct Case {
    int filter;
    int count;
  } cases[] = {{COUNT_ANY, 5}, {COUNT_SENT, 3}, {COUNT_RECEIVED, 2}, {COUNT_FAILED, 1}, {18, 1}, {1, 2}};
  for (const Case& c : cases) EXPECT_EQ(c.count, countMessagesFor(s_, 0, "bob", 0, c.filter)) << c.filter;
  EXPECT_EQ(1, countMessagesFor(s_, 0, "bob", 3, COUNT_ANY));

  // The last argument chooses the side: 0 asks for the newest own row, 1 for the newest received
  // one. Row 7 is found although it is on channel 63, which the counts above leave out.
  EXPECT_EQ(7u, get_last_message_id(s_, 0, "bob", 0));
  EXPECT_EQ(kPeerHigh | 3, get_last_message_id(s_, 0, "bob", 1));
  // With a group id the address plays no part. Below, 0 is the answer for a conversation without
  // rows and for no address at all.
  EXPECT_EQ(kPeerHigh | 6, get_last_message_id(s_, 3, "ignored", 1));
  EXPECT_EQ(0u, get_last_message_id(s_, 0, "carol", 1));
  EXPECT_EQ(0u, get_last_message_id(s_, 0, nullptr, 0));

  uint64_t id = 99;
  // The fourth argument picks the end: 0 the oldest row, 1 the newest. The time is returned and
  // the row's id goes out through the pointer.
  EXPECT_EQ(kNow - 90, getBoundaryMessage(s_, 0, "bob", 0, &id));
  EXPECT_EQ(1u, id);
  EXPECT_EQ(kNow - 30, getBoundaryMessage(s_, 0, "bob", 1, &id));
  EXPECT_EQ(7u, id);
  EXPECT_EQ(kNow - 40, getBoundaryMessage(s_, 3, nullptr, 0, &id));
  EXPECT_EQ(kPeerHigh | 6, id);
  EXPECT_EQ(kNow - 90, getBoundaryMessage(s_, 0, nullptr, 0, &id));  // all messages: no id
  EXPECT_EQ(0u, id);
  // Set to a value no row has, to show that the call itself writes the 0.
  id = 99;
  EXPECT_EQ(0u, getBoundaryMessage(s_, 0, "carol", 0, &id));  // an empty conversation
  EXPECT_EQ(0u, id);

  // This store, a missing listener and a missing session all give -1, which callers can tell from
  // the 0 of a read without rows.
  MessageStore* closed = open_store("missing/x.db");
  EXPECT_EQ(-1, countMessagesFor(closed, 0, "bob", 0, COUNT_ANY));
  RowListener listener;
  EXPECT_EQ(-1, readMessages(closed, session("bob", 0, 0), 1, &listener));
  EXPECT_EQ(-1, readMessages(s_, session("bob", 0, 0), 1, nullptr));
  EXPECT_EQ(-1, readMessages(s_, nullptr, 1, &listener));
}

TEST_F(MessageReaderTest, MarkReadTouchesOnlyItsConversationAndRange) {
  put({kPeerHigh | 1, 18, "sender", "a", kNow - 90, 0, 0, 0, nullptr});
  put({kPeerHigh | 2, 18, "sender", "b", kNow - 50, 0, 0, 0, nullptr});
  put({kPeerHigh | 3, 18, "bob", "c", kNow - 80, 0, 0, 0, nullptr});
  put({kPeerHigh | 4, 18, "sender", "in a group", kNow - 70, 4, 0, 0, nullptr});
  // Built by hand because put has no way to set a retention age.
  MessageParams p = store_test::row_params({kPeerHigh | 5, 18, "sender", "", kNow - 60, 0});
  p.age_read = 30;  // read retention: 30 s once read
  ASSERT_EQ(0, saveMessage(s_, &p, "sender", "d", 1));

  // The address "sender" names one conversation, not the column.
  EXPECT_EQ(2, markRead(s_, 0, "sender", kNow - 90, kNow - 60));
  EXPECT_EQ(std::to_string(kPeerHigh | 1) + ":19|" + std::to_string(kPeerHigh | 2) + ":18|" +
                std::to_string(kPeerHigh | 3) + ":18|" + std::to_string(kPeerHigh | 4) + ":18|" +
                std::to_string(kPeerHigh | 5) + ":19",
            rows("status"));
  // Retention starts when the row is read, not when it was sent: the stopped clock plus 30 s,
  // although the row's own time is kNow - 60. The substr cuts off the id and colon that rows()
  // puts in front.
  EXPECT_EQ(
      std::to_string(kNow + 30000),
      rows("rts", "mid='" + std::to_string(kPeerHigh | 5) + "'").substr(std::to_string(kPeerHigh | 5).size() + 1));
  EXPECT_EQ(1, markRead(s_, 4, "ignored", 0, 0));  // a group, up to now
  // A blank address names no conversation, so nothing is marked; bob's row below is still unread.
  EXPECT_EQ(0, markRead(s_, 0, "  ", 0, 0));
  EXPECT_EQ(1, markRead(s_, 0, "bob", 0, 0));
}

TEST_F(MessageReaderTest, StoredTimesWithinTheMessageBoundAreKept) {
  // 2027-01-16: a time past the old fixed limit is a time like any other.
  const uint64_t now = 1800000000000ull + 36000000ull;
  // The clock has to be set before the rows are read, since the bound on stored times is measured
  // from it.
  engine_clock_manual(now);
  const uint64_t times[] = {now - 5000, now + 3600000, now + MSGP_WHEN_TOLERANCE_MS + 1};
  for (uint64_t i = 0; i < 3; i++) put({i + 1, 1, "bob", "m", times[i], 0, 0, 0, nullptr});
  // Capturing starts after the puts, so the one line counted below comes from the read.
  LogCapture log;
  SummaryListener listener;
  EXPECT_EQ(3, read_using_sql(s_, nullptr, READ_MODE_RESEND,
                              "select " MESSAGE_ROW_COLUMNS " from messages order by mid", 0, &listener));
  // Only the third time, one millisecond past the tolerance, is replaced by the current time. An
  // hour ahead is still inside it and comes back unchanged.
  EXPECT_EQ((std::vector<uint64_t>{times[0], times[1], now}), listener.whens);
  EXPECT_EQ(1u, log.count("*** BUG *** DB read `when` is corrupted"));
}

}  // namespace
