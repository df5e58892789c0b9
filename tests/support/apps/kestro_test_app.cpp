// A test application: one process, one Kestro singleton, driven by commands
// on its standard input; every listener callback is printed as one line
// beginning "cb ". It is linked with the shared library and uses only the
// public interface (kestro/kestro.h). The service comes from KESTRO_SERVICE and
// SSL_CERT_FILE; the data folder from HOME.
//
// Commands (one per line; answers begin with the command's name):
//   token TEXT           setAccessToken (the token never goes on a command line)
//   peers ADDRESS...     the addresses callbacks name (peer=ADDRESS, else "?")
//   listener on|off|reply|keep
//                        the printing listener, none, one that also answers
//                        every received text from inside onMessage, or one
//                        that keeps the text of the first received message
//   start                setAppId, setDatabase("app.db", 0), start
//   database NAME        setDatabase(NAME, 0)           -> "database result=R"
//   backup FILE          backupDatabase(FILE)           -> "backup result=R"
//   text PEER TEXT...    a new message with a text      -> "sent ref=N result=R"
//   data PEER HEX        a new message with raw data    -> "sent ref=N result=R"
//   location PEER LAT LON TEXT...
//   twice PEER TEXT...   one message object with a text, sent twice
//                                                       -> "sent ref=N result=R" for each
//   touch                reads the text the keeping listener kept
//   protect N            end-to-end enable(N)           -> "protect result=R"
//   level N              end-to-end setLevel(N)         -> "level result=R"
//   code PEER            the security code with PEER    -> "code PEER TEXT|-"
//   session PEER         a new read session on PEER with the printing
//                        listener (deleting the one before) -> "session"
//   receipts N           enableReadReceipt(N) of it     -> "receipts result=R"
//   read N               read(N) of it                  -> "read result=R"
//   sync N               sync(N) of it                  -> "sync result=R"
//   foreground           setForeground                  -> "foreground"
//   stop                 stop, then join                -> "stopped"
//   quit                 ends the program (status 0)
// Callback lines: "cb onMessage peer=P ref=N type=T status=S update=0|1
// rich=0|1 thread=main|other from=live|store|summary last=0|1 lat=.. lon=..
// data=HEX|- text=..." (onMessageUpdate
// and onMessageStatus alike), "cb onConnectionStatus S". Messages sent carry
// reference ids and types 1, 2, 3 ... (an answer: the reference id it
// answers). The keeping listener keeps the data pointer of the first message
// it is given.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "kestro/kestro.h"

namespace {

const char kAppId[] = "com.kestro.test";  // the loopback service's application id

pthread_t g_main;
Kestro* g_kestro = nullptr;
std::atomic<const char*> g_kept{nullptr};  // first text kept by the keeping listener
std::vector<std::string> g_peers;          // addresses named by "peers"; set before start
uint64_t g_next_ref = 1;                   // reference id of the next message sent
KestroReadSession* g_session = nullptr;    // made by "session"

std::string hex(const uint8_t* bytes, uint32_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < len; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string unhex(const char* text) {
  std::string out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    out += (char)strtol(pair, nullptr, 16);
  }
  return out;
}

// The known address the message matches (the interface tells a message's
// peer only through matches), or "?".
const char* peer_of(KestroMessage* m) {
  for (const std::string& p : g_peers)
    if (m->matches(p.c_str(), 0)) return p.c_str();
  return "?";
}

void print_message(const char* callback, KestroMessage* m) {
  const KestroMessageData* data = m->getData();
  const bool main_thread = pthread_equal(pthread_self(), g_main);
  const char* from = m->isFromStore() ? "store" : m->isSummary() ? "summary" : "live";
  printf("cb %s peer=%s ref=%llu type=%u status=%u update=%d rich=%d thread=%s from=%s last=%d lat=%g lon=%g "
         "data=%s text=%s\n",
         callback, peer_of(m), (unsigned long long)m->getReferenceId(), (unsigned)m->getType(),
         (unsigned)m->getStatus(), m->isUpdated() ? 1 : 0, m->isRichMessage() ? 1 : 0, main_thread ? "main" : "other",
         from, m->isLastMessage() ? 1 : 0, m->getLatitude(), m->getLongitude(),
         data->data ? hex(data->data, data->length).c_str() : "-", m->getMessage() ? m->getMessage() : "-");
}

class Printer : public KestroListener {
 public:
  explicit Printer(int mode) : mode_(mode) {}
  int32_t onMessage(KestroMessage* m) override {
    print_message("onMessage", m);
    if (mode_ == 1 && m->isReceived()) reply(m);
    if (mode_ == 2) {
      const char* none = nullptr;
      g_kept.compare_exchange_strong(none, (const char*)m->getData()->data);
    }
    return 0;
  }
  int32_t onMessageUpdate(KestroMessage* m) override {
    print_message("onMessageUpdate", m);
    return 0;
  }
  int32_t onMessageStatus(KestroMessage* m) override {
    print_message("onMessageStatus", m);
    return 0;
  }
  int32_t onPresence(KestroPresence*) override {
    printf("cb onPresence\n");
    return 0;
  }
  int32_t onConnectionStatus(int32_t status) override {
    printf("cb onConnectionStatus %d\n", (int)status);
    return 0;
  }
  void onEndToEndStatus(const char* peer, int32_t state) override {
    printf("cb onEndToEndStatus %s %d\n", peer ? peer : "-", (int)state);
  }

