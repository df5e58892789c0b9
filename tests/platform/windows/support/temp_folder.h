// A fresh folder in the temporary folder for one test. GetTempFileNameA
// makes a unique file; that file is kept until the folder is gone, so no
// test program running beside this one can be handed the same name while
// the folder is made, used and removed. The folder is the file's name with
// ".d" added.
#pragma once

#include "platform/windows/compat.h"  // winsock2.h before windows.h

#include <string>

// The folder's name (not yet made) and the file that holds it in *reserved;
// "" when the temporary folder gives no name.
inline std::string temp_folder_reserve(const char* prefix, std::string* reserved) {
  char base[MAX_PATH], name[MAX_PATH];
  if (GetTempPathA(sizeof base, base) == 0 || GetTempFileNameA(base, prefix, 0, name) == 0) return "";
  *reserved = name;
  return *reserved + ".d";
}

// Removes the folder with all it holds, then the file that held its name.
inline void temp_folder_remove(const std::string& folder, const std::string& reserved) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        temp_folder_remove(full, "");
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  RemoveDirectoryA(folder.c_str());
  if (!reserved.empty()) DeleteFileA(reserved.c_str());
}
