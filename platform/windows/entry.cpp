// The Windows DLL's entry routine and the folders the facade starts from.
#include "entry.h"

#include "compat.h"  // first: windows.h without min and max

#include <knownfolders.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/entry_hooks.h"
#include "api/facade.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) printf("kestro C++ API - %s\n", KESTRO_WEB_SITE);
  return TRUE;
}

char* win_data_dir_from_wide(const wchar_t* wide) {
  char folder[WIN_DATA_DIR_MAX];
  size_t length = wcstombs(folder, wide, sizeof(folder));
  if (length == static_cast<size_t>(-1) || length >= sizeof(folder)) return nullptr;
  return strdup(folder);
}

char* get_data_dir(void) {
  wchar_t* wide = nullptr;
  char* folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &wide))) folder = win_data_dir_from_wide(wide);
  CoTaskMemFree(wide);
  return folder;
}

char* home_directory() { return get_data_dir(); }

// Without the application-data folder there is no folder to use: the
// engine then keeps its data nowhere it was not told to.
int default_data_folder(char* buf, size_t size) {
  buf[0] = 0;
  char* home = home_directory();
  if (!home) return -1;
  snprintf(buf, size, "%s\\Kestro", home);
  free(home);
  return 0;
}
