// The library's public interface: what an application includes.
//
// An application links the library (or loads it) and calls the C entry
// points at the end of this header; KestroInstance hands out the one Kestro
// object of the process, through which it sets the data folder, the access
// token and the database, starts the connection to the service and sends
// and reads messages. Events come back through the application's KestroListener.
//
// Every interface here is an abstract class without data. The order of the
// operations is the binary interface the library and its bindings share:
// never reorder, insert or remove an operation.
//
// Ownership: the Kestro object, its end-to-end object and every text a
// getter returns belong to the library (a getter's text stays valid until
// the library changes it: getPath changes with setPath). The caller owns
// what getSetting returns (release it with free) and the objects the
// factories make (messages: their destroy operation; presences and read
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
class KestroDateTime;            // a calendar view of a message time

// Implemented by the application. Most calls arrive on the library's worker
// thread; a file transfer's progress and outcome and a message sent with its
// link preview arrive on the library's thread that runs that transfer or
// preview. Objects passed in are the library's and are gone when the call
// returns. The library never frees a listener; the application may free one
// once setListener replaced it, or once join returned after stop.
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

// A message's raw data (getData, setData): bytes sent as they are instead
// of rich content.
struct KestroMessageData {
  const uint8_t* data;  // NULL: none
  uint32_t length;
};

// A message's file (getFile). Texts and bytes belong to the message.
struct KestroMessageFile {
  uint8_t type;              // file kind
  uint32_t size;             // bytes
  uint64_t reserved1;        // always 0
  const char* path;          // local file, or NULL
  const char* url;           // where the service stores it, or NULL
  uint64_t reserved2;        // always 0
  const uint8_t* thumbnail;  // JPEG bytes, or NULL
  uint32_t thumbnail_length;
  uint8_t one;  // always 1
};

// The properties of a message: ids, peer or group, type, status, flags and
// times. Flag bit n is the bit of value 2 to the power n.
class KestroMessageProperties {
 public:
  virtual ~KestroMessageProperties() {}
  virtual void setType(uint16_t type) = 0;
  virtual uint16_t getType() = 0;
  virtual void setExpiry(uint32_t seconds) = 0;
  virtual uint32_t getExpiry() = 0;
  virtual void setStatus(uint16_t status) = 0;
  virtual uint16_t getStatus() = 0;
  virtual void setReferenceId(uint64_t id) = 0;
  virtual uint64_t getReferenceId() = 0;
  virtual bool hasReferenceId() = 0;
  // Statuses: 0 pending, 1 sent, 2 delivered, 3 read, 18 received, 19
  // received and read; 128 and above failed.
  virtual bool isReceived() = 0;
  virtual bool isSent() = 0;
  virtual bool isDelivered() = 0;
  virtual bool isRead() = 0;
  virtual bool isReceivedRead() = 0;
  virtual bool isUnread() = 0;
  virtual void setDeleted(int32_t on) = 0;  // bit 55
  virtual void setBlanked(int32_t on) = 0;  // bit 57
  virtual bool isDeleted() = 0;
  virtual bool isBlanked() = 0;
  virtual bool isUpdate() = 0;  // bit 18
  virtual bool isUpdateMessage() = 0;
  virtual bool isUpdated() = 0;  // bit 18 or 43
  virtual bool hasFileTransfer() = 0;
  virtual bool isFileTransferFailed() = 0;
  virtual bool isForwarded() = 0;
  virtual bool hasFlag7() = 0;
  virtual bool isEndToEndNotice() = 0;
  virtual bool hasFlag3() = 0;
  virtual bool isRichMessage() = 0;
  virtual bool isPlainMessage() = 0;
  virtual bool isStatus32() = 0;
  virtual bool hasStatus32() = 0;
  virtual bool isStatus36() = 0;
  virtual bool isStatus37() = 0;
  virtual bool isStatus38() = 0;
  virtual bool isCallStatus21() = 0;
  virtual bool isCallStatus22() = 0;
  virtual bool isCallStatus23() = 0;
  virtual bool isCallLog() = 0;
  virtual bool isVideoCallLog() = 0;
  virtual bool isVoiceCallLog() = 0;
  virtual bool isRegularMessage() = 0;
  virtual int32_t reservedPredicate() = 0;
  virtual int32_t callLogCheck() = 0;
  virtual bool isOutgoing() = 0;
  virtual bool isPending() = 0;
  virtual bool isLastMessage() = 0;
  // Where a reported message came from: live (realtime), a read session's
  // row (from store), a conversation summary, a stored message sent again.
  virtual bool isFromStore() = 0;
  virtual bool isSummary() = 0;
  virtual bool isConversationSummary() = 0;
  virtual bool isRealtime() = 0;
  virtual bool isResent() = 0;
  virtual bool isGroupMessage() = 0;
  virtual bool isFailed() = 0;
  // The same conversation: equal group ids when either is not 0, else equal
  // peers.
  virtual bool matches(const char* peer, uint32_t groupId) = 0;
  virtual bool matchesMessage(KestroMessageProperties* other) = 0;
  virtual void setPeer(const char* peer) = 0;
  virtual void setGroupId(uint32_t groupId) = 0;
  virtual void setFlags(uint64_t mask, int32_t on) = 0;
  virtual void setFlag2(int32_t on) = 0;
  virtual void setFlag3(int32_t on) = 0;
  virtual void setReadReceiptRequested(int32_t on) = 0;
  virtual void setFlag0(int32_t on) = 0;
  virtual void setFlag56(int32_t on) = 0;
  virtual void setUpdate(int32_t on) = 0;
  virtual void setFlag19(int32_t on) = 0;
  // Date objects belong to the message; NULL when there is none.
  virtual KestroDateTime* getDate() = 0;
  // The delivery or read time of one member (a one-to-one message: its
  // peer's, whatever the argument).
  virtual KestroDateTime* getDeliveryDate(const char* address) = 0;
  virtual KestroDateTime* getReadDate(const char* address) = 0;
};

