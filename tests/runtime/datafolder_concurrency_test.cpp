// Folder paths are resolved by several threads while the root changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/datafolder.h"

// Four reader threads keep asking one DataFolders for folder paths while the main thread switches
// its root 200 times between two directories. Each answer must be non-null, and each folder path
// must start with one of the two roots. The root is set before the readers start, so the relative
// default root never counts as a failure.
TEST(DataFolderConcurrency, ReadersSeeWholePathsWhileTheRootChanges) {
  char tmpl[] = "/tmp/kestro-dfc-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string tmp = tmpl;
  DataFolders df;
  ASSERT_EQ(0, datafolder_init(&df));
  const std::string roots[2] = {tmp + "/one", tmp + "/two"};
  // Starts on roots[1], so the first pass of the loop below, which sets roots[0], is already a
  // real change.
  Blob first = {0, (uint32_t)roots[1].size(), (uint8_t*)roots[1].data()};
  ASSERT_EQ(0, datafolder_set_path(&df, &first, nullptr, 0));

  std::atomic<int> stop{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        // Odd threads ask for thumbnails; threads 0 and 2 ask for a received and a sent media
        // folder.
        const char* p = (t & 1) ? datafolder_thumbnails(&df, 0) : datafolder_media_path(&df, t, 1, t & 2, 0);
        const char* prefix = datafolder_prefix(&df);
        // Every path handed out lies below one of the roots.
        if (!p || !prefix) {
          bad++;
          continue;
        }
        std::string s = p;
        if (s.rfind(roots[0] + "/", 0) != 0 && s.rfind(roots[1] + "/", 0) != 0) bad++;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    const std::string& r = roots[i & 1];
    Blob b = {0, (uint32_t)r.size(), (uint8_t*)r.data()};
    ASSERT_EQ(0, datafolder_set_path(&df, &b, nullptr, 0));
  }
  stop = 1;
  for (auto& th : readers) th.join();
  EXPECT_EQ(0, bad.load());
  allocpool_cleanup(df.pool);
  std::string cmd = "rm -rf '" + tmp + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}
