// Two applications that message each other: each a process of its own
// (tests/support/apps/kestro_test_app, one singleton each) that loads the
// shared library, reaches the loopback service through KESTRO_SERVICE and
// SSL_CERT_FILE and prints every listener callback. alice is uid 1001, bob
// 1002.
#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/records.h"
#include "support/app_process.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
// A child's start and login under the sanitizers took more than 20 s on a
// machine running three suites at once.
constexpr int kOnlineMs = 120000;  // starting and logging in under a loaded machine
constexpr int kEventMs = 30000;    // a message across the service
constexpr int kExitMs = 20000;     // stop, join and exit

const char kApp[] = KESTRO_BINARY_DIR "/kestro_test_app";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The ids of the rows of an application's database, in time order.
std::vector<uint64_t> stored_ids(const std::string& home, uint32_t uid, int status) {
  std::vector<uint64_t> ids;
  std::string path = home + "/.kestro/Databases/app-" + std::to_string(uid) + ".db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select mid from messages where status = ? order by ts", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int(st, 1, status);
      while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(strtoull((const char*)sqlite3_column_text(st, 0), 0, 10));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ids;
}

class TwoApps : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-apps-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    TestServiceConfig config;
    ASSERT_EQ(0, test_service_start(&service_, &config));
    ASSERT_EQ(0, test_service_add_user(&service_, kAlice, "alice", &alice_token_));
    ASSERT_EQ(0, test_service_add_user(&service_, kBob, "bob", &bob_token_));
  }
  void TearDown() override {
    test_service_stop(&service_);
    if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string home(const char* name) { return dir_ + "/" + name; }

  // Frames in which uid acknowledged pushed records. The application
  // acknowledges a received batch only after it was stored and reported.
  size_t acks_from(uint32_t uid) {
    size_t n = 0;
    for (const TsFrame& f : test_service_frames(&service_))
      if (f.uid == uid && f.arg != 0 && (f.kind == TS_KIND_BATCH || f.kind == TS_KIND_KEEPALIVE)) n++;
    return n;
  }

  // Starts one application with the given listener and waits for it online.
  void start(AppProcess* app, const char* name, const TestToken& token, const char* listener) {
    mkdir(home(name).c_str(), 0700);
    std::vector<std::string> env = {"HOME=" + home(name), "KESTRO_SERVICE=127.0.0.1:" + std::to_string(service_.port),
                                    std::string("SSL_CERT_FILE=") + service_.ca_path};
    ASSERT_TRUE(app_start(app, kApp, env));
    app_send(app, std::string("token ") + token.text);
    app_send(app, "peers alice bob");
    app_send(app, std::string("listener ") + listener);
    app_send(app, "start");
    ASSERT_TRUE(app_wait_line(app, "start database=0", kOnlineMs, nullptr)) << name;
  }

  void wait_online(AppProcess* app) {
    ASSERT_TRUE(app_wait_line(app, "cb onConnectionStatus 1", kOnlineMs, nullptr)) << output(app);
  }

  // Bob, then alice, both with the printing listener, both online.
  void both_online(AppProcess* a, AppProcess* b) {
    start(b, "bob", bob_token_, "on");
    start(a, "alice", alice_token_, "on");
    wait_online(a);
    wait_online(b);
  }

  // The program's last lines, for a failure message.
  static std::string output(AppProcess* app) {
    std::vector<std::string> lines = app_lines(app, "");
    std::string text;
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++) text += lines[i] + "\n";
    return text;
  }

  // Sends one command that makes a message; true when send answered 0.
  // Waiting for the answer passes over the lines before it: callbacks that
  // may come before it are read with app_lines.
  bool send(AppProcess* app, const std::string& command) {
    app_send(app, command);
    std::string line;
    return app_wait_line(app, "sent ", kEventMs, &line) && app_field(line, "result") == "0";
  }

  // Stop then join reports 5; the program ends with status 0 (under ASan:
  // nothing leaked).
  void stop_and_quit(AppProcess* app) {
    app_send(app, "stop");
    EXPECT_TRUE(app_wait_line(app, "cb onConnectionStatus 5", kExitMs, nullptr));
    EXPECT_TRUE(app_wait_line(app, "stopped", kExitMs, nullptr));
    app_send(app, "quit");
    EXPECT_EQ(0, app_wait_exit(app, kExitMs));
  }

  std::string dir_;
  TestService service_;
  TestToken alice_token_ = {}, bob_token_ = {};
};

