// CKestro: construction and the Kestro operations, each a forward to one
// engine operation.
#include "api/facade.h"

#include <cstdlib>
#include <cstring>

#include "kestro/engine_entry.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "services/http.h"
#include "store/dbapp.h"

CKestro::CKestro(const char* folder, int32_t size, uint8_t platform_code, const char* version, const char* os)
    : engine(nullptr),
      listener(nullptr),
      listener_calls(nullptr),
      listener_generation(0),
      e2e(nullptr),
      platform(platform_code),
      path(nullptr),
      app_id(nullptr),
      api_version(str_duplicate(version)),
      os_name(str_duplicate(os)) {
  mutex_init(&app_id_lock);
  mutex_init(&listener_lock);
  cond_init(&listener_calls_changed);
  http_init();
  uint32_t bytes = size == 0 ? FACADE_DEFAULT_BUFFER : (uint32_t)size;
  if (bytes < FACADE_MIN_BUFFER) bytes = FACADE_MIN_BUFFER;
  engine = query_kestro(folder ? folder : "", (int)bytes);
  if (!engine) return;
  engine->add_listener(0, this, 1);
  e2e = e2e_object_new(engine);
}

// ---- Connection state and folders ----------------------------------------------

int32_t CKestro::getConnectionStatus() { return engine->get_connection_status(); }

// The engine takes its own copy of the caller's text: the kept one may be
// replaced by another thread's setPath meanwhile. A folder the engine
// refused is not kept: the one in use before stays.
int32_t CKestro::setPath(const char* folder) {
  if (!folder) return -1;
  char* copy = str_duplicate(folder);
  if (!copy) return -1;
  Blob root = {0, (uint32_t)strlen(folder), (uint8_t*)folder};
  if (engine->set_path(&root, nullptr, 0) != 0) {
    free(copy);
    return -1;
  }
  free(path.exchange(copy));
  return 0;
}

const char* CKestro::getPath() { return engine->root_path(); }
const char* CKestro::getDatabasePath() { return engine->databases_path(); }
const char* CKestro::getImagePath(int32_t sent) { return engine->images_path(sent); }
const char* CKestro::getVideoPath(int32_t sent) { return engine->videos_path(sent); }
const char* CKestro::getAudioPath(int32_t sent) { return engine->audios_path(sent); }
const char* CKestro::getFilePath(int32_t sent) { return engine->files_path(sent); }

// ---- Database -------------------------------------------------------------------

// The database lies in the Databases folder: a name with a folder part or
// ".." could place it anywhere.
namespace {
bool database_name_allowed(const char* name) { return name && !strchr(name, '/') && !strstr(name, ".."); }
}  // namespace

// An unopened database answers -1: the application must not take it for open.
int32_t CKestro::setDatabase(const char* name, uint32_t resetFlags) {
  if (!database_name_allowed(name)) {
    LOG_E("setDatabase: name refused, it must not hold a folder or \"..\": %s\n", name ? name : "(null)");
    return -1;
  }
  if (resetFlags) engine->reset_database(resetFlags);
  return engine->open_database(name) == 0 ? 0 : -1;
}

int32_t CKestro::resetDatabase(uint32_t resetFlags) {
  if (resetFlags) engine->reset_database(resetFlags);
  return 0;
}

int32_t CKestro::backupDatabase(const char* file) { return engine->backup_database(file, 1); }
int32_t CKestro::restoreDatabase(const char* file) { return engine->backup_database(file, 0); }

// ---- Session settings ---------------------------------------------------------------

int32_t CKestro::setAccessToken(const char* token) {
  if (!token) return -1;
  return engine->set_credentials(token);
}

KestroEndToEndEncryption* CKestro::getEndToEndEncryption() { return e2e; }
void CKestro::setPresenceMode(int32_t mode) { engine->set_presence_mode((uint8_t)(mode & 0xff)); }

int32_t CKestro::setUploadUrl(const char* url, const char* authToken) {
  return engine->file_transfer_set_url(url, authToken);
}

namespace {

// Marks the calls of this thread under way as waiting in setListener, or
// no longer (listener_lock held).
void mark_replacing(ListenerCall* calls, uint32_t self, uint8_t replacing) {
  for (ListenerCall* c = calls; c; c = c->next)
    if (c->thread == self) c->replacing = replacing;
}

// Whether a call begun before generation runs on another thread that does
// not itself wait in setListener (listener_lock held). Two callbacks that
// replace the listener at once do not wait for each other.
bool replaced_in_use(const ListenerCall* calls, uint64_t generation, uint32_t self) {
  for (const ListenerCall* c = calls; c; c = c->next)
    if (c->generation < generation && c->thread != self && !c->replacing) return true;
  return false;
}

}  // namespace

// The listener replaced is called no more once this returns: a call of it
// under way on another thread is waited for; one on this thread (a
// callback that replaces its own listener) goes on.
int32_t CKestro::setListener(KestroListener* target) {
  const uint32_t self = sys_gettid();
  mutex_lock(&listener_lock);
  listener.store(target, std::memory_order_release);
  const uint64_t generation = ++listener_generation;
  mark_replacing(listener_calls, self, 1);
  cond_broadcast(&listener_calls_changed);
  while (replaced_in_use(listener_calls, generation, self))
    cond_wait_timeout(&listener_calls_changed, &listener_lock, 0);
  mark_replacing(listener_calls, self, 0);
  mutex_unlock(&listener_lock);
  return 0;
}

uint64_t CKestro::getTimestamp() { return engine->now_ms(); }

int32_t CKestro::resend(uint64_t messageId) {
  engine->retry_message(messageId);
  return 0;
}

