// Soak run of the messaging path with dropped connections: one engine sends
// numbered texts to a second engine through the loopback service, and the
// service drops a connection (the sender's and the receiver's in turn) every
// N records it has received. Not part of the test suite: run by hand.
//
//   kestro_soak [--messages N] [--drop-every N] [--report-seconds S] [--plain]
//               [--idle-seconds S] [--store] [--queue-bytes N]
//
// With --store both engines are storage-backed (each with its database in a
// folder of its own under TMPDIR, removed at the end): the sender's waiting
// rows go out through its resend passes, and the receiver's store drops
// what arrives twice. --queue-bytes sets the engines' outgoing queue
// (default 32 MB); a small one makes the storage-backed sender's messages
// wait as rows behind a full queue.
//
// Defaults: 2,000,000 messages, a drop every 50,000 records, a report every
// 10 s, TLS. Every report prints one line:
//   t=<s> sent=<n> acked=<n> delivered=<n> repeated=<n> drops=<n> rss_kb=<n> fds=<n>
// and the end prints the totals with lost = sent - delivered (distinct
// messages the receiver never got) and repeated (messages it got more than
// once), and how many records of the sender's messages the service took
// per message. The run ends when everything is delivered and acknowledged,
// or when nothing moved for the idle time (default 120 s). Exit status 0
// when nothing was lost or repeated, else 1.
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/quiet_listener.h"
#include "engine/servers.h"
#include "kestro/engine_entry.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Options {
  uint64_t messages = 2000000;
  uint64_t drop_every = 50000;
  uint32_t report_s = 10;
  uint32_t idle_s = 120;
  int tls = 1;
  int store = 0;
  int32_t queue_bytes = 32 << 20;
};

// The sender counts acknowledgements; the receiver counts each message id.
class Counter : public QuietListener {
 public:
  explicit Counter(uint64_t ids) : seen(ids + 1, 0) {}
  int32_t on_message(MessageParams* p, const char*, const void*, int32_t) override {
    if (p->status == 0) return 0;  // the echo of an own message
    // The receiving side widens a 32-bit id with the sender's uid.
    uint64_t id = p->id & 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(mu);
    if (id == 0 || id >= seen.size()) {
      strangers++;
      return 0;
    }
    if (!seen[id]) {
      seen[id] = 1;
      delivered++;
    } else {
      repeated++;
    }
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (p->status == MSG_STATUS_SENT) acked.fetch_add(1);
    return 0;
  }
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online = 1;
    if (status == CONN_OFFLINE) online = 0;
    return 0;
  }

  std::mutex mu;
  std::vector<uint8_t> seen;  // whether each id arrived (repeats are counted apart)
  uint64_t delivered = 0, repeated = 0, strangers = 0;
  std::atomic<uint64_t> acked{0};
  std::atomic<int> online{0};
};

long rss_kb() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long pages = 0, resident = 0;
  int n = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

