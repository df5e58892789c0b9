// The facade's kept application id between threads: setAppId replaces it
// while start hands it to the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/facade.h"
#include "singleton_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kSelf = 1001;
constexpr int kRounds = 200;

// One thread sets the id over and over while another starts. The ids have
// no dot: the engine refuses each start at once (-1), so nothing connects.
TEST(FacadeThreads, SetAppIdWhileStarting) {
  CKestro* k = test_singleton("kestro-facade-threads", "facade.db", kSelf);
  ASSERT_NE(nullptr, k);
  LogCapture log;
  const std::string ids[] = {"first-id-without-a-dot", "second-id-without-a-dot"};
  std::atomic<bool> go{false};
  std::thread setter([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; i++) k->setAppId(ids[i % 2].c_str());
  });
  go = true;
  for (int i = 0; i < kRounds; i++) EXPECT_EQ(-1, k->start());
  setter.join();
  // The engine got the id that was kept when start ran.
  log.clear();
  k->setAppName(ids[0].c_str());
  EXPECT_EQ(-1, k->start());
  EXPECT_TRUE(log.contains(("app: " + ids[0]).c_str()));
}

}  // namespace
