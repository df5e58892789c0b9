// The store without the calls and the facade: this program is linked from
// the library's objects of runtime/, engine/, services/ and store/ alone
// (no calls/ or api/ object; an unresolved symbol fails the link), so that
// it builds at all shows that the store, the services and the engine reach
// nothing of the calls but what a calls area would hand them. It then runs
// a storage-backed engine over a temporary folder: a message stored through
// the engine interface is read back, and the call operations answer as an
// engine without calls does.
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_store.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Engines live for the process (their destructor releases only the
// connection): keeping the one made reachable tells the leak checker so.
DBApp* g_kept = nullptr;

TEST(StoreAlone, StoresAndReadsAMessageWithoutTheCalls) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-alone-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  ASSERT_NE(nullptr, mkdtemp(buf.data()));
  const std::string folder = buf.data();

  DBApp* app = dbapp_new(folder.c_str(), 0);
  ASSERT_NE(nullptr, app);
  g_kept = app;
  Blob root = {0, (uint32_t)folder.size(), (uint8_t*)folder.data()};
  ASSERT_EQ(0, app->set_path(&root, nullptr, 0));
  ASSERT_EQ(0, app->open_database("alone.db"));

  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 77;
  p.expiry = 3600;
  p.flags = MSG_FLAG_NO_ECHO;
  ASSERT_EQ(0, app->add_message(&p, "bob", "hello", 5));

  MessageParams read;
  Blob body = {0, 0, nullptr};
  RichInfo rich;
  char* sender = nullptr;
  ASSERT_EQ(0, app->get_message(77, &read, &rich, &body, &sender));
  EXPECT_EQ(77u, read.id);
  EXPECT_STREQ("bob", sender);
  ASSERT_EQ(5, rich.datalen);
  EXPECT_EQ(0, memcmp("hello", rich.data, 5));
  free(sender);
  read_message_release(&read, nullptr, &body);

  // No calls area was set up: calls are refused and none is current.
  EXPECT_EQ(-1, app->call_place("bob", 0));
  EXPECT_EQ(0u, app->call_get_id());
  EXPECT_EQ(-1, app->groupcall_start(5));

  store_replace(app, nullptr);
  nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace
