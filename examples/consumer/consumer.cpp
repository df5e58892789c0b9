// An application built against an installed library: it includes
// <kestro/kestro.h>, links libkestro (found by find_package(Kestro) or by
// pkg-config) and exchanges one message with a peer.
//
//   consumer < SETTINGS
//
// SETTINGS holds three lines: the application id the service expects, the
// peer's address and the access token (read from standard input, so it never
// shows on a command line). The program sends the peer a text, waits until
// the service took it and the peer's answer arrived, prints
// "consumer: answer \"<text>\"", stops the library and exits 0; 1 when that
// does not happen within a minute, 2 on bad settings. The service comes from
// KESTRO_SERVICE=host:port and its CA file from SSL_CERT_FILE; the data
// folder is $HOME/.kestro.
#include <kestro/kestro.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kText[] = "hello from the consumer";
const std::chrono::seconds kDeadline(60);

// What the listener saw; guarded by mu.
struct Exchange {
  std::mutex mu;
  std::condition_variable changed;
  bool taken = false;  // the service took the text (status sent)
  std::string answer;  // the first text received from the peer
  bool answered = false;
};

// A received text: the message's text, or its data (a plain text arrives
// as data).
std::string text_of(KestroMessage* m) {
  if (m->getMessage()) return m->getMessage();
  const KestroMessageData* data = m->getData();
  return data->data ? std::string((const char*)data->data, data->length) : std::string();
}

class Listener : public KestroListener {
 public:
  Listener(Exchange* exchange, const std::string& peer) : exchange_(exchange), peer_(peer) {}
  int32_t onMessage(KestroMessage* m) override {
    if (!m->isReceived() || !m->matches(peer_.c_str(), 0)) return 0;
    std::lock_guard<std::mutex> lock(exchange_->mu);
    if (!exchange_->answered) exchange_->answer = text_of(m);
    exchange_->answered = true;
    exchange_->changed.notify_all();
    return 0;
  }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onMessageStatus(KestroMessage* m) override {
    printf("consumer: message status %u\n", (unsigned)m->getStatus());
    if (!m->isSent()) return 0;
    std::lock_guard<std::mutex> lock(exchange_->mu);
    exchange_->taken = true;
    exchange_->changed.notify_all();
    return 0;
  }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t status) override {
    printf("consumer: connection status %d\n", (int)status);
    return 0;
  }
  void onEndToEndStatus(const char*, int32_t) override {}

 private:
  Exchange* exchange_;
  std::string peer_;
};

bool read_line(std::string* out) {
  char line[1024];
  if (!fgets(line, sizeof line, stdin)) return false;
  line[strcspn(line, "\r\n")] = 0;
  *out = line;
  return !out->empty();
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string app_id, peer, token;
  if (!read_line(&app_id) || !read_line(&peer) || !read_line(&token)) {
    fprintf(stderr, "usage: consumer < SETTINGS (application id, peer address, access token: one a line)\n");
    return 2;
  }
  Kestro* kestro = KestroInstance(0);
  if (!kestro) return 1;
  Exchange exchange;
  Listener listener(&exchange, peer);
  kestro->setListener(&listener);
  kestro->setAccessToken(token.c_str());
  kestro->setAppId(app_id.c_str());
  if (kestro->setDatabase("consumer.db", 0) != 0) {
    fprintf(stderr, "consumer: the database could not be opened\n");
    return 1;
  }
  kestro->start();

  KestroMessage* m = kestro->newPeerMessage(peer.c_str());
  m->setMessage(kText);
  int32_t sent = m->send();
  m->destroy();
  printf("consumer: sent \"%s\" to %s -> %d\n", kText, peer.c_str(), (int)sent);

  bool done = false;
  std::string answer;
  {
    std::unique_lock<std::mutex> lock(exchange.mu);
    done = sent == 0 && exchange.changed.wait_for(lock, kDeadline, [&] { return exchange.taken && exchange.answered; });
    answer = exchange.answer;
  }
  kestro->stop();
  kestro->join();
  if (!done) {
    printf("consumer: no answer within %lld s\n", (long long)kDeadline.count());
    return 1;
  }
  printf("consumer: answer \"%s\"\n", answer.c_str());
  return 0;
}
