// The engine's saved state kept in the store: an engine logged in to the
// loopback service writes it into the settings table ("g_data") through the
// storage-backed operations, with no settings store installed; a new engine
// and then a new process load it from the database file. The login's
// message-id bits reach the store's id generator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "../engine/quiet_listener.h"
#include "engine/capi.h"
#include "engine/session_state.h"
#include "kestro/engine_entry.h"
#include "store/dbapp.h"
#include "store_fixture.h"
#include "support/command.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

using store_test::StoreTest;

namespace {

const uint8_t kMsgidBits = 0xF5;        // forced: the low four bits; values: 0101
const int kServerFlagLinked = 1 << 14;  // the server keeps the message-id bits only for linked accounts

class OnlineCounter : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    return 0;
  }
  std::atomic<int> online{0};
};

CAPI* g_reader = nullptr;  // engines stay reachable for the leak checker

// The stored state carries the login's values: it loads into a scratch
// engine with the message-id bits of the login. (Whether a later save is
// still pending says nothing: server activity marks one after the login's.)
bool has_saved_state(DBApp* app) {
  Blob blob = {0, 0, nullptr};
  app->get_setting_binary(SESSION_SETTING_NAME, &blob);
  if (!g_reader) g_reader = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  if (!blob.len || !g_reader) {
    free(blob.data);
    return false;
  }
  // A loaded blob becomes the engine's; one that failed to load stays ours.
  if (load_settings(g_reader, blob.data, blob.len) != 0) {
    free(blob.data);
    return false;
  }
  return g_reader->get_session_state()->msgid_bits == kMsgidBits;
}

void expect_ids_end_in_0101(DBApp* app) {
  for (int i = 0; i < 100; i++) {
    uint32_t id = app->new_message_id();
    ASSERT_NE(0u, id);
    ASSERT_EQ(0x5u, id & 0xFu) << std::hex << id;
  }
}

class SavedStateTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ts_items_add_uint(&config.response_extra, 42, kMsgidBits);
    config.server_flags = kServerFlagLinked;
    ASSERT_EQ(0, test_service_start(&service, &config));
    ASSERT_EQ(0, test_service_add_user(&service, 1001, "alice", &token));
    port = service.port;
  }
  void TearDown() override {
    test_service_stop(&service);
    StoreTest::TearDown();
  }
  // A storage-backed engine set up for the service, its database opened.
  DBApp* engine(OnlineCounter* listener) {
    DBApp* a = app(0);
    if (!a) return nullptr;
    EXPECT_EQ(0, loopback_engine_setup(a, &service, config.app_id.c_str(), &port, listener, &token));
    EXPECT_EQ(0, a->open_database("state.db"));
    return a;
  }
  TestServiceConfig config;
  TestService service;
  TestToken token{};
  uint16_t port = 0;
};

TEST_F(SavedStateTest, WrittenAtLoginAndLoadedAfterEngineAndProcessRestart) {
  OnlineCounter listener;
  DBApp* a = engine(&listener);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, a->fresh_state);  // nothing saved yet
  EXPECT_EQ(nullptr, a->get_session_state()->store);
  {
    ClockRunner clock;
    ASSERT_EQ(0, a->start());
    // A login over TLS: the bounds only catch a login, or a save, that never comes.
    ASSERT_TRUE(wait_for([&] { return listener.online.load() > 0; }, 20000));
    ASSERT_TRUE(wait_for([&] { return has_saved_state(a); }, 20000));
    expect_ids_end_in_0101(a);
    a->stop();
    a->join();
  }
  SessionState* saved = a->get_session_state();
  ASSERT_EQ(kMsgidBits, saved->msgid_bits);
  uint64_t token_id = saved->login_token_id;
  ASSERT_NE(0u, token_id);
  std::string file = store_now(a)->path;

  // Engine restart: a new engine over the same file loads the state.
  OnlineCounter second;
  DBApp* b = engine(&second);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(file, store_now(b)->path);
  EXPECT_EQ(0, b->fresh_state);
  EXPECT_EQ(kMsgidBits, b->get_session_state()->msgid_bits);
  EXPECT_EQ(token_id, b->get_session_state()->login_token_id);
  EXPECT_EQ(1001u, b->get_session_state()->saved_uid);
  expect_ids_end_in_0101(b);
  store_replace(b, nullptr);

  // Process restart: a fresh process loads the state from the file.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string cmd = "KESTRO_SAVED_STATE_FILE='" + file + "' KESTRO_SAVED_STATE_TOKEN=" + std::to_string(token_id) +
                    " '" + exe + "' --gtest_also_run_disabled_tests " +
                    "--gtest_filter=SavedStateChild.DISABLED_LoadsTheStateInANewProcess 2>&1";
  bool ok = false;
  std::string out = run_command(cmd, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << out;
}

// Run by the test above in a process of its own.
TEST(SavedStateChild, DISABLED_LoadsTheStateInANewProcess) {
  const char* file = getenv("KESTRO_SAVED_STATE_FILE");
  const char* token = getenv("KESTRO_SAVED_STATE_TOKEN");
  if (!file || !token) GTEST_SKIP() << "run by SavedStateTest";
  std::string folder(file);
  folder = folder.substr(0, folder.rfind('/'));
  DBApp* a = store_test::make_app(folder, 0);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database(file));
  EXPECT_EQ(0, a->fresh_state);
  EXPECT_EQ(kMsgidBits, a->get_session_state()->msgid_bits);
  EXPECT_EQ(strtoull(token, nullptr, 10), a->get_session_state()->login_token_id);
  EXPECT_EQ(1001u, a->get_session_state()->saved_uid);
  expect_ids_end_in_0101(a);
  store_replace(a, nullptr);
}

}  // namespace
