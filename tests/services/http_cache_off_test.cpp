// The response cache stays off in the library as delivered: the process's
// HTTP set-up and every request path leave it without a folder, so a
// cacheable answer is fetched again each time and nothing is written.
// A test program of its own: no other test here switches the cache on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/http.h"
#include "services/http_cache.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace {

int discard_data(HttpRequest*, int, int, const char*, size_t) { return 0; }

std::atomic<int> g_queued_done{0};
void queued_done(HttpRequest*) { g_queued_done.store(1); }

TEST(HttpCacheOff, TheLibrarysOwnPathsNeverSwitchItOn) {
  ASSERT_EQ(0, http_init());
  HttpTestServer server;
  ASSERT_EQ(0, http_test_server_start(&server, nullptr));
  HtsReply reply = hts_answer(200, "cacheable", {"ETag: \"e\"", "Cache-Control: max-age=600"});
  reply.repeat = 1;
  http_test_server_add(&server, "/c.png", reply);
  std::string url = http_test_server_url(&server, "/c.png");
  std::string folder = temp_dir();
  std::string target = folder + "/c.png";
  // Blocking, to memory and to a file; asking for any age, as file transfers do.
  for (uint32_t flags : {0u, (uint32_t)HTTP_CACHE_ANY_AGE, (uint32_t)HTTP_STORE_ALWAYS}) {
    for (const char* download : {(const char*)nullptr, target.c_str()}) {
      HttpRequest req;
      memset(&req, 0, sizeof req);
      req.url = url.c_str();
      req.flags = flags;
      req.download_path = download;
      req.data_cb = discard_data;
      EXPECT_EQ(0, http_request(&req));
    }
  }
  // Queued, as the asynchronous users run.
  HttpRequest* queued = static_cast<HttpRequest*>(calloc(1, sizeof(HttpRequest)));
  queued->url = url.c_str();
  queued->flags = HTTP_CACHE_ANY_AGE;
  queued->done_cb = queued_done;
  ASSERT_EQ(0, http_request_queue(queued, 1));
  EXPECT_TRUE(wait_for([] { return g_queued_done.load() == 1; }, 20000));
  EXPECT_EQ(7u, http_test_server_stats(&server).requests);
  HttpCache* cache = http_cache_instance();
  mutex_lock(&cache->mutex);
  EXPECT_EQ(nullptr, cache->cache_dir);
  EXPECT_EQ(nullptr, cache->base_dir);
  mutex_unlock(&cache->mutex);
  EXPECT_EQ(0u, cache->index.count());
  http_test_server_stop(&server);
  remove_tree(folder);
}

}  // namespace
