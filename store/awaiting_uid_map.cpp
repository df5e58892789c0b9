// Placeholder of resetUidTimestamps (store/awaiting.h) until the uid-address
// map's own body replaces it.
#include "store/awaiting.h"

int resetUidTimestamps(MessageStore*, const char*) { return 0; }