int open_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (struct dirent* de = readdir(d))
    if (de->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

// A storage-backed engine over folder (made here), its database open.
CAPI* storage_engine(const std::string& folder, int32_t queue_bytes) {
  if (mkdir(folder.c_str(), 0700) != 0) return nullptr;
  CAPI* e = static_cast<CAPI*>(query_kestro(folder.c_str(), queue_bytes));
  if (!e) return nullptr;
  Blob root = {0, (uint32_t)folder.size(), (uint8_t*)folder.data()};
  if (e->set_path(&root, nullptr, 0) != 0 || e->open_database("m.db") != 0) return nullptr;
  return e;
}

// folder: empty for an engine without a store.
CAPI* engine(TestService* service, uint16_t* port, uint32_t uid, const char* name, Counter* events,
             const TestServiceConfig& config, const std::string& folder, int32_t queue_bytes) {
  TestToken token;
  if (test_service_add_user(service, uid, name, &token) != 0) return nullptr;
  CAPI* e = folder.empty() ? static_cast<CAPI*>(query_kestro_base(nullptr, queue_bytes))
                           : storage_engine(folder, queue_bytes);
  if (!e) return nullptr;
  e->set_device(3, "soak", config.app_id.c_str(), "1.0.0", "1.0.0", nullptr);
  e->add_listener(0, events, 1);
  if (config.tls) servers_set_ca_location(e, service->ca_path, nullptr);
  e->set_server_host("127.0.0.1");
  e->servers.test_ports = port;
  e->servers.test_port_count = 1;
  set_port_list(e, nullptr, 0, 0);
  if (e->set_credentials(token.text) != 0 || e->start() != 0) return nullptr;
  auto end = Clock::now() + std::chrono::seconds(30);
  while (!events->online && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return events->online ? e : nullptr;
}

int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--plain") o->tls = 0;
    else if (a == "--store") o->store = 1;
    else if (a == "--queue-bytes" && v) o->queue_bytes = (int32_t)strtol(argv[++i], nullptr, 10);
    else if (a == "--messages" && v) o->messages = strtoull(argv[++i], nullptr, 10);
    else if (a == "--drop-every" && v) o->drop_every = strtoull(argv[++i], nullptr, 10);
    else if (a == "--report-seconds" && v) o->report_s = (uint32_t)strtoul(argv[++i], nullptr, 10);
    else if (a == "--idle-seconds" && v) o->idle_s = (uint32_t)strtoul(argv[++i], nullptr, 10);
    else {
      fprintf(stderr,
              "usage: %s [--messages N] [--drop-every N] [--report-seconds S] [--idle-seconds S] [--plain] "
              "[--store] [--queue-bytes N]\n",
              argv[0]);
      return -1;
    }
  }
  return o->messages && o->drop_every && o->report_s && o->queue_bytes > 0 ? 0 : -1;
}

struct Run {
  Options o;
  TestService service;
  uint16_t port = 0;
  Counter* sender_events = nullptr;
  Counter* receiver_events = nullptr;
  CAPI* sender = nullptr;
  CAPI* receiver = nullptr;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> drops{0};
  std::atomic<int> done{0};
  std::atomic<uint64_t> sender_records{0};  // records of the sender's messages the service took
  Clock::time_point began = Clock::now();
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void report(Run* r, const char* what) {
  uint64_t delivered, repeated;
  {
    std::lock_guard<std::mutex> g(r->receiver_events->mu);
    delivered = r->receiver_events->delivered;
    repeated = r->receiver_events->repeated;
  }
  long t = (long)std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r->began).count();
  printf("%s t=%ld sent=%llu acked=%llu delivered=%llu repeated=%llu drops=%llu rss_kb=%ld fds=%d\n", what, t,
         (unsigned long long)r->sent.load(), (unsigned long long)r->sender_events->acked.load(),
         (unsigned long long)delivered, (unsigned long long)repeated, (unsigned long long)r->drops.load(), rss_kb(),
         open_fds());
  fflush(stdout);
}

