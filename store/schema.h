// The database schema (version 18) and the upgrades of older databases.
//
// The schema is a fixed list of SCHEMA_STATEMENTS statements (tables
// messages, files, contacts, synced, locs, lsubs, settings, blocked, mstatus,
// members and their indexes), every one "if not exists". The version is kept
// in the settings table under "dbschema"; the first initialisation's time
// (ms) under "initts"; "mfm" marks the one-time move of message flag bits.
//
// createTable runs whenever a database is opened. A database at version 18
// is left alone but for the indexes added to it since (SCHEMA_ADDED_INDEXES
// last statements; files with them still open in earlier versions), made
// when missing. Any other runs every schema statement (a failure is logged
// and the rest still run), the upgrade steps of the versions it is older
// than, and the schema statements again, all in one transaction; version 18
// is stored only when the data moves of the steps and that second pass
// succeeded, so a database that could not be completed is tried again at its
// next open.
#pragma once

#include <cstdint>

struct MessageStore;

enum : int32_t {
  SCHEMA_VERSION = 18,
  SCHEMA_STATEMENTS = 47,
  SCHEMA_ADDED_INDEXES = 2,  // the last statements: indexes added at version 18
};

// The rows a "read" of an own message marks (below read, not waiting): the
// condition of index imarkread, which the marking statement
// repeats word for word so that the planner takes them.
#define SCHEMA_MARK_READ_ROWS "status < 3 and status != 0"

#define SCHEMA_VERSION_KEY "dbschema"
#define SCHEMA_INIT_TIME_KEY "initts"
#define SCHEMA_FLAGS_MOVED_KEY "mfm"

// The schema statements, in the order they run.
extern const char* const kSchemaStatements[SCHEMA_STATEMENTS];

// Creates or upgrades the schema of the store's open database, in one
// transaction. 0; -1 when the database is not open, its version cannot be
// read, or the transaction could not be written (nothing of the upgrade is
// then in the file: the next open tries again).
int createTable(MessageStore* store);
// Table groups of resetTables.
enum : uint32_t {
  RESET_MESSAGES = 1,  // messages, their statuses, group members
  RESET_CONTACTS = 2,  // contacts and synced addresses
  RESET_SETTINGS = 4,  // settings (the engine's saved state among them)
};

// Empties the tables of the mask's groups, then createTable (a new "initts"
// once the settings are gone). The schema markers ("dbschema", "mfm") and
// the owner's "uid" survive RESET_SETTINGS: the schema is still current, and
// its upgrade steps must not run again over the rows kept; so do the
// store's own rows (told record and notes, store/settings_store.h). 0, or -1 when the
// database is not open.
int resetTables(MessageStore* store, uint32_t mask);
// 1 when one of the table's stored statements mentions the column with a
// blank on both sides (SQLite's LIKE, case-insensitive), else 0.
int hasColumn(MessageStore* store, const char* table, const char* column);
// Adds the column (and, when index is given, an index of that name on it).
// 0 when added, -1 when the column already exists; statement failures are
// only logged.
int createColumn(MessageStore* store, const char* table, const char* column, const char* type, const char* index);
// Moves one message-flag bit (old_bit, new_bit are bit values) in every row.
// 0, or -1 when a statement failed.
int migrateMessageFlags(MessageStore* store, uint64_t old_bit, uint64_t new_bit);
// Moves the contacts' sync bits (contact flag bits 12, 13, 16, 17) into
// table synced as sync bits 0 to 3, then clears contact flag bits 12, 13,
// 16 to 19 in every row. 0; -1 when an address could not be moved (the bits
// then stay in the contacts, and the schema version is not raised).
int MigrateContactFlags(MessageStore* store);
