// Media paths.
#include "store/media.h"

char* media_file_path(DBApp*, int32_t, const char*, int32_t) { return nullptr; }
