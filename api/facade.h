// The facade: CKestro, the one object of the process behind the public
// Kestro interface, and the process-wide state the entry points keep.
//
// CKestro forwards almost every Kestro operation to one operation of the
// storage-backed engine (query_kestro) and is that engine's application
// notification target: the engine's events reach it as INotify calls and go
// on to the application's KestroListener. It is made once per process by
// create_api_instance and never destroyed; it has no thread. Each call of
// the listener is counted while it runs, so that setListener returns only
// once the listener it replaced is called on no other thread.
//
// Locks: app_id_lock and listener_lock are leaves, never held together and
// never held while the engine or the listener is called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/interfaces.h"
#include "kestro/kestro.h"
#include "runtime/thread.h"

// The INotify bodies every facade notification target shares: do-nothing
// answers for the events the application is not told about.
class CKestroNotify : public INotify {
 public:
  int32_t on_message_bundle(MessageParams* params, const char* peer, RichInfo* rich) override { return 0; }
  int32_t on_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value) override { return 0; }
  int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address_or_data, int32_t len,
                  uint64_t flags, uint64_t value1, uint64_t value2, int32_t extra) override {
    return 0;
  }
  int32_t on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                        uint32_t value9, uint32_t value21) override {
    return 0;
  }
  int32_t on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                uint32_t g, const char* text, const char* text2, uint32_t h) override {
    return 0;
  }
  int32_t on_profile(ContactRecord* contact) override { return 0; }
  int32_t on_setting(const char* name, const char* value) override { return 0; }
  int32_t on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) override {
    return 0;
  }
};

// Client kinds given to the engine at start.
enum : uint8_t {
  FACADE_PLATFORM_CPP = 3,     // KestroInstance
  FACADE_PLATFORM_PYTHON = 4,  // KestroPythonInstance
};

enum : uint32_t {
  FACADE_DEFAULT_BUFFER = 4194304,  // outgoing queue when the application gives 0
  FACADE_MIN_BUFFER = 64000,
  FACADE_FOLDER_MAX = 1024,  // the default data folder's text, NUL included
};

// The data folder when the user has no home folder.
#define FACADE_FALLBACK_FOLDER "/var/tmp/.kestro"

// A call of the application's listener under way (api/notify.cpp), linked
// in CKestro::listener_calls from before the listener is read until the
// call returned.
struct ListenerCall {
  uint64_t generation;  // CKestro::listener_generation when the call began
  uint32_t thread;      // the calling thread (sys_gettid)
  uint8_t replacing;    // its thread waits in setListener: another such wait passes it
  ListenerCall* next;
};

class CKestro : public CKestroNotify, public Kestro {
 public:
  // folder: the data folder the engine is made over (NULL or "": none).
  // version and os are copied (NULL stays NULL).
  CKestro(const char* folder, int32_t size, uint8_t platform_code, const char* version, const char* os);
  // Frees nothing and does not stop the engine: the object lives as long as
  // the process.
  ~CKestro() override {}

  // ---- Kestro (api/facade.cpp), in the interface's order --------------------
  int32_t getConnectionStatus() override;
  int32_t setPath(const char* folder) override;
  const char* getPath() override;
  const char* getDatabasePath() override;
  const char* getImagePath(int32_t sent) override;
  const char* getVideoPath(int32_t sent) override;
  const char* getAudioPath(int32_t sent) override;
  const char* getFilePath(int32_t sent) override;
  int32_t setDatabase(const char* name, uint32_t resetFlags) override;
  int32_t resetDatabase(uint32_t resetFlags) override;
  int32_t backupDatabase(const char* file) override;
  int32_t restoreDatabase(const char* file) override;
  int32_t setAccessToken(const char* token) override;
  KestroEndToEndEncryption* getEndToEndEncryption() override;
  void setPresenceMode(int32_t mode) override;
  int32_t setUploadUrl(const char* url, const char* authToken) override;
  int32_t setListener(KestroListener* target) override;
  uint64_t getTimestamp() override;
  int32_t resend(uint64_t messageId) override;
  int32_t sendPresence(const char* peer, uint32_t groupId, int32_t activity, int32_t value, int32_t interval) override;
  int32_t setBufferSize(int32_t size, int32_t extra) override;
  int32_t setEditWindow(int32_t seconds) override;
  int32_t getEditWindow() override;
  int32_t setRemoteOperationMask(int32_t mask) override;
  int32_t blankMessages(const uint64_t* ids, int32_t count, int32_t recall) override;
  int32_t deleteMessage(uint64_t id, int32_t recall) override;
  int32_t blankLocalMessage(uint64_t id) override;
  int32_t deleteMessages(const uint64_t* ids, int32_t count, int32_t recall) override;
  int32_t removeMessage(uint64_t id, int32_t recall) override;
  int32_t deleteLocalMessage(uint64_t id) override;
  int32_t deleteConversation(const char* peer, uint32_t groupId, uint64_t upToMs) override;
  int32_t reservedOption(int32_t a, int32_t b) override;
  KestroReadSession* createReadSession(const char* peer, uint32_t groupId, const char* query,
                                       KestroListener* target) override;
  int32_t start() override;
  int32_t stop() override;
  int32_t setForeground() override;
  int32_t join() override;
  uint32_t getSelfUid() override;
  const char* getSelfAddress() override;
  void setAppName(const char* name) override;
  void setAppId(const char* appId) override;
  uint32_t getUniqueMessageId() override;
  uint32_t newMessageId() override;
  void* identity(void* pointer) override;
  int32_t setSetting(const char* name, const char* value) override;
  char* getSetting(const char* name) override;
  int32_t deleteSetting(const char* name) override;
  int32_t setCallOption(int32_t option, int32_t value) override;
  int32_t setCallOptionPointer(int32_t option, void* pointer) override;
  int32_t getServerFlag() override;
  KestroMessage* newMessage(const char* peer, uint32_t groupId) override;
  KestroMessage* newPeerMessage(const char* peer) override;
  KestroMessage* newGroupMessage(uint32_t groupId) override;
  KestroPresence* newPresence(const char* peer, uint32_t groupId) override;
  KestroMessage* createPeerMessage(const char* peer) override;
  KestroMessage* createGroupMessage(uint32_t groupId) override;
  KestroPresence* newPeerPresence(const char* peer) override;
  KestroPresence* newGroupPresence(uint32_t groupId) override;