// A message: its content, sending and deletion. Texts and bytes handed in
// are copied; those handed out belong to the message.
class KestroMessage : public KestroMessageProperties {
 public:
  virtual void setMessage(const char* text) = 0;
  virtual void setTitle(const char* text) = 0;
  virtual void setSubtitle(const char* text) = 0;
  // Data is sent as it is, instead of the texts, file and location.
  virtual void setData(const KestroMessageData* data) = 0;
  // Clears the file's URL.
  virtual void setFilePath(const char* path) = 0;
  virtual void setFileType(uint8_t type) = 0;
  virtual void setThumbnail(const uint8_t* bytes, uint16_t length) = 0;
  virtual void setLatitude(double latitude) = 0;
  virtual void setLongitude(double longitude) = 0;
  virtual const char* getMessage() = 0;
  virtual const char* getTitle() = 0;
  virtual const char* getSubtitle() = 0;
  virtual const KestroMessageData* getData() = 0;
  virtual const KestroMessageFile* getFile() = 0;
  virtual double getLatitude() = 0;
  virtual double getLongitude() = 0;
  // 0, or the engine's refusal (133 empty message, 155 stopping ...); -1
  // before KestroInstance, when the message cannot be stored (a full disk),
  // or when this message was sent before: a second send sends nothing
  // (resend sends a failed message again).
  virtual int32_t send() = 0;
  virtual int32_t resend() = 0;
  // New messages (the caller's) that send this one's stored content again.
  virtual KestroMessage* forwardTo(const char* peer) = 0;
  virtual KestroMessage* forwardToGroup(uint32_t groupId) = 0;
  virtual int32_t deleteLocal() = 0;
  virtual int32_t blankLocal() = 0;
  virtual int32_t removeEverywhere() = 0;
  virtual int32_t deleteEverywhere() = 0;
  // Own message still within the edit window (Kestro::getEditWindow).
  virtual bool isEditable() = 0;
  // Destroys a message the application made.
  virtual void destroy() = 0;
};

// One presence or activity signal of a peer or a group. Codes: 0 none (or
// a request), 1 online (with value 2: offline), 2 offline, 3 timed activity
// (typing; it ends by itself), 4 end of the timed activity, 10 activity
// (in a conversation), 11 end of the activity. The library's objects reach
// onPresence for that one call; the application deletes those the Kestro
// factories made for it.
class KestroPresence {
 public:
  virtual ~KestroPresence() {}
  // Sends the object's code, value and interval (sendActivity: the code
  // given) to its peer or group: 0, the engine's refusal, or -1 before
  // KestroInstance. A repeat of the last sent presence within its interval
  // is not sent again (0).
  virtual int32_t send() = 0;
  virtual int32_t sendActivity(int32_t code) = 0;
  virtual int32_t startTimedActivity() = 0;  // code 3
  virtual int32_t endTimedActivity() = 0;    // code 4
  virtual int32_t startActivity() = 0;       // code 10
  virtual int32_t beginActivity() = 0;       // code 10, as startActivity
  virtual int32_t endActivity() = 0;         // code 11
  virtual int32_t sendOnline() = 0;          // code 1
  virtual int32_t sendOffline() = 0;         // code 2
  virtual bool isEmpty() = 0;                // code 0
  virtual bool isOnline() = 0;               // code 1, value not 2
  virtual bool isOffline() = 0;              // code 2, or code 1 with value 2
  virtual bool isTimedActivity() = 0;        // code 3
  virtual bool isTimedActivityEnded() = 0;   // code 4
  virtual bool isActivity() = 0;             // code 10
  virtual bool hasActivity() = 0;            // code 10, as isActivity
  virtual bool isActivityEnded() = 0;        // code 11
};

