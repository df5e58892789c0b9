// Status and flag updates of stored messages: forward-only status moves
// with their retention times, forced statuses, group counts, and addresses
// that are bound, not written into statements.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "rows_fixture.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/read_marks.h"
#include "support/fault_inject.h"

using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RawDb;

namespace {

const uint64_t kReport = kNow + 1000;

class MessageStatusTest : public MessageRowsTest {
 protected:
  // A row with ages 10 s, ager 20 s and agerd 30 s.
  void put(uint64_t id, int status, uint64_t rts, const std::string& sender = "alice", uint64_t ts = kNow,
           uint32_t gid = 0, int channel = 0) {
    std::string sql = "insert into messages (mid, gid, channel, type, ts, status, expiry, flag, sender, rts, ages, "
                      "ager, agerd) values ('" +
                      std::to_string(id) + "', " + std::to_string(gid) + ", " + std::to_string(channel) + ", 0, " +
                      std::to_string(ts) + ", " + std::to_string(status) + ", 3600, 0, '" + escape(sender) + "', " +
                      std::to_string(rts) + ", 10, 20, 30)";
    ASSERT_EQ(1, executeSQL(s_, sql.c_str()));
  }
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
};

TEST_F(MessageStatusTest, StatusMovesForwardOrOutOfAFailure) {
  struct Case {
    int stored;
    uint64_t stored_rts;
    int reported;
    int status;
    uint64_t rts;
  } cases[] = {
      {0, 0, 1, 1, kReport + 10000},                // sent: report time + ages
      {0, kNow + 5000, 1, 1, kReport + 10000},      // ... whatever was set before
      {1, 0, 2, 2, kReport + 20000},                // delivered: report time + ager
      {1, kReport + 10000, 2, 2, kReport + 10000},  // ... only when earlier
      {1, kReport + 50000, 2, 2, kReport + 20000},
      {3, 0, 2, 3, 0},  // never backwards
      {2, 0, 1, 2, 0},
      {2, 0, 2, 2, 0},
      {129, 0, 1, 1, kReport + 10000},  // out of a failure
      {132, 0, 2, 2, kReport + 20000},
      {1, 0, 129, 129, 0},  // a failure
      {0, 0, 132, 132, 0},
      {2, 0, 129, 2, 0},              // not on a delivered row
      {3, 0, 129, 3, 0},              // nor on a read one
      {1, 0, 3, 3, kReport + 30000},  // read: report time + agerd
      {2, kReport + 10000, 3, 3, kReport + 10000},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    // The same report for a row with ages 10 / 20 / 30 s and one without:
    // the status moves alike, and the rts of the one without stays.
    for (bool aged : {true, false}) {
      SCOPED_TRACE("stored " + std::to_string(c.stored) + " reported " + std::to_string(c.reported) +
                   (aged ? " with ages" : " without"));
      put(id, c.stored, c.stored_rts, "p" + std::to_string(id));
      if (!aged) {
        const std::string no_ages = "update messages set ages=0, ager=0, agerd=0 where mid='" + std::to_string(id) +
                                    "'";
        ASSERT_EQ(1, executeSQL(s_, no_ages.c_str()));
      }
      EXPECT_EQ(c.status != c.stored ? 1 : 0,
                updateMessageStatus(s_, id, c.reported, ("p" + std::to_string(id)).c_str(), 0, kReport));
      EXPECT_EQ(std::to_string(id) + ":" + std::to_string(c.status) + ":" + std::to_string(aged ? c.rts : c.stored_rts),
                rows("status||':'||rts", "mid='" + std::to_string(id) + "'"));
      id++;
    }
  }
}

TEST_F(MessageStatusTest, ReadMarksEveryEarlierSentRowOfTheConversation) {
  put(1, 1, 0, "alice", kNow - 4000);
  put(2, 2, 0, "alice", kNow - 3000);
  put(3, 1, 0, "alice", kNow - 2000);   // the reported row
  put(4, 1, 0, "alice", kNow - 1000);   // later: stays
  put(5, 0, 0, "alice", kNow - 5000);   // waiting: stays
  put(6, 18, 0, "alice", kNow - 5000);  // received: stays
  put(7, 1, 0, "bob", kNow - 5000);
  put(8, 1, 0, "alice", kNow - 5000, 9);
  put(9, 2, 0, "", kNow - 3000, 9);
  put(10, 1, 0, "", kNow + 3000, 9);
  EXPECT_EQ(3, updateMessageStatus(s_, 3, 3, "alice", 0, kReport));
  EXPECT_EQ("1:3|2:3|3:3|4:1|5:0|6:18|7:1|8:1|9:2|10:1", rows("status"));
  EXPECT_EQ(2, updateMessageStatus(s_, 9, 3, "", 9, 0));  // report time 0: now
  EXPECT_EQ("8:3:" + std::to_string(kNow + 30000) + "|9:3:" + std::to_string(kNow + 30000) + "|10:1:0",
            rows("status||':'||rts", "gid=9"));
  // A row that is not stored marks up to the report time.
  EXPECT_EQ(1, updateMessageStatus(s_, 99, 3, "alice", 0, kNow - 1000));
  EXPECT_EQ("4:3", rows("status", "mid='4'"));
}

// A read names a message of its conversation: a row of another peer or
// group under that id gives it no time, and it marks up to the report time
// as for a message without a row.
TEST_F(MessageStatusTest, ReadFindsItsRowInItsConversation) {
  put(1, 1, 0, "alice", kNow - 4000);
  put(2, 1, 0, "alice", kNow - 2000);
  put(3, 18, 0, "carol", kNow - 3000);  // carol's under the id alice read
  EXPECT_EQ(2, updateMessageStatus(s_, 3, 3, "alice", 0, kReport));
  put(11, 1, 0, "", kNow - 4000, 9);
  put(12, 1, 0, "", kNow - 2000, 9);
  put(13, 1, 0, "", kNow - 3000, 8);  // group 8's under the id group 9 read
  EXPECT_EQ(2, updateMessageStatus(s_, 13, 3, "", 9, kReport));
  EXPECT_EQ("1:3|2:3|3:18|11:3|12:3|13:1", rows("status"));
}

namespace {

int count_step(void* steps) {
  ++*static_cast<int64_t*>(steps);
  return 0;
}

}  // namespace

// A read visits the rows it may still mark, not every earlier row of its
// conversation: the statements it runs take about as many steps behind 50
// read rows as behind 5,000 (one-to-one and group alike).
TEST_F(MessageStatusTest, ReadMarkingDoesNotGrowWithTheConversation) {
  struct Case {
    const char* name;
    const char* sender;
    uint32_t gid;
  } cases[] = {{"one-to-one", "alice", 0}, {"group", "", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t steps[2] = {0, 0};
    const int earlier[2] = {50, 5000};
    for (int k = 0; k < 2; k++) {
      ASSERT_GE(executeSQL(s_, "delete from messages"), 0);
      const std::string fill = "with recursive n(i) as (select 1 union all select i+1 from n where i < " +
                               std::to_string(earlier[k]) +
                               ") insert into messages (mid, gid, channel, type, ts, status, expiry, flag, sender) "
                               "select 100000+i, " +
                               std::to_string(c.gid) + ", 0, 0, " + std::to_string(kNow - 10000000) + "+i, 3, 0, 0, '" +
                               c.sender + "' from n";
      ASSERT_EQ(earlier[k], executeSQL(s_, fill.c_str()));
      put(7, 2, 0, c.sender, kNow - 1000, c.gid);
      put(8, 1, 0, c.sender, kNow, c.gid);
      sqlite3_progress_handler(s_->db, 1, count_step, &steps[k]);
      EXPECT_EQ(2, updateMessageStatus(s_, 8, 3, c.sender, c.gid, kReport));
      sqlite3_progress_handler(s_->db, 0, nullptr, nullptr);
    }
    // Visiting the earlier rows takes several steps each: 4,950 more rows
    // would add tens of thousands.
    EXPECT_LT(steps[1], steps[0] + 1000) << steps[0] << " steps behind 50 rows, " << steps[1] << " behind 5,000";
  }
}

TEST_F(MessageStatusTest, RetentionFollowsTheStatusAndDeleteExpiredSparesWaitingRows) {
  MessageParams p = store_test::row_params({1, 0, "alice", "", kNow, 0});
  p.age_sent = 10;
  p.age_recv = 20;
  p.age_read = 30;
  ASSERT_EQ(0, saveMessage(s_, &p, "alice", "m", 1));
  MessageParams waiting = p;
  waiting.id = 2;
  waiting.saved = 0;
  ASSERT_EQ(0, saveMessage(s_, &waiting, "alice", "w", 1));
  struct Step {
    int status;
    uint64_t at;
    uint64_t rts;
  } steps[] = {
      {0, 0, kNow + 10000},            // at insert: when + ages
      {1, kNow + 1000, kNow + 11000},  // sent: report + ages
      {2, kNow + 2000, kNow + 11000},  // delivered: report + ager is later
      {3, kNow + 3000, kNow + 11000},  // read: report + agerd is later
  };
  for (const Step& s : steps) {
    if (s.status) {
      ASSERT_EQ(1, updateMessageStatus(s_, 1, s.status, "alice", 0, s.at));
    }
    EXPECT_EQ("1:" + std::to_string(s.status) + ":" + std::to_string(s.rts), rows("status||':'||rts", "mid='1'"));
  }
  ASSERT_GE(executeSQL(s_, "update messages set status=1, ages=0, ager=1, agerd=0 where mid='1'"), 0);
  ASSERT_EQ(1, updateMessageStatus(s_, 1, 2, "alice", 0, kNow + 4000));
  EXPECT_EQ("1:2:" + std::to_string(kNow + 5000), rows("status||':'||rts", "mid='1'"));
  engine_clock_advance(20000 * 1000);
  EXPECT_EQ(1, deleteExpired(s_));
  EXPECT_EQ("2:0:" + std::to_string(kNow + 10000), rows("status||':'||rts"));  // the waiting row stays
}

namespace {

// Pages the connection wrote to its log since the last call.
int pages_written(MessageStore* s) {
  int now = 0, high = 0;
  sqlite3_db_status(s->db, SQLITE_DBSTATUS_CACHE_WRITE, &now, &high, 1);
  return now;
}

}  // namespace

// A status change of a row without a retention age leaves its rts as it is
// and writes nothing of index iretain: one page fewer in its commit than
// the same change of a row with an age (in this small file every table and
// index is one page). A row whose ages are NULL is one without.
TEST_F(MessageStatusTest, OnlyARowWithARetentionAgeWritesItsRetentionTime) {
  struct Case {
    const char* change;
    int stored;
    int status;
    uint64_t rts;  // for the row with ages 10 / 20 / 30 s
    uint32_t gid;
  } cases[] = {
      {"sent", 0, 1, kReport + 10000, 0},
      {"delivered", 1, 2, kReport + 20000, 0},
      {"read of an own message", 2, 3, kReport + 30000, 0},
      {"read of an own group message", 1, 3, kReport + 30000, 7},
      {"a received message read", 18, 19, kNow + 30000, 0},
  };
  const char* ages[] = {"10, 20, 30", "0, 0, 0", "null, null, null"};
  uint64_t id = 1;
  for (const Case& c : cases) {
    int pages[3] = {0, 0, 0};
    for (int a = 0; a < 3; a++, id++) {
      SCOPED_TRACE(std::string(c.change) + ", ages " + ages[a]);
      const std::string peer = c.gid ? "" : "p" + std::to_string(id);
      const uint32_t gid = c.gid ? c.gid + (uint32_t)id : 0;
      put(id, c.stored, kNow + 50000, peer, kNow - 1000, gid);
      ASSERT_EQ(1, executeSQL(s_, ("update messages set (ages, ager, agerd)=(" + std::string(ages[a]) +
                                   ") where mid='" + std::to_string(id) + "'")
                                      .c_str()));
      pages_written(s_);
      if (c.stored == 18) {
        EXPECT_EQ(1, markRead(s_, 0, peer.c_str(), kNow - 2000, kNow));
      } else {
        EXPECT_EQ(1, updateMessageStatus(s_, id, c.status, peer.c_str(), gid, kReport));
      }
      pages[a] = pages_written(s_);
      const uint64_t rts = a == 0 ? c.rts : kNow + 50000;
      EXPECT_EQ(std::to_string(id) + ":" + std::to_string(c.status) + ":" + std::to_string(rts),
                rows("status||':'||rts", "mid='" + std::to_string(id) + "'"));
    }
    EXPECT_EQ(pages[0] - 1, pages[1]) << c.change << ": " << pages[0] << " pages with an age, " << pages[1]
                                      << " without";
    EXPECT_EQ(pages[1], pages[2]) << c.change;
  }
}

// A status change is one change: a commit the disk refuses leaves none of
// it (the row with a read age and the one without stay delivered) and no
// transaction open, so the next is written; in a transaction of the
// caller's it is that transaction's, rolled back or committed with it.
TEST_F(MessageStatusTest, AStatusChangeIsWrittenWholeOrNotAtAll) {
  FaultScope faults;  // in place before the database opens
  MessageStore* f = open_store("f.db");
  ASSERT_EQ(1, isOpen(f));
  const std::string rows_sql =
      "insert into messages (mid, gid, channel, type, ts, status, expiry, flag, sender, rts, ages, ager, agerd) "
      "values ('1', 0, 0, 0, " +
      std::to_string(kNow - 2000) + ", 2, 3600, 0, 'alice', 0, 0, 0, 30), ('2', 0, 0, 0, " +
      std::to_string(kNow - 1000) + ", 2, 3600, 0, 'alice', 0, 0, 0, 0), ('3', 0, 0, 0, " + std::to_string(kNow) +
      ", 0, 3600, 0, 'alice', 0, 10, 0, 0)";
  ASSERT_EQ(3, executeSQL(f, rows_sql.c_str()));
  auto statuses = [&] {
    RawDb raw(path("f.db"));
    return raw.column("select group_concat(mid||':'||status||':'||rts, '|') from messages");
  };

  fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, path("f.db")});
  EXPECT_EQ(-1, updateMessageStatus(f, 2, 3, "alice", 0, kReport));
  EXPECT_EQ(-1, updateMessageStatus(f, 3, 1, "alice", 0, kReport));
  fault_disarm();
  EXPECT_NE(0, sqlite3_get_autocommit(f->db)) << "a transaction stayed open";
  EXPECT_EQ("1:2:0|2:2:0|3:0:0", statuses());
  EXPECT_EQ(2, updateMessageStatus(f, 2, 3, "alice", 0, kReport));
  const std::string read = "1:3:" + std::to_string(kReport + 30000) + "|2:3:0|";
  EXPECT_EQ(read + "3:0:0", statuses());

