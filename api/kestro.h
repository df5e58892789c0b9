// The library's public interface: what an application includes.
//
// An application loads the library and calls the C entry points at the end
// of this header; KestroInstance hands out the one Kestro object of the
// process, through which it sets the data folder, the access token and the
// database, starts the connection to the service and sends and reads
// messages. Events come back through the application's KestroListener.
//
// Every interface here is an abstract class without data. The order of the
// operations is the binary interface the library and its bindings share:
// never reorder, insert or remove an operation.
//
// Ownership: the Kestro object, its end-to-end object and every text a
// getter returns belong to the library (a getter's text stays valid until
// the library changes it: getPath changes with setPath). The caller owns
// what getSetting returns (release it with free) and the objects the
// factories make (messages and presences: their destroy operation; read
// sessions: delete).
//
// The service: the library connects to its built-in service. The
// environment variable KESTRO_SERVICE=host:port, read when the Kestro object
// is made, names another one; SSL_CERT_FILE names the CA file its
// certificate is checked against.
#pragma once

#include <cstdint>

class KestroMessage;             // a message to compose or a reported one
class KestroPresence;            // a contact's presence and activity
class KestroReadSession;         // pages through stored messages
class KestroEndToEndEncryption;  // end-to-end settings

// Implemented by the application. Most calls arrive on the library's worker
// thread; objects passed in are the library's and are gone when the call
// returns.
class KestroListener {
 public:
  virtual ~KestroListener() {}
  virtual int32_t onMessage(KestroMessage* message) = 0;
  virtual int32_t onMessageUpdate(KestroMessage* message) = 0;
  virtual int32_t onMessageStatus(KestroMessage* message) = 0;
  virtual int32_t onPresence(KestroPresence* presence) = 0;
  // 1 online, 2 offline, 3 signed in elsewhere, 4 authentication failed,
  // 5 stopped, 6 connecting, 7 failed (retrying), 8 no network.
  virtual int32_t onConnectionStatus(int32_t status) = 0;
  virtual void onEndToEndStatus(const char* peer, int32_t state) = 0;
};

// The application's handle on the library; made once per process by
// KestroInstance and never destroyed. Operations run on the caller's thread.
// Call order: setAccessToken before setDatabase (the database file name
// carries the user id of the token), setDatabase before start.
class Kestro {
 public:
  virtual ~Kestro() {}

