// The row reader and the lookups by message id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "store/message_query.h"
#include "store/read_session.h"
#include "support/log_capture.h"

using store_test::kNow;
using store_test::kPeerHigh;
using store_test::MessageRowsTest;
using store_test::RowListener;
using store_test::StoreTest;

namespace {

// The adjacent literals join into one statement at compile time. Taking the columns from the macro
// keeps their order in step with the reader, and sorting by ts fixes the order in which the tests
// expect rows.
const char kAllRows[] = "select " MESSAGE_ROW_COLUMNS " from messages order by ts asc";

TEST_F(MessageRowsTest, ReadMessageCopiesTheRow) {
  // The initialiser gives id, status, peer, body, time and group in that order, as the checks
  // below show. The expiry of 3600 read back later is not set here but comes from row_params.
  MessageParams p = store_test::row_params({kPeerHigh | 3, 18, "alice", "", kNow - 5, 9});
  p.refid = 77;
  p.flags = MSG_FLAG_RICH;
  p.channel = 2;
  p.type = 4;
  // The zero in the middle shows that the thumbnail is stored by length: handled as a string it
  // would end after two bytes.
  uint8_t thumb[] = {1, 2, 0, 3};
  p.thumbnail = thumb;
  p.thumbnail_len = sizeof thumb;
  p.filepath = const_cast<char*>("Images/a.jpg");
  ASSERT_EQ(0, saveMessage(s_, &p, "alice", "body", 4));

  MessageParams out;
  Blob sender, data;
  ASSERT_EQ(0, readMessage(s_, kPeerHigh | 3, &out, &sender, &data));
  EXPECT_EQ(kPeerHigh | 3, out.id);
  EXPECT_EQ(9u, out.groupid);
  EXPECT_EQ(2, out.channel);
  EXPECT_EQ(4, out.type);
  EXPECT_EQ(kNow - 5, out.when);
  EXPECT_EQ(18, out.status);
  EXPECT_EQ(3600, out.expiry);
  EXPECT_EQ(MSG_FLAG_RICH, out.flags);
  EXPECT_EQ(77u, out.refid);
  ASSERT_EQ(4u, out.thumbnail_len);
  EXPECT_EQ(0, memcmp(thumb, out.thumbnail, 4));
  EXPECT_STREQ("Images/a.jpg", out.filepath);
  EXPECT_EQ("alice", std::string((char*)sender.data, sender.len));
  EXPECT_EQ("body", std::string((char*)data.data, data.len));
  read_message_release(&out, &sender, &data);
  // Release also clears the pointers, so out can be filled again by the next read without keeping
  // a stale path.
  EXPECT_EQ(nullptr, out.filepath);

  // p is replaced as a whole, which drops the thumbnail and file path set above. That is why both
  // must come back null for this row.
  ASSERT_EQ(0, saveMessage(s_, &(p = store_test::row_params({5, 1, " ", "", 0, 0})), " ", "", 0));
  ASSERT_EQ(0, readMessage(s_, 5, &out, &sender, &data));
  EXPECT_EQ(nullptr, sender.data);  // a blank sender is not copied
  ASSERT_NE(nullptr, data.data);    // the body always is
  EXPECT_EQ(0u, data.len);
  EXPECT_EQ(nullptr, out.thumbnail);
  EXPECT_EQ(nullptr, out.filepath);
  read_message_release(&out, &sender, &data);

  // A failed read resets its outputs, so values of the previous row cannot be taken for this one
  // and there is nothing to release.
  EXPECT_EQ(-1, readMessage(s_, 6, &out, &sender, nullptr));
  EXPECT_EQ(0u, out.id);
  EXPECT_EQ(nullptr, sender.data);
}

TEST_F(MessageRowsTest, HeaderTimeAndExistence) {
  ASSERT_EQ(0, save({kPeerHigh | 3, 18, "alice", "body", kNow - 5, 9}));
  MessageParams out;
  // The buffer starts filled so that a missing write would show. Its 4 bytes hold three characters
  // and the terminator, which cuts "alice" to "ali", and a failed lookup leaves an empty string.
  char buf[4] = "xxx";
  ASSERT_EQ(0, readMessageHeader(s_, kPeerHigh | 3, &out, buf, sizeof buf));
  EXPECT_STREQ("ali", buf);
  EXPECT_EQ(kPeerHigh | 3, out.id);
  EXPECT_EQ(9u, out.groupid);
  EXPECT_EQ(18, out.status);
  EXPECT_EQ(kNow - 5, out.when);
  // The row is stored under kPeerHigh | 3, and the bare low half does not find it: these lookups
  // compare the whole 64-bit id.
  EXPECT_EQ(-1, readMessageHeader(s_, 3, &out, buf, sizeof buf));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, readMessageHeader(s_, kPeerHigh | 3, &out, nullptr, 0));

