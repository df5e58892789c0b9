// The facade's process-wide state before the singleton exists, and the
// default data folder below the home folder.
#include "api/facade.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "api/message.h"
#include "support/log_capture.h"

namespace {

// Sets HOME for the scope and restores it.
struct HomeScope {
  std::string saved;
  bool had;
  explicit HomeScope(const std::string& value) {
    const char* old = getenv("HOME");
    had = old != nullptr;
    if (had) saved = old;
    setenv("HOME", value.c_str(), 1);
  }
  ~HomeScope() {
    if (had) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
  }
};

}  // namespace

TEST(Facade, BeforeTheSingletonThereIsNoEngine) {
  LogCapture log;
  EXPECT_EQ(nullptr, get_api_instance());
  EXPECT_EQ(nullptr, get_api());
  EXPECT_EQ(1u, log.count("kestro is not initialized"));
}

TEST(Facade, DataFolderBelowHome) {
  HomeScope home("/home/someone");
  char* copy = home_directory();
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("/home/someone", copy);
  free(copy);
  char folder[FACADE_FOLDER_MAX];
  EXPECT_EQ(0, default_data_folder(folder, sizeof folder));
  EXPECT_STREQ("/home/someone/.kestro", folder);
}

// A home folder too long for the buffer gives a folder cut to its size.
TEST(Facade, LongHomeIsCut) {
  HomeScope home("/" + std::string(FACADE_FOLDER_MAX + 10, 'h'));
  char folder[FACADE_FOLDER_MAX];
  EXPECT_EQ(0, default_data_folder(folder, sizeof folder));
  EXPECT_EQ(FACADE_FOLDER_MAX - 1, strlen(folder));
  EXPECT_EQ('/', folder[0]);
}

// A message made before the singleton has no id; what needs the engine or
// the singleton answers -1, false or NULL.
TEST(Facade, MessageBeforeTheSingleton) {
  LogCapture log;
  KestroMessage* m = KestroMessageInstance("bob", 0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, static_cast<KestroMessageImpl*>(m)->id);
  m->setMessage("hello");
  EXPECT_EQ(-1, m->send());
  EXPECT_EQ(-1, m->resend());
  EXPECT_EQ(-1, m->deleteLocal());
  EXPECT_EQ(-1, m->blankLocal());
  EXPECT_EQ(-1, m->removeEverywhere());
  EXPECT_EQ(-1, m->deleteEverywhere());
  EXPECT_FALSE(m->isEditable());
  EXPECT_EQ(nullptr, m->getReadDate("bob"));
  EXPECT_LE(2u, log.count("kestro is not initialized"));
  m->destroy();
}
