// Operations of store areas that are not built yet, which the receive and
// send paths and the control codes already call: the members table, file copies between
// rows and the handlers of control codes of those areas. Each has the
// signature its area gives it; until that area lands, its checks pass and
// its notices do nothing. The area that builds one moves it out of here
// (and out of awaiting.cpp).
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;
struct MessageStore;
struct PeerEntry;

// ---- Tables -------------------------------------------------------------------

// Copies the file fields of row from to row to. Changed rows, or -1.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to);