// Drops the sender's and the receiver's connection in turn each time the
// service has received another drop_every records.
void dropper(Run* r) {
  uint64_t next = r->o.drop_every;
  while (!r->done) {
    TsStats s = test_service_stats(&r->service);
    if (s.records >= next) {
      next += r->o.drop_every;
      uint32_t uid = (r->drops.load() % 2) ? 1002 : 1001;
      if (test_service_close(&r->service, uid) == 0) r->drops++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void send_all(Run* r) {
  char text[32];
  for (uint64_t id = 1; id <= r->o.messages; id++) {
    int len = snprintf(text, sizeof text, "soak %llu", (unsigned long long)id);
    for (;;) {
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = id;
      p.expiry = 86400;
      int res = r->sender->message(&p, "receiver", text, len);
      if (res != KR_NO_ROOM) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r->sent++;
  }
}

uint64_t progress(Run* r) {
  std::lock_guard<std::mutex> g(r->receiver_events->mu);
  return r->sender_events->acked.load() + r->receiver_events->delivered + r->receiver_events->repeated + r->sent.load();
}

Run* g_run = nullptr;  // engines live for the process

}  // namespace

int main(int argc, char** argv) {
  Run* r = g_run = new Run();
  if (parse(argc, argv, &r->o) != 0) return 2;
  std::string home;
  if (r->o.store) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro_soak_XXXXXX";
    if (!mkdtemp(&pattern[0])) {
      fprintf(stderr, "no folder for the stores\n");
      return 2;
    }
    home = pattern;
  }
  ClockRunner clock;  // reconnect waits of seconds pass at once
  TestServiceConfig config;
  config.tls = r->o.tls;
  config.record = 0;            // counts only
  config.send_delay_units = 0;  // no pause between batches
  config.batch_max = 0xFFFF;    // the largest batch size the configuration carries
  if (test_service_start(&r->service, &config) != 0) {
    fprintf(stderr, "the loopback service did not start\n");
    return 2;
  }
  r->port = r->service.port;
  r->sender_events = new Counter(0);
  r->receiver_events = new Counter(r->o.messages);
  test_service_set_record_hook(&r->service, [r](const TsRecord& rec) {
    if (rec.from_uid == 1001 && rec.msg.channel == 0 && rec.msg.id) r->sender_records++;
    return 0;
  });
  r->sender = engine(&r->service, &r->port, 1001, "sender", r->sender_events, config, home.empty() ? "" : home + "/s",
                     r->o.queue_bytes);
  r->receiver = engine(&r->service, &r->port, 1002, "receiver", r->receiver_events, config,
                       home.empty() ? "" : home + "/r", r->o.queue_bytes);
  if (!r->sender || !r->receiver) {
    fprintf(stderr, "an engine did not come online\n");
    return 2;
  }
  printf("soak: %llu messages, a drop every %llu records, %s%s\n", (unsigned long long)r->o.messages,
         (unsigned long long)r->o.drop_every, r->o.tls ? "TLS" : "plain TCP",
         r->o.store ? ", storage-backed engines" : "");
  report(r, "start");

  std::thread drops(dropper, r);
  std::thread sends(send_all, r);
  auto last_report = Clock::now();
  auto last_move = Clock::now();
  uint64_t last_progress = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = Clock::now();
    uint64_t p = progress(r);
    if (p != last_progress) {
      last_progress = p;
      last_move = now;
    }
    bool complete = r->sent == r->o.messages && r->sender_events->acked.load() >= r->o.messages;
    {
      std::lock_guard<std::mutex> g(r->receiver_events->mu);
      complete = complete && r->receiver_events->delivered == r->o.messages;
    }
    if (complete || now - last_move > std::chrono::seconds(r->o.idle_s)) break;
    if (now - last_report >= std::chrono::seconds(r->o.report_s)) {
      last_report = now;
      report(r, "run");
    }
  }
  // Late repeats (a batch pushed again after a drop) still have a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r->done = 1;
  drops.join();
  sends.join();
  report(r, "end");

  uint64_t delivered, repeated, strangers;
  {
    std::lock_guard<std::mutex> g(r->receiver_events->mu);
    delivered = r->receiver_events->delivered;
    repeated = r->receiver_events->repeated;
    strangers = r->receiver_events->strangers;
  }
  uint64_t lost = r->sent.load() - delivered;
  printf("result sent=%llu delivered=%llu lost=%llu repeated=%llu unknown=%llu acked=%llu drops=%llu\n",
         (unsigned long long)r->sent.load(), (unsigned long long)delivered, (unsigned long long)lost,
         (unsigned long long)repeated, (unsigned long long)strangers,
         (unsigned long long)r->sender_events->acked.load(), (unsigned long long)r->drops.load());
  TsStats st = test_service_stats(&r->service);
  printf("service batches=%llu repeated_batches=%llu records=%llu routed=%llu push_frames=%llu connections=%llu\n",
         (unsigned long long)st.batches, (unsigned long long)st.duplicate_batches, (unsigned long long)st.records,
         (unsigned long long)st.routed, (unsigned long long)st.push_frames, (unsigned long long)st.connections);
  printf("sender records=%llu per_message=%.3f\n", (unsigned long long)r->sender_records.load(),
         r->sent.load() ? (double)r->sender_records.load() / (double)r->sent.load() : 0.0);
  fflush(stdout);
  r->sender->stop();
  r->receiver->stop();
  r->sender->join();
  r->receiver->join();
  test_service_stop(&r->service);
  if (!home.empty()) nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return lost == 0 && repeated == 0 ? 0 : 1;
}
