// The smallest application of one's own: one message sent, one received.
//
//   APP_TOKEN=<access token> quickstart DATA_FOLDER PEER
//
// Takes the process's Kestro object, sets the listener, the data folder, the
// access token and the database, starts, sends one text to PEER and waits
// (at most 60 s) for one message and for the service to take its own,
// prints the message, then stops and joins; exits 0 when both came. The
// access token is made for the user by the service the application is
// written for, and comes from the environment (a command line is readable by
// every user of the machine). The loopback test service (kestro_test_service)
// makes tokens for its users; scripts/quickstart-test.sh runs two of these
// programs against it, each sending to the other, with KESTRO_SERVICE and
// SSL_CERT_FILE pointing the library at it.
//
// README.md shows the part between the two marks below, word for word
// (scripts/check-readme-example.sh compares them).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "kestro/kestro.h"

namespace {

// Waits until flag is set, at most the given seconds.
bool wait_for(const std::atomic<int>& flag, int seconds) {
  for (int i = 0; i < seconds * 10 && !flag.load(); i++) {
    struct timespec tenth = {0, 100 * 1000 * 1000};
    nanosleep(&tenth, nullptr);
  }
  return flag.load() != 0;
}

int usage() {
  fprintf(stderr, "usage: APP_TOKEN=<access token> quickstart DATA_FOLDER PEER\n");
  return 2;
}

}  // namespace

// ---- shown in README.md ----
// Listener callbacks run on the library's worker thread.
class Inbox : public KestroListener {
 public:
  int32_t onMessage(KestroMessage* m) override {
    if (!m->isReceived()) return 0;                // own messages are reported here too
    const KestroMessageData* data = m->getData();  // a plain text comes as data
    if (m->getMessage()) text = m->getMessage();   // a text with a location
    else text.assign((const char*)data->data, data->length);
    received = 1;
    return 0;
  }
  int32_t onMessageStatus(KestroMessage* m) override {  // 1 sent, 2 delivered, 3 read
    if (m->isSent()) taken = 1;                         // the service took ours
    return 0;
  }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t) override { return 0; }  // 1 online
  void onEndToEndStatus(const char*, int32_t) override {}
  std::string text;
  std::atomic<int> received{0}, taken{0};
};

int main(int argc, char** argv) {
  const char* token = getenv("APP_TOKEN");  // made for this user by your service
  if (argc != 3 || !token) return usage();
  const char *folder = argv[1], *peer = argv[2];
  Kestro* kestro = KestroInstance(0);  // the process's one instance
  Inbox inbox;
  kestro->setListener(&inbox);
  kestro->setPath(folder);  // Databases, logs and Temp go below it
  kestro->setAccessToken(token);
  if (kestro->setDatabase("app.db", 0) != 0 || kestro->start() != 0) return 1;

  KestroMessage* m = kestro->newPeerMessage(peer);
  m->setMessage("Hello from quickstart");
  int32_t queued = m->send();  // 0: queued; onMessageStatus reports its way
  m->destroy();

  bool got = queued == 0 && wait_for(inbox.received, 60) && wait_for(inbox.taken, 60);
  if (got) printf("received: %s\n", inbox.text.c_str());
  kestro->stop();  // after the service took ours: nothing left unsent
  kestro->join();
  return got ? 0 : 1;
}
// ---- end of what README.md shows ----
