// Data folders: layout, modes, caching across roots, media folders, app
// paths and file kinds.
#include "runtime/datafolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/files.h"

namespace {

// Checks the folder layout against a real directory tree, then the URL kind and blob slot helpers,
// which need no folders. Each fixture test gets a fresh directory under /tmp and a DataFolders of
// its own, normally points it at a root with set_path, and compares both the returned texts and
// what stat finds on disk. Cached answers are recognised by pointer equality, so a test that keeps
// a returned pointer is also testing how long that text lives. TearDown removes the tree and
// releases the pool that belongs to the DataFolders.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro-df-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    tmp_ = tmpl;
    ASSERT_EQ(0, datafolder_init(&df_));
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    allocpool_cleanup(df_.pool);
  }

  // Without a temp argument a null Blob pointer is passed, which selects the default Temp folder
  // below the root. The blobs borrow the caller's text and carry its length, so the terminating
  // NUL is not counted.
  int set_path(const std::string& root, int platform = 0, const char* temp = nullptr) {
    Blob r = {0, (uint32_t)root.size(), (uint8_t*)root.data()};
    Blob t = {0, temp ? (uint32_t)strlen(temp) : 0u, (uint8_t*)temp};
    return datafolder_set_path(&df_, &r, temp ? &t : nullptr, platform);
  }

  // Returns the whole st_mode, or 0 when stat fails. An existing entry has non-zero file type
  // bits, so exists() can take 0 as "not there", and is_dir() is false for a missing path without
  // a check of its own.
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
  }
  static bool is_dir(const std::string& path) { return S_ISDIR(mode_of(path)); }
  static bool exists(const std::string& path) { return mode_of(path) != 0; }

  std::string tmp_;
  DataFolders df_;
};

// Milliseconds for local noon on a date with a 1-based month. Noon and tm_isdst = -1 keep the time
// well away from midnight, so a daylight saving shift of an hour cannot move it to another day or
// month: ms_of(2024, 3, 31) still belongs to 2024-03.
uint64_t ms_of(int year, int month, int day) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return (uint64_t)mktime(&tm) * 1000;
}

TEST_F(DataFolderTest, BeforeSetPathTheRootIsTheCurrentDirectory) {
  EXPECT_STREQ(".", datafolder_root(&df_));
  EXPECT_STREQ("./", datafolder_prefix(&df_));
  EXPECT_EQ(nullptr, datafolder_temp(&df_));
  EXPECT_EQ(nullptr, datafolder_databases(&df_));
  char name[256];
  int n = datafolder_temp_file(&df_, nullptr, nullptr, name, sizeof name);
  ASSERT_GT(n, 0);
  // 12 is the length of "/tmp/kestro-". The result n is the length of the name, so name + n - 4
  // below points at its last four characters.
  EXPECT_EQ(0, strncmp(name, "/tmp/kestro-", 12)) << name;
  EXPECT_STREQ(".tmp", name + n - 4);
  unlink(name);
}

TEST_F(DataFolderTest, SetPathLaysOutPrivateFoldersWithNomediaMarkers) {
  std::string root = tmp_ + "/data";
  // The three trailing slashes have to go: the root reads back without them and the prefix with
  // exactly one.
  ASSERT_EQ(0, set_path(root + "///", DATAFOLDER_NOMEDIA_PLATFORM));
  EXPECT_EQ(root, datafolder_root(&df_));
  EXPECT_EQ(root + "/", datafolder_prefix(&df_));
  EXPECT_EQ(root + "/Temp", datafolder_temp(&df_));
  EXPECT_EQ(root + "/Databases", datafolder_databases(&df_));

  for (const char* sub : {"", "/Temp", "/Databases", "/logs"}) {
    std::string dir = root + sub;
    ASSERT_TRUE(is_dir(dir)) << dir;
    EXPECT_EQ(0700u, mode_of(dir) & 0777) << dir;
  }
  // The root itself carries no marker; only the folders below it do.
  EXPECT_FALSE(exists(root + "/.nomedia"));
  for (const char* sub : {"/Temp", "/Databases", "/logs"}) {
    std::string marker = root + sub + "/.nomedia";
    uint32_t size = 0;
    char* text = read_file(marker.c_str(), &size);
    ASSERT_NE(nullptr, text) << marker;
    // The marker holds a single space. The string is built from the returned size, so the
    // comparison does not depend on a terminator.
    EXPECT_EQ(std::string(" "), std::string(text, size));
    free(text);
    EXPECT_EQ(0600u, mode_of(marker) & 0777) << marker;
  }

  // Folders made on first use: thumbnails and profiles get a marker, a
  // month folder does not.
  EXPECT_EQ(root + "/tn", datafolder_thumbnails(&df_, DATAFOLDER_NOMEDIA_PLATFORM));
  EXPECT_EQ(root + "/Profiles", datafolder_profiles(&df_, DATAFOLDER_NOMEDIA_PLATFORM));
  EXPECT_TRUE(exists(root + "/tn/.nomedia"));
  EXPECT_TRUE(exists(root + "/Profiles/.nomedia"));
  std::string month = datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 1, ms_of(2024, 3, 9));
  EXPECT_EQ(root + "/Images/Sent/2024-03", month);
  EXPECT_TRUE(is_dir(month));
  EXPECT_EQ(0700u, mode_of(month) & 0777);
  EXPECT_FALSE(exists(month + "/.nomedia"));
}

