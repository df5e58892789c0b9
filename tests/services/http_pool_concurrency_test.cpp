// The keep-alive pool under 16 threads that request from two servers at
// once: every answer reaches the request that asked for it (a connection
// lent to two requests at once would mix them), connections are reused, and
// nothing stays lent at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "services/http_pool.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"

namespace {

const int kThreads = 16;
const int kPerThread = 40;

// Answers every request with its own target and the server's name.
void echo_targets(HttpTestServer* s, const std::string& name) {
  http_test_server_set_handler(s, [name](const HtsRequest& req, HtsReply* reply) {
    *reply = hts_answer(200, name + req.target, {"Connection: Keep-Alive"});
    return 1;
  });
}

TEST(HttpPoolConcurrency, SixteenThreadsTwoServers) {
  PlainServer a, b;
  echo_targets(&a.server, "A");
  echo_targets(&b.server, "B");
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        bool to_a = (i + t) % 2 == 0;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Events ev;
        Container* c = new_container(&ev, to_a ? a.url(path) : b.url(path));
        if (http_request(&c->req) != 0) {
          failed++;
        } else if (ev.body != (to_a ? "A" : "B") + path) {
          wrong++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, http_keepalive_lent());
  size_t requests = http_test_server_requests(&a.server).size() + http_test_server_requests(&b.server).size();
  size_t conns = http_test_server_connections(&a.server).size() + http_test_server_connections(&b.server).size();
  EXPECT_EQ((size_t)(kThreads * kPerThread), requests);
  EXPECT_LT(conns, requests);
  // Every connection carried its requests one after the other.
  for (HttpTestServer* s : {&a.server, &b.server}) {
    std::vector<int> next(http_test_server_connections(s).size() + 1, 1);
    for (const HtsRequest& r : http_test_server_requests(s)) EXPECT_EQ(next[(size_t)r.conn]++, r.nth);
  }
}

}  // namespace
