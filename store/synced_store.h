// The synced table store: table synced (id, address unique, f, u) holds,
// for every address the account syncs with the service, its sync flags (f:
// low 16 bits the flags, high 16 bits the version) and the mark u (1 while
// the row still has to be reported). The row id doubles as a change counter:
// a row that changes gets a new id, which moves it behind the position the
// service has taken.
//
// Every value (addresses, flags, masks, ids) is bound as a parameter.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

struct MessageStore;
struct ProfileRecord;
struct TlvCursor;

enum : uint32_t {
  SYNCED_ROW_PARAMS = 3,        // (address, f, u) of one upserted row
  SYNCED_CLAUSE_PARAMS = 3,     // mask, mask, u of the conflict clause
  SYNCED_MARK_REPORT = 0x8000,  // added to a row's flags in a request while u is set
  SYNCED_CHECKED = 0xf000,      // check_synced_contacts: marks a found address's type
  SYNCED_MAP_ABOVE = 4,         // check_synced_contacts indexes more addresses than this
};

// Upserts count counted addresses (empty ones are skipped) with f = value
// and u. Each row binds (?, ?, ?); a statement takes as many rows as the
// connection's parameter limit allows (SQLITE_LIMIT_VARIABLE_NUMBER, less
// the clause's three). On a conflict the bits of mask take the new value and
// the others keep theirs; the row gets a new id always (changed != 0) or only
// when its flags change. 0; -1 when no buffer could be allocated (nothing
// written) or when a batch failed (later batches still run).
int addContactsToSync(MessageStore* store, const Blob* addresses, int32_t count, uint64_t value, uint32_t mask,
                      int32_t changed, int32_t u);
// addContactsToSync with value (flag B ? (flag A ? 3 : 2) : (flag A ? 1 : 0))
// | version << 16.
int addContactsToSyncFlags(MessageStore* store, const Blob* addresses, int32_t count, int32_t flag_a, int32_t flag_b,
                           uint32_t version, uint32_t mask, int32_t changed, int32_t u);
// Takes the flags the service sent for address (a contact-sync reply). A new
// address, or one still marked u, is stored with them (u 0). Equal flags
// change nothing. With resync the stored flags are written again as changed,
// so they go back to the service. Otherwise the service's flags replace the
// stored ones unless the row changed after last_row (its id is higher). The
// effective flags, low 16 bits.
uint32_t resetContactToSync(MessageStore* store, const Blob* address, uint32_t flags, uint32_t version, int32_t resync,
                            uint64_t last_row);
// Encodes a contact-sync request into buf: the record's fields and, as list
// items, the addresses of the rows after after_id in id order that carry the
// first row's flags (tag 16 the low, tag 13 the high 16 bits; 0x8000 added
// while u is set), at most limit of them; tag 19 the last row's id. 0, or -1
// when the query failed (the record is still encoded). The caller takes the
// length from the cursor.
int encodeContactsToSync(MessageStore* store, TlvCursor* enc, uint8_t* buf, uint32_t size, ProfileRecord* rec,
                         uint64_t after_id, int32_t limit);
// Looks up count counted addresses: each with text gets its length filled
// when 0 and its type set to (f & 0x0fff) | SYNCED_CHECKED when it has a
// row, else 0. The number found; -1 when no address has text or a query
// failed.
int check_synced_contacts(MessageStore* store, Blob* addresses, int32_t count);
// The sync flags (f) of address, or -1 when it has no row (or without a
// database).
int64_t getSyncedFlags(MessageStore* store, const char* address);
// Bit 0 / bit 1 of the stored flags; 0 without a row or when f <= 0.
int hasSyncFlag1(MessageStore* store, const char* address);
int hasSyncFlag2(MessageStore* store, const Blob* address);
// Rows of address (0 or 1).
int countSynced(MessageStore* store, const Blob* address);
// Every synced address joined by ",", malloc'd (the caller frees it); NULL
// when none.
char* getSyncedAddresses(MessageStore* store);