TEST_F(DataFolderTest, OtherPlatformsGetNoMarkersAndAnExplicitTempFolderIsUsed) {
  std::string root = tmp_ + "/data";
  std::string temp = tmp_ + "/scratch";
  // Platform 3 is one of those without markers. The temp folder is given with a trailing slash and
  // must read back without it.
  ASSERT_EQ(0, set_path(root, 3, (temp + "/").c_str()));
  EXPECT_EQ(temp, datafolder_temp(&df_));
  EXPECT_TRUE(is_dir(temp));
  EXPECT_FALSE(exists(temp + "/.nomedia"));
  EXPECT_FALSE(exists(root + "/Databases/.nomedia"));
  EXPECT_FALSE(exists(root + "/Temp"));
  char name[256];
  ASSERT_GT(datafolder_temp_file(&df_, "pre", "bin", name, sizeof name), 0);
  // The 5 extra characters are "/pre-": the name has to start with the temp folder, a slash, the
  // given prefix and a dash.
  EXPECT_EQ(0, strncmp(name, (temp + "/pre-").c_str(), temp.size() + 5)) << name;
}

TEST_F(DataFolderTest, RefusesAMissingRoot) {
  EXPECT_EQ(-1, datafolder_set_path(&df_, nullptr, nullptr, 0));
  // A blob of length 0 is refused just like a null pointer, and the default root stays in place.
  Blob empty = {0, 0, nullptr};
  EXPECT_EQ(-1, datafolder_set_path(&df_, &empty, nullptr, 0));
  EXPECT_STREQ(".", datafolder_root(&df_));
}

TEST_F(DataFolderTest, TheSameRootKeepsItsCachedFolders) {
  std::string root = tmp_ + "/data";
  ASSERT_EQ(0, set_path(root));
  const char* temp = datafolder_temp(&df_);
  const char* month = datafolder_media_path(&df_, MEDIA_TYPE_AUDIO, 1, 0, ms_of(2023, 1, 5));
  // Removing a folder behind the module's back shows whether the next set_path creates folders
  // again or recognises the root as unchanged.
  ASSERT_EQ(0, rmdir((root + "/logs").c_str()));
  ASSERT_EQ(0, set_path(root + "/"));
  EXPECT_EQ(temp, datafolder_temp(&df_));  // the very same cached text
  // Asks for June but expects the pointer handed out for January: the month folder is settled on
  // first use and kept while the root stays the same.
  EXPECT_EQ(month, datafolder_media_path(&df_, MEDIA_TYPE_AUDIO, 1, 0, ms_of(2023, 6, 5)));
  EXPECT_FALSE(exists(root + "/logs"));  // cached: not made again
}

// A root below which no folder can be made (below a plain file) is
// refused: the root in use and its cached folders stay, the refused one
// leaves nothing.
TEST_F(DataFolderTest, ARefusedRootKeepsTheRootInUse) {
  const std::string root = tmp_ + "/data";
  ASSERT_EQ(0, set_path(root));
  const char* temp = datafolder_temp(&df_);
  const char* month = datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 0, ms_of(2023, 1, 5));
  const std::string plain = tmp_ + "/plain";
  ASSERT_EQ(1, file_write(plain.c_str(), "x", 1));
  // The plain file itself, a path below it, and that path with a trailing slash all fail, since no
  // directory can be created under a regular file.
  for (const std::string& refused : {plain, plain + "/below", plain + "/below/"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(-1, set_path(refused));
    EXPECT_STREQ(root.c_str(), datafolder_root(&df_));
    // Compares addresses, so a folder set rebuilt with equal text would fail here too.
    EXPECT_EQ(temp, datafolder_temp(&df_));
    EXPECT_EQ(root + "/Databases", datafolder_databases(&df_));
    EXPECT_EQ(month, datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 0, ms_of(2023, 1, 5)));
    EXPECT_EQ(1, datafolder_is_app_path(&df_, (root + "/x").c_str()));
    EXPECT_EQ(0, datafolder_is_app_path(&df_, (refused + "/x").c_str()));
  }
}

