// Where the macOS build behaves differently inside the shared code: no
// pattern engine for phone numbers, no stored flag updates, uploads read
// from the file, and no name for the engine's worker thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "kestro/engine_entry.h"
#include "services/http_request.h"
#include "services/phone.h"
#include "store/app_fixture.h"
#include "support/http_client_events.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

// ---- Phone numbers ------------------------------------------------------------

// Wherever a pattern would run, the pattern is marked failed and the answer
// is -1.
TEST(MacosPhone, PatternChecksFailAndAnswerMinusOne) {
  const uint32_t flags = PHONE_MASK_ALL | PHONE_NO_COUNT | PHONE_NO_DEFAULT;
  struct Case {
    const char* number;
    const char* country;
  };
  const Case cases[] = {{"+49 30 123456", nullptr}, {"+1 212 555 0100", nullptr}, {"030 123456", "DE"}};
  for (const Case& c : cases) {
    PhoneParse p{};
    EXPECT_EQ(-1, parse_number(c.number, flags, c.country, &p)) << c.number;
  }
  PhoneCountry* de = find_country("DE");
  ASSERT_NE(nullptr, de);
  int failed = 0;
  for (uint32_t i = 0; i < de->pattern_count; i++) {
    const PhonePattern& row = phone_patterns[de->first_pattern + i];
    EXPECT_EQ(nullptr, row.compiled.load());
    failed += row.failed.load();
  }
  EXPECT_GT(failed, 0);
  // Normalising needs no pattern and still works.
  char digits[PHONE_NUMBER_MAX + 1];
  EXPECT_EQ(1, normalize_number("+49 (30) 123-456", digits, 0));
  EXPECT_STREQ("4930123456", digits);
}

// ---- Stored flags -------------------------------------------------------------

class MacosStore : public store_test::AppTest {};

// The storage-backed engine keeps the engine's default: -1, and the row's
// flags stay as they were.
TEST_F(MacosStore, UpdateMessageFlagsAnswersMinusOneAndChangesNoRow) {
  const uint64_t id = store_test::peer_id(7);
  MessageParams p = received(id, 1700000000);
  ASSERT_GE(receive(&p, "hello"), 0);
  ASSERT_EQ(1, rows_of(id));
  store_test::RawDb raw(db_path);
  int64_t flags = raw.number("select flag from messages where mid='" + std::to_string(id) + "'");
  IKestro* engine = a;
  EXPECT_EQ(-1, engine->update_message_flags(id, 0x30, 0));
  EXPECT_EQ(-1, engine->update_message_flags(id, 0, ~0ULL));
  EXPECT_EQ(flags, raw.number("select flag from messages where mid='" + std::to_string(id) + "'"));
}

// ---- Uploads ------------------------------------------------------------------

// The file is read and sent in pieces; what arrives is the file.
TEST(MacosUpload, TheFileArrivesAsItIsOnDisk) {
  PlainServer server;
  std::string dir = temp_dir();
  std::string path = dir + "/clip.bin";
  std::string bytes = pattern(700000, 3);
  write_all(path, bytes);
  HtsReply up;
  up.kind = HTS_UPLOAD;
  http_test_server_add(&server.server, "/up", up);
  Events ev;
  Container* c = new_container(&ev, server.url("/up"));
  c->upload = path;
  c->req.upload_path = c->upload.c_str();
  c->req.upload_offset = 1000;
  ASSERT_EQ(0, http_request(&c->req));
  EXPECT_EQ(200, ev.status);
  EXPECT_EQ(100, ev.last_upload_percent);
  std::vector<HtsRequest> got = http_test_server_requests(&server.server);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("", got[0].multipart_error);
  const HtsPart* file = hts_part(got[0], "file");
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->data == bytes.substr(1000)) << file->data.size();
  remove_tree(dir);
}

// ---- The worker thread --------------------------------------------------------

class OnlineCounter : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    return 0;
  }
  std::atomic<int> online{0};
};

// The worker keeps the name it was born with: its creator's.
TEST(MacosWorker, TheWorkerThreadGetsNoName) {
  TestServiceConfig config;
  TestService service;
  ASSERT_EQ(0, test_service_start(&service, &config));
  TestToken token{};
  ASSERT_EQ(0, test_service_add_user(&service, 1001, "alice", &token));
  OnlineCounter listener;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  ASSERT_NE(nullptr, e);
  uint16_t port = service.port;
  ASSERT_EQ(0, loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &token));
  ASSERT_EQ(0, e->start());
  ASSERT_TRUE(wait_for([&] { return listener.online.load() > 0; }, 20000));
  char own[32] = "", worker[32] = "";
  ASSERT_EQ(0, pthread_getname_np(pthread_self(), own, sizeof own));
  ASSERT_EQ(0, pthread_getname_np(e->worker_thread, worker, sizeof worker));
  EXPECT_STRNE("kestro-api", worker);
  EXPECT_STREQ(own, worker);
  e->stop();
  e->join();
  test_service_stop(&service);
}

}  // namespace
