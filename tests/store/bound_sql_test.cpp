// Statements with every value bound: each store operation that takes a
// message id finds its row for every 64-bit id (ids of 2^63 and more come
// from senders whose uid has its top bit set), and texts holding quotes or
// SQL are stored and compared as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "store/bound_sql.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/read_marks.h"
#include "store/status_history.h"

using store_test::kNow;
using store_test::MessageRowsTest;
using store_test::RawDb;

namespace {

const char kPeer[] = "alice";

// The ids every operation is run with: small and 32-bit edges, the signed
// edge, and received ids of senders with uids 0x80000000 and 0xFFFFFFFF.
const uint64_t kIds[] = {
    1,
    0xffffffffull,
    0x100000005ull,
    0x7fffffffffffffffull,
    0x8000000000000000ull,
    0xffffffffffffffffull,
    (0x80000000ull << 32) | 7,
    (0xffffffffull << 32) | 7,
};

class BoundSqlTest : public MessageRowsTest {
 public:
  // The store holds the one row id (status 0, ts kNow, from kPeer).
  void only(uint64_t id, int status = MSG_STATUS_PENDING) {
    ASSERT_GE(executeSQL(s_, "delete from messages"), 0);
    MessageParams p = store_test::row_params({id, (uint16_t)status, kPeer, "body", kNow, 0});
    ASSERT_EQ(0, saveMessage(s_, &p, kPeer, "body", 4));
  }
  // The column of the row whose mid is the id's decimal text, read by a
  // separate connection ("" without such a row).
  std::string stored(uint64_t id, const std::string& column) {
    RawDb raw(path("m.db"));
    return raw.column("select ifnull(" + column + ", 'NULL') from messages where mid='" + std::to_string(id) + "'");
  }
};

// Each operation is run on a store holding only the row of the id; it
// answers whether the row was found and changed as the operation says.
struct IdCase {
  const char* name;
  std::function<bool(BoundSqlTest*, MessageStore*, uint64_t)> run;
};

TEST_F(BoundSqlTest, EveryOperationByIdFindsItsRowForEvery64BitId) {
  const IdCase cases[] = {
      {"save", [](BoundSqlTest* t, MessageStore*, uint64_t id) { return t->stored(id, "sender") == kPeer; }},
      {"messageExists", [](BoundSqlTest*, MessageStore* s, uint64_t id) { return messageExists(s, id) == 1; }},
      {"readMessage",
       [](BoundSqlTest*, MessageStore* s, uint64_t id) {
         MessageParams p;
         Blob sender, data;
         const bool found = readMessage(s, id, &p, &sender, &data) == 0 && p.id == id && data.len == 4;
         read_message_release(&p, &sender, &data);
         return found;
       }},
      {"readMessageHeader",
       [](BoundSqlTest*, MessageStore* s, uint64_t id) {
         MessageParams p;
         char from[16];
         return readMessageHeader(s, id, &p, from, sizeof from) == 0 && std::string(from) == kPeer;
       }},
      {"getMessageTime", [](BoundSqlTest*, MessageStore* s, uint64_t id) { return getMessageTime(s, id) == kNow; }},
      {"updateMessageStatus sent",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return updateMessageStatus(s, id, MSG_STATUS_SENT, kPeer, 0, kNow) == 1 && t->stored(id, "status") == "1";
       }},
      {"updateMessageStatus failed",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return updateMessageStatus(s, id, MSG_STATUS_UNDELIVERABLE, kPeer, 0, kNow) == 1 &&
                t->stored(id, "status") == "132";
       }},
      {"updateMessageStatus read",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         // Read up to the row's own time: a later row stays as it is.
         MessageParams later = store_test::row_params({42, MSG_STATUS_SENT, kPeer, "x", kNow + 500, 0});
         saveMessage(s, &later, kPeer, "x", 1);
         updateMessageStatus(s, id, MSG_STATUS_SENT, kPeer, 0, kNow);
         return updateMessageStatus(s, id, MSG_STATUS_READ, kPeer, 0, kNow + 1000) == 1 &&
                t->stored(id, "status") == "3" && t->stored(42, "status") == "1";
       }},
      {"setMessageFlags",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return setMessageFlags(s, id, MSG_FLAG_HELD, 0) == 1 &&
                t->stored(id, "flag") == std::to_string((int64_t)MSG_FLAG_HELD);
       }},
      {"set_message_status_forced and resetFailedStatus",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return set_message_status_forced(s, id, MSG_STATUS_UNDELIVERABLE, kPeer) == 1 &&
                resetFailedStatus(s, id) == 1 && t->stored(id, "status") == "0";
       }},
      {"updateMessage file",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return updateMessageFile(s, id, 0, 2, "tn", 2, "Files/a.jpg", "tag") == 0 &&
                t->stored(id, "filepath") == "Files/a.jpg" && t->stored(id, "status") == "2";
       }},
      {"updateMessage edit",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         MessageParams p = store_test::row_params({id, 0, kPeer, "", kNow, 0});
         return updateMessage(s, &p, kPeer, "edited", 6) == 0 && t->stored(id, "cast(message as text)") == "edited";
       }},
      {"getMessageIdByUrl",
       [](BoundSqlTest*, MessageStore* s, uint64_t id) {
         return updateMessageUrl(s, id, "https://x/a") == 0 && (uint64_t)getMessageIdByUrl(s, "https://x/a") == id;
       }},
      {"get_last_message_id",
       [](BoundSqlTest*, MessageStore* s, uint64_t id) { return get_last_message_id(s, 0, kPeer, 0) == id; }},
      {"getBoundaryMessage",
       [](BoundSqlTest*, MessageStore* s, uint64_t id) {
         uint64_t found = 0;
         return getBoundaryMessage(s, 0, kPeer, 1, &found) == kNow && found == id;
       }},
      {"set_status_pending_all_forced",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         updateMessageStatus(s, id, MSG_STATUS_SENT, kPeer, 0, kNow);
         return set_status_pending_all_forced(s, kPeer, id, 10) == 1 && t->stored(id, "status") == "0";
       }},
      {"copyMessageFile",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         updateMessageFile(s, id, 0, -1, nullptr, 0, "Files/b.jpg", nullptr);
         MessageParams copy = store_test::row_params({id ^ 0x10, 0, kPeer, "c", kNow, 0});
         saveMessage(s, &copy, kPeer, "c", 1);
         return copyMessageFile(s, id, id ^ 0x10) == 1 && t->stored(id ^ 0x10, "filepath") == "Files/b.jpg";
       }},
      {"changeMessageId",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return changeMessageId(s, id, id ^ 2) == 1 && t->stored(id ^ 2, "sender") == kPeer &&
                t->stored(id, "sender").empty();
       }},
      {"deleteMessage blank",
       [](BoundSqlTest* t, MessageStore* s, uint64_t id) {
         return deleteMessage(s, id, 1) == 1 && t->stored(id, "cast(message as text)") == " - ";
       }},
      {"deleteMessage", [](BoundSqlTest* t, MessageStore* s,
                           uint64_t id) { return deleteMessage(s, id, 0) == 1 && t->stored(id, "sender").empty(); }},
  };
  std::vector<std::string> failed;
  for (const IdCase& c : cases) {
    for (uint64_t id : kIds) {
      only(id);
      if (!c.run(this, s_, id)) failed.push_back(std::string(c.name) + " " + std::to_string(id));
    }
  }
  EXPECT_EQ(std::vector<std::string>{}, failed);
}

// Addresses with quotes or SQL in them are stored, matched and changed as
// they are by the statements that take an address.
TEST_F(BoundSqlTest, AddressesWithQuotesOrSqlRoundTripUnchanged) {
  const char* texts[] = {"o'brien", "x' or '1'='1", "a\"b", "'); delete from messages; --", "100%_done"};
  for (const char* text : texts) {
    only(1);
    MessageParams mine = store_test::row_params({2, MSG_STATUS_SENT, text, "mine", kNow, 0});
    ASSERT_EQ(0, saveMessage(s_, &mine, text, "mine", 4)) << text;
    MessageParams theirs = store_test::row_params({3, MSG_STATUS_RECEIVED, text, "theirs", kNow + 1, 0});
    ASSERT_EQ(0, saveMessage(s_, &theirs, text, "theirs", 6)) << text;
    EXPECT_EQ(text, stored(2, "sender"));
    EXPECT_EQ(1, updateMessageStatus(s_, 2, MSG_STATUS_READ, text, 0, kNow + 10)) << text;
    EXPECT_EQ(1, markRead(s_, 0, text, kNow, kNow + 10)) << text;
    EXPECT_EQ("3", stored(2, "status")) << text;
    EXPECT_EQ("19", stored(3, "status")) << text;
    EXPECT_EQ(3u, get_last_message_id(s_, 0, text, 0)) << text;
    EXPECT_EQ(2, deleteMessages(s_, -1, -1, text, 0, -1, 0)) << text;
    EXPECT_EQ(1, number("select count(*) from messages")) << text;  // kPeer's row stays
  }
}

}  // namespace
