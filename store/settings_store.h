// The settings table store: name/value rows of table settings (name, val
// text, vb blob). The schema version and uid keys, the DBApp settings
// operations and the engine's saved state all go through it.
//
// Names and values are bound as parameters, never written into statements.
#pragma once

#include <cstdint>

struct MessageStore;

// Inserts (insert != 0: "insert or ignore") or updates the text value of a
// name. The number of rows changed (1 or 0), 0 when the step failed
// (logged), -1 for a NULL name or value, no database or a failed prepare.
int insertOrUpdateKey(MessageStore* store, const char* name, const char* value, int insert);
// Update, else insert. 0 when the value is stored, else -1.
int setKey(MessageStore* store, const char* name, const char* value);
