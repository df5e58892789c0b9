// A held message whose link preview runs out of memory (the preview record,
// or the result of a finished fetch) is sent without a summary, as a
// refused fetch is, instead of staying held. This program replaces calloc
// (the linker's --wrap) so that the Nth call on the test's thread fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/dbapp.h"
#include "store/file_updates.h"
#include "store/message_store.h"
#include "store/rich.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/store_now.h"

namespace {

thread_local int t_fail_calloc_in = 0;  // 0: none fails; n: the nth from now fails

}  // namespace

#ifdef KESTRO_WRAP_CALLOC
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  if (t_fail_calloc_in > 0 && --t_fail_calloc_in == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(count, size);
}
#endif

namespace {

using store_test::RawDb;
using store_test::StoreTest;

constexpr uint32_t kPreviewByService = 0x10;

class PreviewMemory : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
#ifndef KESTRO_WRAP_CALLOC
    GTEST_SKIP() << "calloc cannot be replaced in this build";
#endif
    a = app(7);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("live.db"));
  }
  // A message with a link, held while the service makes its preview.
  uint64_t held_message() {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = a->new_message_id();
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.filepath = "http://127.0.0.1:1/page";
    rich.localflags = kPreviewByService;
    EXPECT_EQ(0, a->send_file_message(&p, "bob", &rich));
    EXPECT_TRUE(held(p.id));
    return p.id;
  }
  bool held(uint64_t mid) {
    return RawDb(store_now(a)->path)
               .number("select flag & " + std::to_string(MSG_FLAG_HELD) +
                       " from messages where mid=" + std::to_string(mid)) != 0;
  }
  DBApp* a = nullptr;
};

TEST_F(PreviewMemory, HeldMessagesAreSentWithoutASummary) {
  const struct {
    const char* name;
    const char* link;
    int fail;  // the calloc on this thread that fails
  } cases[] = {
      {"no preview record", "http://127.0.0.1:1/page", 1},
      {"no result for the finished fetch", "ftp://127.0.0.1/page", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t mid = held_message();
    LogCapture log;
    t_fail_calloc_in = c.fail;
    in_store_call(a, [&] { return start_link_preview(a, mid, c.link, nullptr, 0, 0); });
    t_fail_calloc_in = 0;
    EXPECT_TRUE(log.contains("link preview of message " + std::to_string(mid) + ": out of memory"));
    EXPECT_FALSE(held(mid));
  }
}

}  // namespace
