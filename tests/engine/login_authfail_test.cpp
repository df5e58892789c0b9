// Authentication failures of the login. The service's refusal holds the
// engine for the life of the process, so these run in a program of their own.
#include <string>

#include "connection_fixture.h"
#include "engine/login.h"
#include "engine/session_state.h"
#include "support/log_capture.h"

TEST_F(LoginFixture, AuthenticationFailureStopsForGood) {
  CAPI* e = engine();
  TsLoginAction fail;
  fail.kind = TS_LOGIN_RESULT;
  fail.code = 0xC5;
  fail.arg = 0x08000002;  // bit 27: 2 * 64 s
  test_service_script_login(&service_, fail);
  LogCapture log;
  EXPECT_EQ(-1, start_login(e));
  EXPECT_EQ(CONN_AUTH_FAILED, e->get_connection_status());
  EXPECT_EQ(1u, log.count("kestro api has stopped due to an authentication failure.\n"));
  EXPECT_EQ(1, e->service_refused.load());
  EXPECT_EQ(0u, e->get_uid());
  EXPECT_EQ(1, login_refused_by_auth(e));
  uint64_t left = 0;
  ASSERT_EQ(1, is_held(e, &left));
  EXPECT_EQ(128000000u, left);  // on a clock that stood still

  // Every later attempt is refused at once; a new token is refused and
  // takes over nothing.
  EXPECT_EQ(-4, start_login(e));
  std::string token = alice_.text;
  EXPECT_EQ(-1, e->set_credentials(token.c_str()));
  EXPECT_EQ(0u, e->get_uid());
  EXPECT_EQ(CONN_AUTH_FAILED, e->get_connection_status());
}

TEST_F(LoginFixture, WrongCookieIsRefusedByTheService) {
  // A token the service knows by id and account, with other secret bytes:
  // the service's own digest check fails the answer to its challenge.
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1002;
  spec.tid = 7000000;
  TestToken forged;
  ASSERT_EQ(0, test_token_mint(&spec, &forged));
  TsAccount account;
  account.uid = 1002;
  account.address = "bob";
  account.aid = 77;
  account.tid = 7000000;
  account.cookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  account.app_id = app_id_;
  ASSERT_EQ(0, test_service_add_account(&service_, &account));
  CAPI* e = engine(forged.text);
  LogCapture log;
  EXPECT_EQ(-1, start_login(e));
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ("bad digest", logins[1].verdict.substr(0, 10));
  EXPECT_EQ(CONN_AUTH_FAILED, e->get_connection_status());
  EXPECT_EQ(1, e->service_refused.load());
}