  ASSERT_EQ(0, store_batch_begin(f));
  EXPECT_EQ(1, updateMessageStatus(f, 3, 1, "alice", 0, kReport));
  store_batch_rollback(f);
  EXPECT_EQ(read + "3:0:0", statuses());
  ASSERT_EQ(0, store_batch_begin(f));
  EXPECT_EQ(1, updateMessageStatus(f, 3, 1, "alice", 0, kReport));
  ASSERT_EQ(0, store_batch_commit(f));
  EXPECT_EQ(read + "3:1:" + std::to_string(kReport + 10000), statuses());
}

namespace {

// Marks of two rows in one change: one with a read age (rts set), one
// without (the status alone).
struct TwoRowRead {
  const char* change;
  int stored;  // both rows' status
  int read;    // their status once read
  int (*mark)(MessageStore* s);
};

const TwoRowRead kTwoRowReads[] = {
    {"read of own messages", 2, 3,
     [](MessageStore* s) { return updateMessageStatus(s, 2, MSG_STATUS_READ, "alice", 0, kReport); }},
    {"received messages read", 18, 19, [](MessageStore* s) { return markRead(s, 0, "alice", kNow - 5000, kNow); }},
};

// Rows 1 (read age 30 s) and 2 (none) of alice, stored with status.
std::string two_rows_sql(int status) {
  const std::string values = "0, 0, 0, " + std::to_string(status) + ", 3600, 0, 'alice', 0, 10, 20, ";
  return "insert or replace into messages (mid, gid, channel, type, status, expiry, flag, sender, rts, ages, ager, "
         "agerd, ts) values ('1', " +
         values + "30, " + std::to_string(kNow - 2000) + "), ('2', " + values + "0, " + std::to_string(kNow - 1000) +
         ")";
}

}  // namespace