  // ---- INotify (api/notify.cpp) ----------------------------------------------
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override;
  int32_t on_message_bundle(MessageParams* params, const char* peer, RichInfo* rich) override;
  int32_t on_message_status(MessageParams* params, const char* peer, int32_t value) override;
  int32_t on_status_history(uint64_t id, const char* address, uint64_t delivered_ms, uint64_t read_ms) override;
  int32_t on_file_image(int32_t kind, const char* file, ImageBuffer* image) override;
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) override;
  int32_t on_group_member(uint32_t gid, const Blob* group_data, const Blob* group_image, const Blob* member,
                          int32_t member_type, uint64_t reference, int32_t flags) override;
  int32_t on_group_profile(ProfileRecord* profile) override;
  int32_t on_group_status(ProfileRecord* profile) override;
  int32_t on_profile_entry(uint64_t search_id, ContactRecord* contact) override;
  // A presence object for the listener's onPresence (api/presence.cpp).
  int32_t on_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value) override;
  int32_t on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                      uint32_t gid) override;
  int32_t on_e2e_status(const char* address, int32_t state) override;
  int32_t on_phone_contacts(void* list, int32_t count, int32_t value) override;

  // ---- Calls of the listener (api/notify.cpp) ---------------------------------
  // The listener to call for a notification, NULL when there is none; a
  // call begun with a listener is linked and must be ended by
  // listener_call_end on the same thread once the listener returned.
  KestroListener* listener_call_begin(ListenerCall* call);
  void listener_call_end(ListenerCall* call);

  IKestro* engine;                        // the storage-backed engine; never replaced
  std::atomic<KestroListener*> listener;  // the application's; NULL: none; written under listener_lock
  mutex_t listener_lock;                  // a leaf: the listener's writes, listener_calls, listener_generation
  cond_t listener_calls_changed;          // a call ended, or its thread began or ended waiting in setListener
  ListenerCall* listener_calls;           // listener_lock: the calls of the listener under way
  uint64_t listener_generation;           // listener_lock: bumped by every setListener
  KestroEndToEndEncryption* e2e;          // made with the object; the library's
  uint8_t platform;                       // FACADE_PLATFORM_*
  std::atomic<char*> path;                // heap copy of the last setPath folder; NULL before
  char* app_id;                           // heap copy; NULL unless setAppId ran; read by start (app_id_lock)
  mutex_t app_id_lock;                    // app_id: replaced by setAppId while start passes it on
  char* api_version;                      // heap copy; NULL for KestroInstance
  char* os_name;                          // heap copy; NULL for KestroInstance
};

// The singleton's Kestro interface, made by the first call (the first
// caller's arguments win; concurrent first callers wait for it). The object
// is published only once its data folder is set. NULL only when the engine
// could not be made.
Kestro* create_api_instance(int32_t size, uint8_t platform_code, const char* version, const char* os);
// The singleton's Kestro interface, or NULL before it exists.
Kestro* get_api_instance();
// The engine of the singleton, for the value classes; NULL (and a log line)
// before the singleton exists.
IKestro* get_api();

// A heap copy of the user's home folder (HOME, else the password database),
// or NULL when neither names one. The caller frees it.
char* home_directory();
// The default data folder into buf (size bytes): "<home>/.kestro", or,
// without a home folder, FACADE_FALLBACK_FOLDER made 0700 when missing and
// used only when it is a real directory (no symbolic link) of this user.
// 0, or -1 when there is none to use (buf is then "").
int default_data_folder(char* buf, size_t size);

// Factories of the facade's value objects: the messages, presences, read
// sessions and end-to-end object the Kestro operations hand out (NULL when
// none is made). Defined with those classes.
KestroMessage* message_object_new(const char* peer, uint32_t gid);
KestroPresence* presence_object_new(const char* peer, uint32_t gid);
KestroReadSession* read_session_object_new(IKestro* engine, const char* peer, uint32_t gid, const char* query,
                                           KestroListener* target);
KestroEndToEndEncryption* e2e_object_new(IKestro* engine);
// A date object of a time in ms (NULL when none is made), and its release;
// messages own the dates they hand out.
KestroDateTime* date_object_new(uint64_t ms);
void date_object_free(KestroDateTime* date);
