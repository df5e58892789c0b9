// Temporary folders of the tests: made under $TMPDIR (else /tmp), removed
// with everything in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A new empty folder; "" when none could be made.
std::string temp_dir();
// Removes dir and everything below it. Symbolic links are removed, never
// followed. A folder that stays behind is a test failure.
void remove_tree(const std::string& dir);

// A folder for the guard's lifetime.
struct TempFolder {
  std::string path = temp_dir();

  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!path.empty()) remove_tree(path);
  }

  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes bytes to the file name in the folder; its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
};
