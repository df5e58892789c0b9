// Session state: the "g_data" blob field by field across an engine restart
// (through a SQLite settings file), its prefix and check items, blobs of
// another user or build, the location fixes rebuilt from it, the older
// settings it replaced, the owner file "DB.SHA256", and the text and buffer
// fields of the block.
#include "engine/session_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/servers.h"
#include "kestro/engine_entry.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/file_calls.h"
#include "runtime/files.h"
#include "runtime/geo.h"
#include "runtime/tlv.h"
#include "support/log_capture.h"

namespace {

IKestro* g_engines[1024];
size_t g_engine_count = 0;

CAPI* make_engine(const char* folder = nullptr) {
  IKestro* e = query_kestro_base(folder, 0);
  if (g_engine_count < 1024) g_engines[g_engine_count++] = e;
  return static_cast<CAPI*>(e);
}

std::string make_temp_dir() {
  char buf[] = "/tmp/kestro_session_XXXXXX";
  EXPECT_NE(mkdtemp(buf), nullptr);
  return buf;
}

// Settings kept in memory.
class MemStore : public ISettingsStore {
 public:
  int32_t set_binary(const char* name, const void* data, int32_t len) override {
    if (refuse) return -1;
    sets++;
    binary[name] = std::string(static_cast<const char*>(data), (size_t)len);
    return 1;
  }
  int32_t get_binary(const char* name, Blob* out) override {
    *out = Blob{0, 0, nullptr};
    auto it = binary.find(name);
    if (it == binary.end()) return 0;
    out->data = static_cast<uint8_t*>(malloc(it->second.size() + 1));
    memcpy(out->data, it->second.data(), it->second.size());
    out->data[it->second.size()] = 0;
    out->len = (uint32_t)it->second.size();
    return 0;
  }
  uint64_t get_int(const char* name, uint64_t d) override {
    auto it = ints.find(name);
    return it == ints.end() ? d : it->second;
  }
  int32_t remove(const char* name) override {
    removed.push_back(name);
    ints.erase(name);
    binary.erase(name);
    return 0;
  }
  int32_t reset(uint32_t mask) override {
    resets.push_back(mask);
    return 0;
  }
  std::map<std::string, std::string> binary;
  std::map<std::string, uint64_t> ints;
  std::vector<std::string> removed;
  std::vector<uint32_t> resets;
  int sets = 0;
  bool refuse = false;
};

// Settings in a SQLite file: what a restarted process finds again.
class SqliteStore : public ISettingsStore {
 public:
  explicit SqliteStore(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec("create table if not exists settings (name text primary key, vb blob, vi integer)");
  }
  ~SqliteStore() { sqlite3_close(db_); }
  int32_t set_binary(const char* name, const void* data, int32_t len) override {
    sqlite3_stmt* st = prepare("insert or replace into settings (name, vb) values(?, ?)");
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, data, len, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? sqlite3_changes(db_) : 0;
  }
  int32_t get_binary(const char* name, Blob* out) override {
    *out = Blob{0, 0, nullptr};
    sqlite3_stmt* st = prepare("select vb from settings where name=?");
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      int n = sqlite3_column_bytes(st, 0);
      if (n > 0) {
        out->data = static_cast<uint8_t*>(malloc((size_t)n + 1));
        memcpy(out->data, sqlite3_column_blob(st, 0), (size_t)n);
        out->data[n] = 0;
        out->len = (uint32_t)n;
      }
    }
    sqlite3_finalize(st);
    return 0;
  }
  uint64_t get_int(const char*, uint64_t d) override { return d; }
  int32_t remove(const char* name) override {
    sqlite3_stmt* st = prepare("delete from settings where name=?");
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    return 0;
  }
  int32_t reset(uint32_t) override { return 0; }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK);
    return st;
  }
  sqlite3* db_ = nullptr;
};

// The stored blob handed to load_settings as the engine's start-up does.
int load_from(CAPI* e, ISettingsStore* store) {
  Blob b;
  store->get_binary(SESSION_SETTING_NAME, &b);
  if (!b.data) return -2;
  int r = load_settings(e, b.data, b.len);
  if (r != 0) free(b.data);  // kept by the engine only when loaded
  return r;
}

// The blob's body without its mask.
std::vector<uint8_t> plain_body(const std::string& blob) {
  size_t n = (uint8_t)blob[0];
  std::vector<uint8_t> body(blob.begin() + (long)n, blob.end());
  for (size_t i = 0; i < body.size(); i++) body[i] ^= (uint8_t)blob[i % n];
  return body;
}

// A blob made from a plain body with a prefix of length n.
std::string masked(const std::vector<uint8_t>& body, size_t n) {
  std::string blob(n, '\0');
  blob[0] = (char)n;
  for (size_t i = 1; i < n; i++) blob[i] = (char)(37 * i + 11);
  for (size_t i = 0; i < body.size(); i++) blob.push_back((char)(body[i] ^ (uint8_t)blob[(n + i) % n]));
  return blob;
}

// A body from items, with or without the check items.
std::vector<uint8_t> body_of(const std::vector<std::pair<uint16_t, std::string>>& items, bool checks) {
  std::vector<uint8_t> out(4096);
  TlvCursor c;
  tlv_init(&c, out.data(), (uint32_t)out.size());
  for (auto& it : items) tlv_add(&c, it.first, (uint32_t)it.second.size(), it.second.data(), 0);
  if (checks) {
    uint32_t len = (uint32_t)c.pos;
    uint64_t crc = crc64_compute(out.data(), len);
    tlv_add(&c, 46, 8, &crc, 1);
    tlv_add(&c, 45, 4, &len, 1);
  }
  out.resize((size_t)c.pos);
  return out;
}

int load_blob(CAPI* e, const std::string& blob) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(blob.size()));
  memcpy(copy, blob.data(), blob.size());
  int r = load_settings(e, copy, (uint32_t)blob.size());
  if (r != 0) free(copy);
  return r;
}

std::string le(uint64_t v, size_t width) { return std::string(reinterpret_cast<const char*>(&v), width); }

// ---------------------------------------------------------------------------
// Every saved field: a setter and a reader per field.
// ---------------------------------------------------------------------------

// needs: a field that must be set too for this one to be saved.
struct Field {
  const char* name;
  std::function<void(CAPI*, uint64_t)> set;
  std::function<uint64_t(CAPI*)> get;
  uint64_t value;
  const char* needs;
};

#define SF(field, v, ...)                                                                                           \
  Field {                                                                                                           \
#field, [](CAPI* e, uint64_t x) { e->session->field = (std::remove_reference_t<decltype(e->session->field)>)x; }, \
        [](CAPI* e) { return (uint64_t)e->session->field; }, v, "" __VA_ARGS__ \
  }
