// Placeholder bodies of the operations in store/awaiting.h: checks pass,
// notices do nothing, until their areas are built.
#include "store/awaiting.h"

int copyMessageFile(MessageStore*, uint64_t, uint64_t) { return 0; }