TEST_F(DataFolderTest, ARootThatIsAPrefixOfTheOldOneForgetsTheOldFolders) {
  // ".../a/b" is a prefix of ".../a/bc" in characters but not its parent folder. A comparison that
  // stopped at the length of the new root would take the two for the same root and keep the old
  // folders.
  std::string longer = tmp_ + "/a/bc";
  std::string shorter = tmp_ + "/a/b";
  ASSERT_EQ(0, set_path(longer));
  // Kept as a raw pointer on purpose: reading it after the root has changed tests that the old
  // text is still alive. The month below is copied into a string, so it only records the value.
  const char* old_temp = datafolder_temp(&df_);
  std::string old_month = datafolder_media_path(&df_, MEDIA_TYPE_VIDEO, 1, 1, ms_of(2022, 2, 2));
  ASSERT_EQ(0, set_path(shorter));
  EXPECT_EQ(shorter + "/Temp", datafolder_temp(&df_));
  EXPECT_EQ(shorter + "/Databases", datafolder_databases(&df_));
  EXPECT_TRUE(is_dir(shorter + "/Databases"));
  EXPECT_TRUE(is_dir(shorter + "/logs"));
  EXPECT_EQ(shorter + "/Videos/Sent/2022-02", datafolder_media_path(&df_, MEDIA_TYPE_VIDEO, 1, 1, ms_of(2022, 2, 2)));
  // The old texts stay valid for whoever still holds them.
  EXPECT_EQ(longer + "/Temp", old_temp);
  EXPECT_EQ(longer + "/Videos/Sent/2022-02", old_month);
}

// A root made only of '/' is the file-system root. The check runs where it
// cannot touch the real root: in a child jailed into the test folder when
// the test may create folders at "/", else directly (creation then fails).
TEST_F(DataFolderTest, AllSlashesIsTheFileSystemRoot) {
  // Each step returns its own number, because a forked child can only report through its exit
  // status. 0 means that all steps passed, and 9 is used below for a jail that could not be set
  // up.
  auto check = [this]() -> int {
    if (set_path("///") != 0) return 1;
    if (strcmp(datafolder_root(&df_), "/") != 0) return 2;
    if (strcmp(datafolder_prefix(&df_), "/") != 0) return 3;
    if (strcmp(datafolder_databases(&df_), "/Databases") != 0) return 4;
    if (!datafolder_is_app_path(&df_, "/x") || strcmp(datafolder_relative(&df_, "/x/y"), "x/y") != 0) return 5;
    return 0;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(0, check());
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chroot(tmp_.c_str()) != 0 || chdir("/") != 0) _exit(9);
    // _exit ends the child without running the destructors and exit handlers it inherited from the
    // test process. The child also works on its own copy of df_, so the parent's stays at the
    // default root.
    _exit(check());
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Inside the jail "/" was tmp_, so the folder created there as /Databases shows up here below
  // tmp_.
  EXPECT_TRUE(is_dir(tmp_ + "/Databases"));
}

TEST_F(DataFolderTest, MediaFolders) {
  std::string root = tmp_ + "/m";
  ASSERT_EQ(0, set_path(root));
  // With the third argument 0 the answer is just the folder name of the kind, without root,
  // direction or month.
  EXPECT_STREQ("Videos", datafolder_media_path(&df_, MEDIA_TYPE_VIDEO, 0, 1, 0));
  EXPECT_STREQ("Files", datafolder_media_path(&df_, 7, 0, 0, 0));
  uint64_t march = ms_of(2024, 3, 31);
  // Neither 7 here nor -1 below has a folder of its own, so both fall back to Files.
  EXPECT_EQ(root + "/Files/Inbox/2024-03", datafolder_media_path(&df_, 7, 1, 0, march));
  EXPECT_EQ(root + "/Files/Inbox/2024-03", datafolder_media_path(&df_, -1, 1, 0, march));
  // Sent and received are separate; the month of first use stays.
  EXPECT_EQ(root + "/Images/Inbox/2024-03", datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 0, march));
  EXPECT_EQ(root + "/Images/Inbox/2024-03", datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 0, ms_of(2024, 4, 1)));
  EXPECT_EQ(root + "/Images/Sent/2024-04", datafolder_media_path(&df_, MEDIA_TYPE_IMAGE, 1, 1, ms_of(2024, 4, 1)));
  EXPECT_TRUE(is_dir(root + "/Files/Inbox/2024-03"));
}