#define EF(field, v)                                                                                                 \
  Field {                                                                                                            \
#field,                                                                                                          \
        [](CAPI * e,                                                                                                 \
           uint64_t                                                                                                  \
               x) { e->field = (std::remove_reference_t<decltype(e->field)>)x; },                                    \
                                                                               [](CAPI *                             \
                                                                                  e) { return (uint64_t)e->field; }, \
                                                                                                                  v, \
                                                                                                                  "" \
  }
#define AF(field, v)                                                                                                   \
  Field {                                                                                                              \
#field, [](CAPI * e, uint64_t x) { e->field.store(x); }, [](CAPI * e) { return (uint64_t)e->field.load(); }, v, "" \
  }

std::vector<Field> saved_fields() {
  const uint64_t ahead = 4000000000000000ull;  // windows that are still open (until 2096)
  return {
      AF(installation_id, 0x01020304u),
      SF(options, 0x10),
      SF(location_flags, 0x20),
      AF(linked_uid, 4242),
      SF(msgid_bits, 0xA5),
      SF(login_token_id, 0x1122334455667788ull),
      SF(refused_token_id, 0x99),
      SF(login_gateway, 0xAABBCCDDEEFFull),
      SF(server_time_us, 1700000000123456ull),
      SF(server_time_local_us, 987654321),
      EF(server_flags, 0x10040),
      EF(worker.batch_arg, 77),
      SF(login_response_s, 1700000001),
      AF(worker.last_attempt_s, 1700000002),
      SF(last_activity_s, 1700000003),
      AF(worker.hold_until_us, 5555555555ull),
      SF(refusal_type, 0xC1),
      SF(failed_logins, 3),
      SF(authfail_clears, 2),
      EF(servers.connect_estimate_us[0], 12000000),
      EF(servers.connect_estimate_us[1], 17000000),
      EF(servers.previous_address_key, 0xFEEDFACECAFEull),
      SF(contact_permission, 2),
      SF(login_value_30, 30),
      SF(login_extra[0], 80),
      SF(login_extra[1], 81),
      SF(login_extra[2], 82),
      SF(maintenance_flags, 1),
      EF(servers.redirect_expiry_s, 1800000000),
      EF(servers.redirect_failures, 2),
      EF(servers.redirect_tid, 0xABCDEF),
      EF(servers.redirect_time_s, 1700000100),
      SF(turn_transport, 6),
      EF(servers.tls_session_saved_s, 1700000200),
      EF(servers.tls_session_tid, 0x7777),
      EF(servers.tls_session_key, 0x8888),
      SF(sync_answer_ms, 1700000000001ull),
      SF(sync_request_ms, 1700000000002ull),
      SF(sync_wait_ms, 1700000000003ull),
      SF(sync_position, 34),
      SF(sync_position_2, 35),
      SF(sync_position_3, 41),
      SF(sync_flags, 36),
      SF(phone_sync_ms, 1700000000128ull),
      SF(phone_sync_counts[0], 129),
      SF(phone_sync_counts[1], 130),
      SF(phone_country, 131),
      SF(loc_sent_position, geo_pack(nullptr, 48.5, 9.25)),
      SF(loc_sent_us, 2000000, "loc_sent_position"),
      SF(loc_sent_accuracy, 12, "loc_sent_position"),
      SF(loc_fix_position, geo_pack(nullptr, 48.75, 9.5), "loc_sent_position"),
      SF(loc_fix_us, 3000000, "loc_sent_position"),
      SF(loc_update_sent_us, 4000000, "loc_sent_position"),
      SF(loc_reported_us, 5000000, "loc_sent_position"),
      SF(loc_manual_position, geo_pack(nullptr, -33.5, 151.25)),
      SF(loc_manual_us, 6000000, "loc_manual_position"),
      SF(loc_manual_expiry_us, 0),
      SF(loc_request_value, 166, "loc_request_end_us"),
      SF(loc_request_end_us, ahead),
      SF(loc_share_value, 168, "loc_share_end_us"),
      SF(loc_share_end_us, ahead + 1),
      // The meter in metres (saved only above 1 cm and with a start time).
      Field{"loc_meter_m", [](CAPI* e, uint64_t x) { e->session->loc_meter_m = (double)x / 2.0; },
            [](CAPI* e) { return (uint64_t)(e->session->loc_meter_m * 2.0); }, 2469, "loc_meter_start_us"},
      SF(loc_meter_start_us, 7000000, "loc_meter_m"),
      SF(loc_meter_end_us, 8000000, "loc_meter_m"),
      SF(loc_visibility, 178),
      SF(loc_searchable_m, 179),
  };
}

// The rest of the block: texts, byte strings, the host and redirect caches,
// the configuration blocks and rate limits.
const uint8_t kCookie[] = {'c', 0, 'k', 0xFF};  // cookies are binary
const uint8_t kTls[] = {0x30, 0x82, 0x01, 0x00, 0x00, 0x42};
const uint8_t kRedirectBody[] = {0x27, 'h', 'o', 's', 't', 0x41, 0x10};
const uint8_t kOwnE2e[] = {0x25, 0x02, 0x00, 0x01};
const uint8_t kSessionConfig[] = {0x84, 0x34, 0x12, 0x00, 0x00, 0x2b, 0x10};  // 4: system uid, 11: batch max

void fill_rest(CAPI* e) {
  linked_address_set(e, "linked@example", 14);
  state_set_text(e, const_cast<char**>(&e->push_tokens_acked[0]), "push-zero", 9);
  state_set_text(e, const_cast<char**>(&e->push_tokens_acked[1]), "push-one", 8);
  state_set_text(e, &e->session->ice_url, "https://ice.example/config", 26);
  state_set_buffer(e, &e->session->e2e_own, kOwnE2e, sizeof kOwnE2e, 0);

  ServerState* sv = &e->servers;
  sv->redirect_body = static_cast<uint8_t*>(malloc(sizeof kRedirectBody));
  memcpy(sv->redirect_body, kRedirectBody, sizeof kRedirectBody);
  sv->redirect_body_len = sizeof kRedirectBody;
  sv->tls_session_bytes = static_cast<uint8_t*>(malloc(sizeof kTls));
  memcpy(sv->tls_session_bytes, kTls, sizeof kTls);
  sv->tls_session_len = sv->tls_session_capacity = sizeof kTls;

  cookie_store(e, "alpha.example", kCookie, sizeof kCookie, 0);
  cookie_store(e, "beta.example", reinterpret_cast<const uint8_t*>("b"), 1, 0);
  sv->cookies[0].used_s = 1700000300;
  sv->cookies[1].used_s = 1700000301;

  HostEntry* h = &sv->entries[0];
  h->name = strdup("svc.example");
  host_entry_add_text(h, "192.0.2.1", 0);
  host_entry_add_text(h, "192.0.2.2", 5);
  host_entry_add_text(h, "2001:db8::1", 0);
  h->resolved_s = 1700000400;
  h->family_flags = 3;
  h->failures = 4;
  // Saved only with a name, addresses and a resolved time.
  sv->entries[1].name = strdup("unresolved.example");
  host_entry_add_text(&sv->entries[1], "192.0.2.9", 0);
  HostEntry* h2 = &sv->entries[2];
  h2->name = strdup("second.example");
  host_entry_add_text(h2, "198.51.100.7", 1);
  h2->resolved_s = 1700000500;

  config_block_store(&e->config.session_raw, kSessionConfig, sizeof kSessionConfig);
  const uint8_t feature[] = {0x48, 0x61, 0x00};  // 8: application name "a"
  config_block_store(&e->config.feature_raw, feature, sizeof feature);
  rate_limit_rebuild(&e->config.message_limit, 10, 60, 0x22);
  rate_limit_hit(&e->config.message_limit);
  rate_limit_hit(&e->config.message_limit);
  rate_limit_rebuild(&e->config.location_limit, 3, 30, 0);
}

