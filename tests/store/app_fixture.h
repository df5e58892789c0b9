// One storage-backed engine with an open database and a recording
// application listener, not connected: events are handed to it as the
// engine's receive path would hand them, and what it sends stays in its
// outgoing ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../engine/queue_fixture.h"
#include "runtime/clock.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/store_now.h"

namespace store_test {

constexpr uint32_t kOwnUid = 1001;
constexpr uint32_t kPeerUid = 2000;
constexpr const char* kPeer = "bob";

// An id as the receive path widens it: the sender's uid in the high half.
inline uint64_t peer_id(uint32_t low) { return ((uint64_t)kPeerUid << 32) | low; }

class AppTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(kOwnUid);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("t.db"));
    a->add_listener(0, &rec, 1);
    db_path = store_now(a)->path;
  }

  // A message as the engine hands it over from the wire.
  static MessageParams received(uint64_t id, uint64_t when) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.uid = kPeerUid;
    p.status = MSG_STATUS_RECEIVED;
    p.when = when;
    p.expiry = 3600;
    return p;
  }
  // A message the application sends.
  static MessageParams outgoing(uint64_t id) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 3600;
    return p;
  }
  int32_t receive(MessageParams* p, const std::string& text) {
    return in_store_call(a, [&] { return a->on_message(p, kPeer, text.data(), (int32_t)text.size()); });
  }
  int32_t send(MessageParams* p, const std::string& text, const char* to = kPeer) {
    return a->message(p, to, text.data(), (int32_t)text.size());
  }
  // Rows of the database: "status" of id, number of rows with id.
  int64_t status_of(uint64_t id) {
    RawDb raw(db_path);
    return raw.number("select status from messages where mid='" + std::to_string(id) + "'");
  }
  int64_t rows_of(uint64_t id) {
    RawDb raw(db_path);
    return raw.number("select count(*) from messages where mid='" + std::to_string(id) + "'");
  }
  int64_t row_count() {
    RawDb raw(db_path);
    return raw.number("select count(*) from messages");
  }

  DBApp* a = nullptr;
  qf::Collector rec;  // the application listener
  std::string db_path;
};

}  // namespace store_test