// A disk that refuses any write of the change, from the first on, leaves
// none of it: the row whose rts it sets and the one whose status alone it
// sets are one commit, never one of them without the other.
TEST_F(MessageStatusTest, AChangeOfRowsWithAndWithoutAnAgeIsOneCommitAtEveryFailingWrite) {
  FaultScope faults;  // in place before the database opens
  MessageStore* f = open_store("f.db");
  ASSERT_EQ(1, isOpen(f));
  auto statuses = [&] {
    RawDb raw(path("f.db"));
    return raw.column("select group_concat(mid||':'||status||':'||rts, '|') from messages");
  };
  for (const TwoRowRead& c : kTwoRowReads) {
    SCOPED_TRACE(c.change);
    const std::string before = "1:" + std::to_string(c.stored) + ":0|2:" + std::to_string(c.stored) + ":0";
    const uint64_t base = c.stored == 18 ? kNow : kReport;
    const std::string after = "1:" + std::to_string(c.read) + ":" + std::to_string(base + 30000) +
                              "|2:" + std::to_string(c.read) + ":0";
    // A commit of two rows' pages writes far fewer than this many times.
    const int kWritesAtMost = 64;
    int marked = -1;
    for (int k = 1; k <= kWritesAtMost && marked < 0; k++) {
      ASSERT_LE(0, executeSQL(f, two_rows_sql(c.stored).c_str()));
      fault_arm({FAULT_WRITE, k, SQLITE_FULL, 1, path("f.db")});
      marked = c.mark(f);
      const bool fired = fault_fired() > 0;
      fault_disarm();
      EXPECT_NE(0, sqlite3_get_autocommit(f->db)) << "write " << k << ": a transaction stayed open";
      EXPECT_EQ(marked < 0 ? before : after, statuses()) << "write " << k << " refused";
      EXPECT_EQ(fired ? -1 : 2, marked) << "write " << k;
    }
    EXPECT_EQ(2, marked) << "never written whole";
  }
}