struct SentCase {
  const char* command;  // after "<kind> bob "
  const char* kind;
  const char* data;  // hex, "-" none
  int rich;
  const char* lat;
  const char* lon;
  const char* text;
  int shown;  // shown to the sender as pending (raw data goes out as it is)
};

const SentCase kSent[] = {
    {"hello", "text", "68656c6c6f", 0, "0", "0", "-", 1},
    {"0102ff", "data", "0102ff", 0, "0", "0", "-", 0},
    {"12.5 45.25 here", "location", "-", 1, "12.5", "45.25", "here", 1},
};

}  // namespace

TEST_F(TwoApps, TextDataAndLocationReachThePeer) {
  AppProcess a, b;
  both_online(&a, &b);
  for (const SentCase& c : kSent) ASSERT_TRUE(send(&a, std::string(c.kind) + " bob " + c.command)) << c.kind;

  for (size_t i = 0; i < 3; i++) {
    const SentCase& c = kSent[i];
    SCOPED_TRACE(c.kind);
    std::string got;
    ASSERT_TRUE(app_wait_line(&b, "cb onMessage ", kEventMs, &got));
    const uint64_t ref = strtoull(app_field(got, "ref").c_str(), nullptr, 10);
    EXPECT_EQ(kAlice, ref >> 32) << got;  // the sender's uid widens its ids
    EXPECT_EQ(i + 1, ref & 0xffffffffu) << got;
    EXPECT_EQ("alice", app_field(got, "peer")) << got;
    EXPECT_EQ(std::to_string(i + 1), app_field(got, "type")) << got;
    EXPECT_EQ("18", app_field(got, "status")) << got;
    EXPECT_EQ(c.data, app_field(got, "data")) << got;
    EXPECT_EQ(std::to_string(c.rich), app_field(got, "rich")) << got;
    EXPECT_EQ(c.lat, app_field(got, "lat")) << got;
    EXPECT_EQ(c.lon, app_field(got, "lon")) << got;
    EXPECT_EQ(c.text, app_field(got, "text")) << got;
    EXPECT_EQ("other", app_field(got, "thread")) << got;
  }
  // Each message acknowledged, in order. A status may come before the
  // answer to the next send, so they are read from all of alice's lines.
  ASSERT_TRUE(wait_for([&] { return app_lines(&a, "cb onMessageStatus ").size() >= 3; }, kEventMs)) << output(&a);
  std::vector<std::string> acked = app_lines(&a, "cb onMessageStatus ");
  ASSERT_EQ(3u, acked.size()) << output(&a);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ("1", app_field(acked[i], "status")) << acked[i];
    EXPECT_EQ("bob", app_field(acked[i], "peer")) << acked[i];
    EXPECT_EQ(std::to_string(i + 1), app_field(acked[i], "ref")) << acked[i];
  }
  // Texts and locations were shown to alice first, as pending.
  std::vector<std::string> shown = app_lines(&a, "cb onMessage ");
  size_t next = 0;
  for (size_t i = 0; i < 3; i++) {
    if (!kSent[i].shown) continue;
    ASSERT_LT(next, shown.size());
    const std::string& line = shown[next++];
    EXPECT_EQ("0", app_field(line, "status")) << line;
    EXPECT_EQ(std::to_string(i + 1), app_field(line, "ref")) << line;
    EXPECT_EQ(kSent[i].data, app_field(line, "data")) << line;
    EXPECT_EQ(kSent[i].text, app_field(line, "text")) << line;
  }
  EXPECT_EQ(next, shown.size());

  // The same messages in both stores: bob's ids are alice's, widened.
  std::vector<uint64_t> sent_ids = stored_ids(home("alice"), kAlice, MSG_STATUS_SENT);
  std::vector<uint64_t> received = stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED);
  ASSERT_EQ(3u, sent_ids.size());
  ASSERT_EQ(3u, received.size());
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(((uint64_t)kAlice << 32) | sent_ids[i], received[i]);

  stop_and_quit(&a);
  stop_and_quit(&b);
  for (AppProcess* app : {&a, &b}) {
    std::vector<std::string> statuses = app_lines(app, "cb onConnectionStatus ");
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ("cb onConnectionStatus 6", statuses[0]);
    EXPECT_EQ("cb onConnectionStatus 1", statuses[1]);
    EXPECT_EQ("cb onConnectionStatus 5", statuses.back());
    for (const std::string& s : statuses) EXPECT_NE("cb onConnectionStatus 11", s);
  }
}

