// The Windows build's data folder, run under wine.
#include "platform/windows/entry.h"
#include "platform/windows/compat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "api/facade.h"

namespace {

// The conversion into 512 bytes: a text that fills them (no room for the
// NUL) or holds a character the C locale cannot write is no folder.
TEST(DataDir, ConvertsOnlyWholeFittingTexts) {
  struct Row {
    std::wstring wide;
    bool converts;
  };
  const Row rows[] = {
      {L"C:\\users\\kestro\\AppData\\Local", true},  {std::wstring(WIN_DATA_DIR_MAX - 1, L'a'), true},
      {std::wstring(WIN_DATA_DIR_MAX, L'a'), false}, {std::wstring(WIN_DATA_DIR_MAX + 100, L'a'), false},
      {L"C:\\users\\\x4E2D\\AppData\\Local", false},
  };
  for (const Row& row : rows) {
    char* folder = win_data_dir_from_wide(row.wide.c_str());
    if (row.converts) {
      ASSERT_NE(folder, nullptr) << row.wide.size();
      EXPECT_EQ(std::string(folder), std::string(row.wide.begin(), row.wide.end()));
    } else {
      EXPECT_EQ(folder, nullptr) << row.wide.size();
    }
    free(folder);
  }
}

TEST(DataDir, IsTheLocalApplicationDataFolder) {
  char* folder = get_data_dir();
  ASSERT_NE(folder, nullptr);
  DWORD attributes = GetFileAttributesA(folder);
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << folder;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << folder;
  char* home = home_directory();
  ASSERT_NE(home, nullptr);
  EXPECT_STREQ(home, folder);
  char data[FACADE_FOLDER_MAX];
  ASSERT_EQ(default_data_folder(data, sizeof(data)), 0);
  EXPECT_EQ(std::string(data), std::string(folder) + "\\Kestro");
  free(home);
  free(folder);
}

}  // namespace