// In a transaction of the caller's, a change one of whose statements fails
// (the file refuses the status of the row with an age, which the change
// writes after the other's) leaves none of it, and the transaction goes on:
// its earlier and later steps commit. On its own, it leaves none of it
// either.
TEST_F(MessageStatusTest, AFailedChangeLeavesNoneOfItOnItsOwnOrInACallersTransaction) {
  for (const TwoRowRead& c : kTwoRowReads) {
    for (int in_transaction = 0; in_transaction < 2; in_transaction++) {
      SCOPED_TRACE(std::string(c.change) + (in_transaction ? ", in a transaction" : ", on its own"));
      ASSERT_LE(0, executeSQL(s_, "drop trigger if exists refuse"));
      ASSERT_LE(0, executeSQL(s_, two_rows_sql(c.stored).c_str()));
      put(3, 1, 0, "bob");
      ASSERT_LE(0, executeSQL(s_, ("create trigger refuse before update of status on messages when new.agerd>0 and "
                                   "new.status=" +
                                   std::to_string(c.read) + " begin select raise(abort, 'refused'); end")
                                      .c_str()));
      if (in_transaction) {
        ASSERT_EQ(0, store_batch_begin(s_));
        EXPECT_EQ(1, updateMessageStatus(s_, 3, MSG_STATUS_DELIVERED, "bob", 0, kReport));
      }
      EXPECT_EQ(-1, c.mark(s_));
      if (in_transaction) {
        EXPECT_EQ(0, sqlite3_get_autocommit(s_->db)) << "the caller's transaction ended";
        EXPECT_EQ(1, setMessageFlags(s_, 3, 4, 0));
        EXPECT_EQ(0, store_batch_commit(s_));
      }
      EXPECT_NE(0, sqlite3_get_autocommit(s_->db));
      const std::string stored = std::to_string(c.stored);
      EXPECT_EQ("1:" + stored + ":0|2:" + stored + ":0", rows("status||':'||rts", "sender='alice'"));
      EXPECT_EQ(in_transaction ? "3:2:" + std::to_string(kReport + 20000) + ":4" : "3:1:0:0",
                rows("status||':'||rts||':'||flag", "mid='3'"));
      ASSERT_LE(0, executeSQL(s_, "delete from messages"));
    }
  }
}