// One message object sent twice: the second send answers -1 and sends
// nothing (resend is the way to send again); the first send's record is
// the one the service routes, and bob gets it once.
TEST_F(TwoApps, ASecondSendOfOneMessageSendsNothing) {
  AppProcess a, b;
  both_online(&a, &b);
  app_send(&a, "twice bob hello");
  std::string first, second;
  ASSERT_TRUE(app_wait_line(&a, "sent ", kEventMs, &first)) << output(&a);
  ASSERT_TRUE(app_wait_line(&a, "sent ", kEventMs, &second)) << output(&a);
  EXPECT_EQ("0", app_field(first, "result")) << first;
  EXPECT_EQ("-1", app_field(second, "result")) << second;
  // A message sent after it arrives after any record the second send queued.
  ASSERT_TRUE(send(&a, "text bob after"));
  ASSERT_TRUE(wait_for([&] { return app_lines(&b, "cb onMessage ").size() >= 2; }, kEventMs)) << output(&b);
  std::vector<std::string> got = app_lines(&b, "cb onMessage ");
  ASSERT_EQ(2u, got.size()) << output(&b);
  EXPECT_EQ("1", app_field(got[0], "type")) << got[0];
  EXPECT_EQ(hex("hello"), app_field(got[0], "data")) << got[0];
  EXPECT_EQ("2", app_field(got[1], "type")) << got[1];
  size_t records = 0;
  for (const TsRecord& r : test_service_records(&service_))
    if (r.from_uid == kAlice && r.msg.channel == 0 && r.msg.type == 1) records++;
  EXPECT_EQ(1u, records);
  stop_and_quit(&a);
  stop_and_quit(&b);
}

