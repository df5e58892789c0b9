// Asynchronous HTTP requests against a loopback server: the job queue runs
// at most four at once and starts the next when one ends, the record's texts
// are copied (the caller frees its own at once), records are freed after
// their done callback unless embedded, and a request whose files cannot be
// opened still ends with its failure report and done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "services/http.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace {

// A server whose answers wait until the test lets them go, counting how
// many requests it holds at once.
struct GatedServer {
  PlainServer s;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  int max_held = 0;
  int arrived = 0;
  int allowed = 0;
  GatedServer() {
    http_test_server_set_handler(&s.server, [this](const HtsRequest&, HtsReply* reply) {
      std::unique_lock<std::mutex> lock(mu);
      held++;
      arrived++;
      max_held = std::max(max_held, held);
      cv.notify_all();
      cv.wait(lock, [this] { return allowed > 0; });
      allowed--;
      held--;
      *reply = hts_answer(200, "slow");
      return 1;
    });
  }
  ~GatedServer() { allow(1000); }
  void allow(int n) {
    std::lock_guard<std::mutex> lock(mu);
    allowed += n;
    cv.notify_all();
  }
  bool wait_arrived(int n, int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrived >= n; });
  }
};

// A malloc'd record (the client frees it) whose done callback counts.
struct AsyncCount {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::atomic<int> fail_class{-1};
};

int async_data(HttpRequest* req, int state, int percent, const char*, size_t) {
  AsyncCount* n = static_cast<AsyncCount*>(req->user_data);
  if (state == HTTP_STATE_DONE) {
    n->fail_class = percent;
    n->failed++;
  }
  return 0;
}

void async_done(HttpRequest* req) { static_cast<AsyncCount*>(req->user_data)->done++; }

HttpRequest* heap_request(AsyncCount* n) {
  HttpRequest* req = static_cast<HttpRequest*>(calloc(1, sizeof(HttpRequest)));
  req->user_data = n;
  req->data_cb = async_data;
  req->done_cb = async_done;
  return req;
}

TEST(HttpAsync, AtMostFourQueuedRequestsRunAtOnce) {
  http_init();
  GatedServer g;
  AsyncCount n;
  for (int i = 0; i < 5; i++) {
    HttpRequest* req = heap_request(&n);
    std::string url = g.s.url("/slow" + std::to_string(i));
    req->url = url.c_str();
    ASSERT_EQ(0, http_request_queue(req, 1));
  }
  ASSERT_TRUE(g.wait_arrived(4, 20000));
  // A fifth at once would arrive now; a fault shows within this grace time.
  EXPECT_FALSE(g.wait_arrived(5, 500));
  g.allow(1);
  ASSERT_TRUE(g.wait_arrived(5, 20000));
  g.allow(4);
  ASSERT_TRUE(wait_for([&] { return n.done == 5; }, 20000));
  EXPECT_EQ(4, g.max_held);
  EXPECT_EQ(0, n.failed);
}

TEST(HttpAsync, CopiesTheCallersTextsAndFreesTheRecord) {
  http_init();
  PlainServer s;
  http_test_server_add(&s.server, "/form", hts_answer(200, "ok"));
  http_test_server_add(&s.server, "/thread", hts_answer(200, "ok"));
  AsyncCount n;
  for (int queued = 1; queued >= 0; queued--) {
    HttpRequest* req = heap_request(&n);
    char* url = strdup(s.url(queued ? "/form" : "/thread").c_str());
    char* post = strdup("name=value&more=1");
    char* cookie = strdup("c=1");
    char* agent = strdup("tester/1");
    req->url = url;
    req->post = post;
    req->cookie = cookie;
    req->user_agent = agent;
    ASSERT_EQ(0, queued ? http_request_queue(req, 1) : http_request_thread(req, 1));
    for (char* t : {url, post, cookie, agent}) {
      memset(t, 'Z', strlen(t));
      free(t);
    }
  }
  ASSERT_TRUE(wait_for([&] { return n.done == 2; }, 20000));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  for (const HtsRequest& r : seen) {
    EXPECT_EQ("name=value&more=1", r.body);
    EXPECT_EQ("c=1", hts_header(r, "Cookie"));
    EXPECT_EQ("tester/1", hts_header(r, "User-Agent"));
  }
  EXPECT_EQ(0, n.failed);
}

TEST(HttpAsync, EmbeddedRecordsAreLeftToTheirContainer) {
  http_init();
  PlainServer s;
  http_test_server_add(&s.server, "", [] {
    HtsReply r = hts_answer(200, "x");
    r.repeat = 1;
    return r;
  }());
  // The done callback frees the container: a second free would be caught.
  Events ev;
  Container* c = new_container(&ev, s.url("/a"));
  c->req.embedded = 1;
  ASSERT_EQ(0, http_request_queue(&c->req, 1));
  ASSERT_TRUE(wait_for([&] { return ev.done_seen.load() == 1; }, 20000));
  // A container that outlives the request: still whole after done.
  struct Keep {
    HttpRequest req;
    AsyncCount n;
  } keep;
  memset(&keep.req, 0, sizeof keep.req);
  std::string url = s.url("/b");
  keep.req.url = url.c_str();
  keep.req.embedded = 1;
  keep.req.user_data = &keep.n;
  keep.req.done_cb = async_done;
  ASSERT_EQ(0, http_request_queue(&keep.req, 1));
  ASSERT_TRUE(wait_for([&] { return keep.n.done == 1; }, 20000));
  EXPECT_EQ(1u, keep.req.embedded);
  EXPECT_EQ(nullptr, keep.req.owned_copies);
}

TEST(HttpAsync, FilesThatCannotBeOpenedStillEndWithReportAndDone) {
  http_init();
  AsyncCount n;
  HttpRequest* up = heap_request(&n);
  up->url = "http://127.0.0.1:9/up";
  up->upload_path = "/nonexistent/kestro/upload.bin";
  ASSERT_EQ(0, http_request_queue(up, 1));
  HttpRequest* down = heap_request(&n);
  down->url = "http://127.0.0.1:9/down";
  down->download_path = "/nonexistent/kestro/file.bin";
  ASSERT_EQ(0, http_request_thread(down, 1));
  ASSERT_TRUE(wait_for([&] { return n.done == 2; }, 20000));
  EXPECT_EQ(2, n.failed);
  EXPECT_EQ((int)HTTP_ERR_FILE, n.fail_class.load());
}

}  // namespace
