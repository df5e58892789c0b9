// The other side of the consumer check (scripts/test-consumer.sh): runs the
// loopback service and a second engine, starts an application built against
// the installed library (or, from scripts/windows-test.sh, one over
// kestro.dll run under wine) and sees one message exchanged with it.
//
//   kestro_consumer_peer CONSUMER
//
// In this process: the loopback service (TLS, a certificate made for the
// run) with two users, and the library's Kestro object logged in as the
// second one, answering every text it receives with "echo: <text>". The
// consumer (examples/consumer) is a process of its own with a temporary home
// folder; it gets the service through KESTRO_SERVICE and SSL_CERT_FILE and
// its application id, peer and token on standard input. Exit status 0 when
// the consumer's text reached this engine and the consumer printed the
// answer and ended with status 0; 1 otherwise, 2 on bad arguments.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kestro/kestro.h"
#include "support/app_process.h"
#include "support/test_service.h"
#include "support/test_token.h"

namespace {

const uint32_t kConsumerUid = 1001;
const uint32_t kPeerUid = 1002;
const char kConsumerAddress[] = "consumer";
const char kPeerAddress[] = "peer";
// A consumer that gets no answer gives up after 60 s; this bound only stops
// a consumer that hangs.
const int kConsumerTimeoutMs = 120000;

// The texts this engine received; guarded by mu.
struct Received {
  std::mutex mu;
  std::string text;
};

// A received text: the message's text, or its data when a plain text
// arrived as data.
std::string text_of(KestroMessage* m) {
  if (m->getMessage()) return m->getMessage();
  const KestroMessageData* data = m->getData();
  return data->data ? std::string((const char*)data->data, data->length) : std::string();
}

// Answers every text from the consumer, from inside the callback.
class Echo : public KestroListener {
 public:
  Echo(Kestro* kestro, Received* received) : kestro_(kestro), received_(received) {}
  int32_t onMessage(KestroMessage* m) override {
    if (!m->isReceived() || !m->matches(kConsumerAddress, 0)) return 0;
    std::string text = text_of(m);
    {
      std::lock_guard<std::mutex> lock(received_->mu);
      received_->text = text;
    }
    KestroMessage* reply = kestro_->newPeerMessage(kConsumerAddress);
    reply->setMessage(("echo: " + text).c_str());
    int32_t result = reply->send();
    reply->destroy();
    printf("peer: received \"%s\", answered -> %d\n", text.c_str(), (int)result);
    return 0;
  }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onMessageStatus(KestroMessage*) override { return 0; }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t status) override {
    printf("peer: connection status %d\n", (int)status);
    return 0;
  }
  void onEndToEndStatus(const char*, int32_t) override {}

 private:
  Kestro* kestro_;
  Received* received_;
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The consumer's run: its lines "consumer: ..." are printed; true when it
// printed the answer and ended with status 0.
bool run_consumer(const std::string& program, const std::string& home, const TestService& service,
                  const TestToken& token) {
  AppProcess app;
  std::vector<std::string> env = {"HOME=" + home, "KESTRO_SERVICE=127.0.0.1:" + std::to_string(service.port),
                                  std::string("SSL_CERT_FILE=") + service.ca_path};
  if (!app_start(&app, program, env)) {
    fprintf(stderr, "kestro_consumer_peer: cannot start %s\n", program.c_str());
    return false;
  }
  app_send(&app, "com.kestro.test");
  app_send(&app, kPeerAddress);
  app_send(&app, token.text);
  std::string answer;
  bool answered = app_wait_line(&app, "consumer: answer ", kConsumerTimeoutMs, &answer);
  int status = app_wait_exit(&app, answered ? 30000 : 1000);
  for (const std::string& line : app_lines(&app, "consumer: ")) printf("%s\n", line.c_str());
  if (status != 0) {
    printf("kestro_consumer_peer: the consumer ended with %d; its last lines:\n", status);
    size_t from = app.lines.size() > 20 ? app.lines.size() - 20 : 0;
    for (size_t i = from; i < app.lines.size(); i++) printf("  %s\n", app.lines[i].c_str());
  }
  return answered && status == 0 && answer == "consumer: answer \"echo: hello from the consumer\"";
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    fprintf(stderr, "usage: kestro_consumer_peer CONSUMER\n");
    return 2;
  }
  char folder[] = "/tmp/kestro-consumer-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::string consumer_home = std::string(folder) + "/consumer";
  std::string peer_home = std::string(folder) + "/peer";
  if (mkdir(consumer_home.c_str(), 0700) != 0 || mkdir(peer_home.c_str(), 0700) != 0) return 1;

  TestServiceConfig config;
  config.record = 0;
  TestService service;
  TestToken consumer_token, peer_token;
  if (test_service_start(&service, &config) != 0 ||
      test_service_add_user(&service, kConsumerUid, kConsumerAddress, &consumer_token) != 0 ||
      test_service_add_user(&service, kPeerUid, kPeerAddress, &peer_token) != 0) {
    fprintf(stderr, "kestro_consumer_peer: the loopback service did not start\n");
    return 1;
  }

  // The second engine: this process's Kestro object, its data below peer_home.
  setenv("HOME", peer_home.c_str(), 1);
  setenv("KESTRO_SERVICE", ("127.0.0.1:" + std::to_string(service.port)).c_str(), 1);
  setenv("SSL_CERT_FILE", service.ca_path, 1);
  Kestro* kestro = KestroInstance(0);
  Received received;
  Echo echo(kestro, &received);
  bool ok = kestro && kestro->setListener(&echo) == 0 && kestro->setAccessToken(peer_token.text) == 0;
  if (ok) {
    kestro->setAppId(config.app_id.c_str());
    ok = kestro->setDatabase("peer.db", 0) == 0 && kestro->start() == 0;
  }
  if (!ok) fprintf(stderr, "kestro_consumer_peer: the second engine did not start\n");

  ok = ok && run_consumer(argv[1], consumer_home, service, consumer_token);
  {
    std::lock_guard<std::mutex> lock(received.mu);
    ok = ok && received.text == "hello from the consumer";
  }
  if (kestro) {
    kestro->stop();
    kestro->join();
  }
  test_service_stop(&service);
  nftw(folder, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf("kestro_consumer_peer: %s\n", ok ? "the consumer exchanged a message with the second engine" : "FAILED");
  return ok ? 0 : 1;
}