// The local calendar view of a time in ms (the process's time zone), filled
// on the first request. Times before 2018-01-01 00:00 UTC have none. Texts
// belong to the object; setTime drops those made for the old time.
class KestroDateTime {
 public:
  virtual ~KestroDateTime() {}
  // A filled date: time not 0, month 1 to 12, year not 0.
  virtual bool isValid() = 0;
  // Fills the calendar for ms; false (nothing changed) for a time without
  // one or before KestroInstance.
  virtual bool setTime(uint64_t ms) = 0;
  // "Jan" ... "Dec"; NULL while the month is not 1 to 12.
  virtual const char* getMonthName() = 0;
  // "Jan 05, 2024" (monthFirst) or "05 Jan 2024"; NULL without a date.
  virtual const char* getDateText(int32_t monthFirst) = 0;
  // "14:03:09" (withSeconds) or "14:03"; NULL without a date.
  virtual const char* getTimeText(int32_t withSeconds) = 0;
};

// Pages through the stored messages of one peer, one group or every
// conversation (optionally those holding a search text), and asks the
// service for older ones. Made by Kestro::createReadSession; the caller
// deletes it (which closes it). The session opens at the first read or sync
// with the options set until then; after that only enableReadReceipt still
// changes it. Rows of read reach the session's listener on the caller's
// thread during the call; a closed session stays closed (read and sync then
// answer -1; close and enableReadReceipt answer 0 and change nothing). One
// application thread at a time.
class KestroReadSession {
 public:
  virtual ~KestroReadSession() {}
  // The next count rows (count <= 0: all) to the listener; the last one is
  // marked (isLastMessage). Rows read, or -1.
  virtual int32_t read(int32_t count) = 0;
  virtual int32_t open() = 0;
  virtual int32_t close() = 0;
  // Asks the service once for count messages older than the stored ones: 1
  // asked, 0 not (asked already, or the service offers none), -1.
  virtual int32_t sync(int32_t count) = 0;
  // Read receipts for the conversation while it is shown; on an open
  // session, resumes (on) or pauses them.
  virtual int32_t enableReadReceipt(int32_t on) = 0;
  virtual void setSummary(int32_t on) = 0;    // the newest message of each conversation
  virtual void setAscending(int32_t on) = 0;  // oldest first
  virtual void setFilesOnly(int32_t on) = 0;
  virtual void setSelectedStatusesOnly(int32_t on) = 0;
  virtual void includeStatus21(int32_t on) = 0;
  virtual void includeStatus22(int32_t on) = 0;
  virtual void includeStatus23(int32_t on) = 0;
  virtual void includeCallLog(int32_t on) = 0;  // statuses 21, 22 and 23
};

