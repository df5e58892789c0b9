// Inserting message rows, duplicates, the updates of stored messages,
// retention and the waiting rows read back for a resend pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rows_fixture.h"
#include "store/message_query.h"
#include "support/log_capture.h"

using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RawDb;
using store_test::RowListener;
using store_test::RowSpec;

namespace {

// The ages are in seconds and rts is in milliseconds; rts is the earliest deadline that applies to
// the row's status, or 0 for none. The sent age counts from the message's time, the received age
// from the clock: in the third case that gives kNow + 10000 against kNow + 30000, and the first
// wins.
TEST_F(MessageRowsTest, RetentionAtInsert) {
  struct Case {
    uint16_t status;
    uint64_t when;
    uint32_t ages, ager, agerd;
    uint64_t rts;
  } cases[] = {
      {0, kNow - 1000, 60, 30, 5, kNow - 1000 + 60000},  // outgoing: only ages
      {18, kNow, 60, 30, 5, kNow + 30000},               // received: ager is earlier
      {18, kNow - 50000, 60, 30, 0, kNow + 10000},       // ages counts from when
      {18, kNow, 0, 0, 5, 0},                            // agerd only for a row stored as read
      {19, kNow, 0, 30, 5, kNow + 5000},
      {19, kNow, 0, 0, 0, 0},
      {1, kNow, 0, 30, 5, 0},
  };
  // Ids start at 1, so the case number in a failure message is the row's place in the table,
  // counted from 1.
  uint64_t id = 1;
  for (const Case& c : cases) {
    MessageParams p = store_test::row_params({id, c.status, "alice", "x", c.when, 0});
    p.age_sent = c.ages;
    p.age_recv = c.ager;
    p.age_read = c.agerd;
    ASSERT_EQ(0, saveMessage(s_, &p, "alice", "x", 1));
    // saveMessage marks the caller's parameters as saved; a second save of the same struct is
    // reported because of this mark.
    EXPECT_EQ(1, p.saved);
    EXPECT_EQ((int64_t)c.rts, number("select rts from messages where mid='" + std::to_string(id) + "'"))
        << "case " << id;
    id++;
  }
  RawDb raw(path("m.db"));
  // Ids are kept as decimal text in every row, which is why the queries here compare mid with a
  // quoted number.
  EXPECT_EQ("text", raw.column("select distinct typeof(mid) from messages"));
  // Pins the order of the selected columns and the values of fields that were not set. Row 2 is
  // the second case: its time, then rts 30 s later, and the three ages at the end.
  EXPECT_EQ("2,0,0,0,1700000000000,18,3600,0,0,alice,x,NULL,NULL,1700000030000,0,0,0,0,60,30,5",
            raw.rows("select " MESSAGE_ROW_COLUMNS " from messages where mid='2'")[0]);
}

// A second save of an id keeps the first row and answers SAVE_REPEAT: the
// message repeats a stored one. A received row or one answering a history
// request is expected to come again (not logged); any other is logged with
// the hint to use unique ids.
TEST_F(MessageRowsTest, SecondSaveOfAnIdKeepsTheFirstRowAndLogs) {
  ASSERT_EQ(0, save({9, 18, "alice", "first", 0, 0}));
  LogCapture log;
  EXPECT_EQ(SAVE_REPEAT, save({9, 18, "alice", "second", 0, 0}));
  EXPECT_EQ(0u, log.count("Unable to save message"));
  EXPECT_EQ("9:first", rows("message"));
  MessageParams p = store_test::row_params({9, 18, "alice", "", 0, 0});
  // With a sync id the row answers a history request; it comes again quietly, like a plain
  // received row.
  p.syncid = 4;
  EXPECT_EQ(SAVE_REPEAT, saveMessage(s_, &p, "alice", "third", 5));
  EXPECT_EQ(0u, log.count("Unable to save message"));
  ASSERT_EQ(0, save({10, 1, "alice", "own", 0, 0}));
  // An own message with a used id points to a caller that repeats its ids, so this is the save
  // that writes both log lines. The counts before it were 0.
  EXPECT_EQ(SAVE_REPEAT, save({10, 1, "alice", "own again", 0, 0}));
  EXPECT_EQ(1u, log.count("Unable to save message - ensure that you are using unique message ID for each message"));
  EXPECT_EQ(1u, log.count("sql error in insert"));
}

// A row that could not be written must not look like a repeat: SAVE_REPEAT says that the message
// is already stored, -1 that it is not.
TEST_F(MessageRowsTest, SaveThatCannotWriteGivesMinusOne) {
  ASSERT_EQ(0, save({1, 18, "alice", "small", 0, 0}));
  int64_t pages = number("pragma page_count");
  // Capping the database at its present size makes SQLite report a full disk for any row that
  // needs new pages, without filling a real one.
  ASSERT_GE(executeSQL(s_, ("pragma max_page_count=" + std::to_string(pages)).c_str()), 0);
  std::string big(200000, 'b');
  LogCapture log;
  EXPECT_EQ(-1, save({2, 18, "alice", big.c_str(), 0, 0}));  // the disk is full
  EXPECT_EQ(1u, log.count("sql error in insert"));
  EXPECT_EQ(0u, log.count("Unable to save message"));
  EXPECT_EQ(SAVE_REPEAT, save({1, 18, "alice", "again", 0, 0}));  // an existing id: a repeat, no failure
  ASSERT_GE(executeSQL(s_, "pragma max_page_count=1073741823"), 0);
  // The failed insert left no row behind, so the same id can be saved once there is room again.
  EXPECT_EQ(0, save({2, 18, "alice", big.c_str(), 0, 0}));  // the kept statement still works
  EXPECT_EQ("1:5|2:200000", rows("length(message)"));
}

TEST_F(MessageRowsTest, SaveKeepsItsStatementPrepared) {
  ASSERT_EQ(0, save({1, 18, "alice", "a", 0, 0}));
  // The first save prepares the statement and leaves it in this slot of the store; the later
  // saves, for other senders and statuses, must find it there and reuse it.
  sqlite3_stmt* kept = s_->kept[STORE_KEPT_SAVE_MESSAGE];
  ASSERT_NE(nullptr, kept);
  for (uint64_t id = 2; id < 50; id++) ASSERT_EQ(0, save({id, 1, "bob", "b", 0, 0}));
  EXPECT_EQ(kept, s_->kept[STORE_KEPT_SAVE_MESSAGE]);
  EXPECT_EQ(49, number("select count(1) from messages"));
}

// Missing data gives -1 and a log line. A zero id gives 0 and stores nothing, so 0 alone does not
// prove that a row was written.
TEST_F(MessageRowsTest, SaveRefusesMissingPartsAndZeroIds) {
  LogCapture log;
  MessageParams p = store_test::row_params({1, 0, "alice", "", 0, 0});
  EXPECT_EQ(-1, saveMessage(s_, &p, "alice", nullptr, 0));
  EXPECT_EQ(-1, saveMessage(s_, &p, nullptr, "x", 1));
  EXPECT_EQ(-1, saveMessage(s_, nullptr, "alice", "x", 1));
  EXPECT_EQ(3u, log.count("*** BUG *** NULL data"));
  p.id = 0;
  EXPECT_EQ(0, saveMessage(s_, &p, "alice", "x", 1));
  EXPECT_EQ(0, number("select count(1) from messages"));
  // A group id takes the place of the address: the null sender that was refused above is accepted
  // here and stored as an empty text.
  MessageParams group = store_test::row_params({2, 0, nullptr, "", 0, 9});
  EXPECT_EQ(0, saveMessage(s_, &group, nullptr, "x", 1));  // a group message without an address
  EXPECT_EQ("2:", rows("sender"));
  EXPECT_EQ(0u, log.count("save called on savedMessage"));
  // The new id does not clear the saved mark that the first save set on the struct. The row is
  // still stored; the log line is the only sign.
  group.id = 3;
  EXPECT_EQ(0, saveMessage(s_, &group, nullptr, "x", 1));  // saved again, and said so
  EXPECT_EQ(1u, log.count("*** BUG *** save called on savedMessage"));
  // Without a store the call answers 0, like the zero id, and not -1.
  EXPECT_EQ(0, saveMessage(nullptr, &group, nullptr, "x", 1));
}

// With the update flag set, saving an id that exists rewrites its row where it would otherwise
// answer SAVE_REPEAT.
TEST_F(MessageRowsTest, AcceptedUpdateReplacesTheStoredBody) {
  uint64_t id = kPeerHigh | 5;
  ASSERT_EQ(0, save({id, 18, "alice", "old", 0, 0}));
  MessageParams p = store_test::row_params({id, 18, "alice", "", 0, 0});
  p.flags = MSG_FLAG_STATUS_UPDATE | MSG_FLAG_RICH;
  EXPECT_EQ(0, saveMessage(s_, &p, "alice", "new", 3));
  EXPECT_EQ(MSG_FLAG_STATUS_UPDATE | MSG_FLAG_RICH, p.flags);
  // The flag column holds the single bit 256, not both flags given, while p.flags keeps both for
  // the caller.
  EXPECT_EQ(std::to_string(id) + ":new:256", rows("message||':'||flag"));
  // An update from another sender changes nothing and still answers 0, so the caller sees no
  // failure to act on.
  EXPECT_EQ(0, saveMessage(s_, &p, "mallory", "forged", 6));  // a received id belongs to its sender
  EXPECT_EQ(std::to_string(id) + ":new:256", rows("message||':'||flag"));
}

// An edit the full disk refuses is a failure, so that the batch that
// brought it is not acknowledged.
TEST_F(MessageRowsTest, AcceptedUpdateThatCannotWriteGivesMinusOne) {
  uint64_t id = kPeerHigh | 6;
  ASSERT_EQ(0, save({id, 18, "alice", "old", 0, 0}));
  int64_t pages = number("pragma page_count");
  // Same page cap as for a failed insert; the 200000-byte body needs pages that the file may not
  // add.
  ASSERT_GE(executeSQL(s_, ("pragma max_page_count=" + std::to_string(pages)).c_str()), 0);
  MessageParams p = store_test::row_params({id, 18, "alice", "", 0, 0});
  p.flags = MSG_FLAG_STATUS_UPDATE;
  std::string big(200000, 'e');
  LogCapture log;
  EXPECT_EQ(-1, saveMessage(s_, &p, "alice", big.data(), (int32_t)big.size()));
  EXPECT_EQ(1u, log.count("sql error in update"));
  ASSERT_GE(executeSQL(s_, "pragma max_page_count=1073741823"), 0);
  // The stored body keeps its three bytes: a failed update leaves the old message whole.
  EXPECT_EQ(std::to_string(id) + ":3", rows("length(message)"));
}

// The same body under the same id is a duplicate at any distance in time. With another body and
// reid set, the distance decides: 179999 ms either way is still a duplicate, 180000 ms is another
// message. With reid 0 both count as duplicates and nothing is changed.
TEST_F(MessageRowsTest, Duplicates) {
  const uint64_t id = kPeerHigh | 7;
  struct Case {
    const char* body;
    int64_t offset_ms;  // incoming when - stored ts
    int reid;
    int duplicate;
    bool distinct;   // another message that got the same id: saved under a new one
    bool refreshed;  // the stored row's ts became the incoming when
  } cases[] = {
      {"hello", 500000, 1, 1, false, true},  // same body
      {"hello", 500000, 0, 1, false, false},
      {"other", 179999, 1, 1, false, false},  // close in time
      {"other", -179999, 1, 1, false, false},
      {"other", 180000, 1, 0, true, false},  // another message that got the same id
      {"other", -180000, 1, 0, true, false},
      {"other", 180000, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::to_string(c.offset_ms) + " reid " + std::to_string(c.reid));
    // Each case starts from one stored row; rows added by a distinct case would otherwise change
    // the next lookup.
    ASSERT_GE(executeSQL(s_, "delete from messages"), 0);
    ASSERT_EQ(0, save({id, 18, "alice", "hello", kNow, 0}));
    MessageParams in = store_test::row_params({id, 18, "alice", "", kNow + c.offset_ms, 0});
    int len = (int)strlen(c.body);
    EXPECT_EQ(c.duplicate, is_duplicate_mid(s_, &in, c.body, len, c.reid));
    // The body is stored as a blob, and SQLite never finds a blob equal to a text, hence the cast.
    EXPECT_EQ((int64_t)(c.refreshed ? kNow + c.offset_ms : kNow),
              number("select ts from messages where message=cast('hello' as blob)"));
    // The stored row keeps its id: it may have been shown with it.
    EXPECT_EQ(std::to_string(id), RawDb(path("m.db")).column("select group_concat(mid) from messages"));
    if (!c.distinct) continue;
    // The check leaves the incoming id as it was, so a plain save still collides with the stored
    // row. Only store_distinct gives the message a new id.
    EXPECT_EQ(SAVE_REPEAT, saveMessage(s_, &in, "alice", c.body, len));
    EXPECT_EQ(0, store_distinct(s_, &in, "alice", c.body, len));
    EXPECT_NE(id, in.id);
    // The new id keeps the upper 32 bits of the old one and gets another lower half, which must
    // not be 0.
    EXPECT_EQ(kPeerHigh, in.id & 0xffffffff00000000ull);
    EXPECT_NE(0u, in.id & 0xffffffffull);
    EXPECT_EQ(std::string(c.body),
              RawDb(path("m.db")).column("select message from messages where mid='" + std::to_string(in.id) + "'"));
    // The sender's id finds its latest message.
    uint64_t when = 0;
    // The latest is judged by time, not by the order of saving. At +180000 the new row wins; at
    // -180000 it is the older message, and the first id with kNow is the answer.
    EXPECT_EQ(c.offset_ms > 0 ? in.id : id, sender_message_id(s_, id, "alice", &when));
    EXPECT_EQ(kNow + (c.offset_ms > 0 ? c.offset_ms : 0), (int64_t)when);
    // The lookup is bound to the sender, so bob gets 0 for alice's id. The time pointer may be
    // null.
    EXPECT_EQ(0u, sender_message_id(s_, id, "bob", nullptr));
  }
}

TEST_F(MessageRowsTest, OnlyReceivedChatRowsWithLongIdsAreChecked) {
  const uint64_t id = kPeerHigh | 7;
  ASSERT_EQ(0, save({id, 18, "alice", "hello", 0, 0}));
  ASSERT_EQ(0, save({7, 1, "alice", "hello", 0, 0}));
  // A message that is found to be a duplicate. Each check below changes it in one respect, so an
  // answer of 0 can only come from that change.
  MessageParams base = store_test::row_params({id, 18, "alice", "", 0, 0});
  EXPECT_EQ(1, is_duplicate_mid(s_, &base, "hello", 5, 0));
  MessageParams p = base;
  // Row 7 is stored with the same body, so the 0 is due to the id having no upper half and not to
  // a missing row.
  p.id = 7;  // an own id
  EXPECT_EQ(0, is_duplicate_mid(s_, &p, "hello", 5, 0));
  p = base;
  p.syncid = 3;
  EXPECT_EQ(0, is_duplicate_mid(s_, &p, "hello", 5, 0));
  p = base;
  p.channel = 1;  // every channel is checked
  EXPECT_EQ(1, is_duplicate_mid(s_, &p, "hello", 5, 0));
  p = base;
  p.status = 1;
  EXPECT_EQ(0, is_duplicate_mid(s_, &p, "hello", 5, 0));
  p = base;
  p.status = 19;
  EXPECT_EQ(1, is_duplicate_mid(s_, &p, "hello", 5, 0));
  // Status 19 stays set from the check above, which answered 1, so the update flag alone turns the
  // answer to 0.
  p.flags = MSG_FLAG_STATUS_UPDATE;
  EXPECT_EQ(0, is_duplicate_mid(s_, &p, "hello", 5, 0));
  p = base;
  p.id = kPeerHigh | 8;  // nothing stored under it
  EXPECT_EQ(0, is_duplicate_mid(s_, &p, "hello", 5, 0));
}

TEST_F(MessageRowsTest, ChangeMessageIdKeepsDecimalText) {
  ASSERT_EQ(0, save({1, 1, "alice", "a", 0, 0}));
  ASSERT_EQ(0, save({2, 1, "alice", "b", 0, 0}));
  // Id 2 is taken, so both rows stay and the first keeps id 1, which lets the next call still find
  // it. Both calls answer 1, so the answer does not tell whether the id moved.
  EXPECT_EQ(1, changeMessageId(s_, 1, 2));
  EXPECT_EQ(1, changeMessageId(s_, 1, kPeerHigh | 3));
  EXPECT_EQ("2:text|" + std::to_string(kPeerHigh | 3) + ":text", rows("typeof(mid)"));
}

TEST_F(MessageRowsTest, UpdateMessageSetsWhatIsGiven) {
  ASSERT_EQ(0, save({4, 1, "alice", "a", 0, 0}));
  // Flag 0, status -1 and null texts each mean not given. Blank texts count as not given too, and
  // id 0 is refused even with values to set.
  EXPECT_EQ(-1, updateMessage(s_, 4, 0, -1, nullptr, 0, nullptr, nullptr, nullptr));  // nothing given
  EXPECT_EQ(-1, updateMessage(s_, 4, 0, -1, nullptr, 0, nullptr, "  ", ""));
  EXPECT_EQ(-1, updateMessage(s_, 0, 1, 2, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, updateMessage(s_, 4, 0x10, 2, "tn", 2, "Files/a'b.txt", "tag'1", "https://x/a'b"));
  EXPECT_EQ("4:16:2:tn:Files/a'b.txt:tag'1:https://x/a'b", rows("flag||':'||status||':'||thumbnail||':'||filepath||"
                                                                "':'||ftg||':'||url"));
  // New flag bits are added to the stored ones, 0x10 and 0x1 giving 17. Status -1 and the null tag
  // leave their columns alone, so the tag still finds the row below.
  EXPECT_EQ(0, updateMessageFile(s_, 4, 0x1, -1, nullptr, 0, "Files/c.txt", nullptr));
  EXPECT_EQ("4:17:2:Files/c.txt:https://x/a'b", rows("flag||':'||status||':'||filepath||':'||url"));
  EXPECT_EQ(-1, updateMessageUrl(s_, 4, nullptr));
  EXPECT_EQ(0, updateMessageUrl(s_, 4, "https://y"));
  EXPECT_EQ("4:https://y", rows("url"));

  // A looked-up value may or may not be allocated; when it is, the caller has to free it, and the
  // struct is cleared before it is used again.
  BlobValue out = {};
  EXPECT_EQ(0, getMessageForFile(s_, "Files/c.txt", &out));
  EXPECT_STREQ("a", out.data);
  if (out.allocated) free(out.data);
  out = {};
  EXPECT_EQ(0, getFilePathByTag(s_, "tag'1", &out));
  EXPECT_STREQ("Files/c.txt", out.data);
  if (out.allocated) free(out.data);
}

// Rows 1 and 2 share a url and the newer, 2, is returned. Row 3 is newer still but has another
// url. The quotes in the url are compared as plain characters, so part of it, or a condition
// written in it, finds nothing.
TEST_F(MessageRowsTest, MessageIdByUrlIsTheNewestAndTheUrlIsBound) {
  ASSERT_EQ(0, save({1, 1, "alice", "a", kNow - 10, 0}));
  ASSERT_EQ(0, save({2, 1, "alice", "b", kNow, 0}));
  ASSERT_EQ(0, save({3, 1, "alice", "c", kNow + 10, 0}));
  const char* url = "https://x/y' or '1'='1";
  ASSERT_EQ(0, updateMessageUrl(s_, 1, url));
  ASSERT_EQ(0, updateMessageUrl(s_, 2, url));
  ASSERT_EQ(0, updateMessageUrl(s_, 3, "https://x/z"));
  EXPECT_EQ(2, getMessageIdByUrl(s_, url));
  EXPECT_EQ(0, getMessageIdByUrl(s_, "https://x/y"));
  EXPECT_EQ(0, getMessageIdByUrl(s_, "' or '1'='1"));
  std::string longer(4000, 'u');
  EXPECT_EQ(0, getMessageIdByUrl(s_, longer.c_str()));
}

// A row waits while its status is 0, it is not held and its expiry has not passed. Row 4 shows the
// sum: 9 s old with an expiry of 5 s, it is out. Rows 2, 1 and 6 remain, in order of their times
// and not of their ids.
TEST_F(MessageRowsTest, WaitingRowsComeBackOldestFirst) {
  struct Row {
    uint64_t id;
    uint16_t status;
    uint64_t ts;
    int expiry;
    uint64_t flag;
  } table[] = {
      {1, 0, kNow - 3000, 3600, 0},
      {2, 0, kNow - 5000, 3600, 0},              // oldest waiting row
      {3, 0, kNow - 4000, 3600, MSG_FLAG_HELD},  // held
      {4, 0, kNow - 9000, 5, 0},                 // expired 4 s ago
      {5, 1, kNow - 6000, 3600, 0},              // sent
      {6, 0, kNow - 1000, 3600, MSG_FLAG_RICH},
      {7, 132, kNow - 7000, 3600, 0},
  };
  for (const Row& r : table) {
    MessageParams p = store_test::row_params({r.id, r.status, "bob", "", r.ts, 0});
    p.expiry = r.expiry;
    p.flags = r.flag;
    ASSERT_EQ(0, saveMessage(s_, &p, "bob", "m", 1));
  }
  EXPECT_EQ(3, countPending(s_));
  RowListener listener;
  EXPECT_EQ(-1, readPending(s_, nullptr, nullptr));
  EXPECT_EQ(3, readPending(s_, nullptr, &listener));
  EXPECT_EQ((std::vector<uint64_t>{2, 1, 6}), listener.ids);
  EXPECT_EQ((std::vector<int>{3, 3, 3}), listener.origins);
  // The last-row flag is added to the flags stored with the row, so a listener has to test bits
  // and not compare the whole value.
  EXPECT_EQ((std::vector<uint64_t>{0, 0, MSG_FLAG_RICH | MSG_FLAG_LAST_ROW}), listener.flags);
  EXPECT_EQ("bob", listener.peers[0]);

  RowListener refusing;
  refusing.refuse_at = 2;  // a negative answer ends the read
  // The refused row is counted, as it was delivered. It does not carry the last-row flag, since
  // row 6 was still to come.
  EXPECT_EQ(2, readPending(s_, nullptr, &refusing));
  EXPECT_EQ((std::vector<uint64_t>{2, 1}), refusing.ids);
  EXPECT_EQ(0u, refusing.flags[1] & MSG_FLAG_LAST_ROW);
}

TEST_F(MessageRowsTest, ExpireMessagesTakesRowsDueWithinTwoSeconds) {
  struct Row {
    uint64_t id;
    int64_t due_ms;  // ts + expiry - now
    uint64_t flag;
    uint16_t status;
    int expired;
  } table[] = {
      {1, -1000, 0, 0, 1}, {2, 1999, 0, 0, 1},                                    // due within the margin
      {3, 2000, 0, 0, 0},  {4, 60000, 0, 0, 0}, {5, -1000, MSG_FLAG_HELD, 0, 0},  // held rows wait for their release
      {6, -1000, 0, 1, 0},                                                        // sent already
  };
  for (const Row& r : table) {
    // The time is worked back from the due time: with an expiry of 10 s, a row due at -1000 is
    // dated kNow - 11000.
    MessageParams p = store_test::row_params(
        {r.id, r.status, "bob", "", (uint64_t)((int64_t)kNow + r.due_ms - 10000), 0});
    p.expiry = 10;
    p.flags = r.flag;
    ASSERT_EQ(0, saveMessage(s_, &p, "bob", "m", 1));
  }
  // countPending has no margin: row 2, due in 1999 ms, still counts as waiting, although the next
  // call expires it.
  EXPECT_EQ(3, countPending(s_));  // 2, 3, 4 have not expired yet
  EXPECT_EQ(2, expireMessages(s_));
  EXPECT_EQ("1:132|2:132|3:0|4:0|5:0|6:1", rows("status"));
  engine_clock_advance(1000 * 1000);
  // Rows 1 and 2 have status 132 by now and are not taken again; row 4, due a minute after the
  // start, is still outside the margin.
  EXPECT_EQ(1, expireMessages(s_));  // 3 is within the margin now
}

// Deletes rows whose rts has passed, whatever their status, except 0: message 3 is due but has not
// been sent yet. Row 4 is due one millisecond from now and stays, and an rts of 0 means no
// retention, so row 5 stays too.
TEST_F(MessageRowsTest, DeleteExpiredSparesWaitingRows) {
  struct Row {
    uint64_t id;
    uint16_t status;
    int64_t rts_offset;  // 0: no retention
  } table[] = {{1, 1, -1}, {2, 18, -1}, {3, 0, -1}, {4, 3, 1}, {5, 19, 0}, {6, 132, -1}};
  for (const Row& r : table) {
    ASSERT_EQ(0, save({r.id, r.status, "bob", "m", 0, 0}));
    std::string rts = r.rts_offset ? std::to_string((int64_t)kNow + r.rts_offset) : "0";
    // rts is written directly, to place it one millisecond to either side of the clock. The answer
    // of 1 shows that the update found its row.
    ASSERT_EQ(1,
              executeSQL(s_, ("update messages set rts=" + rts + " where mid='" + std::to_string(r.id) + "'").c_str()));
  }
  EXPECT_EQ(3, deleteExpired(s_));
  EXPECT_EQ("3:0|4:3|5:19", rows("status"));
}

// Only rows 1 and 2 go, received one-to-one rows without a sender. An empty sender alone is no
// reason to delete: row 3 was sent from here, and row 4 belongs to a group, where a row may be
// stored without an address.
TEST_F(MessageRowsTest, DeleteEmptySenderTakesReceivedOneToOneRows) {
  ASSERT_EQ(0, save({1, 18, "", "m", 0, 0}));
  ASSERT_EQ(0, save({2, 19, "", "m", 0, 0}));
  ASSERT_EQ(0, save({3, 1, "", "m", 0, 0}));
  ASSERT_EQ(0, save({4, 18, "", "m", 0, 9}));
  ASSERT_EQ(0, save({5, 18, "bob", "m", 0, 0}));
  EXPECT_EQ(2, deleteEmptySender(s_));
  EXPECT_EQ("3|4|5", RawDb(path("m.db")).column("select mid from messages order by mid"));
}

}  // namespace