// Without a listener nothing is called and messages are still stored; a
// listener set later gets the next ones. An update of a stored message
// (flag bit 18 on the wire, bit 43 once accepted) reaches onMessageUpdate.
TEST_F(TwoApps, ListenerSetLaterAndUpdates) {
  AppProcess a, b;
  start(&b, "bob", bob_token_, "off");
  start(&a, "alice", alice_token_, "on");
  wait_online(&a);
  ASSERT_TRUE(wait_for([&] { return test_service_online(&service_, kBob) == 1; }, kOnlineMs));
  const size_t acks = acks_from(kBob);
  ASSERT_TRUE(send(&a, "text bob one"));
  ASSERT_TRUE(wait_for([&] { return stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED).size() == 1; }, kEventMs));
  // Stored is not yet done with: the listener set now must not get "one",
  // so wait until bob acknowledged it, which comes after its report.
  ASSERT_TRUE(wait_for([&] { return acks_from(kBob) > acks; }, kEventMs));
  EXPECT_TRUE(app_lines(&b, "cb ").empty());

  app_send(&b, "listener on");
  ASSERT_TRUE(app_wait_line(&b, "listener on", kEventMs, nullptr));
  ASSERT_TRUE(send(&a, "text bob two"));
  std::string got;
  ASSERT_TRUE(app_wait_line(&b, "cb onMessage", kEventMs, &got));
  EXPECT_EQ("cb onMessage ", got.substr(0, 13));
  EXPECT_EQ(hex("two"), app_field(got, "data")) << got;
  EXPECT_EQ("0", app_field(got, "update")) << got;

  // Bob may show "two" before alice's engine took the service's
  // acknowledgement of it and stored its status.
  std::vector<uint64_t> sent_ids;
  ASSERT_TRUE(wait_for(
      [&] {
        sent_ids = stored_ids(home("alice"), kAlice, MSG_STATUS_SENT);
        return sent_ids.size() == 2;
      },
      kEventMs))
      << sent_ids.size();
  TsMessage update;
  update.uid = kAlice;
  update.address = "alice";
  update.id = sent_ids[1];
  update.flags = MSG_FLAG_UPDATE;
  update.expiry = 86400;
  std::string edited = "two, edited";
  update.data.assign(edited.begin(), edited.end());
  ASSERT_EQ(0, test_service_push(&service_, kBob, {update}, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(app_wait_line(&b, "cb onMessage", kEventMs, &got));
  EXPECT_EQ("cb onMessageUpdate ", got.substr(0, 19)) << got;
  EXPECT_EQ(hex(edited), app_field(got, "data")) << got;
  EXPECT_EQ("1", app_field(got, "update")) << got;

  stop_and_quit(&a);
  stop_and_quit(&b);
  for (const std::string& line : app_lines(&b, "cb onMessage")) EXPECT_EQ(std::string::npos, line.find(hex("one")));
}

// A listener that answers from inside onMessage, on the library's worker
// thread, does not block it: every answer arrives.
TEST_F(TwoApps, ReplyFromInsideTheCallback) {
  AppProcess a, b;
  start(&b, "bob", bob_token_, "reply");
  start(&a, "alice", alice_token_, "on");
  wait_online(&a);
  wait_online(&b);
  const char* texts[] = {"first", "second", "third"};
  for (const char* t : texts) ASSERT_TRUE(send(&a, std::string("text bob ") + t));
  // An answer may come before the next send's result: read all of alice's
  // lines, not the ones after it.
  auto answers = [&] {
    std::vector<std::string> found;
    for (const std::string& line : app_lines(&a, "cb onMessage peer=bob "))
      if (app_field(line, "status") == "18") found.push_back(line);
    return found;
  };
  ASSERT_TRUE(wait_for([&] { return answers().size() >= 3; }, kEventMs)) << output(&a);
  std::vector<std::string> got = answers();
  ASSERT_EQ(3u, got.size()) << output(&a);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(hex(std::string("re:") + texts[i]), app_field(got[i], "data")) << got[i];
    ASSERT_TRUE(app_wait_line(&b, "reply result=0", kEventMs, nullptr)) << texts[i];
  }
  for (const std::string& line : app_lines(&b, "cb onMessage ")) EXPECT_EQ("other", app_field(line, "thread"));
  stop_and_quit(&a);
  stop_and_quit(&b);
}

// A reported message is gone once the callback returned: reading what a
// listener kept of it is a use after free (shown under AddressSanitizer).
// The line of a report is printed inside the call, so the test waits for the
// next message's report: bob's worker reports one message at a time, and
// the call that reported the first has ended (and freed it) by then.
TEST_F(TwoApps, ReportedMessagesEndWithTheCall) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer to see the freed message";
#endif
  AppProcess a, b;
  start(&b, "bob", bob_token_, "keep");
  start(&a, "alice", alice_token_, "on");
  wait_online(&a);
  wait_online(&b);
  std::string got;
  ASSERT_TRUE(send(&a, "text bob kept"));
  ASSERT_TRUE(app_wait_line(&b, "cb onMessage ", kEventMs, &got));
  EXPECT_EQ(hex("kept"), app_field(got, "data")) << got;
  ASSERT_TRUE(send(&a, "text bob next"));
  ASSERT_TRUE(app_wait_line(&b, "cb onMessage ", kEventMs, &got));
  EXPECT_EQ(hex("next"), app_field(got, "data")) << got;
  app_send(&b, "touch");
  ASSERT_TRUE(app_wait_line(&b, "==", kEventMs, nullptr)) << output(&b);
  app_wait_exit(&b, kExitMs);
  bool use_after_free = false;
  for (const std::string& line : app_lines(&b, "=="))
    if (line.find("heap-use-after-free") != std::string::npos) use_after_free = true;
  EXPECT_TRUE(use_after_free) << output(&b);
  EXPECT_TRUE(app_lines(&b, "touch ").empty());  // the read never completed
  stop_and_quit(&a);
}

