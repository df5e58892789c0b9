// The response cache with several threads: two writers of one URL, and
// requests that store entries while the index is rebuilt.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services/http_cache.h"
#include "services/http_request.h"
#include "support/http_cache_support.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace {

int discard_data(HttpRequest*, int, int, const char*, size_t) { return 0; }

int get(const std::string& url) {
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.url = url.c_str();
  req.data_cb = discard_data;
  return http_request(&req);
}

bool has_temporary(const std::string& dir) {
  bool found = false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    size_t len = strlen(e->d_name);
    if (len > 4 && strcmp(e->d_name + len - 4, ".tmp") == 0) found = true;
  }
  closedir(d);
  return found;
}

void switch_on(const std::string& folder) { ASSERT_TRUE(http_cache_switch_on(folder, 0)); }

const std::vector<std::string> kCacheable = {"ETag: \"e\"", "Cache-Control: max-age=60"};

// A loopback server and the cache switched on in a folder of the test's own.
class HttpCacheConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, http_test_server_start(&server, nullptr));
    folder = temp_dir();
    switch_on(folder);
  }
  void TearDown() override {
    http_test_server_stop(&server);
    remove_tree(folder);
  }

  HttpTestServer server;
  std::string folder;
};

TEST_F(HttpCacheConcurrency, TwoWritersOfOneUrlNeverMixTheirBodies) {
  const size_t kBody = 300000;
  // The first answer stops half-way until released; the second runs through.
  HtsReply first = hts_answer(200, std::string(kBody, 'a'), kCacheable);
  first.stop = HTS_STOP_STALL;
  first.stop_at = (int64_t)kBody / 2;
  http_test_server_add(&server, "/same", first);
  http_test_server_add(&server, "/same", hts_answer(200, std::string(kBody, 'b'), kCacheable));
  std::string url = http_test_server_url(&server, "/same");

  int first_result = -2;
  std::thread slow([&] { first_result = get(url); });
  // The slow answer's entry is open once its head arrived.
  EXPECT_TRUE(wait_for([&] { return has_temporary(folder + "/c"); }));
  EXPECT_EQ(0, get(url));
  http_test_server_release(&server);
  slow.join();
  EXPECT_EQ(0, first_result);

  // The writer that finished last owns the entry, whole.
  std::string entry = read_all(folder + "/c/" +
                               std::string(hts_md5_hex("http://127.0.0.1:" + std::to_string(server.port) + "/same")));
  ASSERT_GT(entry.size(), kBody);
  EXPECT_EQ(std::string(kBody, 'a'), entry.substr(entry.size() - kBody));
  EXPECT_FALSE(has_temporary(folder + "/c"));
  uint64_t total = 0;
  uint64_t sum = 0;
  http_cache_totals(&total, &sum);
  EXPECT_EQ(kBody, total);
  EXPECT_EQ(sum, total);
}

TEST_F(HttpCacheConcurrency, ARebuildLeavesTheTemporaryOfAWriterAtWork) {
  const size_t kBody = 200000;
  HtsReply slow = hts_answer(200, std::string(kBody, 's'), kCacheable);
  slow.stop = HTS_STOP_STALL;
  slow.stop_at = (int64_t)kBody / 2;
  http_test_server_add(&server, "/slow", slow);
  const std::string url = http_test_server_url(&server, "/slow");
  int result = -2;
  std::thread writer([&] { result = get(url); });
  ASSERT_TRUE(wait_for([&] { return has_temporary(folder + "/c"); }));
  HttpCache* cache = http_cache_instance();
  auto rebuilds = [cache] {
    mutex_lock(&cache->mutex);
    const uint32_t n = cache->rebuilds;
    mutex_unlock(&cache->mutex);
    return n;
  };
  const uint32_t before = rebuilds();
  switch_on(folder);
  ASSERT_TRUE(wait_for([&] { return rebuilds() > before; }));
  EXPECT_TRUE(has_temporary(folder + "/c"));
  http_test_server_release(&server);
  writer.join();
  EXPECT_EQ(0, result);
  // The finished writer's entry is in place and indexed.
  const std::string name = hts_md5_hex("http://127.0.0.1:" + std::to_string(server.port) + "/slow");
  EXPECT_GT(read_all(folder + "/c/" + name).size(), kBody);
  mutex_lock(&cache->mutex);
  EXPECT_NE(nullptr, cache->index.get(name.c_str()));
  mutex_unlock(&cache->mutex);
  EXPECT_FALSE(has_temporary(folder + "/c"));
}

TEST_F(HttpCacheConcurrency, RequestsStoreWhileTheIndexIsRebuilt) {
  const int kThreads = 4;
  const int kEach = 10;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      std::string path = "/p" + std::to_string(t) + "_" + std::to_string(i);
      http_test_server_add(&server, path, hts_answer(200, std::string(1000 + (size_t)i, 'x'), kCacheable));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        EXPECT_EQ(0, get(http_test_server_url(&server, "/p" + std::to_string(t) + "_" + std::to_string(i))));
      }
    });
  }
  // Rebuilds of the same folder while the entries are being stored.
  for (int i = 0; i < 3; i++) switch_on(folder);
  for (std::thread& t : threads) t.join();
  switch_on(folder);
  // An earlier rebuild may still end after the last one began: the index
  // comes to hold every entry once the last rebuild is done.
  auto indexed = [] {
    HttpCache* cache = http_cache_instance();
    mutex_lock(&cache->mutex);
    const uint32_t n = cache->index.count();
    mutex_unlock(&cache->mutex);
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return indexed() == (uint32_t)(kThreads * kEach); })) << indexed();
  uint64_t total = 0;
  uint64_t sum = 0;
  http_cache_totals(&total, &sum);
  EXPECT_EQ(sum, total);
}

}  // namespace