 private:
  // Sent from inside the callback, on the library's thread.
  void reply(KestroMessage* m) {
    KestroMessage* answer = g_kestro->newPeerMessage(peer_of(m));
    const KestroMessageData* data = m->getData();
    std::string text = "re:";
    if (m->getMessage()) text += m->getMessage();
    else if (data->data) text.append((const char*)data->data, data->length);
    answer->setMessage(text.c_str());
    answer->setReferenceId(m->getReferenceId());
    printf("reply result=%d\n", (int)answer->send());
    answer->destroy();
  }
  int mode_;  // 0 print, 1 also answer, 2 also keep the text
};

Printer g_print(0), g_reply(1), g_keep(2);

// Each message carries a reference id counted from 1, so that the other
// side can tell them apart; times > 1 sends the one object again.
void sent(KestroMessage* m, int times = 1) {
  const uint64_t ref = g_next_ref++;
  m->setReferenceId(ref);
  m->setType((uint16_t)ref);
  for (int i = 0; i < times; i++) {
    int32_t result = m->send();
    printf("sent ref=%llu result=%d\n", (unsigned long long)ref, (int)result);
  }
  m->destroy();
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_main = pthread_self();
  g_kestro = KestroInstance(0);
  if (!g_kestro) return 1;
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    char* rest = strchr(line, ' ');
    if (rest) *rest++ = 0;
    std::string cmd = line;
    if (cmd == "token" && rest) {
      g_kestro->setAccessToken(rest);
      printf("token\n");
    } else if (cmd == "peers" && rest) {
      for (char* p = strtok(rest, " "); p; p = strtok(nullptr, " ")) g_peers.push_back(p);
      printf("peers\n");
    } else if (cmd == "listener" && rest) {
      std::string mode = rest;
      g_kestro->setListener(mode == "on" ? &g_print : mode == "reply" ? &g_reply : mode == "keep" ? &g_keep : nullptr);
      printf("listener %s\n", rest);
    } else if (cmd == "start") {
      g_kestro->setAppId(kAppId);
      int32_t db = g_kestro->setDatabase("app.db", 0);
      g_kestro->start();
      printf("start database=%d\n", (int)db);
    } else if (cmd == "database" && rest) {
      printf("database result=%d\n", (int)g_kestro->setDatabase(rest, 0));
    } else if (cmd == "backup" && rest) {
      printf("backup result=%d\n", (int)g_kestro->backupDatabase(rest));
    } else if ((cmd == "text" || cmd == "twice" || cmd == "data" || cmd == "location") && rest) {
      char* peer = rest;
      char* arg = strchr(peer, ' ');
      if (arg) *arg++ = 0;
      KestroMessage* m = g_kestro->newPeerMessage(peer);
      std::string bytes;
      if (cmd == "text" || cmd == "twice") {
        m->setMessage(arg);
      } else if (cmd == "data") {
        bytes = unhex(arg ? arg : "");
        KestroMessageData block = {(const uint8_t*)bytes.data(), (uint32_t)bytes.size()};
        m->setData(&block);
      } else {
        double lat = 0, lon = 0;
        int used = 0;
        sscanf(arg ? arg : "", "%lf %lf %n", &lat, &lon, &used);
        m->setLatitude(lat);
        m->setLongitude(lon);
        if (arg && arg[used]) m->setMessage(arg + used);
      }
      sent(m, cmd == "twice" ? 2 : 1);
    } else if (cmd == "touch") {
      const char* kept = g_kept.load();
      printf("touch %c\n", kept ? kept[0] : '-');
    } else if ((cmd == "protect" || cmd == "level") && rest) {
      KestroEndToEndEncryption* e2e = g_kestro->getEndToEndEncryption();
      const int32_t n = atoi(rest);
      printf("%s result=%d\n", cmd.c_str(), (int)(cmd == "protect" ? e2e->enable(n) : e2e->setLevel(n)));
    } else if (cmd == "code" && rest) {
      char* code = g_kestro->getEndToEndEncryption()->getSecurityCode(rest);
      printf("code %s %s\n", rest, code && code[0] ? code : "-");
      free(code);
    } else if (cmd == "session" && rest) {
      delete g_session;
      g_session = g_kestro->createReadSession(rest, 0, nullptr, &g_print);
      printf("session\n");
    } else if ((cmd == "receipts" || cmd == "read" || cmd == "sync") && rest && g_session) {
      const int32_t n = atoi(rest);
      const int32_t r = cmd == "receipts" ? g_session->enableReadReceipt(n)
                        : cmd == "read"   ? g_session->read(n)
                                          : g_session->sync(n);
      printf("%s result=%d\n", cmd.c_str(), (int)r);
    } else if (cmd == "foreground") {
      g_kestro->setForeground();
      printf("foreground\n");
    } else if (cmd == "stop") {
      g_kestro->stop();
      g_kestro->join();
      printf("stopped\n");
    } else if (cmd == "quit") {
      delete g_session;  // closes it
      break;
    } else {
      printf("unknown %s\n", line);
    }
  }
  return 0;
}
