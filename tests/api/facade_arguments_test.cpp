// Arguments the facade refuses before the engine sees them: NULL lists,
// folders and tokens, and database names that would leave the Databases
// folder. The singleton is made once (HOME below a temporary folder) and
// lives as long as this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/facade.h"
#include "singleton_fixture.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "support/store_now.h"

namespace {

constexpr uint32_t kSelf = 1002;

CKestro* singleton() { return test_singleton("kestro-arguments", "arguments.db", kSelf); }

std::string open_database_path() {
  const MessageStore* store = store_now(static_cast<DBApp*>(singleton()->engine));
  return store && store->path ? store->path : "";
}

}  // namespace

TEST(FacadeArguments, NullListsFoldersAndTokensAreRefused) {
  CKestro* k = singleton();
  ASSERT_NE(nullptr, k);
  const std::string root = k->getPath();
  for (int32_t recall : {0, 1}) {
    EXPECT_EQ(-1, k->deleteMessages(nullptr, 3, recall));
    EXPECT_EQ(-1, k->blankMessages(nullptr, 3, recall));
  }
  EXPECT_EQ(-1, k->setPath(nullptr));
  EXPECT_EQ(root, k->getPath());
  EXPECT_EQ(-1, k->setAccessToken(nullptr));
  EXPECT_EQ(kSelf, static_cast<DBApp*>(k->engine)->get_uid());
}

// A data folder below which nothing can be made is refused, and the one in
// use stays with its folders.
TEST(FacadeArguments, AFolderThatCannotBeMadeIsRefused) {
  CKestro* k = singleton();
  ASSERT_NE(nullptr, k);
  const std::string root = k->getPath();
  const std::string databases = k->getDatabasePath();
  const std::string plain = std::string(singleton_folder()) + "/plain-file";
  FILE* f = fopen(plain.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  for (const std::string& folder : {plain, plain + "/below"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(-1, k->setPath(folder.c_str()));
    EXPECT_EQ(root, k->getPath());
    EXPECT_EQ(databases, k->getDatabasePath());
    EXPECT_EQ(0, std::string(k->getImagePath(0)).rfind(root + "/Images/Inbox/", 0)) << k->getImagePath(0);
  }
  EXPECT_EQ(0, k->setPath(root.c_str()));
  EXPECT_EQ(root, k->getPath());
  unlink(plain.c_str());
}

TEST(FacadeArguments, RefusedTokenIsReportedAndTheFirstStays) {
  CKestro* k = singleton();
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(-1, k->setAccessToken("not a token"));
  EXPECT_EQ(kSelf, static_cast<DBApp*>(k->engine)->get_uid());
}

TEST(FacadeArguments, DatabaseNamesStayInTheDatabasesFolder) {
  CKestro* k = singleton();
  ASSERT_NE(nullptr, k);
  const std::string home = singleton_folder();
  const std::string databases = k->getDatabasePath();
  const std::string before = open_database_path();
  const std::string absolute = home + "/absolute.db";
  ASSERT_EQ(databases + "/arguments-1002.db", before);
  const struct {
    const char* name;
    std::string would_make;  // where the file would land
  } refused[] = {
      {"../../escape.db", home + "/escape-1002.db"},
      {"../escape.db", home + "/.kestro/escape-1002.db"},
      {"sub/inner.db", databases + "/sub/inner-1002.db"},
      {absolute.c_str(), home + "/absolute-1002.db"},
      {"..", databases + "/..-1002.db"},
      {"a..b", databases + "/a.-1002.b"},
  };
  for (const auto& c : refused) {
    for (uint32_t reset : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + " reset " + std::to_string(reset));
      EXPECT_EQ(-1, k->setDatabase(c.name, reset));
      EXPECT_NE(0, access(c.would_make.c_str(), F_OK));
      EXPECT_EQ(before, open_database_path());
    }
  }
  EXPECT_EQ(-1, k->setDatabase(nullptr, 0));
  EXPECT_EQ(before, open_database_path());
  // A plain name is still opened in the Databases folder.
  EXPECT_EQ(0, k->setDatabase("arguments.db", 0));
  EXPECT_EQ(before, open_database_path());
}
