// Every operation an application calls that reaches the store, called again
// and again on one thread while another thread opens a.db and b.db in turn.
// Each open replaces the store and closes the one it replaces once nobody
// holds it: an operation acts on the store it holds for its whole call, so
// none reads a store closed under it (a crash, a wait for good on a freed
// connection, an answer from a closed file). Also from a listener called
// within an operation, and within a received batch's callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "store/contacts_store.h"
#include "store/message_query.h"
#include "store/read_session.h"
#include "store/schema.h"
#include "support/log_capture.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::kPeer;

namespace {

constexpr uint64_t kStored = 0x7001;       // an own message stored in both files
constexpr uint64_t kUnknown = 0x7fff0001;  // an id no row has
constexpr uint32_t kGroup = 44;
// Opens per case, a.db and b.db in turn, each while the operation runs.
// Before operations held their store, 24 made the cases of several
// statements fail under ASan (a read of a freed store, a second close of
// its connection); a case of one short statement (new_message_id) only
// rarely meets a close between its read of the store and its statement.
constexpr int kOpens = 24;
// A case that has not ended by then waits for good (a freed connection's
// mutex): every case ends within seconds under ASan on two busy cores.
constexpr int kHangMs = 120000;

// One operation: called with the engine and the running number of the call;
// its answer, and whether that answer is one the operation gives with an
// open store.
struct Op {
  const char* name;
  std::function<int64_t(DBApp*, uint64_t)> call;
  std::function<bool(int64_t)> ok;
};

// The case's name in gtest's output.
void PrintTo(const Op& op, std::ostream* out) { *out << op.name; }

bool any(int64_t) { return true; }
bool zero(int64_t r) { return r == 0; }
bool not_failed(int64_t r) { return r >= 0; }
bool nonzero(int64_t r) { return r != 0; }

const char* kItems[] = {kPeer};

Blob text_blob(const char* text) { return Blob{0, (uint32_t)strlen(text), (uint8_t*)text}; }

int64_t read_a_page(DBApp* a) {
  const uint32_t id = a->read_session_open(0, RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
  if (id == 0) return -1;
  const int32_t rows = a->read_session_read(id, 10);
  const int32_t count = a->read_session_count(id, 0);
  a->read_session_open(id, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr);
  return rows < 0 || count < 0 ? -1 : rows;
}

int64_t read_stored(DBApp* a) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  Blob body = {};
  char* sender = nullptr;
  RichInfo rich;
  const int32_t r = a->get_message(kStored, &p, &rich, &body, &sender);
  Blob from = {0, 0, (uint8_t*)sender};
  if (r == 0) read_message_release(&p, &from, &body);
  return r;
}

int64_t local_contact(DBApp* a) {
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.address = text_blob(kPeer);
  c.profile.name = text_blob("Bob");
  return a->set_contact(&c);
}

const Op kOps[] = {
    // Flags, release and sends of stored rows.
    {"update_message_flags", [](DBApp* a, uint64_t) { return (int64_t)a->update_message_flags(kStored, 0, 0); }, zero},
    {"release_message", [](DBApp* a, uint64_t) { return (int64_t)a->release_message(kStored, 0); }, zero},
    {"add_message",
     [](DBApp* a, uint64_t n) {
       MessageParams p;
       memset(&p, 0, sizeof p);
       p.id = 0x100000 + n;
       p.status = MSG_STATUS_SENT;
       p.flags = MSG_FLAG_NO_ECHO;
       return (int64_t)a->add_message(&p, kPeer, "x", 1);
     },
     zero},
    {"set_message_thumbnail",
     [](DBApp* a, uint64_t) { return (int64_t)a->set_message_thumbnail(kStored, nullptr, nullptr); }, any},
    // Deletion and the status history.
    {"delete_message_list",
     [](DBApp* a, uint64_t) {
       const uint64_t ids[] = {kUnknown};
       return (int64_t)a->delete_message_list(ids, 1, 0, 1);
     },
     zero},
    {"delete_conversation", [](DBApp* a, uint64_t) { return (int64_t)a->delete_conversation(kUnknown, nullptr, 0, 0); },
     not_failed},
    {"clear_conversation", [](DBApp* a, uint64_t) { return (int64_t)a->clear_conversation("carol", 0, 0); },
     not_failed},
    {"get_status_history", [](DBApp* a, uint64_t) { return (int64_t)a->get_status_history(kStored); }, not_failed},
    {"status_time", [](DBApp* a, uint64_t) { return (int64_t)a->status_time(kStored, kPeer, 0); }, any},
    // Read sessions and read marking.
    {"read_session", [](DBApp* a, uint64_t) { return read_a_page(a); }, not_failed},
    {"message_count", [](DBApp* a, uint64_t) { return (int64_t)a->message_count(0, kPeer, 0, 0); }, not_failed},
    {"mark_conversation_read", [](DBApp* a, uint64_t) { return (int64_t)a->mark_conversation_read(kPeer, 0, 0); },
     not_failed},
    {"mark_unread", [](DBApp* a, uint64_t) { return (int64_t)a->mark_unread(kPeer, 0, 0); }, not_failed},
    {"flush_store",
     [](DBApp* a, uint64_t) {
       a->flush_store(0);
       return (int64_t)0;
     },
     zero},
    // Message ids, settings, resets, queries.
    {"new_message_id", [](DBApp* a, uint64_t) { return (int64_t)a->new_message_id(); }, nonzero},
    {"set_setting", [](DBApp* a, uint64_t) { return (int64_t)a->set_setting("name", "value"); }, zero},
    {"get_settings",
     [](DBApp* a, uint64_t) {
       char* value = nullptr;
       const int32_t r = a->get_settings("name", &value);
       const bool found = value && strcmp(value, "value") == 0;
       a->free_setting(value);
       return (int64_t)(found ? r : -1);
     },
     not_failed},
    {"delete_setting", [](DBApp* a, uint64_t) { return (int64_t)a->delete_setting("gone"); }, not_failed},
    {"count_settings", [](DBApp* a, uint64_t) { return (int64_t)a->count_settings("name", nullptr); }, nonzero},
    {"set_setting_int", [](DBApp* a, uint64_t) { return (int64_t)a->set_setting_int("number", 7); }, zero},
    {"get_setting_int", [](DBApp* a, uint64_t) { return (int64_t)a->get_setting_int("number", 3); },
     [](int64_t r) { return r == 7; }},
    {"set_setting_binary", [](DBApp* a, uint64_t) { return (int64_t)a->set_setting_binary("blob", "abc", 3); },
     not_failed},
    {"get_setting_binary",
     [](DBApp* a, uint64_t) {
       Blob out = {};
       const int32_t r = a->get_setting_binary("blob", &out);
       const bool same = r == 0 && out.len == 3 && memcmp(out.data, "abc", 3) == 0;
       free(out.data);
       return (int64_t)(same ? 0 : -1);
     },
     zero},
    {"reset_database", [](DBApp* a, uint64_t) { return (int64_t)a->reset_database(RESET_CONTACTS); }, zero},
    {"last_message",
     [](DBApp* a, uint64_t) {
       uint64_t ms = 0;
       return (int64_t)a->last_message(kPeer, &ms);
     },
     nonzero},
    {"get_contact_profile_time", [](DBApp* a, uint64_t) { return (int64_t)a->get_contact_profile_time(0); }, any},
    // Stored messages and their files.
    {"get_message", [](DBApp* a, uint64_t) { return read_stored(a); }, zero},
    {"file_path_for_tag",
     [](DBApp* a, uint64_t) {
       Blob out = {};
       const int32_t r = a->file_path_for_tag("tag", &out);
       free(out.data);
       return (int64_t)r;
     },
     any},
    {"load_message_image",
     [](DBApp* a, uint64_t) {
       ImageBuffer image;
       memset(&image, 0, sizeof image);
       return (int64_t)a->load_message_image(kStored, nullptr, &image);
     },
     any},
    // Contacts, their sync state and end-to-end state, groups.
    {"set_contact", [](DBApp* a, uint64_t) { return local_contact(a); }, zero},
    {"load_contacts", [](DBApp* a, uint64_t) { return (int64_t)a->load_contacts(kPeer, 0, 10, 0); }, not_failed},
    {"get_synced_state", [](DBApp* a, uint64_t) { return (int64_t)a->get_synced_state(kPeer); }, any},
    {"sync_contacts", [](DBApp* a, uint64_t) { return (int64_t)a->sync_contacts(kItems, 1, 1, 1, 0, 0, 0); }, zero},
    {"set_contacts_sync_state",
     [](DBApp* a, uint64_t) { return (int64_t)a->set_contacts_sync_state(kItems, 1, 1, 1, 1, 0, 0); }, zero},
    {"add_contact_to_sync",
     [](DBApp* a, uint64_t) {
       Blob address = text_blob(kPeer);
       return (int64_t)a->add_contact_to_sync(&address, 1);
     },
     [](int64_t r) { return r == 1; }},
    {"check_contacts", [](DBApp* a, uint64_t) { return (int64_t)a->check_contacts(kItems, 1); }, not_failed},
    {"clear_contact_data", [](DBApp* a, uint64_t) { return (int64_t)a->clear_contact_data("carol", 0, 0); },
     not_failed},
    {"save_e2e_state", [](DBApp* a, uint64_t) { return (int64_t)a->save_e2e_state(2000, kPeer, "keys", 4); },
     [](int64_t changed) { return changed == 1; }},
    {"load_e2e_state",
     [](DBApp* a, uint64_t) {
       uint8_t buf[64];
       Blob state = {0, sizeof buf, buf};
       const int32_t r = a->load_e2e_state(kPeer, &state);
       if (state.data != buf) free(state.data);
       return (int64_t)r;
     },
     zero},
    {"set_group_members",
     [](DBApp* a, uint64_t) {
       ProfileRecord group;
       memset(&group, 0, sizeof group);
       group.group_id = kGroup;
       Blob member = text_blob(kPeer);
       return (int64_t)a->set_group_members(&group, &member, 1, 1);
     },
     any},
    {"read_group_members", [](DBApp* a, uint64_t) { return (int64_t)a->read_group_members(0, kGroup, 0, 0, 10); }, any},
    {"last_seen", [](DBApp* a, uint64_t) { return (int64_t)a->last_seen(kPeer); }, any},
    {"check_sender",
     [](DBApp* a, uint64_t) {
       MessageParams p;
       memset(&p, 0, sizeof p);
       p.id = store_test::peer_id(9);
       p.uid = store_test::kPeerUid;
       p.status = MSG_STATUS_RECEIVED;
       return (int64_t)a->check_sender(&p, kPeer, 1);
     },
     any},
    // Location, backup, profile pictures.
    {"subscribe_location", [](DBApp* a, uint64_t) { return (int64_t)a->subscribe_location(0, kPeer, 100, 60, 10); },
     any},
    {"backup_database",
     [](DBApp* a, uint64_t) {
       const std::string copy = std::string(a->databases_path()) + "/copy.db";
       return (int64_t)a->backup_database(copy.c_str(), 1);
     },
     zero},
    {"upgrade_profile_images", [](DBApp* a, uint64_t) { return (int64_t)a->upgrade_profile_images(); }, not_failed},
    {"cleanup_images", [](DBApp* a, uint64_t) { return (int64_t)a->cleanup_images(0); }, not_failed},
};

class StoreCallTest : public AppTest, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    memory_folder = true;
    AppTest::SetUp();
    fill("a.db");
    fill("b.db");
  }

  // The rows and settings every case finds in either file.
  void fill(const char* name) {
    ASSERT_EQ(0, a->open_database(name));
    MessageParams own = outgoing(kStored);
    own.status = MSG_STATUS_SENT;
    own.flags = MSG_FLAG_NO_ECHO;
    ASSERT_EQ(0, a->add_message(&own, kPeer, "stored", 6));
    MessageParams got = received(store_test::peer_id(5), a->now_ms());
    got.flags = MSG_FLAG_NO_ECHO;
    ASSERT_EQ(0, a->add_message(&got, kPeer, "hello", 5));
    ASSERT_EQ(0, a->set_setting("name", "value"));
    ASSERT_EQ(0, a->set_setting_int("number", 7));
    ASSERT_LE(0, a->set_setting_binary("blob", "abc", 3));
  }

  // call runs again and again on a thread of its own while this one opens
  // a.db and b.db in turn, each open overlapping calls. The answers that
  // were not ok.
  //
  // After each open, a call that began once it returned (on the store it
  // opened) ends before the next open: the store that open replaces is then
  // the only one a call may hold, never one of the file it opens. Two
  // connections of one file at once are not what this is about: a write
  // from a read's listener fails at once (SQLite's "database is locked",
  // which it does not wait out within the read) while the other connection
  // writes; a call that began before one open and still ran at the next
  // met that now and then on two busy cores.
  uint64_t race(const std::function<int64_t(DBApp*, uint64_t)>& call, const std::function<bool(int64_t)>& ok,
                const char* what) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> wrong{0};
    finish_within(
        [&] {
          std::thread caller([&] {
            for (uint64_t n = 0; !done.load(); n++) {
              begun++;
              if (!ok(call(a, n))) wrong++;
              calls++;
            }
          });
          for (int i = 0; i < kOpens; i++) {
            EXPECT_EQ(0, a->open_database(i % 2 ? "b.db" : "a.db")) << i;
            const uint64_t before = begun.load();
            if (!wait_for([&] { return calls.load() > before; })) {
              ADD_FAILURE() << "no call after open " << i;
              break;
            }
          }
          done = true;
          caller.join();
        },
        kHangMs, what);
    return wrong.load();
  }
};

TEST_P(StoreCallTest, ActsOnTheStoreItHoldsWhileAnotherThreadOpensDatabases) {
  LogCapture log;
  EXPECT_EQ(0u, race(GetParam().call, GetParam().ok, GetParam().name));
  EXPECT_EQ(0u, log.count("store_in_use")) << "an operation asked for the store outside a call";
}

INSTANTIATE_TEST_SUITE_P(Operations, StoreCallTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& param) { return std::string(param.param.name); });

class StoreCallNestedTest : public StoreCallTest {};

// A read's listener calls operations for each row it is handed: they act on
// the read's store (the call it is in), whichever the other thread opened.
// (A read whose store was replaced hands no further row on.)
TEST_F(StoreCallNestedTest, OperationsFromAReadListenerWhileAnotherThreadOpens) {
  std::atomic<uint64_t> heard{0};
  std::atomic<uint64_t> wrong{0};
  rec.message_hook = [&](MessageParams*, const char*, const void*, int32_t) {
    heard++;
    if (a->release_message(kStored, 0) != 0) wrong++;
    if (a->update_message_flags(kStored, 0, 0) != 0) wrong++;
    if (a->new_message_id() == 0) wrong++;
    if (a->count_settings("name", nullptr) != 1) wrong++;
  };
  EXPECT_EQ(0u, race([](DBApp* a, uint64_t) { return read_a_page(a); }, not_failed, "read listener"));
  EXPECT_GT(heard.load(), 0u);
  EXPECT_EQ(0u, wrong.load());
}

// A received batch's callback calls operations: they share the batch's
// store (no second hold, no wait on the batch's own connection).
TEST_F(StoreCallNestedTest, OperationsFromABatchCallbackWhileAnotherThreadOpens) {
  std::atomic<uint64_t> heard{0};
  std::atomic<uint64_t> wrong{0};
  rec.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if (p->status != MSG_STATUS_RECEIVED) return;
    heard++;
    if (a->release_message(kStored, 0) != 0) wrong++;
    if (a->mark_conversation_read(kPeer, 0, 0) < 0) wrong++;
    if (a->set_setting("name", "value") != 0) wrong++;
  };
  const auto batch = [&](DBApp* a, uint64_t n) -> int64_t {
    a->batch_begin();
    MessageParams p = received(store_test::peer_id(0x10000 + (uint32_t)n), a->now_ms());
    a->on_message(&p, kPeer, "hi", 2);
    return a->batch_end();
  };
  EXPECT_EQ(0u, race(batch, zero, "batch callback"));
  EXPECT_GT(heard.load(), 0u);
  EXPECT_EQ(0u, wrong.load());
}

}  // namespace
