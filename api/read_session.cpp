// ReadSession: query options, the lazy opening of the store session, and
// the rows it passes on to the application's listener.
#include "api/read_session.h"

#include <cstdlib>
#include <new>

#include "runtime/strutil.h"
#include "store/read_session.h"

namespace {

// One mask for the three call statuses, so includeCallLog(0) also clears a status that was
// switched on singly.
constexpr uint32_t kCallLog = RS_STATUS_21 | RS_STATUS_22 | RS_STATUS_23;

}  // namespace

ReadSession::ReadSession(IKestro* engine_in, const char* peer_in, uint32_t gid_in, const char* query_in,
                         KestroListener* target_in)
    : id(0),
      engine(engine_in),
      flags(0),
      peer(str_duplicate(peer_in)),
      query(str_duplicate(query_in)),
      gid(gid_in),
      target(target_in),
      closed(0) {}

// The store would otherwise keep this object as the listener of the session.
ReadSession::~ReadSession() {
  // An id of 0 means the store was never given this object, and closed means RS_CLOSE was already
  // sent.
  if (id && !closed) close();
  free(peer);
  free(query);
}

// The non-zero id makes this act on the existing session, where open passes 0 to get a new one.
uint32_t ReadSession::change(uint32_t change_flags) {
  return engine->read_session_open(id, change_flags, 0, peer, gid, query, this);
}

int32_t ReadSession::read(int32_t count) {
  // Does nothing once there is an id. If opening gave 0, the next read or sync tries again.
  open();
  return engine->read_session_read(id, count);
}

// A closed session keeps its id: it is never opened again.
int32_t ReadSession::open() {
  // The collected flags are handed over only here, so a setter called later alters the field but
  // not the store session.
  if (id == 0) id = engine->read_session_open(0, flags, 0, peer, gid, query, this);
  return 0;
}

int32_t ReadSession::close() {
  // Closing before the first read leaves closed at 0, so a later read can still open the session.
  if (id == 0) return 0;
  closed = 1;
  return (int32_t)change(RS_CLOSE);
}

int32_t ReadSession::sync(int32_t count) {
  open();
  return engine->read_session_sync(id, count);
}

// Before opening, the choice is kept in flags for open to pass on. Afterwards it goes straight to
// the store as the whole change, RS_RECEIPTS or 0, and flags keeps its old value.
int32_t ReadSession::enableReadReceipt(int32_t on) {
  if (id == 0) {
    set_flags(RS_RECEIPTS, on);
    return 0;
  }
  return (int32_t)change(on ? (uint32_t)RS_RECEIPTS : 0u);
}

void ReadSession::set_flags(uint32_t bits, int32_t on) {
  if (on) flags |= bits;
  else flags &= ~bits;
}

void ReadSession::setSummary(int32_t on) { set_flags(RS_SUMMARY, on); }
void ReadSession::setAscending(int32_t on) { set_flags(RS_ASCENDING, on); }
void ReadSession::setFilesOnly(int32_t on) { set_flags(RS_FILES_ONLY, on); }
void ReadSession::setSelectedStatusesOnly(int32_t on) { set_flags(RS_LISTED_STATUSES, on); }
void ReadSession::includeStatus21(int32_t on) { set_flags(RS_STATUS_21, on); }
void ReadSession::includeStatus22(int32_t on) { set_flags(RS_STATUS_22, on); }
void ReadSession::includeStatus23(int32_t on) { set_flags(RS_STATUS_23, on); }
void ReadSession::includeCallLog(int32_t on) { set_flags(kCallLog, on); }

// CKestro::on_message_bundle gets here through params->listener, so the message is valid only
// during this call.
int32_t ReadSession::onMessage(KestroMessage* message) { return target ? target->onMessage(message) : 0; }

int32_t ReadSession::onMessageUpdate(KestroMessage* message) { return target ? target->onMessageUpdate(message) : 0; }

KestroReadSession* read_session_object_new(IKestro* engine, const char* peer, uint32_t gid, const char* query,
                                           KestroListener* target) {
  return new (std::nothrow) ReadSession(engine, peer, gid, query, target);
}
