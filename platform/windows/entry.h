// The Windows DLL's entry routine and its data folder: the local
// application-data folder of the user (the facade's data folder is
// "<it>\Kestro").
#pragma once

#if defined(_WIN32)

#include <wchar.h>

enum { WIN_DATA_DIR_MAX = 512 };  // bytes of the multibyte folder text, NUL included

// A heap copy (freed with free) of the local application-data folder, or
// NULL when the lookup or the conversion fails.
char* get_data_dir(void);
// The multibyte form of a wide folder text as a heap copy, or NULL when a
// character does not convert or the text does not fit WIN_DATA_DIR_MAX bytes
// with its NUL.
char* win_data_dir_from_wide(const wchar_t* wide);

#endif  // _WIN32