// Both applications switch protection on through their end-to-end object:
// a text arrives readable while the service's copy of it holds no clear
// text, each side is told the other's state, and both show the same
// security code. A level set while protection is off waits for enable(1).
TEST_F(TwoApps, ProtectedTextAndTheSameSecurityCode) {
  AppProcess a, b;
  both_online(&a, &b);
  for (AppProcess* app : {&a, &b}) {
    app_send(app, "level 2");
    std::string line;
    ASSERT_TRUE(app_wait_line(app, "level ", kEventMs, &line));
    EXPECT_EQ("0", app_field(line, "result")) << line;  // off: kept for later
    app_send(app, "protect 1");
    ASSERT_TRUE(app_wait_line(app, "protect ", kEventMs, &line));
    EXPECT_EQ("2", app_field(line, "result")) << line;  // the level kept
  }
  app_send(&a, "code bob");
  std::string before;
  ASSERT_TRUE(app_wait_line(&a, "code bob ", kEventMs, &before));
  EXPECT_EQ("code bob -", before);  // no keys of bob yet: an empty text

  // The first text carries the key exchange; each side then tells its
  // application the other's state.
  ASSERT_TRUE(send(&a, "text bob hello"));
  ASSERT_TRUE(app_wait_line(&b, "cb onEndToEndStatus alice ", kEventMs, nullptr)) << output(&b);
  ASSERT_TRUE(app_wait_line(&a, "cb onEndToEndStatus bob ", kEventMs, nullptr)) << output(&a);
  ASSERT_TRUE(app_wait_line(&b, "cb onEndToEndStatus alice 1", kEventMs, nullptr)) << output(&b);

  const std::string secret = "the secret text";
  ASSERT_TRUE(send(&a, "text bob " + secret));
  const std::string readable = "data=" + hex(secret) + " ";
  auto arrived = [&] {
    for (const std::string& line : app_lines(&b, "cb onMessage peer=alice "))
      if (line.find(readable) != std::string::npos && app_field(line, "status") == "18") return true;
    return false;
  };
  ASSERT_TRUE(wait_for(arrived, kEventMs)) << output(&b);

  bool seen = false;
  for (const TsRecord& r : test_service_records(&service_)) {
    if (r.from_uid != kAlice || r.msg.data.empty()) continue;
    std::string body(r.msg.data.begin(), r.msg.data.end());
    if (body.find("hello") != std::string::npos) continue;  // sent before the keys
    seen = seen || body.size() >= secret.size();
    EXPECT_EQ(std::string::npos, body.find("secret"));
  }
  EXPECT_TRUE(seen);

  std::string code_a, code_b;
  app_send(&a, "code bob");
  ASSERT_TRUE(app_wait_line(&a, "code bob ", kEventMs, &code_a));
  app_send(&b, "code alice");
  ASSERT_TRUE(app_wait_line(&b, "code alice ", kEventMs, &code_b));
  const std::string text_a = code_a.substr(9), text_b = code_b.substr(11);
  EXPECT_NE("-", text_a);
  EXPECT_EQ(text_a, text_b);

  stop_and_quit(&a);
  stop_and_quit(&b);
}

