// A client of the loopback service (support/test_service.h) made of raw
// frames over plain TCP, without the client library: for tests of the
// service's own side. It logs in with the account's token id and account id
// (the service must accept the login: TS_LOGIN_ACCEPT, or a matching tag 30),
// sends batches of records and reads the records the service pushes.
//
//   TsRawClient c;
//   ASSERT_TRUE(ts_raw_login(&c, service, account));
//   ASSERT_TRUE(ts_raw_send(&c, record));   // record names the recipient
//   TsItems rec;
//   ASSERT_TRUE(ts_raw_next_record(&c, &rec));
#pragma once

#include <cstdint>
#include <vector>

#include "support/test_service.h"

struct TsRawClient {
  int fd = -1;                   // owned; closed by the destructor
  uint16_t seq = 0;              // sequence of the last batch sent
  std::vector<TsItems> records;  // pushed records read, not yet taken
  ~TsRawClient();
};

// Connects to 127.0.0.1 and logs in; true when the service answered type 0.
bool ts_raw_login(TsRawClient* c, const TestService& ts, const TsAccount& account);
// One frame out of items / the next frame in (10 s at most).
bool ts_raw_send_frame(TsRawClient* c, uint8_t kind, uint32_t arg, const TsItems& items);
bool ts_raw_read_frame(TsRawClient* c, uint8_t* type, std::vector<uint8_t>* body);
// A batch (the next sequence) holding one record; m names its recipient.
bool ts_raw_send(TsRawClient* c, const TsMessage& m);
// The next pushed record's items (after its start item); frames that are no
// pushes are skipped.
bool ts_raw_next_record(TsRawClient* c, TsItems* rec);
