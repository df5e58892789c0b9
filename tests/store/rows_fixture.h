// Message-row tests: a store over a real SQLite file in a temporary folder,
// the engine clock stopped at kNow, and messages saved through saveMessage.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "runtime/clock.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store_fixture.h"

namespace store_test {

const uint64_t kNow = 1700000000000ull;       // 2023-11-14 22:13:20 UTC
const uint64_t kPeerHigh = 0x12345ull << 32;  // high half of a received id

// What a test row is saved with; the rest of MessageParams stays zero.
struct RowSpec {
  uint64_t id;
  uint16_t status;
  const char* peer;
  const char* body;
  uint64_t when;
  uint32_t gid;
};

inline MessageParams row_params(const RowSpec& row) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = row.id;
  p.status = row.status;
  p.when = row.when ? row.when : kNow;
  p.groupid = row.gid;
  p.expiry = 3600;
  return p;
}

// Keeps every row a listener is handed: its id, status, flags, origin and
// sender; answers refuse_at's row (1-based) with -1.
class RowListener : public QuietListener {
 public:
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override {
    ids.push_back(params->id);
    statuses.push_back(params->status);
    flags.push_back(params->flags);
    origins.push_back(params->origin);
    peers.push_back(peer ? peer : "(null)");
    bodies.push_back(data ? std::string((const char*)data, (size_t)len) : "(null)");
    return (int)ids.size() == refuse_at ? -1 : 0;
  }
  std::vector<uint64_t> ids;
  std::vector<int> statuses;
  std::vector<uint64_t> flags;
  std::vector<int> origins;
  std::vector<std::string> peers;
  std::vector<std::string> bodies;
  int refuse_at = 0;
};

// Keeps every on_status_history call as "id:address:delivered:read".
class HistoryListener : public QuietListener {
 public:
  int32_t on_status_history(uint64_t id, const char* address, uint64_t delivered_ms, uint64_t read_ms) override {
    calls.push_back(std::to_string(id) + ":" + (address ? address : "(null)") + ":" + std::to_string(delivered_ms) +
                    ":" + std::to_string(read_ms));
    return 0;
  }
  std::vector<std::string> calls;
};

class MessageRowsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    engine_clock_manual(kNow);
    s_ = open_store("m.db");
    ASSERT_EQ(1, isOpen(s_));
    executeSQL(s_, "pragma synchronous=off");
  }
  void TearDown() override {
    engine_clock_system();
    StoreTest::TearDown();
  }
  int save(const RowSpec& row) {
    MessageParams p = row_params(row);
    return saveMessage(s_, &p, row.peer, row.body, (int32_t)strlen(row.body));
  }
  // "mid:column" of every row ordered by mid's number, joined by "|".
  std::string rows(const std::string& column, const std::string& where = "1") {
    RawDb raw(path("m.db"));
    return raw.column("select group_concat(mid||':'||" + column + ", '|') from (select * from messages where " + where +
                      " order by cast(mid as integer))");
  }
  int64_t number(const std::string& sql) {
    RawDb raw(path("m.db"));
    return raw.number(sql);
  }
  MessageStore* s_ = nullptr;
};

}  // namespace store_test
