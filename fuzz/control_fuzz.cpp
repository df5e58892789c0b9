// Fuzz target for received control messages: bodies and fields that the
// service, the account's other devices or a contact choose, handed to the
// dispatcher of a storage-backed engine with an open database (offline:
// what it sends stays queued). Input: byte 0 picks the code, byte 1 the
// sender (bit 0: the system uid, else a contact; bit 1: no sender
// address), bytes 2-9 arg, 10-17 refid (little-endian); the rest is the
// body. The database lives in a folder of its own for the process.
#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/capi.h"
#include "kestro/engine_entry.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/status_history.h"

namespace {

const uint16_t kCodes[] = {
    CTRL_UID_MAP,         CTRL_LINKED_SENT, CTRL_HISTORY,       CTRL_GROUP_COUNT, CTRL_PROFILE,     CTRL_SYNC_FLAGS,
    CTRL_SYNC_FLAGS_LIST, CTRL_LAST_SEEN,   CTRL_MEMBERS,       CTRL_MEMBERSHIP,  CTRL_GROUP_LIST,  CTRL_GROUP_STATUS,
    CTRL_LINK_PREVIEW,    CTRL_REMOTE_OPS,  CTRL_CONTACT_FLAGS, CTRL_NEW_ID,      CTRL_CONTACT_SYNC};

std::string g_folder;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void remove_folder() { nftw(g_folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

DBApp* engine() {
  static DBApp* app = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-control-fuzz-XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    if (!made) abort();
    g_folder = made;
    atexit(remove_folder);
    IKestro* api = query_kestro(g_folder.c_str(), 0);
    DBApp* a = static_cast<DBApp*>(static_cast<CAPI*>(api));
    Blob root = {0, (uint32_t)g_folder.size(), (uint8_t*)&g_folder[0]};
    if (a->set_path(&root, nullptr, 0) != 0 || a->open_database("fuzz.db") != 0) abort();
    return a;
  }();
  return app;
}

uint64_t le64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | at[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  DBApp* a = engine();
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = CHANNEL_CONTROL;
  p.flags = MSG_FLAG_SYSTEM;
  p.status = MSG_STATUS_RECEIVED;
  p.type = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  p.uid = (data[1] & 1) ? a->get_system_uid() : 2000;
  p.ackid = le64(data + 2);
  p.refid = le64(data + 10);
  p.when = a->now_ms();
  const char* peer = (data[1] & 2) ? "" : ((data[1] & 1) ? "1" : "bob");
  // An exact-size copy, so a read past the body is caught.
  size_t len = size - 18;
  uint8_t* body = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (len) memcpy(body, data + 18, len);
  a->dispatch_system_message(&p, peer, body, (int32_t)len);
  free(body);
  return 0;
}
