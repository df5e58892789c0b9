// One user's engine in a process of its own, for the end-to-end tests that
// kill it (tests/engine/e2e_two_engines_test.cpp): logged in to the parent's
// loopback service, with its settings and end-to-end peer states in files of
// a folder (support/file_settings.h), so that a second process takes over
// what the first one saved.
//
// Set up through the environment:
//   KESTRO_CHILD_FOLDER  the folder of the files (made by the parent)
//   KESTRO_CHILD_PORT    the TLS service's port
//   KESTRO_CHILD_CA      the CA file the service is trusted through
//   KESTRO_CHILD_TOKEN   the account's token text
//   KESTRO_CHILD_APP_ID  the service's application id
//   KESTRO_CHILD_LEVEL   the end-to-end level (e2e_set_level)
//
// Driven by lines on the standard input:
//   send PEER ID TEXT  a message (expiry 30 days: full headers); "sent PEER id=ID r=RESULT"
//   due PEER           the own DH key to PEER is due at the next message;
//                      "due PEER key=ID" names the key it replaces
//   die PEER           the first save of PEER's state made after the due key
//                      was replaced ends the process (_exit, status 86)
//                      before anything is written; "dying PEER key=NEW"
//                      comes first
//   quit               stops the engine; exit status 0
// and tells on its standard output: "online" at every login, "e2e PEER
// STATUS" at every end-to-end status change, "got PEER id=ID flags=FLAGS
// text=TEXT" for every received message (not for its own, echoed). Exit
// status 2 when the set-up fails.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/quiet_listener.h"
#include "engine/session_state.h"
#include "support/file_settings.h"
#include "support/loopback_engine.h"
#include "support/wait.h"

namespace {

constexpr int kDiedInSave = 86;
constexpr int32_t kExpiry = 2592000;

std::mutex out_mu;

void say(const char* format, ...) {
  std::lock_guard<std::mutex> g(out_mu);
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

const char* env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

class Teller : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) say("online");
    return 0;
  }
  int32_t on_e2e_status(const char* address, int32_t status) override {
    say("e2e %s %d", address ? address : "", (int)status);
    return 0;
  }
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    if (p->status != MSG_STATUS_RECEIVED && p->status != MSG_STATUS_RECEIVED_READ) return 0;  // own, echoed
    // A received id carries the sender's uid in its upper half.
    say("got %s id=%u flags=%llu text=%.*s", peer ? peer : "", (unsigned)uint32_t(p->id), (unsigned long long)p->flags,
        data ? (int)len : 0, data ? static_cast<const char*>(data) : "");
    return 0;
  }
};

// An engine whose peer states are files of the folder (names "e2e:ADDRESS").
class FileEngine : public CAPI {
 public:
  explicit FileEngine(const std::string& f) : CAPI(nullptr, 0), folder(f) {}
  std::string folder;

  // The death: set by "die", read by the saving thread under the
  // end-to-end lock, which "due" holds while it sets them.
  std::string die_address;
  E2ePeerState* watched = nullptr;
  uint64_t replaced_key = 0;
  std::atomic<bool> armed{false};

  int32_t save_e2e_state(uint32_t, const char* address, const void* bytes, int32_t len) override {
    if (armed && die_address == address && watched && watched->dh.own_key.key_id != replaced_key) {
      say("dying %s key=%llu", address, (unsigned long long)watched->dh.own_key.key_id);
      _exit(kDiedInSave);
    }
    return file_value_put(folder, std::string("e2e:") + address, bytes, size_t(len)) == 0 ? 1 : -1;
  }
  int32_t load_e2e_state(const char* address, Blob* state) override {
    std::string v;
    if (file_value_get(folder, std::string("e2e:") + address, &v) != 0) {
      state->len = 0;
      return 0;
    }
    return peer_state_answer(v, state);
  }

  // Makes the own DH key to peer due; the key it replaces.
  uint64_t make_due(const std::string& peer) {
    PeerEntry* p = get_peer(this, peer.c_str(), 1);
    if (p && !p->e2e) load_peer_e2e_state(this, p);
    if (!p || !p->e2e) return 0;
    e2e_lock(e2e);
    p->e2e->dh.own_key.expiry = 1;
    p->e2e->dh.own_key.use_limit = 0;
    watched = p->e2e;
    replaced_key = watched->dh.own_key.key_id;
    e2e_unlock(e2e);
    return replaced_key;
  }
};

// The engine lives for the process; kept reachable for the leak checker.
FileEngine* engine = nullptr;

}  // namespace

int main() {
  const std::string folder = env("KESTRO_CHILD_FOLDER");
  uint16_t port = uint16_t(strtoul(env("KESTRO_CHILD_PORT"), nullptr, 10));
  TestToken token;
  memset(&token, 0, sizeof token);
  snprintf(token.text, sizeof token.text, "%s", env("KESTRO_CHILD_TOKEN"));
  TestService service;  // what the set-up reads of the parent's service
  service.port = port;
  service.tls = 1;
  snprintf(service.ca_path, sizeof service.ca_path, "%s", env("KESTRO_CHILD_CA"));
  if (folder.empty() || !port) return 2;

  ClockRunner clock;  // the engine's waits between attempts pass at once, as in the parent
  Teller listener;
  FileSettings settings(folder);
  FileEngine* e = engine = new FileEngine(folder);
  if (loopback_engine_setup(e, &service, env("KESTRO_CHILD_APP_ID"), &port, &listener, &token) != 0) return 2;
  session_set_store(e, &settings);
  e->set_database_open(1);
  e->open_database(nullptr);
  e->e2e_set_level(int32_t(strtol(env("KESTRO_CHILD_LEVEL"), nullptr, 10)), 0);
  if (e->start() != 0) return 2;

  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    char command[16] = {0}, peer[256] = {0};
    int at = 0;
    if (sscanf(line, "%15s %255s %n", command, peer, &at) < 1) continue;
    const std::string cmd = command;
    if (cmd == "quit") break;
    if (cmd == "send") {
      unsigned long long id = 0;
      int text_at = 0;
      if (sscanf(line + at, "%llu %n", &id, &text_at) != 1) continue;
      const char* text = line + at + text_at;
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = id;
      p.expiry = kExpiry;
      const int r = e->message(&p, peer, text, int32_t(strlen(text)));
      say("sent %s id=%llu r=%d", peer, id, r);
    } else if (cmd == "due") {
      say("due %s key=%llu", peer, (unsigned long long)e->make_due(peer));
    } else if (cmd == "die") {
      e2e_lock(e->e2e);
      e->die_address = peer;
      e->armed = true;
      e2e_unlock(e->e2e);
      say("armed %s", peer);
    }
  }
  e->stop();
  e->join();
  return 0;
}
