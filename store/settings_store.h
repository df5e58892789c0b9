// The settings table store: name/value rows of table settings (name, val
// text, vb blob). The schema version and uid keys, the DBApp settings
// operations and the engine's saved state all go through it.
//
// Names, patterns and values are bound as parameters, never written into
// statements. A name that contains "%" is a LIKE pattern for deleting,
// counting and listing.
//
// Rows whose name starts with SETTINGS_OWN_PREFIX are the store's own (its
// told record and notes, store/told.h): the calls below refuse to write such
// a name, and no name, pattern or listing of theirs reads, counts or
// deletes such a row.
#pragma once

#include <cstdint>

// The store's own rows: names from SETTINGS_OWN_PREFIX up to, not
// including, SETTINGS_OWN_END (compared byte by byte).
#define SETTINGS_OWN_PREFIX "\001kestro."
#define SETTINGS_OWN_END "\001kestro/"

#include "runtime/pool.h"  // Blob

class INotify;
struct MessageStore;

// Whether name is one of the store's own (SETTINGS_OWN_PREFIX).
bool settings_own_name(const char* name);
// Inserts (insert != 0: "insert or ignore") or updates the text value of a
// name. The number of rows changed (1 or 0), 0 when the step failed
// (logged), -1 for a NULL name or value, a name of the store's own, no
// database or a failed prepare.
int insertOrUpdateKey(MessageStore* store, const char* name, const char* value, int insert);
// Update, else insert. 0 when the value is stored, else -1.
int setKey(MessageStore* store, const char* name, const char* value);
// Stores len bytes as the binary value of name (inserted or replaced). The
// number of rows changed, 0 when the step failed (logged), -1 for a NULL
// name, a name of the store's own, NULL bytes, a length of 0 or below, no
// database or a failed prepare.
int setKeyBinary(MessageStore* store, const char* name, const void* bytes, int32_t len);
// Deletes the rows of name (or of every name the pattern matches). Rows
// deleted, or -1 (also for a NULL name).
int deleteKey(MessageStore* store, const char* name);
// Counts the rows of name (or pattern) whose text value equals value (or
// matches it when it holds "%"; any value when NULL). The count, or -1 for a
// NULL name, no database or a failed prepare.
int countKeys(MessageStore* store, const char* name, const char* value);
// Visits the rows of name (or pattern; every row when name is NULL). With a
// name and out, *out is set to NULL and the first row with a text value gets
// a malloc'd copy of it in *out (the caller frees it), which ends the visit;
// the listener is then not used. Otherwise each row goes to the listener's
// on_setting (name, value), and a negative answer ends the visit. The number
// of rows visited, or -1: no database, neither out nor a listener, no name
// and no listener, or a failed prepare.
int getKeys(MessageStore* store, const char* name, char** out, INotify* listener);
// Empties out, then gives it the binary value of name as a malloc'd copy
// with a NUL after it (out->len not counting the NUL; the caller frees
// out->data). A missing or empty value leaves out empty. 0, or -1 without a
// database or on a failed prepare.
int getKeyBinary(MessageStore* store, const char* name, Blob* out);
