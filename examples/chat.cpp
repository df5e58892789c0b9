// One side of a chat through the library's public interface (kestro/kestro.h):
// the program takes the Kestro object from KestroInstance, logs in with its
// access token, prints every listener callback and exchanges a few messages
// with the other side, then stops and exits 0.
//
//   chat TOKENS_FILE 0    the first user: sends three messages (a text, a data
//                         block, a location) and waits for the answers
//   chat TOKENS_FILE 1    the second user: answers each message it receives
//
// The tokens file holds one "<uid> <address> <token>" line per user (the
// loopback service kestro_test_service writes it); the other line names the
// peer; the tokens are made without an application id, so the library runs
// the application as its default one. The service comes from
// KESTRO_SERVICE=host:port and its CA file from SSL_CERT_FILE; the data
// folder is $HOME/.kestro.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "kestro/kestro.h"

namespace {

const int kMessages = 3;
const int kDeadlineSeconds = 60;

struct User {
  unsigned uid = 0;
  char address[256] = {0};
  char token[512] = {0};
};

Kestro* g_kestro = nullptr;
const char* g_name = "";             // own address, for the printed lines
const char* g_peer = "";             // the other side's address
std::atomic<int> g_received{0};      // messages received from the peer
std::atomic<int> g_acknowledged{0};  // own messages the service took (status 1)

const char* connection_name(int32_t status) {
  switch (status) {
    case 1: return "online";
    case 2: return "offline";
    case 5: return "stopped";
    case 6: return "connecting";
    case 7: return "connection failed, retrying";
    default: return "other";
  }
}

// Data that is text (a plain message) as text, other data as bytes.
void print_data(const KestroMessageData* data) {
  bool text = true;
  for (uint32_t i = 0; i < data->length; i++) text = text && data->data[i] >= 0x20 && data->data[i] < 0x7f;
  if (text) {
    printf(", data \"%.*s\"", (int)data->length, (const char*)data->data);
    return;
  }
  printf(", data");
  for (uint32_t i = 0; i < data->length && i < 32; i++) printf(" %02x", data->data[i]);
}

// One line per message callback: direction, status, type and content.
void print_message(const char* callback, KestroMessage* m) {
  printf("[%s] %-15s %s %s, status %u, type %u", g_name, callback, m->isOutgoing() ? "to" : "from",
         m->matches(g_peer, 0) ? g_peer : "?", (unsigned)m->getStatus(), (unsigned)m->getType());
  const KestroMessageData* data = m->getData();
  if (m->getMessage()) printf(", text \"%s\"", m->getMessage());
  if (data->data) print_data(data);
  if (m->getLatitude() != 0 || m->getLongitude() != 0) printf(", at %.4f, %.4f", m->getLatitude(), m->getLongitude());
  printf("\n");
}

// The second user answers every message from inside the callback.
void answer(KestroMessage* m) {
  KestroMessage* reply = g_kestro->newPeerMessage(g_peer);
  char text[128];
  snprintf(text, sizeof text, "got your message of type %u", (unsigned)m->getType());
  reply->setMessage(text);
  reply->setType(m->getType());
  int32_t result = reply->send();
  if (result != 0) printf("[%s] answer not sent: %d\n", g_name, (int)result);
  reply->destroy();
}

class Printer : public KestroListener {
 public:
  explicit Printer(bool answers) : answers_(answers) {}
  int32_t onMessage(KestroMessage* m) override {
    print_message("onMessage", m);
    if (!m->isReceived()) return 0;
    g_received++;
    if (answers_) answer(m);
    return 0;
  }
  int32_t onMessageUpdate(KestroMessage* m) override {
    print_message("onMessageUpdate", m);
    return 0;
  }
  int32_t onMessageStatus(KestroMessage* m) override {
    print_message("onMessageStatus", m);
    if (m->isSent()) g_acknowledged++;
    return 0;
  }
  int32_t onPresence(KestroPresence*) override {
    printf("[%s] onPresence\n", g_name);
    return 0;
  }
  int32_t onConnectionStatus(int32_t status) override {
    printf("[%s] onConnectionStatus %d (%s)\n", g_name, (int)status, connection_name(status));
    return 0;
  }
  void onEndToEndStatus(const char* peer, int32_t state) override {
    printf("[%s] onEndToEndStatus %s %d\n", g_name, peer ? peer : "-", (int)state);
  }

 private:
  bool answers_;
};

bool read_users(const char* path, User users[2]) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  int n = 0;
  while (n < 2 && fscanf(f, "%u %255s %511s", &users[n].uid, users[n].address, users[n].token) == 3) n++;
  fclose(f);
  return n == 2;
}

bool wait_until(const std::atomic<int>& counter, int want) {
  for (int i = 0; i < kDeadlineSeconds * 10 && counter.load() < want; i++) {
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return counter.load() >= want;
}

// The first user's three messages: a text, a data block and a location.
void send_messages() {
  const uint8_t bytes[] = {0xca, 0xfe, 0x01, 0x02};
  for (int i = 0; i < kMessages; i++) {
    KestroMessage* m = g_kestro->newPeerMessage(g_peer);
    m->setType((uint16_t)(i + 1));
    if (i == 0) m->setMessage("Hello, this is the first message.");
    if (i == 1) {
      KestroMessageData block = {bytes, sizeof bytes};
      m->setData(&block);
    }
    if (i == 2) {
      m->setMessage("Where I am");
      m->setLatitude(48.8584);
      m->setLongitude(2.2945);
    }
    int32_t result = m->send();
    printf("[%s] send of message %d -> %d\n", g_name, i + 1, (int)result);
    m->destroy();
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  User users[2];
  int self = argc == 3 ? atoi(argv[2]) : -1;
  if ((self != 0 && self != 1) || !read_users(argv[1], users)) {
    fprintf(stderr, "usage: chat TOKENS_FILE 0|1 (a tokens file with two users)\n");
    return 2;
  }
  g_name = users[self].address;
  g_peer = users[1 - self].address;
  g_kestro = KestroInstance(0);
  if (!g_kestro) return 1;
  Printer printer(self == 1);
  g_kestro->setListener(&printer);
  g_kestro->setAccessToken(users[self].token);
  if (g_kestro->setDatabase("chat.db", 0) != 0) {
    fprintf(stderr, "chat: the database could not be opened\n");
    return 1;
  }
  g_kestro->start();
  if (self == 0) send_messages();
  // The first user waits for the answers, the second for the messages; both
  // for the service to take everything they sent.
  bool done = wait_until(g_received, kMessages) && wait_until(g_acknowledged, kMessages);
  g_kestro->stop();
  g_kestro->join();
  printf("[%s] %s: %d received, %d of its messages taken by the service\n", g_name, done ? "done" : "incomplete",
         g_received.load(), g_acknowledged.load());
  return done ? 0 : 1;
}