  // 1 online, or the last status reported (see KestroListener).
  virtual int32_t getConnectionStatus() = 0;
  // The data folder; "Databases", "logs" and "Temp" are made below it.
  virtual int32_t setPath(const char* path) = 0;
  virtual const char* getPath() = 0;
  virtual const char* getDatabasePath() = 0;
  // Media folders of the current month; sent non-zero: "Sent", else "Inbox".
  virtual const char* getImagePath(int32_t sent) = 0;
  virtual const char* getVideoPath(int32_t sent) = 0;
  virtual const char* getAudioPath(int32_t sent) = 0;
  virtual const char* getFilePath(int32_t sent) = 0;
  // Opens the database "Databases/<name>-<uid>.<ext>" (name without a
  // folder), after a reset of the parts named by resetFlags when non-zero.
  // 0, or -1 when it could not be opened.
  virtual int32_t setDatabase(const char* name, uint32_t resetFlags) = 0;
  virtual int32_t resetDatabase(uint32_t resetFlags) = 0;
  virtual int32_t backupDatabase(const char* path) = 0;
  virtual int32_t restoreDatabase(const char* path) = 0;
  virtual int32_t setAccessToken(const char* token) = 0;
  // The library's; never freed by the caller.
  virtual KestroEndToEndEncryption* getEndToEndEncryption() = 0;
  // 1 online whenever connected, 2 (default) only in the foreground, else never.
  virtual void setPresenceMode(int32_t mode) = 0;
  virtual int32_t setUploadUrl(const char* url, const char* authToken) = 0;
  // Replaces the listener (NULL: none); the library never frees it.
  virtual int32_t setListener(KestroListener* listener) = 0;
  // Wall-clock time in milliseconds.
  virtual uint64_t getTimestamp() = 0;
  virtual int32_t resend(uint64_t messageId) = 0;
  virtual int32_t sendPresence(const char* peer, uint32_t groupId, int32_t activity, int32_t value,
                               int32_t interval) = 0;
  virtual int32_t setBufferSize(int32_t size, int32_t extra) = 0;
  // The edit window in seconds (the one in force is returned).
  virtual int32_t setEditWindow(int32_t seconds) = 0;
  virtual int32_t getEditWindow() = 0;
  virtual int32_t setRemoteOperationMask(int32_t mask) = 0;
  // Deletions: blank keeps the row marked deleted, delete removes it; recall
  // also asks the peers to delete own messages within the edit window.
  virtual int32_t blankMessages(const uint64_t* ids, int32_t count, int32_t recall) = 0;
  virtual int32_t deleteMessage(uint64_t id, int32_t recall) = 0;
  virtual int32_t blankLocalMessage(uint64_t id) = 0;
  virtual int32_t deleteMessages(const uint64_t* ids, int32_t count, int32_t recall) = 0;
  virtual int32_t removeMessage(uint64_t id, int32_t recall) = 0;
  virtual int32_t deleteLocalMessage(uint64_t id) = 0;
  // Every message of the peer or group up to upToMs (0: all).
  virtual int32_t deleteConversation(const char* peer, uint32_t groupId, uint64_t upToMs) = 0;
  virtual int32_t reservedOption(int32_t a, int32_t b) = 0;
  // Owned by the caller; listener NULL: the listener in force now.
  virtual KestroReadSession* createReadSession(const char* peer, uint32_t groupId, const char* query,
                                               KestroListener* listener) = 0;
  virtual int32_t start() = 0;
  virtual int32_t stop() = 0;
  virtual int32_t setForeground() = 0;
  // Waits for the worker thread to end after stop.
  virtual int32_t join() = 0;
  virtual uint32_t getSelfUid() = 0;
  virtual const char* getSelfAddress() = 0;
  // Deprecated: the application id given at the next start.
  virtual void setAppName(const char* name) = 0;
  virtual void setAppId(const char* appId) = 0;
  virtual uint32_t getUniqueMessageId() = 0;
  virtual uint32_t newMessageId() = 0;
  virtual void* identity(void* pointer) = 0;
  virtual int32_t setSetting(const char* name, const char* value) = 0;
  // A heap copy (free it), or NULL when there is none.
  virtual char* getSetting(const char* name) = 0;
  virtual int32_t deleteSetting(const char* name) = 0;
  virtual int32_t setCallOption(int32_t option, int32_t value) = 0;
  virtual int32_t setCallOptionPointer(int32_t option, void* pointer) = 0;
  virtual int32_t getServerFlag() = 0;
  // Factories: the objects are the caller's.
  virtual KestroMessage* newMessage(const char* peer, uint32_t groupId) = 0;
  virtual KestroMessage* newPeerMessage(const char* peer) = 0;
  virtual KestroMessage* newGroupMessage(uint32_t groupId) = 0;
  virtual KestroPresence* newPresence(const char* peer, uint32_t groupId) = 0;
  virtual KestroMessage* createPeerMessage(const char* peer) = 0;
  virtual KestroMessage* createGroupMessage(uint32_t groupId) = 0;
  virtual KestroPresence* newPeerPresence(const char* peer) = 0;
  virtual KestroPresence* newGroupPresence(uint32_t groupId) = 0;
};

extern "C" {
// The process's Kestro object, made by the first call (later calls ignore
// their arguments). bufferSize: the outgoing queue in bytes (0: 4 MiB).
Kestro* KestroInstance(int32_t bufferSize);
// The same for the Python binding, which names its version and system.
Kestro* KestroPythonInstance(int32_t bufferSize, const char* apiVersion, const char* osName);
// A new message to a peer or a group; the caller destroys it.
KestroMessage* KestroMessageInstance(const char* peer, uint32_t groupId);
// 4.
int32_t KestroInterfaceVersion(void);
// 0 when text is not UTF-8 (or NULL), else 1 plus its number of 4-byte
// sequences. A NUL ends the text; length 0 (or negative): at most 1000000
// bytes.
int32_t KestroIsUTF8(const char* text, int32_t length);
}

// The entry points' types, for an application that finds them with dlsym.
typedef Kestro* (*KestroInstanceFn)(int32_t);
typedef Kestro* (*KestroPythonInstanceFn)(int32_t, const char*, const char*);
typedef KestroMessage* (*KestroMessageInstanceFn)(const char*, uint32_t);
typedef int32_t (*KestroInterfaceVersionFn)(void);
typedef int32_t (*KestroIsUTF8Fn)(const char*, int32_t);