int32_t CKestro::sendPresence(const char* peer, uint32_t groupId, int32_t activity, int32_t value, int32_t interval) {
  MessageParams params = {};
  params.groupid = groupId;
  return engine->send_presence(&params, peer, activity, value, interval);
}

int32_t CKestro::setBufferSize(int32_t size, int32_t extra) {
  engine->set_queue_size(size, extra);
  return 0;
}

// set_edit_limits leaves a value of -1 unchanged and answers the window in force.
int32_t CKestro::setEditWindow(int32_t seconds) { return engine->set_edit_limits(seconds, -1); }
int32_t CKestro::getEditWindow() { return engine->set_edit_limits(-1, -1); }
int32_t CKestro::setRemoteOperationMask(int32_t mask) { return engine->set_edit_limits(-1, mask); }

// ---- Deletion -------------------------------------------------------------------------

int32_t CKestro::blankMessages(const uint64_t* ids, int32_t count, int32_t recall) {
  if (!ids) return -1;
  return engine->delete_message_list(ids, count, 1, recall);
}

int32_t CKestro::deleteMessage(uint64_t id, int32_t recall) { return deleteMessages(&id, 1, recall); }
int32_t CKestro::blankLocalMessage(uint64_t id) { return blankMessages(&id, 1, 0); }

int32_t CKestro::deleteMessages(const uint64_t* ids, int32_t count, int32_t recall) {
  if (!ids) return -1;
  return engine->delete_message_list(ids, count, 0, recall);
}

int32_t CKestro::removeMessage(uint64_t id, int32_t recall) { return deleteMessages(&id, 1, recall); }
int32_t CKestro::deleteLocalMessage(uint64_t id) { return deleteMessages(&id, 1, 0); }

int32_t CKestro::deleteConversation(const char* peer, uint32_t groupId, uint64_t upToMs) {
  return engine->delete_conversation(0, peer, groupId, upToMs);
}

int32_t CKestro::reservedOption(int32_t a, int32_t b) {
  engine->reserved_slot_48(a, b);
  return 0;
}

KestroReadSession* CKestro::createReadSession(const char* peer, uint32_t groupId, const char* query,
                                              KestroListener* target) {
  if (!target) target = listener.load(std::memory_order_acquire);
  return read_session_object_new(engine, peer, groupId, query, target);
}

// ---- Life cycle ------------------------------------------------------------------------

// The device line goes before every start, so that a changed app id reaches
// the next login. The engine's answer is the caller's: most starts it
// refuses report no connection status, so -1 is all the caller hears.
int32_t CKestro::start() {
  mutex_lock(&app_id_lock);  // the engine copies the text
  engine->set_device(platform, "CPP", app_id, api_version, os_name, nullptr);
  mutex_unlock(&app_id_lock);
  return engine->start();
}

int32_t CKestro::stop() {
  engine->stop();
  return 0;
}

int32_t CKestro::setForeground() {
  engine->set_foreground(1);
  return 0;
}

int32_t CKestro::join() {
  engine->join();
  return 0;
}

// ---- Identity ----------------------------------------------------------------------------

uint32_t CKestro::getSelfUid() { return engine->get_uid(); }
const char* CKestro::getSelfAddress() { return engine->get_address(); }
void CKestro::setAppName(const char* name) { setAppId(name); }

void CKestro::setAppId(const char* appId) {
  LOG_E("The Kestro.setAppName() and setAppId() functions are deprecated. You can now generate kestro v2 tokens "
        "without providing an appid, making these APIs unnecessary.\n");
  char* copy = str_duplicate(appId);
  mutex_lock(&app_id_lock);
  char* old = app_id;
  app_id = copy;
  mutex_unlock(&app_id_lock);
  free(old);
}

uint32_t CKestro::getUniqueMessageId() { return newMessageId(); }
uint32_t CKestro::newMessageId() { return engine->new_message_id(); }
void* CKestro::identity(void* pointer) { return pointer; }

// ---- Settings and options ----------------------------------------------------------------

int32_t CKestro::setSetting(const char* name, const char* value) { return engine->set_setting(name, value); }

char* CKestro::getSetting(const char* name) {
  char* value = nullptr;
  engine->get_settings(name, &value);
  return value;
}

int32_t CKestro::deleteSetting(const char* name) { return engine->delete_setting(name); }

int32_t CKestro::setCallOption(int32_t option, int32_t value) {
  return engine->set_call_option(option, value, nullptr);
}

int32_t CKestro::setCallOptionPointer(int32_t option, void* pointer) {
  return engine->set_call_option(option, 0, pointer);
}

int32_t CKestro::getServerFlag() { return engine->get_server_flag_6(); }

// ---- Factories ----------------------------------------------------------------------------

KestroMessage* CKestro::newMessage(const char* peer, uint32_t groupId) { return message_object_new(peer, groupId); }
KestroMessage* CKestro::newPeerMessage(const char* peer) { return newMessage(peer, 0); }
KestroMessage* CKestro::newGroupMessage(uint32_t groupId) { return newMessage(nullptr, groupId); }

KestroPresence* CKestro::newPresence(const char* peer, uint32_t groupId) { return presence_object_new(peer, groupId); }

KestroMessage* CKestro::createPeerMessage(const char* peer) { return newMessage(peer, 0); }
KestroMessage* CKestro::createGroupMessage(uint32_t groupId) { return newMessage(nullptr, groupId); }
KestroPresence* CKestro::newPeerPresence(const char* peer) { return presence_object_new(peer, 0); }
KestroPresence* CKestro::newGroupPresence(uint32_t groupId) { return presence_object_new(nullptr, groupId); }
