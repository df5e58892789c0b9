// The child of the store's kill test (tests/store/durability_kill_test.cpp):
// a storage-backed engine logged in to the parent's loopback service that
// receives what the parent's peer engine sends and sends numbered texts of
// its own, until it is killed.
//
//   kestro_store_child FOLDER PORT CA_FILE TOKEN PIPE_FD FIRST_ID COUNT
//
// FOLDER holds the database m.db (made or taken over; its path is written to
// FOLDER/db-path); PORT and CA_FILE are
// the TLS service's port and the CA it is trusted through; TOKEN the
// account's token text. Every received message handed
// to the application is written to PIPE_FD as its 32-bit id (4 bytes, host
// order) before the listener returns; an id of 0 tells that the child came
// online for the first time. The child sends COUNT messages to
// "peer" with ids FIRST_ID, FIRST_ID + 1, ... in bursts of 10, then only
// receives. Exit status 2 when the set-up fails.
//
// With KESTRO_CHILD_STALL_ID set in its environment, the child also writes
// every "delivered" report of its own messages, as the id with bit 31 set,
// and, unless it is 0, stops inside the listener that was handed the
// message or report of that id (low half), after writing it: a kill then
// falls between telling the application and the batch's acknowledgement.
// Its "sent" reports are written too, as the id with bits 31 and 30 set;
// with KESTRO_CHILD_STALL_SENT=1 the child stops in the "sent" report of
// the stall id instead.
//
// With KESTRO_CHILD_BODIES naming a file, every received message handed to
// the application is also appended to it, before its id goes to the pipe,
// as one line: the 32-bit id, a space and the body.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/quiet_listener.h"
#include "kestro/engine_entry.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"

namespace {

constexpr uint32_t kReportBit = 0x80000000u;
constexpr uint32_t kSentBit = 0x40000000u;

class PipeListener : public QuietListener {
 public:
  explicit PipeListener(int fd) : fd_(fd) {
    const char* stall = getenv("KESTRO_CHILD_STALL_ID");
    reports_ = stall != nullptr;
    stall_ = stall ? (uint32_t)strtoul(stall, nullptr, 10) : 0;
    const char* sent = getenv("KESTRO_CHILD_STALL_SENT");
    stall_sent_ = sent && strcmp(sent, "1") == 0;
    const char* bodies = getenv("KESTRO_CHILD_BODIES");
    bodies_ = bodies ? open(bodies, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    std::lock_guard<std::mutex> g(mu);
    online = status == CONN_ONLINE;
    changed.notify_all();
    return 0;
  }
  // Waits until the connection is up.
  void wait_online() {
    std::unique_lock<std::mutex> g(mu);
    changed.wait(g, [this] { return online; });
  }
  int32_t on_message(MessageParams* p, const char*, const void* data, int32_t len) override {
    if (p->status != MSG_STATUS_RECEIVED && p->status != MSG_STATUS_RECEIVED_READ) return 0;
    if (bodies_ >= 0) {
      std::string line = std::to_string((uint32_t)p->id) + " ";
      if (data && len > 0) line.append(static_cast<const char*>(data), (size_t)len);
      line += "\n";
      if (write(bodies_, line.data(), line.size()) != (ssize_t)line.size()) _exit(3);
    }
    tell((uint32_t)p->id, (uint32_t)p->id, !stall_sent_);
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (reports_ && p->status == MSG_STATUS_DELIVERED)
      tell((uint32_t)p->id | kReportBit, (uint32_t)p->id, !stall_sent_);
    if (reports_ && p->status == MSG_STATUS_SENT)
      tell((uint32_t)p->id | kReportBit | kSentBit, (uint32_t)p->id, stall_sent_);
    return 0;
  }

 private:
  // Writes word to the pipe; stops for good when id is the one to stall at
  // (and may stall here).
  void tell(uint32_t word, uint32_t id, bool may_stall) {
    if (write(fd_, &word, sizeof word) != (ssize_t)sizeof word) _exit(3);
    if (may_stall && stall_ && id == stall_)
      for (;;) pause();
  }
  int fd_;
  bool reports_;     // KESTRO_CHILD_STALL_ID is set: reports are written too
  uint32_t stall_;   // its id, 0 when unset
  bool stall_sent_;  // KESTRO_CHILD_STALL_SENT=1: the stall is in the "sent" report
  int bodies_;       // KESTRO_CHILD_BODIES, open for appending; -1 when unset
  std::mutex mu;
  std::condition_variable changed;
  bool online = false;  // mu
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s FOLDER PORT CA_FILE TOKEN PIPE_FD FIRST_ID COUNT\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  uint16_t port = (uint16_t)strtoul(argv[2], nullptr, 10);
  TestToken token;
  memset(&token, 0, sizeof token);
  snprintf(token.text, sizeof token.text, "%s", argv[4]);
  PipeListener listener((int)strtol(argv[5], nullptr, 10));
  const uint32_t first = (uint32_t)strtoul(argv[6], nullptr, 10);
  const uint32_t count = (uint32_t)strtoul(argv[7], nullptr, 10);

  IKestro* api = query_kestro(folder.c_str(), 0);
  if (!api) return 2;
  DBApp* app = static_cast<DBApp*>(static_cast<CAPI*>(api));
  Blob root = {0, (uint32_t)folder.size(), (uint8_t*)folder.data()};
  TestService service;  // what the set-up reads of the parent's service
  service.port = port;
  service.tls = 1;
  snprintf(service.ca_path, sizeof service.ca_path, "%s", argv[3]);
  if (app->set_path(&root, nullptr, 0) != 0 ||
      loopback_engine_setup(app, &service, "com.kestro.test", &port, &listener, &token) != 0 ||
      app->open_database("m.db") != 0)
    return 2;
  // Where the store put the file, for the parent (written whole or not at all).
  const std::string named = folder + "/db-path", draft = named + ".new";
  FILE* f = fopen(draft.c_str(), "w");
  if (!f || fputs(store_now(app)->path, f) < 0 || fclose(f) != 0 || rename(draft.c_str(), named.c_str()) != 0) return 2;
  if (app->start() != 0) return 2;
  bool told = false;
  for (uint32_t sent = 0; sent < count;) {
    listener.wait_online();
    if (!told) {
      const uint32_t online = 0;
      if (write((int)strtol(argv[5], nullptr, 10), &online, sizeof online) != (ssize_t)sizeof online) return 3;
      told = true;
    }
    for (int i = 0; i < 10 && sent < count; i++, sent++) {
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = first + sent;
      p.expiry = 86400;
      char text[32];
      int len = snprintf(text, sizeof text, "c%u", first + sent);
      app->message(&p, "peer", text, len);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (;;) pause();
}