TEST_F(MessageStatusTest, AddressesAreBoundAndOnlyTheNamedConversationChanges) {
  const char* injected = "a' or '1'='1";
  const char* peers[] = {"alice", injected, "sender"};
  uint64_t id = 1;
  for (const char* peer : peers) {
    put(id, 1, 0, peer, kNow - 2000);
    put(id + 1, 1, 0, peer, kNow - 1000);
    put(kPeerHigh | id, 18, 0, peer, kNow - 500);
    id += 10;
  }
  struct Case {
    const char* name;
    const char* peer;
    const char* expected;  // statuses of alice's, the injected and sender's sent rows
  } cases[] = {{"sender", "sender", "1,1|1,1|3,3"}, {"injected", injected, "1,1|3,3|1,1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(executeSQL(s_, "update messages set status=1 where status!=18"), 0);
    uint64_t last = c.peer == injected ? 12 : 22;
    EXPECT_EQ(2, updateMessageStatus(s_, last, 3, c.peer, 0, kReport));
    RawDb raw(path("m.db"));
    EXPECT_EQ(c.expected, raw.column("select group_concat(status) from messages where status<18 group by sender "
                                     "order by min(cast(mid as integer))"));

    ASSERT_GE(executeSQL(s_, "update messages set status=1 where status!=18"), 0);
    EXPECT_EQ(2, set_status_pending_all_forced(s_, c.peer, last - 1, 10));
    EXPECT_EQ(2, raw.number("select count(1) from messages where status=0"));
    EXPECT_EQ(2, raw.number("select count(1) from messages where status=0 and sender='" + escape(c.peer) + "'"));
    EXPECT_EQ(0, set_message_status_forced(s_, 1, 131, c.peer));  // alice's row, another name
    EXPECT_EQ(1, set_message_status_forced(s_, last, 131, c.peer));
    EXPECT_EQ(1, raw.number("select count(1) from messages where status=131"));

    uint64_t received = kPeerHigh | (last - 1);
    MessageParams edit = store_test::row_params({received, 18, "", "", 0, 0});
    EXPECT_EQ(0, updateMessage(s_, &edit, "alice", "forged", 6));
    EXPECT_EQ(0, updateMessage(s_, &edit, c.peer, "edited", 6));
    EXPECT_EQ(1, raw.number("select count(1) from messages where message=cast('edited' as blob)"));
    EXPECT_EQ(0, raw.number("select count(1) from messages where message=cast('forged' as blob)"));
    ASSERT_GE(executeSQL(s_, "update messages set message='m'"), 0);
  }
  EXPECT_EQ(1, set_message_status_forced(s_, 2, 132, nullptr));  // no address: the id alone
  EXPECT_EQ(1, set_message_status_forced(s_, 2, 133, "  "));
}

TEST_F(MessageStatusTest, PendingAllForcedStartsAtTheMessageOrTheNewestRow) {
  put(1, 1, 0, "bob", kNow - 4000);
  put(2, 2, 0, "bob", kNow - 3000);
  put(3, 3, 0, "bob", kNow - 2000);
  put(4, 1, 0, "bob", kNow - 1000);
  put(5, 1, 0, "bob", kNow);
  put(6, 1, 0, "bob", kNow + 1000, 9);
  ASSERT_GE(executeSQL(s_, "insert into mstatus (id, uid, dts, rts) values (2, 7, 1, 0), (4, 7, 1, 0), (1, 7, 1, 0)"),
            0);
  EXPECT_EQ(2, set_status_pending_all_forced(s_, "bob", 2, 2));  // 2 and 4 (3 was read)
  EXPECT_EQ("1:1|2:0|3:3|4:0|5:1|6:1", rows("status"));
  EXPECT_EQ("1", RawDb(path("m.db")).column("select group_concat(id) from mstatus"));
  EXPECT_EQ(1, set_status_pending_all_forced(s_, "bob", 77, 10));  // not stored: from the newest row on
  EXPECT_EQ("5:0", rows("status", "mid='5'"));
  EXPECT_EQ(0, set_status_pending_all_forced(s_, "nobody", 1, 10));
}

TEST_F(MessageStatusTest, FlagsOfTheWholeId) {
  const uint64_t received = kPeerHigh | 7;
  put(7, 1, 0);
  put(received, 18, 0);
  EXPECT_EQ(-1, setMessageFlags(s_, 0, 1, 0));
  EXPECT_EQ(1, setMessageFlags(s_, received, 0x30, 0));
  EXPECT_EQ(1, setMessageFlags(s_, received, MSG_FLAG_FILE_DONE, 0x10));
  EXPECT_EQ("7:0|" + std::to_string(received) + ":" + std::to_string(MSG_FLAG_FILE_DONE | 0x20), rows("flag"));
}

TEST_F(MessageStatusTest, ResetFailedStatusLeavesPermanentFailures) {
  int statuses[] = {129, 131, 145, 132, 2, 0};
  for (int i = 0; i < 6; i++) put((uint64_t)i + 1, statuses[i], 0);
  for (int i = 0; i < 6; i++) resetFailedStatus(s_, (uint64_t)i + 1);
  EXPECT_EQ("1:0|2:131|3:145|4:0|5:2|6:0", rows("status"));
  EXPECT_EQ(3, replaceStatus(s_, 0, 136));
  EXPECT_EQ("1:136|2:131|3:145|4:136|5:2|6:136", rows("status"));
}

TEST_F(MessageStatusTest, LastSentGroupMessageIsAnOwnId) {
  const uint64_t received = (0x100ull << 32) | 7;  // its decimal text sorts below "4294967296"
  put(5, 2, 0, "", kNow - 3000, 9);                // the answer
  put(received, 1, 0, "x", kNow - 1000, 9);        // received: never
  put(6, 3, 0, "", kNow - 2000, 9);                // read
  put(8, 1, 0, "", kNow - 1500, 9, 1);             // another channel
  put(10, 1, 0, "", kNow + 5000, 9);               // after the time
  put(11, 1, 0, "", kNow - 500, 8);                // another group
  put(4000000000ull, 1, 0, "", kNow - 4000, 9);
  EXPECT_EQ(5u, lastSentGroupMessage(s_, 9, kNow));
  EXPECT_EQ(4000000000ull, lastSentGroupMessage(s_, 9, kNow - 3500));
  EXPECT_EQ(0u, lastSentGroupMessage(s_, 9, kNow - 5000));
  EXPECT_EQ(0u, lastSentGroupMessage(s_, 7, kNow));
}

TEST_F(MessageStatusTest, GroupSentCount) {
  put(5, 1, 0, "", kNow - 3000, 9);
  ASSERT_GE(executeSQL(s_, "insert into contacts (uid, gid, address, flag) values (0, 9, 'g', 0)"), 0);
  EXPECT_EQ(1, set_group_sent_count(s_, 9, 5, 4, kNow));
  RawDb raw(path("m.db"));
  EXPECT_EQ("4", raw.column("select gmc from messages where mid='5'"));
  EXPECT_EQ("4," + std::to_string(kNow - 4000), raw.rows("select gmc, gmts from contacts where gid=9")[0]);
  EXPECT_EQ(1, set_group_sent_count(s_, 9, 77, 6, kNow));  // not stored: the given time
  EXPECT_EQ("6," + std::to_string(kNow - 1000), raw.rows("select gmc, gmts from contacts where gid=9")[0]);
}

}  // namespace
