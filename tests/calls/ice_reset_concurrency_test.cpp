// The ICE/TURN provider under concurrency (also run under ThreadSanitizer):
// the worker's reset at login against a fetch on an application thread.
#include <atomic>
#include <thread>

#include "ice_fixture.h"

namespace ice_test {
namespace {

// The worker's reset at login does not wait for a fetch that stalls on an
// application thread and never frees the source under it: the fetch ends
// with its answer and frees the forgotten source itself.
TEST_F(IceProviderTest, ResetDuringAStalledFetch) {
  HtsReply stall = hts_answer(200, answer());
  stall.stop = HTS_STOP_STALL;
  stall.stop_in_head = 1;
  stall.stop_at = 0;
  http_test_server_add(&server, "/old", stall);
  http_test_server_add(&server, "/new", repeated(hts_answer(200, answer())));
  add("/old");
  std::atomic<bool> done{false};
  std::thread fetcher([&] {
    ice_provider_fetch_all(&provider, &listener);
    done = true;
  });
  ASSERT_TRUE(http_test_server_wait_requests(&server, 1, 20000));
  ice_provider_reset(&provider);
  EXPECT_FALSE(done.load()) << "the reset returned while the fetch still waits";
  add("/new");
  http_test_server_release(&server);
  fetcher.join();
  EXPECT_EQ(kServers, listener.take());
  EXPECT_EQ(1, provider.source_count);
  EXPECT_EQ(kServers, round()) << "the new source";
  EXPECT_EQ(2u, hits());
}

}  // namespace
}  // namespace ice_test
