// The loopback service over plain TCP for tests of the service itself, with
// raw clients instead of engines: system uid 9 with address "svc", the
// accounts alice (1001), bob (1002), carol (1003) and dave (1004), and alice
// and bob logged in.
#pragma once

#include <gtest/gtest.h>

#include "support/test_service.h"
#include "support/ts_raw_client.h"

constexpr uint32_t kRawSystemUid = 9;

class RawServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.tls = 0;
    config_.system_uid = kRawSystemUid;
    config_.system_address = "svc";
    ASSERT_EQ(0, test_service_start(&ts_, &config_));
    const char* names[] = {"alice", "bob", "carol", "dave"};
    for (uint32_t i = 0; i < 4; i++) {
      accounts_[i].uid = 1001 + i;
      accounts_[i].address = names[i];
      accounts_[i].aid = config_.aid;
      accounts_[i].tid = 7000001 + i;
      ASSERT_EQ(0, test_service_add_account(&ts_, &accounts_[i]));
    }
    ASSERT_EQ(0, ts_raw_login(&alice_, &ts_, &accounts_[0]));
    ASSERT_EQ(0, ts_raw_login(&bob_, &ts_, &accounts_[1]));
  }
  void TearDown() override {
    ts_raw_close(&alice_);
    ts_raw_close(&bob_);
    test_service_stop(&ts_);
  }

  TestServiceConfig config_;
  TestService ts_;
  TsAccount accounts_[4];  // alice, bob, carol, dave
  TsRawClient alice_, bob_;
};
