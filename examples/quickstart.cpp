// The smallest application of one's own: one message sent, one received.
//
//   APP_TOKEN=<access token> quickstart DATA_FOLDER PEER
//
// Takes the process's Kestro object, sets the listener, the data folder, the
// access token and the database, starts, sends one text to PEER and waits
// (at most 60 s) for one message and for the service to take its own,
// prints the message, then stops and joins; exits 0 when both came, else 1
// (2 for a wrong command line) after a line on standard error that says
// where it stopped. The access token is made for the user by the service
// the application is written for, and comes from the environment (a command
// line is readable by every user of the machine). The loopback test service (kestro_test_service)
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

// Waits until flag is set, at most the given seconds; gives up at once when
// stop is set.
bool wait_for(const std::atomic<int>& flag, const std::atomic<int>& stop, int seconds) {
  for (int i = 0; i < seconds * 10 && !flag.load() && !stop.load(); i++) {
    struct timespec tenth = {0, 100 * 1000 * 1000};
    nanosleep(&tenth, nullptr);
  }
  return flag.load() != 0;
}

int usage() {
  fprintf(stderr, "usage: APP_TOKEN=<access token> quickstart DATA_FOLDER PEER\n");
  return 2;
}

// Says why the program stops (the library's log lines before it say more)
// and returns the exit status 1.
int fail(const char* why) {
  fprintf(stderr, "quickstart: %s\n", why);
  return 1;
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
  int32_t onConnectionStatus(int32_t status) override {  // 1 online, 4 token refused
    if (status == 4) refused = 1;                        // by the service; the library stops
    return 0;
  }
  void onEndToEndStatus(const char*, int32_t) override {}
  std::string text;
  std::atomic<int> received{0}, taken{0}, refused{0};
};

int main(int argc, char** argv) {
  const char* token = getenv("APP_TOKEN");  // made for this user by your service
  if (argc != 3 || !token) return usage();
  const char *folder = argv[1], *peer = argv[2];
  Kestro* kestro = KestroInstance(0);  // the process's one instance
  Inbox inbox;
  kestro->setListener(&inbox);
  // Each step that fails says why in a log line; fail() adds which step.
  if (kestro->setPath(folder) != 0) return fail("no data folder");  // Databases, logs and Temp go below it
  if (kestro->setAccessToken(token) != 0) return fail("access token refused");
  if (kestro->setDatabase("app.db", 0) != 0) return fail("database not opened");
  if (kestro->start() != 0) return fail("start refused");  // what fails later shows in the connection status

  KestroMessage* m = kestro->newPeerMessage(peer);
  m->setMessage("Hello from quickstart");
  int32_t queued = m->send();  // 0: queued; onMessageStatus reports its way
  m->destroy();

  bool got = queued == 0 && wait_for(inbox.received, inbox.refused, 60) && wait_for(inbox.taken, inbox.refused, 60);
  if (got) printf("received: %s\n", inbox.text.c_str());
  else if (inbox.refused) fail("the service refused the access token");
  else fail(queued ? "message not queued" : "no exchange within 60 s");
  kestro->stop();  // after the service took ours: nothing left unsent
  kestro->join();
  return got ? 0 : 1;
}
// ---- end of what README.md shows ----