// Bob's read session on alice: stored rows reach its listener newest first
// with the last marked; read receipts asked before the opening make new
// messages count as read while bob is in the foreground (alice sees status
// 3), a pause and a resume after it hold the receipt back and send it; a
// sync asks the service once, and its older messages are the session's
// next rows.
TEST_F(TwoApps, ReadSessionReceiptsAndSync) {
  test_service_stop(&service_);
  TestServiceConfig config;
  config.server_flags = 1u << 12;  // the service offers synchronisation
  ASSERT_EQ(0, test_service_start(&service_, &config));
  ASSERT_EQ(0, test_service_add_user(&service_, kAlice, "alice", &alice_token_));
  ASSERT_EQ(0, test_service_add_user(&service_, kBob, "bob", &bob_token_));

  AppProcess a, b;
  both_online(&a, &b);
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(send(&a, std::string("text bob ") + text));
  ASSERT_TRUE(wait_for([&] { return stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED).size() == 3; }, kEventMs));
  // The live reports of the three come through bob's output a little after
  // the rows are stored.
  ASSERT_TRUE(wait_for([&] { return app_lines(&b, "cb onMessage ").size() >= 3; }, kEventMs));
  const size_t live = app_lines(&b, "cb onMessage ").size();

  std::string line;
  app_send(&b, "session alice");
  app_send(&b, "receipts 1");
  ASSERT_TRUE(app_wait_line(&b, "receipts ", kEventMs, &line));
  EXPECT_EQ("0", app_field(line, "result")) << line;  // a flag until the session opens
  app_send(&b, "read 10");
  ASSERT_TRUE(app_wait_line(&b, "read ", kEventMs, &line));
  EXPECT_EQ("3", app_field(line, "result")) << line;
  std::vector<std::string> rows = app_lines(&b, "cb onMessage ");
  ASSERT_EQ(live + 3, rows.size());
  // The three came within one second of the service's clock: their order
  // among themselves is the store's (the session test orders by time).
  std::vector<std::string> texts;
  for (size_t i = 0; i < 3; i++) {
    const std::string& row = rows[live + i];
    EXPECT_EQ("store", app_field(row, "from")) << row;
    EXPECT_EQ("main", app_field(row, "thread")) << row;  // during the call
    EXPECT_EQ(i == 2 ? "1" : "0", app_field(row, "last")) << row;
    texts.push_back(app_field(row, "data"));
  }
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> want = {hex("one"), hex("three"), hex("two")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, texts);

  // A read status names the message by its type here (each text's type is its number).
  auto read_status_of = [&](const char* type) {
    return wait_for(
        [&] {
          for (const std::string& s : app_lines(&a, "cb onMessageStatus "))
            if (app_field(s, "type") == type && app_field(s, "status") == "3") return true;
          return false;
        },
        kEventMs);
  };
  app_send(&b, "foreground");
  ASSERT_TRUE(app_wait_line(&b, "foreground", kEventMs, nullptr));
  ASSERT_TRUE(send(&a, "text bob four"));
  EXPECT_TRUE(read_status_of("4")) << output(&a);

  app_send(&b, "receipts 0");  // paused: a new message stays unread
  ASSERT_TRUE(app_wait_line(&b, "receipts ", kEventMs, &line));
  EXPECT_NE("0", app_field(line, "result")) << line;  // the open session's id
  ASSERT_TRUE(send(&a, "text bob five"));
  ASSERT_TRUE(wait_for([&] { return stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED).size() == 1; }, kEventMs));
  app_send(&b, "receipts 1");  // resumed: the waiting receipt goes
  ASSERT_TRUE(app_wait_line(&b, "receipts ", kEventMs, &line));
  EXPECT_TRUE(read_status_of("5")) << output(&a);

  TsMessage older;
  older.uid = kAlice;
  older.address = "alice";
  older.id = 140;
  older.expiry = 86400;
  older.age_s = 7200;
  const std::string old_text = "two hours ago";
  older.data.assign(old_text.begin(), old_text.end());
  test_service_script_sync(&service_, kBob, {older});
  app_send(&b, "sync 30");
  ASSERT_TRUE(app_wait_line(&b, "sync ", kEventMs, &line));
  EXPECT_EQ("1", app_field(line, "result")) << line;
  app_send(&b, "sync 30");
  ASSERT_TRUE(app_wait_line(&b, "sync ", kEventMs, &line));
  EXPECT_EQ("0", app_field(line, "result")) << line;  // asked already
  ASSERT_TRUE(wait_for(
      [&] {
        return stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED_READ).size() +
                   stored_ids(home("bob"), kBob, MSG_STATUS_RECEIVED).size() ==
               6;
      },
      kEventMs));
  std::vector<TsSyncRequest> requests = test_service_sync_requests(&service_);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(30u, requests[0].msg.sync_left);
  const size_t before = app_lines(&b, "cb onMessage ").size();
  app_send(&b, "read 10");
  ASSERT_TRUE(app_wait_line(&b, "read ", kEventMs, &line));
  EXPECT_EQ("1", app_field(line, "result")) << line;
  rows = app_lines(&b, "cb onMessage ");
  ASSERT_EQ(before + 1, rows.size());
  EXPECT_EQ(hex(old_text), app_field(rows[before], "data")) << rows[before];
  EXPECT_EQ("store", app_field(rows[before], "from")) << rows[before];

  stop_and_quit(&a);
  stop_and_quit(&b);
}