// End-to-end protection settings; the library's object (getEndToEndEncryption),
// never deleted. Peer NULL or "" means the own record where that is allowed.
class KestroEndToEndEncryption {
 public:
  virtual ~KestroEndToEndEncryption() {}
  // Protection on at the level set (5 by default), or off. The level taken.
  virtual int32_t enable(int32_t on) = 0;
  // The peer's end-to-end state (0: unknown peer); active: state 1 or 3.
  virtual int32_t getStatus(const char* peer) = 0;
  virtual bool isActive(const char* peer) = 0;
  // Applied at once while enabled, else at the next enable(1).
  virtual int32_t setLevel(int32_t level) = 0;
  virtual int32_t setFlags(uint32_t enabled, uint32_t preferred) = 0;
  virtual int32_t setSecret(const char* peer, const void* data, int32_t length) = 0;
  virtual int32_t setMode(int32_t value) = 0;
  virtual int32_t setData(const char* peer, const void* data, int32_t size) = 0;
  // Certificates are files: the own one PKCS#12 without a password, a
  // peer's PEM. saveCertificate writes the own one to path.
  virtual int32_t saveCertificate(const char* path) = 0;
  virtual int32_t setCertificate(const char* path) = 0;
  virtual int32_t setPeerCertificate(const char* peer, const char* path) = 0;
  // The organisation and common name of the peer's certificate; the
  // library's texts, valid as long as the library, NULL when none.
  virtual const char* getPeerText(const char* peer) = 0;
  virtual const char* getPeerText2(const char* peer) = 0;
  // Heap texts the caller frees, "" when there is none: the security code
  // of both parties' keys, and the peer's key alone.
  virtual char* getSecurityCode(const char* peer) = 0;
  virtual char* getPeerFingerprint(const char* peer) = 0;
  virtual int32_t setLimits(int32_t which, int32_t minCount, int32_t maxCount, int32_t minSeconds,
                            int32_t maxSeconds) = 0;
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
  // -1 for NULL, or when none of them can be made there (below a plain
  // file, in a read-only folder): the data folder in use stays.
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
  // 0, or -1 when it could not be opened or the name holds a "/" or "..".
  virtual int32_t setDatabase(const char* name, uint32_t resetFlags) = 0;
  virtual int32_t resetDatabase(uint32_t resetFlags) = 0;
  // 0, or -1 when it failed (an empty path, a file that cannot be made),
  // -2 for a restore of another user's or no kestro database, -3 for a
  // path naming the open database or its journal files. A backup is
  // written beside the path and renamed to it when whole: a failure leaves
  // the file at the path as it was and nothing else.
  virtual int32_t backupDatabase(const char* path) = 0;
  virtual int32_t restoreDatabase(const char* path) = 0;
  // Stops the library first (a connection ends: statuses 2 and 5 come),
  // then installs the token. 0 installed. -1 for NULL (nothing happens) and
  // for a token the library refuses: one that does not decode or was made
  // for another application or platform, and any token once the service
  // refused the library (an authentication failure, a denial: for the life
  // of the process); the library stays stopped, with its user and token.
  // A token of another user ends the previous user's account whole before
  // it is installed: its calls are hung up (their peers told over its
  // connection, up to 3 s), its transfers and link previews end (a message
  // waiting for its preview goes without it), its queue is dropped (the
  // rows wait in its own database). A token id below 1024 ends the account
  // the same way, then answers -1 and leaves the library without a user.
  // 157, nothing of the user ended and the library stopped: the library's
  // thread did not come back from a callback, or did not stop, within a
  // second; also at once when called from a callback on that thread. 157
  // with the calls hung up and nothing else ended: once the calls ended,
  // the library's thread did not stop within 5 s (a listener waiting for
  // the switching thread, say). A later call, once it stopped, goes on. 157
  // and nothing else when called from a notice of a switch under way on
  // the same thread. 157, the user's transfers and link previews cancelled
  // and nothing else ended: one of them did not end within 5 s (a listener
  // of it waiting for the switching thread, say); also at once when called
  // from a callback of a transfer or a preview on its own thread. From
  // another thread a call waits for the switch under way. While a switch runs, start, placing or answering a call and
  // file transfers are refused (-1), and a call that comes is answered busy.
  virtual int32_t setAccessToken(const char* token) = 0;
  // The library's; never freed by the caller.
  virtual KestroEndToEndEncryption* getEndToEndEncryption() = 0;
  // 1 online whenever connected, 2 (default) only in the foreground, else never.
  virtual void setPresenceMode(int32_t mode) = 0;
  virtual int32_t setUploadUrl(const char* url, const char* authToken) = 0;
  // Replaces the listener (NULL: none); the library never frees it. Returns
  // once the listener replaced is called no more: a call of it under way on
  // another thread is waited for (do not call this under a lock that
  // listener takes). From a callback, the call on this thread goes on, and
  // a callback replacing it at once on another thread is not waited for.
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
  // also asks the peers to delete own messages within the edit window. -1
  // for a NULL list.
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
  // 0 when the worker runs (or runs again once a pending stop ends); what
  // fails after that shows in the connection statuses. -1 when the library
  // refuses to start, with a log line saying why: a token bound to an
  // application id and no valid one given ("Invalid App ID"), a token that
  // fails its checks (status 4 also comes), a service that refused this
  // process, or a start from a callback while the application's stop is in
  // effect. Only the token checks report a status; after any other -1 none
  // comes.
  virtual int32_t start() = 0;
  // Ends the connection, connected or not, and cancels the file transfers
  // and link previews under way (each reports its failure); waits for
  // nothing. A callback may call it.
  virtual int32_t stop() = 0;
  virtual int32_t setForeground() = 0;
  // Waits, after stop, for the worker thread to end and for every transfer
  // and preview the library started to end: once it returns, nothing the
  // library started calls the listener again, and the listener may be
  // freed. A later start runs as before. From a callback on one of the
  // library's threads it returns at once (that thread cannot wait for
  // itself); a listener must not wait for the thread that joins.
  virtual int32_t join() = 0;
  virtual uint32_t getSelfUid() = 0;
  // The own address, NULL while none is known. The text is the
  // library's and stays valid, unchanged, until the engine is released
  // (another account's login does not free it). Any thread.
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
// The library file's program entry: prints the banner line and ends the
// process at once with status 1. Not for applications to call.
[[noreturn]] void kestro_info(void);
}

// The entry points' types, for an application that finds them with dlsym.
typedef Kestro* (*KestroInstanceFn)(int32_t);
typedef Kestro* (*KestroPythonInstanceFn)(int32_t, const char*, const char*);
typedef KestroMessage* (*KestroMessageInstanceFn)(const char*, uint32_t);
typedef int32_t (*KestroInterfaceVersionFn)(void);
typedef int32_t (*KestroIsUTF8Fn)(const char*, int32_t);
