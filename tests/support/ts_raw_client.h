// A client of the loopback service that speaks raw frames over plain TCP,
// for tests of the service itself without the library: it logs an account in
// (the service accepts it without a digest), sends batches of records and
// reads the records pushed to it.
//
//   TsRawClient c;
//   ASSERT_EQ(0, ts_raw_login(&c, &service, &alice));   // config.tls = 0
//   ASSERT_EQ(0, ts_raw_send(&c, {record}));           // acknowledged
//   TsItems rec;
//   ASSERT_EQ(1, ts_raw_next(&c, &rec, 10000));
//   ts_raw_close(&c);
//
// Each push frame read is acknowledged by the argument of the next batch.
#pragma once

#include <cstdint>
#include <vector>

#include "support/test_service.h"

struct TsRawClient {
  int fd = -1;                  // the connection (-1: none)
  uint16_t seq = 0;             // sequence (tag 17) of the last batch sent
  uint32_t push_arg = 0;        // argument of the last push frame read
  std::vector<TsItems> queued;  // records read and not taken yet, oldest first
  ~TsRawClient();
};

// Connects to the service and logs the account in (a TS_LOGIN_ACCEPT script
// for its uid is queued first). 0, or -1.
int ts_raw_login(TsRawClient* c, TestService* ts, const TsAccount* account);
// One batch of these records (the next sequence); waits up to 10 s for its
// acknowledgement, keeping the records pushed meanwhile. 0, or -1.
int ts_raw_send(TsRawClient* c, const std::vector<TsMessage>& records);
// The next pushed record's items (after its start item): 1, 0 when none came
// within timeout_ms, -1 when the connection ended.
int ts_raw_next(TsRawClient* c, TsItems* rec, int timeout_ms);
void ts_raw_close(TsRawClient* c);
