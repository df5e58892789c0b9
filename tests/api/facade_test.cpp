// The facade's process-wide state before the singleton exists, and the
// default data folder below the home folder.
#include "api/facade.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
