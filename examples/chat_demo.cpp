// Two engines that talk: each logs in to a messaging service with its own
// access token, alice sends a few texts to bob, bob answers each one, and
// every callback the engines make is printed.
//
//   chat_demo --host H --port N --ca FILE --tokens FILE
//
// The tokens file holds one "<uid> <address> <token>" line per user (the
// loopback service that scripts/demo.sh starts writes it); the first two
// users play alice and bob. The program uses only the library's exported
// entry point query_kestro_base and the engine interfaces.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/interfaces.h"

// Runs two engines side by side in one process and lets them exchange texts through the service.
// Each engine reports to its own Printer, whose callbacks bump atomic counters, while main sleeps
// and polls those counters to decide when to go on. Listener, host, port mode and credentials are
// set before start(), and texts go out only once both sides are online. Bob's answers are sent
// from inside his message callback, so main never sends for him. Shutdown stops both engines
// before joining either.
extern "C" IKestro* query_kestro_base(const char* data_folder, int buffer_size);

namespace {

const char* status_name(int32_t status) {
  switch (status) {
    case CONN_ONLINE: return "online";
    case CONN_OFFLINE: return "offline";
    case CONN_SIGNED_IN_ELSEWHERE: return "signed in elsewhere";
    case CONN_AUTH_FAILED: return "authentication failed";
    case CONN_STOPPED: return "stopped";
    case CONN_CONNECTING: return "connecting";
    case CONN_FAILED_RETRYING: return "connection failed, retrying";
    case CONN_NO_NETWORK: return "no network";
    case CONN_BATCH_ACKED: return "batch acknowledged";
    default: return "other";
  }
}

// Prints what one engine reports. Bob's listener answers every text it
// receives; nothing is stored.
class Printer : public INotify {
 public:
  Printer(const char* name, IKestro* engine, bool answers) : name_(name), engine_(engine), answers_(answers) {}

  // A flag rather than a count: 1 while connected, back to 0 on offline or stopped. The two
  // counters after it only grow, which lets wait_for test all three with "at least".
  std::atomic<int> online{0};
  std::atomic<int> received{0};
  std::atomic<int> sent{0};

