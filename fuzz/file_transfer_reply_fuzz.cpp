// Fuzz target for the upload reply of the file-storage endpoint: at most
// the 2048 bytes a transfer collects, read in place. Any crash, leak or read
// past the text is a finding; a success must come with a non-blank URL.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/file_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > FILE_TRANSFER_REPLY_MAX) size = FILE_TRANSFER_REPLY_MAX;
  char* reply = static_cast<char*>(malloc(size + 1));
  if (!reply) abort();
  memcpy(reply, data, size);
  reply[size] = 0;
  char url[FILE_TRANSFER_REPLY_MAX + 1];
  int r = file_transfer_read_reply(reply, url, sizeof url);
  if (r == 0 && url[0] == 0) abort();
  if (r != 0 && url[0] != 0) abort();
  free(reply);
  return 0;
}
