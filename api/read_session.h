// ReadSession: the application's read session over one store session
// (DBApp's read_session_*).
//
// A ReadSession collects the query flags until its first read or sync opens
// the store session, and is the KestroListener the store hands that
// session's rows to: it passes them on to the listener the application gave.
// It is used by one application thread at a time; the rows of read arrive
// on that thread during the call. Deleting an open session closes it first,
// so the store keeps no pointer to a destroyed object.
#pragma once

#include <cstdint>

#include "engine/interfaces.h"
#include "kestro/kestro.h"

class ReadSession : public KestroReadSession, public KestroListener {
 public:
  // peer and query are copied (NULL stays NULL); target may be NULL (rows
  // are then dropped). The engine outlives the object.
  ReadSession(IKestro* engine, const char* peer, uint32_t gid, const char* query, KestroListener* target);
  // Closes a session that is open and not closed yet, then frees the copies.
  ~ReadSession() override;

  // ---- KestroReadSession -----------------------------------------------------
  int32_t read(int32_t count) override;
  int32_t open() override;
  int32_t close() override;
  int32_t sync(int32_t count) override;
  int32_t enableReadReceipt(int32_t on) override;
  void setSummary(int32_t on) override;
  void setAscending(int32_t on) override;
  void setFilesOnly(int32_t on) override;
  void setSelectedStatusesOnly(int32_t on) override;
  void includeStatus21(int32_t on) override;
  void includeStatus22(int32_t on) override;
  void includeStatus23(int32_t on) override;
  void includeCallLog(int32_t on) override;

  // ---- KestroListener: the rows of the store session --------------------------
  int32_t onMessage(KestroMessage* message) override;
  int32_t onMessageUpdate(KestroMessage* message) override;
  int32_t onMessageStatus(KestroMessage* message) override { return 0; }
  int32_t onPresence(KestroPresence* presence) override { return 0; }
  int32_t onConnectionStatus(int32_t status) override { return 0; }
  void onEndToEndStatus(const char* peer, int32_t state) override {}

  uint32_t id;             // the store session's id; 0 until opened; kept after close
  IKestro* engine;         // the engine the session runs on; not owned
  uint32_t flags;          // RS_* flags the store gets at opening; 0 at creation
  char* peer;              // heap copy; NULL for none
  char* query;             // heap copy; NULL for none
  uint32_t gid;            // 0 for none
  KestroListener* target;  // the application's listener for the rows; NULL: rows dropped; not owned
  int32_t closed;          // 1 once close reached the store

 private:
  // flags with bits set (on non-zero) or cleared.
  void set_flags(uint32_t bits, int32_t on);
  // read_session_open on the open session with flags.
  uint32_t change(uint32_t change_flags);
};