  // Called for both directions. A pending status marks the engine's own outgoing message, which is
  // printed and left at once, so an echo is neither counted as received nor answered.
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    if (p->status == MSG_STATUS_PENDING) {
      // The text is printed by its length, so it needs no terminating zero.
      printf("[%s] on_message   echo of id %u to %s: \"%.*s\"\n", name_, (unsigned)p->id, peer ? peer : "-", (int)len,
             (const char*)data);
      return 0;
    }
    printf("[%s] on_message   from %s (uid %u, id %llu, status %u): \"%.*s\"\n", name_, peer ? peer : "-",
           (unsigned)p->uid, (unsigned long long)p->id, (unsigned)p->status, (int)len, (const char*)data);
    received++;
    // Only one side may answer: if both did, each answer would trigger another without end.
    if (answers_ && peer) {
      char reply[128];
      // The cap of 80 bytes keeps the reply inside the buffer: 8 for "got it: " plus 80 plus the
      // terminator is 89 of 128. So n is the real length of the reply and can be passed on as it
      // is.
      int n = snprintf(reply, sizeof reply, "got it: %.*s", (int)(len > 80 ? 80 : len), (const char*)data);
      MessageParams r;
      // Fields not set below reach the engine as zero.
      memset(&r, 0, sizeof r);
      r.id = engine_->new_message_id();
      r.expiry = 86400;
      int32_t result = engine_->message(&r, peer, reply, n);
      // A refused reply is only printed. Alice's received count then stays short, and main's wait
      // for her answers runs out.
      if (result != 0) printf("[%s] reply refused: %d\n", name_, (int)result);
    }
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char* peer, int32_t is_last) override {
    printf("[%s] on_message_status  id %u to %s: status %u%s\n", name_, (unsigned)p->id, peer ? peer : "-",
           (unsigned)p->status, is_last ? " (last of its batch)" : "");
    // Other statuses are printed but not counted. Both printers count here, though main reads only
    // alice's total.
    if (p->status == MSG_STATUS_SENT) sent++;
    return 0;
  }
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t, void*) override {
    printf("[%s] on_connection_status %d (%s), argument %d\n", name_, (int)status, status_name(status), (int)argument);
    // Statuses not named here or in the next line, such as connecting, leave the flag as it was.
    if (status == CONN_ONLINE) online = 1;
    if (status == CONN_OFFLINE || status == CONN_STOPPED) online = 0;
    return 0;
  }
  int32_t on_e2e_status(const char* address, int32_t state) override {
    printf("[%s] on_e2e_status %s: %d\n", name_, address ? address : "-", (int)state);
    return 0;
  }
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry*) override {
    if (uid && address) printf("[%s] on_uid_mapping %u = %s\n", name_, (unsigned)uid, address);
    return 0;
  }

  // The callbacks from here on ignore their arguments and return 0, except on_file_image, which
  // returns -1.
  int32_t on_message_bundle(MessageParams*, const char*, RichInfo*) override { return 0; }
  int32_t on_status_history(uint64_t, const char*, uint64_t, uint64_t) override { return 0; }
  int32_t on_file_image(int32_t, const char*, ImageBuffer*) override { return -1; }
  int32_t on_presence(MessageParams*, const char*, int32_t, int32_t) override { return 0; }
  int32_t on_call(uint32_t, uint32_t, int32_t, const void*, int32_t, uint64_t, uint64_t, uint64_t, int32_t) override {
    return 0;
  }
  int32_t on_group_call(uint32_t, uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int32_t on_group_call_message(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const char*, const char*, uint32_t) override {
    return 0;
  }
  int32_t on_profile(ContactRecord*) override { return 0; }
  int32_t on_group_member(uint32_t, const Blob*, const Blob*, const Blob*, int32_t, uint64_t, int32_t) override {
    return 0;
  }
  int32_t on_group_profile(ProfileRecord*) override { return 0; }
  int32_t on_group_status(ProfileRecord*) override { return 0; }
  int32_t on_profile_entry(uint64_t, ContactRecord*) override { return 0; }
  int32_t on_location(uint64_t, uint8_t, uint8_t, uint32_t, const Blob*, uint32_t) override { return 0; }
  int32_t on_setting(const char*, const char*) override { return 0; }
  int32_t on_phone_contacts(void*, int32_t, int32_t) override { return 0; }
  int32_t on_ice_servers(uint32_t, const char*, const char*, const char*) override { return 0; }

 private:
  const char* name_;
  IKestro* engine_;
  bool answers_;
};

struct User {
  // The array sizes are tied to the scan widths in read_users: 255 and 511 characters plus the
  // terminating zero. Change them together.
  unsigned uid = 0;
  char address[256] = {0};
  char token[512] = {0};
};

// The first two "<uid> <address> <token>" lines of the file.
bool read_users(const char* path, User* a, User* b) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  User* users[2] = {a, b};
  // Counts complete entries. A missing or malformed field ends the loop with n below 2, so the
  // caller gets false even though a and b may be partly filled. Entries after the second are not
  // read.
  int n = 0;
  while (n < 2 && fscanf(f, "%u %255s %511s", &users[n]->uid, users[n]->address, users[n]->token) == 3) n++;
  fclose(f);
  return n == 2;
}