void expect_rest(CAPI* e) {
  EXPECT_STREQ(e->linked_address, "linked@example");
  EXPECT_STREQ(e->push_tokens_acked[0], "push-zero");
  EXPECT_STREQ(e->push_tokens_acked[1], "push-one");
  EXPECT_STREQ(e->session->ice_url, "https://ice.example/config");
  ASSERT_EQ(e->session->e2e_own.len, sizeof kOwnE2e);
  EXPECT_EQ(memcmp(e->session->e2e_own.data, kOwnE2e, sizeof kOwnE2e), 0);

  const ServerState* sv = &e->servers;
  ASSERT_EQ(sv->redirect_body_len, sizeof kRedirectBody);
  EXPECT_EQ(memcmp(sv->redirect_body, kRedirectBody, sizeof kRedirectBody), 0);
  ASSERT_EQ(sv->tls_session_len, sizeof kTls);
  EXPECT_EQ(memcmp(sv->tls_session_bytes, kTls, sizeof kTls), 0);

  ASSERT_EQ(sv->cookie_count, 2u);
  ASSERT_EQ(sv->cookies[0].len, 15u + sizeof kCookie);
  EXPECT_EQ(memcmp(sv->cookies[0].text, "alpha.example::", 15), 0);
  EXPECT_EQ(memcmp(sv->cookies[0].text + 15, kCookie, sizeof kCookie), 0);
  EXPECT_EQ(sv->cookies[0].used_s, 1700000300u);
  EXPECT_STREQ(sv->cookies[1].text, "beta.example::b");
  EXPECT_EQ(sv->cookies[1].used_s, 1700000301u);

  const HostEntry* h = &sv->entries[0];
  ASSERT_STREQ(h->name, "svc.example");
  ASSERT_EQ(h->count, 3);
  EXPECT_STREQ(h->addresses[0].text, "192.0.2.1");
  EXPECT_EQ(h->addresses[1].failures, 5);
  EXPECT_STREQ(h->addresses[2].text, "2001:db8::1");
  EXPECT_EQ(h->resolved_s, 1700000400u);
  EXPECT_EQ(h->family_flags, 3u);
  EXPECT_EQ(h->failures, 4);
  // The unresolved entry was not saved: the next saved one follows.
  ASSERT_STREQ(sv->entries[1].name, "second.example");
  EXPECT_EQ(sv->entries[1].count, 1);
  EXPECT_EQ(sv->entries[1].addresses[0].failures, 1);
  EXPECT_EQ(sv->entries[2].name, nullptr);

  ASSERT_EQ(e->config.session_raw.len, sizeof kSessionConfig);
  EXPECT_EQ(memcmp(e->config.session_raw.data, kSessionConfig, sizeof kSessionConfig), 0);
  // Applied: the decoded block, and the engine's values from it.
  EXPECT_EQ(e->config.session.system_uid, 0x1234u);
  EXPECT_EQ(e->config.session.batch_max, 0x10);
  EXPECT_EQ(e->config.feature_raw.len, 3u);
  RateRule rules[RATE_RULES_MAX];
  rate_limit_get(&e->config.message_limit, rules);
  EXPECT_EQ(rules[0].max, 10);
  EXPECT_EQ(rules[0].window, 60);
  EXPECT_EQ(rules[0].count, 2);
  EXPECT_EQ(rules[1].window, 120);
  rate_limit_get(&e->config.location_limit, rules);
  EXPECT_EQ(rules[0].max, 3);
  EXPECT_EQ(rules[0].window, 30);
}

class SessionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    e = make_engine(dir.c_str());
    session_set_store(e, &mem);
  }
  void TearDown() override {
    for (CAPI* x : stores_set) session_set_store(x, nullptr);
    session_set_store(e, nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  CAPI* engine_with(ISettingsStore* store) {
    CAPI* x = make_engine(dir.c_str());
    session_set_store(x, store);
    stores_set.push_back(x);
    return x;
  }

  std::string dir;
  CAPI* e = nullptr;
  MemStore mem;
  std::vector<CAPI*> stores_set;
};

// ---------------------------------------------------------------------------

TEST_F(SessionStateTest, EveryFieldSurvivesARestart) {
  std::string db = dir + "/settings.db";
  std::vector<Field> fields = saved_fields();
  {
    SqliteStore store(db);
    CAPI* first = engine_with(&store);
    first->uid = 5;
    for (Field& f : fields) f.set(first, f.value);
    fill_rest(first);
    int n = save_settings(first);
    EXPECT_GT(n, 0);
    session_set_store(first, nullptr);
  }
  // Another process: a new engine over the same settings file.
  SqliteStore store(db);
  CAPI* second = engine_with(&store);
  second->uid = 5;
  ASSERT_EQ(load_from(second, &store), 0);
  for (Field& f : fields) EXPECT_EQ(f.get(second), f.value) << f.name;
  EXPECT_EQ(second->session->saved_uid, 5u);
  EXPECT_EQ(second->session->prev_protocol_version, second->protocol_version);
  EXPECT_EQ(second->session->save_pending, 0);
  EXPECT_EQ(second->session->msgid_forced, 0xA);
  EXPECT_EQ(second->session->msgid_values, 0x5);
  expect_rest(second);

  // And what is loaded saves and loads again unchanged.
  MemStore again;
  session_set_store(second, &again);
  ASSERT_GT(save_settings(second), 0);
  CAPI* third = engine_with(&again);
  ASSERT_EQ(load_from(third, &again), 0);
  for (Field& f : fields) EXPECT_EQ(f.get(third), f.value) << f.name;
  expect_rest(third);
}

TEST_F(SessionStateTest, EachFieldAloneRoundTrips) {
  // One field at a time (with what it needs) catches a reader that fills the
  // wrong field.
  std::vector<Field> all = saved_fields();
  auto find = [&](const std::string& name) -> const Field* {
    for (const Field& f : all)
      if (name == f.name) return &f;
    return nullptr;
  };
  for (const Field& f : all) {
    SCOPED_TRACE(f.name);
    std::vector<const Field*> set = {&f};
    for (size_t i = 0; i < set.size(); i++) {
      const Field* need = find(set[i]->needs);
      if (need && std::find(set.begin(), set.end(), need) == set.end()) set.push_back(need);
    }
    MemStore store;
    CAPI* a = engine_with(&store);
    for (const Field* s : set) s->set(a, s->value);
    ASSERT_GT(save_settings(a), 0);
    CAPI* b = engine_with(&store);
    ASSERT_EQ(load_from(b, &store), 0);
    for (const Field& g : all) {
      bool was_set = std::find(set.begin(), set.end(), &g) != set.end();
      EXPECT_EQ(g.get(b), was_set ? g.value : 0) << g.name;
    }
    session_set_store(a, nullptr);
    session_set_store(b, nullptr);
  }
}

TEST_F(SessionStateTest, TwoSavesDifferInBytesNotInFields) {
  e->session->sync_flags = 0x1234;
  e->installation_id = 99;
  ASSERT_GT(save_settings(e), 0);
  std::string first = mem.binary[SESSION_SETTING_NAME];
  ASSERT_GT(save_settings(e), 0);
  std::string second = mem.binary[SESSION_SETTING_NAME];
  EXPECT_NE(first, second);
  for (const std::string& blob : {first, second}) {
    uint8_t n = (uint8_t)blob[0];
    EXPECT_GE(n, 16);
    EXPECT_LE(n, 47);
    CAPI* x = make_engine();
    ASSERT_EQ(load_blob(x, blob), 0);
    EXPECT_EQ(x->session->sync_flags, 0x1234u);
    EXPECT_EQ(x->installation_id, 99u);
  }
  // The prefix lengths of many saves cover the written range.
  std::map<int, int> seen;
  for (int i = 0; i < 400; i++) {
    save_settings(e);
    seen[(uint8_t)mem.binary[SESSION_SETTING_NAME][0]]++;
  }
  EXPECT_EQ(seen.begin()->first, 16);
  EXPECT_EQ(seen.rbegin()->first, 47);
  EXPECT_GT(seen.size(), 24u);
}

TEST_F(SessionStateTest, PrefixLengthBounds) {
  e->session->sync_flags = 7;
  ASSERT_GT(save_settings(e), 0);
  std::vector<uint8_t> body = plain_body(mem.binary[SESSION_SETTING_NAME]);
  struct Case {
    size_t n;
    int result;
  } cases[] = {{16, 0}, {47, 0}, {64, 0}, {15, -1}, {65, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    CAPI* x = make_engine();
    x->session->phone_country = 55;  // a refused blob changes nothing
    EXPECT_EQ(load_blob(x, masked(body, c.n)), c.result);
    EXPECT_EQ(x->session->sync_flags, c.result == 0 ? 7u : 0u);
    EXPECT_EQ(x->session->phone_country, c.result == 0 ? 0 : 55);
  }
  // The prefix must leave a body.
  CAPI* x = make_engine();
  std::string only_prefix(20, 'p');
  only_prefix[0] = 20;
  EXPECT_EQ(load_blob(x, only_prefix), -1);
  EXPECT_EQ(load_settings(x, nullptr, 0), -1);
}

TEST_F(SessionStateTest, EveryFlippedByteIsRefusedAndClears) {
  e->session->sync_flags = 0x55;
  e->session->login_token_id = 0x123456789ull;
  state_set_text(e, &e->session->ice_url, "https://ice.example", 19);
  ASSERT_GT(save_settings(e), 0);
  const std::string blob = mem.binary[SESSION_SETTING_NAME];
  const size_t n = (uint8_t)blob[0];
  CAPI* x = make_engine();
  ASSERT_EQ(load_blob(x, blob), 0);
  for (size_t i = n; i < blob.size(); i++) {
    std::string bad = blob;
    bad[i] ^= 0x01;
    x->session->refused_token_id = 3;  // stands for state loaded earlier
    ASSERT_EQ(load_blob(x, bad), -1) << "byte " << i;
    EXPECT_EQ(x->session->refused_token_id, 0u);
    EXPECT_EQ(x->session->sync_flags, 0u);
    EXPECT_EQ(x->session->ice_url, nullptr);
  }
}

TEST_F(SessionStateTest, CheckItems) {
  CAPI* x = make_engine();
  std::vector<std::pair<uint16_t, std::string>> items = {{36, le(9, 1)}, {22, le(1700000000, 4)}};
  // Without check items the body passes (the CRC-64 of nothing is 0).
  EXPECT_EQ(load_blob(x, masked(body_of(items, false), 16)), 0);
  EXPECT_EQ(x->session->sync_flags, 9u);
  EXPECT_EQ(load_blob(x, masked(body_of(items, true), 16)), 0);
  EXPECT_EQ(x->session->last_activity_s, 1700000000u);

  // A checked length beyond the body is refused, not read past.
  std::vector<uint8_t> body = body_of(items, false);
  uint32_t len = (uint32_t)body.size();
  uint64_t crc = crc64_compute(body.data(), len);
  std::vector<std::pair<uint16_t, std::string>> long_len = items;
  long_len.push_back({46, le(crc, 8)});
  long_len.push_back({45, le(len + 4096, 4)});
  EXPECT_EQ(load_blob(x, masked(body_of(long_len, false), 16)), -1);
  EXPECT_EQ(x->session->sync_flags, 0u);
  // A CRC without its length, or the other way round, is refused.
  std::vector<std::pair<uint16_t, std::string>> crc_only = items;
  crc_only.push_back({46, le(crc, 8)});
  EXPECT_EQ(load_blob(x, masked(body_of(crc_only, false), 16)), -1);
  std::vector<std::pair<uint16_t, std::string>> len_only = items;
  len_only.push_back({45, le(len, 4)});
  EXPECT_EQ(load_blob(x, masked(body_of(len_only, false), 16)), -1);
  // A body of this protocol version always carries them: without them (an
  // item length grown over them, say) it is refused.
  std::vector<std::pair<uint16_t, std::string>> versioned = items;
  versioned.insert(versioned.begin(), {4, le(x->protocol_version, 4)});
  EXPECT_EQ(load_blob(x, masked(body_of(versioned, false), 16)), -1);
  EXPECT_EQ(load_blob(x, masked(body_of(versioned, true), 16)), 0);
  // Check items covering only a front part still pass.
  std::vector<uint8_t> front = body_of({{36, le(9, 1)}}, false);
  std::vector<std::pair<uint16_t, std::string>> partial = items;
  partial.push_back({46, le(crc64_compute(front.data(), front.size()), 8)});
  partial.push_back({45, le(front.size(), 4)});
  EXPECT_EQ(load_blob(x, masked(body_of(partial, false), 16)), 0);
}

TEST_F(SessionStateTest, TextsMustEndInsideTheBlob) {
  CAPI* x = make_engine();
  // The last item is a text without its NUL: the blob's last byte is no end.
  std::vector<uint8_t> body = body_of({{36, le(9, 1)}, {13, "https://ice"}}, false);
  EXPECT_EQ(load_blob(x, masked(body, 16)), 0);
  EXPECT_EQ(x->session->ice_url, nullptr);
  EXPECT_EQ(x->session->sync_flags, 9u);
  body = body_of({{40, std::string("linked\0", 7)}, {10, std::string("tok\0en", 6)}, {11, "no-end"}}, true);
  EXPECT_EQ(load_blob(x, masked(body, 16)), 0);
  EXPECT_STREQ(x->linked_address, "linked");
  EXPECT_STREQ(x->push_tokens_acked[0], "tok");  // ends at its first NUL
  EXPECT_EQ(x->push_tokens_acked[1], nullptr);
  // A cookie entry must carry its NUL as its last byte.
  body = body_of({{64, "h::cookie"}, {65, le(5, 1)}, {64, std::string("g::c\0", 5)}, {65, le(6, 1)}}, true);
  EXPECT_EQ(load_blob(x, masked(body, 16)), 0);
  ASSERT_EQ(x->servers.cookie_count, 1u);
  EXPECT_STREQ(x->servers.cookies[0].text, "g::c");
  EXPECT_EQ(x->servers.cookies[0].used_s, 6u);
  // A value wider than its field leaves 0.
  body = body_of({{36, le(0x0102030405ull, 5)}, {22, le(7, 4)}}, true);
  EXPECT_EQ(load_blob(x, masked(body, 16)), 0);
  EXPECT_EQ(x->session->sync_flags, 0u);
  EXPECT_EQ(x->session->last_activity_s, 7u);
}

TEST_F(SessionStateTest, CachesWithoutClosingItemsStillLoad) {
  // Address texts and cookie texts not followed by their closing items each
  // take their own slot.
  CAPI* x = make_engine();
  std::vector<uint8_t> body = body_of({{146, std::string("10.0.0.9\0", 9)},  // before any 144: ignored
                                       {144, std::string("h.example\0", 10)},
                                       {146, std::string("10.0.0.1\0", 9)},
                                       {146, std::string("10.0.0.2\0", 9)},
                                       {147, le(3, 1)},
                                       {148, le(77, 1)},
                                       {64, std::string("a::1\0", 5)},
                                       {64, std::string("b::2\0", 5)},
                                       {65, le(9, 1)}},
                                      true);
  ASSERT_EQ(load_blob(x, masked(body, 16)), 0);
  const HostEntry* h = &x->servers.entries[0];
  ASSERT_STREQ(h->name, "h.example");
  ASSERT_EQ(h->count, 2);
  EXPECT_EQ(h->addresses[0].failures, 0);
  EXPECT_STREQ(h->addresses[1].text, "10.0.0.2");
  EXPECT_EQ(h->addresses[1].failures, 3);
  EXPECT_EQ(h->resolved_s, 77u);
  ASSERT_EQ(x->servers.cookie_count, 2u);
  EXPECT_STREQ(x->servers.cookies[1].text, "b::2");
  EXPECT_EQ(x->servers.cookies[1].used_s, 9u);
  EXPECT_EQ(x->servers.cookies[0].used_s, 0u);
}

TEST_F(SessionStateTest, BlobOfAnotherUserEmptiesTheStore) {
  CAPI* a = engine_with(&mem);
  a->uid = 5;
  a->session->sync_position = 1234;
  ASSERT_GT(save_settings(a), 0);

  LogCapture log;
  CAPI* b = engine_with(&mem);
  b->uid = 6;
  b->session->sync_flags = 3;  // cleared with the block
  EXPECT_EQ(load_from(b, &mem), -1);
  EXPECT_EQ(b->session->sync_position, 0u);
  EXPECT_EQ(b->session->sync_flags, 0u);
  ASSERT_EQ(mem.resets.size(), 1u);
  EXPECT_EQ(mem.resets[0], 7u);
  EXPECT_TRUE(log.contains("): invalid database: uid 6 db belongs to 5\n"));

  // An engine without a uid takes it; so does the owner.
  CAPI* c = engine_with(&mem);
  EXPECT_EQ(load_from(c, &mem), 0);
  EXPECT_EQ(c->session->sync_position, 1234u);
  CAPI* d = engine_with(&mem);
  d->uid = 5;
  EXPECT_EQ(load_from(d, &mem), 0);
  EXPECT_EQ(mem.resets.size(), 1u);
}

// The application account is part of the owner: what the uid saved under
// another account is another user's, refused and left as it is stored (the
// store is not emptied: the file is that user's). A blob written before the
// account was kept names none, and loads for any account of its uid.
TEST_F(SessionStateTest, BlobOfTheUidUnderAnotherAccountIsAnotherUsers) {
  struct Case {
    const char* name;
    uint32_t saved_account, loading_account;
    int result;
  } cases[] = {
      {"same account", 77, 77, 0},
      {"another account", 77, 78, -1},
      {"saved naming no account", 0, 78, 0},
      {"loaded with no account", 77, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAPI* a = engine_with(&mem);
    a->uid = 5;
    a->app_account_id = c.saved_account;
    a->session->sync_position = 1234;
    ASSERT_GT(save_settings(a), 0);
    const std::string blob = mem.binary[SESSION_SETTING_NAME];
    uint32_t owner = 0, owner_account = 0;
    ASSERT_EQ(0, session_blob_owner(reinterpret_cast<const uint8_t*>(blob.data()), (uint32_t)blob.size(), &owner,
                                    &owner_account));
    EXPECT_EQ(5u, owner);
    EXPECT_EQ(c.saved_account, owner_account);

    const size_t resets = mem.resets.size();
    LogCapture log;
    CAPI* b = engine_with(&mem);
    b->uid = 5;
    b->app_account_id = c.loading_account;
    EXPECT_EQ(c.result, load_from(b, &mem));
    EXPECT_EQ(c.result == 0 ? 1234u : 0u, b->session->sync_position);
    EXPECT_EQ(resets, mem.resets.size()) << "the store was emptied";
    EXPECT_EQ(c.result != 0, log.contains("): invalid database: account 78 db belongs to account 77\n"));
    EXPECT_EQ(blob, mem.binary[SESSION_SETTING_NAME]);
  }
}

TEST_F(SessionStateTest, BlobOfAnotherBuildForgetsTheRedirect) {
  CAPI* a = engine_with(&mem);
  a->protocol_version = 2060000;  // "2.6.0"
  a->servers.redirect_expiry_s = 1800000000;
  a->servers.redirect_failures = 1;
  a->servers.redirect_tid = 42;
  a->servers.redirect_body = static_cast<uint8_t*>(malloc(sizeof kRedirectBody));
  memcpy(a->servers.redirect_body, kRedirectBody, sizeof kRedirectBody);
  a->servers.redirect_body_len = sizeof kRedirectBody;
  a->session->sync_flags = 1;
  ASSERT_GT(save_settings(a), 0);

  CAPI* b = engine_with(&mem);
  ASSERT_EQ(load_from(b, &mem), 0);
  EXPECT_EQ(b->session->prev_protocol_version, 2060000u);
  EXPECT_EQ(b->session->save_pending, 1);
  EXPECT_EQ(b->servers.redirect_expiry_s, 0u);
  EXPECT_EQ(b->servers.redirect_failures, 0u);
  EXPECT_EQ(b->servers.redirect_body, nullptr);
  EXPECT_EQ(b->servers.redirect_body_len, 0u);
  EXPECT_EQ(b->servers.redirect_tid, 42u);
  EXPECT_EQ(b->session->sync_flags, 1u);

  // The same build keeps it.
  a->protocol_version = b->protocol_version;
  ASSERT_GT(save_settings(a), 0);
  CAPI* c = engine_with(&mem);
  ASSERT_EQ(load_from(c, &mem), 0);
  EXPECT_EQ(c->session->save_pending, 0);
  EXPECT_EQ(c->servers.redirect_expiry_s, 1800000000u);
  EXPECT_EQ(c->servers.redirect_body_len, sizeof kRedirectBody);
}

TEST_F(SessionStateTest, LocationFixesAreRebuilt) {
  const uint64_t now = now_us();
  struct Case {
    const char* name;
    uint64_t sent_us, fix_us, manual_expiry;
    bool manual;
    double current_lat;
  } cases[] = {
      {"newer fix becomes current", 1000, 2000, 0, true, 48.75},
      {"sent fix is the newest", 3000, 2000, now + 60000000, true, 48.5},
      {"expired manual location", 1000, 1000, now - 1, false, 48.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore store;
    CAPI* a = engine_with(&store);
    SessionState* s = a->session;
    s->loc_sent_position = geo_pack(nullptr, 48.5, 9.25);
    s->loc_sent_us = c.sent_us;
    s->loc_sent_accuracy = 12;
    s->loc_fix_position = geo_pack(nullptr, 48.75, 9.5);
    s->loc_fix_us = c.fix_us;
    s->loc_manual_position = geo_pack(nullptr, -33.5, 151.25);
    s->loc_manual_us = 777;
    s->loc_manual_expiry_us = c.manual_expiry;
    ASSERT_GT(save_settings(a), 0);
    CAPI* b = engine_with(&store);
    ASSERT_EQ(load_from(b, &store), 0);
    const LocationFix& rep = b->session->loc_reported;
    EXPECT_NEAR(rep.latitude, 48.5, 1e-6);
    EXPECT_NEAR(rep.longitude, 9.25, 1e-6);
    EXPECT_EQ(rep.fix_time, (int64_t)c.sent_us);
    EXPECT_EQ(rep.accuracy, 12.0);
    EXPECT_EQ(rep.type, LOCATION_FIX_DEVICE);
    EXPECT_EQ(rep.valid, 1);
    const LocationFix& cur = b->session->loc_current;
    EXPECT_NEAR(cur.latitude, c.current_lat, 1e-6);
    EXPECT_EQ(cur.fix_time, (int64_t)std::max(c.sent_us, c.fix_us));
    EXPECT_EQ(cur.valid, 1);
    const LocationFix& man = b->session->loc_manual;
    if (c.manual) {
      EXPECT_EQ(man.valid, 1);
      EXPECT_EQ(man.type, LOCATION_FIX_MANUAL);
      EXPECT_NEAR(man.latitude, -33.5, 1e-6);
      EXPECT_EQ(man.fix_time, 777);
    } else {
      EXPECT_EQ(man.valid, 0);
      EXPECT_EQ(man.type, 0);
    }
  }
  // Windows that have closed and a meter below 1 cm are not saved.
  MemStore store;
  CAPI* a = engine_with(&store);
  a->session->loc_request_value = 5;
  a->session->loc_request_end_us = now - 1;
  a->session->loc_share_value = 6;
  a->session->loc_share_end_us = now - 1;
  a->session->loc_meter_m = 0.005;
  a->session->loc_meter_start_us = 1;
  ASSERT_GT(save_settings(a), 0);
  CAPI* b = engine_with(&store);
  ASSERT_EQ(load_from(b, &store), 0);
  EXPECT_EQ(b->session->loc_request_value, 0u);
  EXPECT_EQ(b->session->loc_share_value, 0u);
  EXPECT_EQ(b->session->loc_meter_m, 0.0);
  EXPECT_EQ(b->session->loc_meter_start_us, 0u);
}

TEST_F(SessionStateTest, SavingMarkAndRefusedStores) {
  session_mark_save(e);
  EXPECT_EQ(e->session->save_pending, 1);
  mem.refuse = true;
  EXPECT_EQ(save_settings(e), -1);
  EXPECT_EQ(e->session->save_pending, 1);  // still to be written
  mem.refuse = false;
  EXPECT_GT(session_save_if_marked(e), 0);
  EXPECT_EQ(e->session->save_pending, 0);
  EXPECT_EQ(mem.sets, 1);
  EXPECT_EQ(session_save_if_marked(e), 0);  // nothing marked: nothing written
  EXPECT_EQ(mem.sets, 1);
  // Without a store the plain engine keeps the state in memory only.
  CAPI* plain = make_engine();
  EXPECT_EQ(save_settings(plain), -1);
}

TEST_F(SessionStateTest, LegacySettingsAreMigratedOnce) {
  CAPI* a = engine_with(&mem);
  EXPECT_EQ(migrate_legacy_settings(a), -1);  // nothing to migrate
  EXPECT_TRUE(mem.binary.empty());
  mem.ints["l_uniqid"] = 0xCAFE;
  mem.ints["l_bid"] = 0xB1D;
  mem.ints["l_dts"] = 123456789;
  mem.ints["l_ts"] = 5;
  ASSERT_EQ(migrate_legacy_settings(a), 0);
  EXPECT_EQ(a->installation_id, 0xCAFEu);
  EXPECT_EQ(a->session->refused_token_id, 0xB1Du);
  EXPECT_EQ(a->worker.hold_until_us.load(), 123456789u);
  EXPECT_EQ(mem.removed.size(), 18u);
  EXPECT_TRUE(mem.ints.empty());
  // The blob was written with the migrated values.
  CAPI* b = engine_with(&mem);
  ASSERT_EQ(load_from(b, &mem), 0);
  EXPECT_EQ(b->installation_id, 0xCAFEu);
  EXPECT_EQ(b->session->refused_token_id, 0xB1Du);
  EXPECT_EQ(b->worker.hold_until_us.load(), 123456789u);
  EXPECT_EQ(migrate_legacy_settings(b), -1);
}

TEST_F(SessionStateTest, OwnerFileIsWrittenOnlyOnChange) {
  const std::string path = dir + "/DB.SHA256";
  EXPECT_EQ(owner_file_read(e), -1);  // missing
  e->uid = 5;
  e->installation_id = 0x01020304;
  owner_file_write(e);
  std::vector<uint8_t> want = {0x25, 0x05, 0x87, 0x04, 0x03, 0x02, 0x01};
  uint8_t buf[64];
  int n = file_read_bytes(path.c_str(), buf, sizeof buf);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged values: the file is not touched (a removed file stays away).
  unlink(path.c_str());
  owner_file_write(e);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // A change of any of the three rewrites it.
  e->app_account_id = 0x0600;
  owner_file_write(e);
  n = file_read_bytes(path.c_str(), buf, sizeof buf);
  want = {0x25, 0x05, 0x46, 0x00, 0x06, 0x87, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);

  // A new engine over the folder reads the owner values and writes nothing
  // until something differs; reading clears the block.
  CAPI* b = make_engine(dir.c_str());
  EXPECT_EQ(b->session->owner_uid, 5u);
  EXPECT_EQ(b->session->owner_account_id, 0x0600u);
  EXPECT_EQ(b->session->owner_installation_id, 0x01020304u);
  b->session->sync_flags = 1;
  EXPECT_EQ(owner_file_read(b), 0);
  EXPECT_EQ(b->session->sync_flags, 0u);
  b->uid = 5;
  b->app_account_id = 0x0600;
  b->installation_id = 0x01020304;
  unlink(path.c_str());
  b->set_connection_status(CONN_ONLINE, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  b->installation_id = 9;
  b->set_connection_status(CONN_ONLINE, 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);

  // The owner values outlive a loaded blob.
  MemStore store;
  CAPI* c = engine_with(&store);
  ASSERT_GT(save_settings(c), 0);
  ASSERT_EQ(load_from(b, &store), 0);
  EXPECT_EQ(b->session->owner_installation_id, 9u);

  // An empty file counts as missing; unknown items are skipped.
  ASSERT_EQ(file_write(path.c_str(), "", 0), 0);
  EXPECT_EQ(owner_file_read(b), -1);
  const uint8_t odd[] = {0x29, 0x01, 0x26, 0x07, 0xa5, 0x05, 1, 2, 3, 4, 5};
  ASSERT_EQ(file_write(path.c_str(), odd, sizeof odd), (int)sizeof odd);
  EXPECT_EQ(owner_file_read(b), 0);
  EXPECT_EQ(b->session->owner_account_id, 7u);
  EXPECT_EQ(b->session->owner_uid, 0u);  // five bytes: wider than the field
}

// A folder where the owner file cannot be replaced (the temporary name is
// taken by a folder here; a read-only or full folder fails the same way):
// the old file stays whole, the log names the errno, and the next change
// writes again once the folder is usable.
TEST_F(SessionStateTest, OwnerFileThatCannotBeWrittenStaysWhole) {
  const std::string path = dir + "/DB.SHA256";
  e->uid = 5;
  owner_file_write(e);
  uint8_t before[64];
  int n = file_read_bytes(path.c_str(), before, sizeof before);
  ASSERT_GT(n, 0);

  // The new file cannot take the name (a folder is there).
  g_file_calls.rename = [](const char*, const char*) -> int {
    errno = EISDIR;
    return -1;
  };
  e->uid = 6;
  {
    LogCapture log;
    owner_file_write(e);
    EXPECT_EQ(1u, log.count("(errno 21)\n"));  // EISDIR
  }
  g_file_calls = kSystemFileCalls;
  uint8_t after[64];
  ASSERT_EQ(file_read_bytes(path.c_str(), after, sizeof after), n);
  EXPECT_EQ(0, memcmp(before, after, (size_t)n));
  EXPECT_EQ(e->session->owner_uid, 5u);

  // A full disk (a file size limit of 0 in a child process): the write
  // fails, and the file still holds what it held.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_FSIZE, &rl);
    owner_file_write(e);
    _exit(e->session->owner_uid == 5u ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(file_read_bytes(path.c_str(), after, sizeof after), n);
  EXPECT_EQ(0, memcmp(before, after, (size_t)n));

  owner_file_write(e);
  CAPI* b = make_engine(dir.c_str());
  EXPECT_EQ(b->session->owner_uid, 6u);
}

TEST_F(SessionStateTest, TextsAndBuffersOfTheBlock) {
  state_set_text(e, &e->session->ice_url, "first", 5);
  state_set_buffer(e, &e->session->e2e_own, "abc", 3, 0);
  ASSERT_GT(save_settings(e), 0);
  CAPI* x = engine_with(&mem);
  ASSERT_EQ(load_from(x, &mem), 0);
  SessionState* s = x->session;
  // Restored texts and buffers are views into the loaded blob.
  EXPECT_EQ(in_loaded_state(x, s->ice_url), 1);
  EXPECT_EQ(in_loaded_state(x, s->e2e_own.data), 1);
  EXPECT_EQ(s->e2e_own.capacity, 0u);
  EXPECT_EQ(in_loaded_state(x, "elsewhere"), 0);
  EXPECT_EQ(in_loaded_state(x, nullptr), 0);

  // Replacing a view never frees it; replacing a copy does (ASan checks both).
  ASSERT_EQ(state_set_text(x, &s->ice_url, "second text", 6), 0);
  EXPECT_STREQ(s->ice_url, "second");
  EXPECT_EQ(in_loaded_state(x, s->ice_url), 0);
  ASSERT_EQ(state_set_text(x, &s->ice_url, "third", 5), 0);
  EXPECT_STREQ(s->ice_url, "third");
  ASSERT_EQ(state_set_text(x, &s->ice_url, "", 0), 0);
  EXPECT_EQ(s->ice_url, nullptr);

  ASSERT_EQ(state_set_buffer(x, &s->e2e_own, "defg", 4, 10), 0);
  EXPECT_EQ(s->e2e_own.capacity, 14u);
  EXPECT_EQ(memcmp(s->e2e_own.data, "defg", 4), 0);
  uint8_t* kept = s->e2e_own.data;
  ASSERT_EQ(state_set_buffer(x, &s->e2e_own, "hi", 2, 10), 0);
  EXPECT_EQ(s->e2e_own.data, kept);  // fits: copied in place
  EXPECT_EQ(s->e2e_own.len, 2u);
  std::string big(100, 'q');
  ASSERT_EQ(state_set_buffer(x, &s->e2e_own, big.data(), 100, 0), 0);
  EXPECT_EQ(s->e2e_own.capacity, 100u);

  // Clearing frees the copies and the loaded blob.
  clear_session_state(x);
  EXPECT_EQ(s->e2e_own.data, nullptr);
  EXPECT_EQ(s->loaded, nullptr);
  EXPECT_EQ(in_loaded_state(x, s), 0);
}

TEST_F(SessionStateTest, EveryItemOfTheTableIsWrittenAndReadBack) {
  // Everything filled, then every number of the table set to bytes of its
  // own: a row that names the wrong field, or a tag read into another
  // item's field, shows as a value out of place.
  SessionItemView items[256];
  size_t count = session_items(e, items, 256);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, 256u);
  for (Field& f : saved_fields()) f.set(e, f.value);
  fill_rest(e);
  // The trust the TLS session was verified under (written with a session).
  for (size_t k = 0; k < TLS_TRUST_LEN; k++) e->servers.tls_session_trust[k] = (uint8_t)(0xA0 + k);
  auto value_of = [](const SessionItemView& item) {
    std::vector<uint8_t> bytes(item.width);
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = (uint8_t)(item.tag + 7 * k + 1);
    return bytes;
  };
  std::set<uint16_t> described;
  for (size_t i = 0; i < count; i++) {
    EXPECT_TRUE(described.insert(items[i].tag).second) << "tag " << items[i].tag << " described twice";
    if (items[i].width) memcpy(items[i].field, value_of(items[i]).data(), items[i].width);
  }
  // The uid and account saved are the engine's at the time of the save.
  e->uid = e->session->saved_uid;
  e->app_account_id = e->session->saved_account;
  ASSERT_GT(save_settings(e), 0);

  // Every item of the table is written, and nothing else.
  std::vector<uint8_t> body = plain_body(mem.binary[SESSION_SETTING_NAME]);
  std::set<uint16_t> written;
  TlvCursor c;
  tlv_init(&c, body.data(), (uint32_t)body.size());
  uint16_t tag;
  uint32_t len;
  const uint8_t* v;
  while (tlv_get(&c, &tag, &len, &v) == 0 && tag != 0) written.insert(tag);
  EXPECT_EQ(written, described);

  CAPI* b = engine_with(&mem);
  ASSERT_EQ(load_from(b, &mem), 0);
  SessionItemView loaded[256];
  ASSERT_EQ(session_items(b, loaded, 256), count);
  for (size_t i = 0; i < count; i++) {
    if (!loaded[i].width) continue;
    std::vector<uint8_t> want = value_of(loaded[i]);
    EXPECT_EQ(memcmp(loaded[i].field, want.data(), want.size()), 0) << "tag " << loaded[i].tag;
  }
  expect_rest(b);
  EXPECT_EQ(memcmp(b->servers.tls_session_trust, e->servers.tls_session_trust, TLS_TRUST_LEN), 0);
}

// The bytes a save writes for a fixed state: what every saved file of an
// earlier build holds, so a change of the writer that moves or drops an item
// shows here. tests/engine/fixtures/session_body.hex is the plain body (the
// mask taken off) of the state below, as the writer made it when the file
// was made, with the engine clock's seconds at the save written as "tttttttt"
// (the save time, the rate limit's window starts) and the check-sum item as
// eight zero bytes. The sum covers the save time, which the manual clock
// takes from the system's monotonic clock, and is stored trimmed: from one
// save to the next both its value and its length (8 bytes, 7 when its top
// byte is zero, ...) change, so the whole item is replaced, and the sum is
// checked against the bytes it covers instead.
enum : uint16_t { kLengthTag = 45, kSumTag = 46 };

// The body with its check-sum item, whatever its length, written in the
// 8-byte form with a zero sum.
std::vector<uint8_t> sum_as_zeros(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < body.size()) {
    uint16_t tag;
    uint32_t len;
    const uint8_t* v;
    int n = tlv_decode(body.data() + at, (uint32_t)(body.size() - at), &tag, &len, &v);
    if (n <= 0) break;
    if (tag == kSumTag) {
      const uint8_t zeros[8] = {};
      uint8_t item[TLV_MAX_HEADER + sizeof zeros];
      int made = tlv_encode(item, sizeof item, kSumTag, sizeof zeros, zeros, 0, 0);
      out.insert(out.end(), item, item + made);
    } else {
      out.insert(out.end(), body.begin() + (long)at, body.begin() + (long)at + n);
    }
    at += (size_t)n;
  }
  out.insert(out.end(), body.begin() + (long)at, body.end());
  return out;
}

// The check sum a body holds is the CRC-64 of the number of bytes its
// length item gives.
void expect_sum_of_body(const std::vector<uint8_t>& body) {
  uint32_t sum_len = 0, length_len = 0;
  const uint8_t *sum = nullptr, *length = nullptr;
  ASSERT_EQ(tlv_find(body.data(), (uint32_t)body.size(), kSumTag, &sum_len, &sum), 0);
  ASSERT_EQ(tlv_find(body.data(), (uint32_t)body.size(), kLengthTag, &length_len, &length), 0);
  ASSERT_TRUE(sum_len >= 1 && sum_len <= 8 && length_len >= 1 && length_len <= 4);
  uint64_t stored = 0;
  uint32_t covered = 0;
  memcpy(&stored, sum, sum_len);
  memcpy(&covered, length, length_len);
  ASSERT_LE(covered, body.size());
  EXPECT_EQ(stored, crc64_compute(body.data(), covered));
}

std::string fixed_hex(std::vector<uint8_t> body, uint32_t save_s) {
  body = sum_as_zeros(body);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : body) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  std::string clock;
  for (int i = 0; i < 4; i++)
    clock += std::string{digits[(save_s >> (8 * i + 4)) & 15], digits[(save_s >> (8 * i)) & 15]};
  for (size_t at = 0; (at = out.find(clock, at)) != std::string::npos; at += 8)
    if (at % 2 == 0) out.replace(at, 8, "tttttttt");
  for (size_t at = 64; at < out.size(); at += 65) out.insert(at, "\n");
  return out + "\n";
}

TEST_F(SessionStateTest, TheSavedBytesOfAFixedStateStayTheSame) {
  engine_clock_manual(1700000000000ull);  // the engine clock stands still during the save
  e->uid = 5;
  for (Field& f : saved_fields()) f.set(e, f.value);
  fill_rest(e);
  int n = save_settings(e);
  uint32_t save_s = (uint32_t)engine_clock_mono_s();
  engine_clock_system();
  ASSERT_GT(n, 0);
  std::vector<uint8_t> body = plain_body(mem.binary[SESSION_SETTING_NAME]);
  expect_sum_of_body(body);
  std::string made = fixed_hex(body, save_s);

  std::string path = std::string(KESTRO_SOURCE_DIR) + "/tests/engine/fixtures/session_body.hex";
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  std::string kept;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) kept.append(chunk, got);
  fclose(f);
  EXPECT_EQ(made, kept);
}

}  // namespace