  EXPECT_EQ(kNow - 5, getMessageTime(s_, kPeerHigh | 3));
  EXPECT_EQ(0u, getMessageTime(s_, 3));
  EXPECT_EQ(1, messageExists(s_, kPeerHigh | 3));
  EXPECT_EQ(0, messageExists(s_, 3));
  MessageStore* closed = open_store("missing/x.db");
  // Lookups on this store answer as if there were no row: 0 for existence and time, -1 for a read.
  // A caller cannot tell the two situations apart by the result.
  EXPECT_EQ(0, messageExists(closed, 1));
  EXPECT_EQ(0u, getMessageTime(closed, 1));
  EXPECT_EQ(-1, readMessage(closed, 1, &out, nullptr, nullptr));
}

TEST_F(MessageRowsTest, LastRowCarriesTheEndFlags) {
  for (uint64_t id = 1; id <= 3; id++) ASSERT_EQ(0, save({id, 1, "bob", "m", kNow + id, 0}));
  // The count does not limit the query; it only decides the end flags. Three rows for a count of 5
  // prove that nothing follows, while 3 of 3 or 2 of 2 leave that open. With a count of 0 or -1
  // there is nothing to compare with.
  struct Case {
    int count;
    const char* limit;
    uint64_t last_flags;
    size_t rows;
  } cases[] = {
      {3, "", MSG_FLAG_LAST_ROW, 3},                          // exactly the count asked
      {5, "", MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS, 3},  // fewer rows
      {0, "", MSG_FLAG_LAST_ROW, 3},                          // no limit
      {-1, "", MSG_FLAG_LAST_ROW, 3},
      {2, " limit 2", MSG_FLAG_LAST_ROW, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    RowListener listener;
    std::string sql = std::string(kAllRows) + c.limit;
    EXPECT_EQ((int)c.rows, read_using_sql(s_, nullptr, READ_MODE_RESEND, sql.c_str(), c.count, &listener));
    ASSERT_EQ(c.rows, listener.ids.size());
    // Written as i + 1 < rows because rows - 1 would wrap round for an unsigned 0.
    for (size_t i = 0; i + 1 < c.rows; i++) EXPECT_EQ(0u, listener.flags[i]);
    EXPECT_EQ(c.last_flags, listener.flags.back());
  }
  RowListener none;
  EXPECT_EQ(0, read_using_sql(s_, nullptr, READ_MODE_RESEND,
                              "select " MESSAGE_ROW_COLUMNS " from messages where mid='9'", 5, &none));
  EXPECT_TRUE(none.ids.empty());
  // A failed statement answers -1, unlike the query above that merely finds no rows and answers 0.
  // A missing listener is refused as well, even with a valid statement.
  EXPECT_EQ(-1, read_using_sql(s_, nullptr, READ_MODE_RESEND, "select nonsense", 5, &none));
  EXPECT_EQ(-1, read_using_sql(s_, nullptr, READ_MODE_RESEND, kAllRows, 5, nullptr));
}

TEST_F(MessageRowsTest, ReaderFillsRowsAndMendsCorruptTimes) {
  ASSERT_EQ(0, save({1, 1, "bob", "", kNow - 10, 0}));   // an empty body is delivered too
  ASSERT_EQ(0, save({2, 18, "", "gone", kNow - 5, 0}));  // received without a sender: deleted first
  ASSERT_EQ(0, save({3, 1, "bob", "late", 1900000000000ull, 0}));
  LogCapture log;
  RowListener listener;
  // Three rows are stored but two are delivered, because the row without a sender is removed
  // before the read. The row with the odd time is logged and still delivered.
  EXPECT_EQ(2, read_using_sql(s_, nullptr, READ_MODE_RESEND, kAllRows, 0, &listener));
  EXPECT_EQ((std::vector<uint64_t>{1, 3}), listener.ids);
  EXPECT_EQ("(null)", listener.bodies[0]);
  EXPECT_EQ("late", listener.bodies[1]);
  EXPECT_EQ(1u, log.count("*** BUG *** DB read `when` is corrupted: 1900000000000"));
  EXPECT_EQ(0, messageExists(s_, 2));

  // Both of these modes need a session, and null is passed here. Each call is refused and logs
  // once, hence the count of 2.
  EXPECT_EQ(-1, read_using_sql(s_, nullptr, READ_MODE_SESSION, kAllRows, 0, &listener));
  EXPECT_EQ(-1, read_using_sql(s_, nullptr, READ_MODE_SUMMARY, kAllRows, 0, &listener));
  EXPECT_EQ(2u, log.count("*** BUG *** reading database without session"));
}

class TimeListener : public RowListener {
 public:
  // Notes the fields that the base listener's checks do not cover, then passes the call on.
  // Without that the inherited lists, such as statuses and bodies, would stay empty.
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override {
    whens.push_back(params->when);
    ages.push_back(params->age_sent);
    sessions.push_back(params->read_session_id);
    listeners.push_back(params->listener);
    return RowListener::on_message(params, peer, data, len);
  }
  std::vector<uint64_t> whens;
  std::vector<uint32_t> ages;
  std::vector<uint32_t> sessions;
  std::vector<void*> listeners;
};

TEST_F(MessageRowsTest, SessionModes) {
  MessageParams p = store_test::row_params({1, 0, "bob", "", kNow - 7200000, 0});
  p.expiry = 60;  // its expiry passed an hour ago
  ASSERT_EQ(0, saveMessage(s_, &p, "bob", "w", 1));
  p = store_test::row_params({2, 18, "bob", "", kNow - 1000, 0});
  p.age_read = 30;  // unread: its retention ends 30 s after it arrived
  ASSERT_EQ(0, saveMessage(s_, &p, "bob", "r", 1));
  p = store_test::row_params({3, 19, "bob", "", kNow - 500, 0});
  p.flags = MSG_FLAG_RICH;
  ASSERT_EQ(0, saveMessage(s_, &p, "bob", "", 0));

  ReadSessionInfo session = {};
  session.id = 42;
  // Any recognisable pointer will do, since the test only compares it with the one each row's
  // params carry.
  session.listener = &session;
  TimeListener listener;
  EXPECT_EQ(3, read_using_sql(s_, &session, READ_MODE_SESSION, kAllRows, 10, &listener));
  // The first row was stored with status 0 and is delivered as 132, because its 60 s ran out long
  // before the read. The other two keep their status.
  EXPECT_EQ((std::vector<int>{132, 18, 19}), listener.statuses);
  // For the second row 29000 ms remain: 29 whole seconds plus 1 gives 30. The other rows have no
  // age_read and report 0.
  EXPECT_EQ((std::vector<uint32_t>{0, 30, 0}), listener.ages);  // (kNow - 1000 + 30000 - kNow) / 1000 + 1
  EXPECT_EQ((std::vector<uint32_t>{42, 42, 42}), listener.sessions);
  EXPECT_EQ(static_cast<void*>(&session), listener.listeners[0]);
  // The cursor ends at the time of the newest row read. It is set back to 0 below so that the
  // summary read does not start with this value.
  EXPECT_EQ(kNow - 500, session.cursor_ms);
  EXPECT_EQ("1:132", rows("status", "mid='1'"));  // stored as expired after the read

  TimeListener summary;
  session.cursor_ms = 0;
  EXPECT_EQ(3, read_using_sql(s_, &session, READ_MODE_SUMMARY, kAllRows, 10, &summary));
  EXPECT_EQ(" ", summary.bodies[2]);  // a summary row without text
  EXPECT_EQ(MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS, summary.flags[2]);
  EXPECT_EQ((std::vector<int>{2, 2, 2}), summary.origins);
}

// No messages are stored for this test: own_mid is given just the engine and an id, and the cases
// vary the id and the linked uid.
class OwnMidTest : public StoreTest {};

TEST_F(OwnMidTest, HighHalfIsTheOwnOrTheLinkedUid) {
  const uint32_t own = 1001, linked = 2002, other = 3003;
  DBApp* engine = app(own);
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(own, engine->get_uid());
  struct Case {
    uint64_t id;
    uint32_t linked;
    uint32_t result;
  } cases[] = {
      {7, 0, 7},  // high half 0 is the (absent) linked uid
      {(uint64_t)own << 32 | 7, 0, 7},
      {(uint64_t)other << 32 | 7, 0, 0},
      {7, linked, 0},  // with a linked account a 32-bit id is no own id
      {(uint64_t)own << 32 | 7, linked, 7},
      {(uint64_t)linked << 32 | 7, linked, 7},
      {(uint64_t)other << 32 | 7, linked, 0},
  };
  for (const Case& c : cases) {
    // The linked uid is set directly for each case. With 2002 linked, a bare 7 has high half 0,
    // which matches neither 1001 nor 2002, so the answer is 0; with none linked, that same 0
    // matches.
    engine->linked_uid = c.linked;
    EXPECT_EQ(c.result, own_mid(engine, c.id)) << c.id << " linked " << c.linked;
  }
  engine->linked_uid = 0;
}

}  // namespace