// Polls every 10 ms, so 20 seconds means 2000 rounds. A count already reached returns without
// sleeping, and the last check catches a change made during the final sleep.
bool wait_for(const std::atomic<int>& flag, int want, int seconds) {
  for (int i = 0; i < seconds * 100; i++) {
    if (flag.load() >= want) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return flag.load() >= want;
}

void usage() { fprintf(stderr, "usage: chat_demo --host HOST --port PORT --ca CA_FILE --tokens TOKENS_FILE\n"); }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // callbacks and the engine's log lines in order
  const char* host = "127.0.0.1";
  const char* ca = nullptr;
  const char* tokens = nullptr;
  long port = 0;
  // Options are read as name and value pairs, hence the step of two; an unknown name ends the
  // program with status 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--host")) host = argv[i + 1];
    else if (!strcmp(argv[i], "--port")) port = strtol(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--ca")) ca = argv[i + 1];
    else if (!strcmp(argv[i], "--tokens")) tokens = argv[i + 1];
    else {
      usage();
      return 2;
    }
  }
  User alice, bob;
  if (!tokens || !read_users(tokens, &alice, &bob)) {
    usage();
    fprintf(stderr, "chat_demo: need a tokens file with two users\n");
    return 2;
  }
  // The engine verifies the service against the system's trust anchors,
  // which OpenSSL also takes from SSL_CERT_FILE.
  if (ca) setenv("SSL_CERT_FILE", ca, 1);
  // The engine connects to the host on its port list (8443, then 5223).
  if (port != 8443 && port != 5223) {
    // The port is only checked, never handed to the engines. Leaving out --port keeps it at 0 and
    // also ends here.
    fprintf(stderr, "chat_demo: the service listens on port %ld, which is not on the engine's port list\n", port);
    return 3;
  }

  IKestro* a = query_kestro_base(nullptr, 0);
  IKestro* b = query_kestro_base(nullptr, 0);
  if (!a || !b) return 1;
  // Each printer needs its engine to send replies, so the engines come first.
  Printer pa("alice", a, false), pb("bob", b, true);
  IKestro* engines[2] = {a, b};
  Printer* printers[2] = {&pa, &pb};
  User* users[2] = {&alice, &bob};
  for (int i = 0; i < 2; i++) {
    engines[i]->set_device(3, "demo", "com.kestro.test", "1.0.0", "1.0.0", nullptr);
    // Registered before start() so that the first connection statuses are not missed.
    engines[i]->add_listener(0, printers[i], 1);
    engines[i]->set_server_host(host);
    engines[i]->set_port_mode(2);  // 8443 and 5223 only: no attempt on 443
    if (engines[i]->set_credentials(users[i]->token) != 0) {
      fprintf(stderr, "chat_demo: the token of %s was refused\n", users[i]->address);
      return 1;
    }
    engines[i]->start();
  }
  // The waits run one after the other, so this can take up to 120 seconds.
  if (!wait_for(pa.online, 1, 60) || !wait_for(pb.online, 1, 60)) {
    fprintf(stderr, "chat_demo: the engines did not come online\n");
    return 1;
  }

  const char* texts[] = {"Hello Bob!", "Are you there?", "This went through the loopback service."};
  for (const char* t : texts) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = a->new_message_id();
    p.expiry = 86400;
    // The result is only printed; a text that was refused shows up later as a count that stays
    // below 3.
    int32_t r = a->message(&p, bob.address, t, (int32_t)strlen(t));
    printf("[alice] message(\"%s\") -> %d\n", t, (int)r);
  }
  // The 3 is the number of entries in texts and must change with it. The first wait that fails
  // skips the others; at worst the three take 60 seconds.
  bool ok = wait_for(pb.received, 3, 20) && wait_for(pa.received, 3, 20) && wait_for(pa.sent, 3, 20);
  // Stopping both before joining lets them shut down at the same time.
  for (IKestro* e : engines) e->stop();
  for (IKestro* e : engines) e->join();
  // The counters are read after the joins, so they can be higher than when ok was decided.
  printf("%s: bob received %d, alice received %d answers, %d of alice's messages acknowledged\n",
         ok ? "done" : "incomplete", pb.received.load(), pa.received.load(), pa.sent.load());
  return ok ? 0 : 1;
}