TEST_F(DataFolderTest, AppPaths) {
  std::string root = tmp_ + "/x";
  ASSERT_EQ(0, set_path(root));
  EXPECT_EQ(1, datafolder_is_app_path(&df_, (root + "/a").c_str()));
  // This path is ".../xy/a": it begins with the root's characters, but no slash follows them, so
  // it is not below the root.
  EXPECT_EQ(0, datafolder_is_app_path(&df_, (root + "y/a").c_str()));
  // The root without a trailing slash does not count as a path inside itself.
  EXPECT_EQ(0, datafolder_is_app_path(&df_, root.c_str()));
  EXPECT_EQ(0, datafolder_is_app_path(&df_, "   "));
  EXPECT_EQ(0, datafolder_is_app_path(&df_, nullptr));
  EXPECT_STREQ("a/b", datafolder_relative(&df_, (root + "/a/b").c_str()));
  // A path outside the root comes back unchanged instead of failing.
  EXPECT_STREQ("/elsewhere/a", datafolder_relative(&df_, "/elsewhere/a"));

  // An empty path blob falls back to the name, placed below the root. With neither path nor name
  // the result is null, and a path that is given wins over the name.
  Blob explicit_path = {0, 0, nullptr};
  EXPECT_EQ(root + "/Extra", datafolder_make_folder(&df_, &explicit_path, "Extra"));
  EXPECT_TRUE(is_dir(root + "/Extra"));
  EXPECT_EQ(nullptr, datafolder_make_folder(&df_, nullptr, nullptr));
  std::string other = tmp_ + "/other//";
  Blob given = {0, (uint32_t)other.size(), (uint8_t*)other.data()};
  EXPECT_EQ(tmp_ + "/other", datafolder_make_folder(&df_, &given, "ignored"));
  EXPECT_TRUE(is_dir(tmp_ + "/other"));
}

TEST(UrlFileType, KindsByExtension) {
  struct Case {
    const char* url;
    int kind;
  } cases[] = {
      {"https://cdn.example/p/pic.JPG", FILE_KIND_IMAGE},
      {"https://cdn.example/p/clip.webm?x", FILE_KIND_OTHER},  // query is part of the extension
      {"/sd/music/song.Mp3", FILE_KIND_AUDIO},
      {"/sd/film.mov", FILE_KIND_VIDEO},
      {"https://cdn.example/p/page", FILE_KIND_WEB},  // no dot: counts as html
      {"https://cdn.example", FILE_KIND_WEB},
      {"/sd/notes", FILE_KIND_OTHER},
      {"/sd/archive.tar.gz", FILE_KIND_OTHER},
      {"", FILE_KIND_OTHER},
      {nullptr, FILE_KIND_OTHER},
  };
  for (const Case& c : cases) {
    char ext[32];
    EXPECT_EQ(c.kind, url_file_type(c.url, ext, sizeof ext)) << (c.url ? c.url : "(null)");
  }
  char ext[32];
  url_file_type("/a/b.jpeg", ext, sizeof ext);
  EXPECT_STREQ("jpeg", ext);
  // The short form's buffer holds extensions of up to 6 characters.
  EXPECT_EQ(FILE_KIND_AUDIO, url_file_type_short("/a/b.flac"));
  EXPECT_EQ(FILE_KIND_OTHER, url_file_type_short("/a/b.flacflac"));
  const char* list[] = {"png", "gif", nullptr};
  // "gif" sits at index 1, yet the result is 0: the function reports found or not found, not a
  // position. Case is ignored, but the whole word must match, so "gi" is refused.
  EXPECT_EQ(0, extension_in_list("GIF", list));
  EXPECT_EQ(-1, extension_in_list("gi", list));
}

TEST(BlobSlots, SetAndGet) {
  BlobSlots rec;
  memset(&rec, 0, sizeof rec);
  static const char data[] = "abc";
  EXPECT_EQ(0, blob_slot_set(&rec, 5, data, 3));
  // -7 is a value no call would store, so the last check can tell that a refused get leaves the
  // length untouched.
  int32_t len = -7;
  // The slot hands back the very pointer it was given, so the bytes must outlive the record.
  EXPECT_EQ((void*)data, blob_slot_get(&rec, 5, &len));
  EXPECT_EQ(3, len);
  // Index 5 was accepted above, while 6 and -1 are refused: 5 is the last valid slot.
  EXPECT_EQ(-1, blob_slot_set(&rec, 6, data, 3));
  EXPECT_EQ(-1, blob_slot_set(&rec, -1, data, 3));
  len = -7;
  EXPECT_EQ(nullptr, blob_slot_get(&rec, 6, &len));
  EXPECT_EQ(-7, len);
}

}  // namespace
