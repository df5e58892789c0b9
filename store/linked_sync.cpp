// Notices to the account's other devices.
#include "store/linked_sync.h"

#include <cstring>

#include "engine/login.h"
#include "runtime/strutil.h"
#include "store/control.h"
#include "store/dbapp.h"

namespace {

constexpr uint32_t kDeleteKeptMarkers = 2;
constexpr uint32_t kDeleteRemoved = 4;

}  // namespace

int32_t send_delete_sync(DBApp* app, const uint64_t* ids, int32_t count, const char* address, uint32_t gid,
                         int32_t keep_marker) {
  if (!server_sync_enabled(app) && !app->get_server_flag_14()) return 0;
  if (str_is_blank(address)) address = nullptr;
  if (gid) address = nullptr;
  if (address || gid) count = 0;
  if ((!ids || count <= 0) && !address && !gid) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = gid;
  p.ackid = keep_marker ? kDeleteKeptMarkers : kDeleteRemoved;
  if (ids && count > 0) return send_control_message(app, &p, CTRL_DELETE_SYNC, CONTROL_SERVICE_ADDRESS, ids, count * 8);
  return send_control_message(app, &p, CTRL_DELETE_SYNC, address, CONTROL_NO_BODY, 1);
}
