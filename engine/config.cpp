// The service's configuration blocks: decoding with defaults, raw-block
// storage and what applying them changes in the engine.
#include "engine/config.h"

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/session_state.h"
#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

constexpr uint32_t kRawSlack = 512;           // extra room of a new raw buffer
constexpr uint64_t kSendDelayUnitUs = 20000;  // SessionConfig item 10 unit
constexpr uint32_t kLocationAgeDefault = 259200;

// A view of the item's value; for a text used as a C string only when a zero
// byte lies inside the value.
void take_blob(Blob* out, uint16_t type, const uint8_t* value, uint32_t len, int as_string) {
  out->type = 0;
  out->len = 0;
  out->data = nullptr;
  if (as_string && (len == 0 || !memchr(value, 0, len))) return;
  out->type = type;
  out->len = len;
  out->data = const_cast<uint8_t*>(value);
}

INotify* default_notify(CAPI* e) { return e->default_listener >= 0 ? e->listeners[e->default_listener] : nullptr; }

const char* blob_text(const Blob* b) { return b->data ? reinterpret_cast<const char*>(b->data) : nullptr; }

// A pool copy of a string field, kept for readers on other threads: the raw
// block it came from is replaced by the next login, the copy never is. The
// previous copy is reused when the text did not change.
void set_pool_text(CAPI* e, Blob* field, const Blob* value) {
  const char* text = blob_text(value);
  if (!text) {
    field->type = 0;
    field->len = 0;
    field->data = nullptr;
    return;
  }
  size_t n = strlen(text);
  if (field->data && field->len == n + 1 && memcmp(field->data, text, n + 1) == 0) return;
  char* copy = pool_strdup(e, text);
  if (!copy) return;  // out of memory: the previous text stays
  field->type = value->type;
  field->len = (uint32_t)(n + 1);
  field->data = reinterpret_cast<uint8_t*>(copy);
}

void decode_session_block(ConfigState* c) {
  session_config_decode(c->session_raw.len ? c->session_raw.data : nullptr, c->session_raw.len, &c->session);
}

void decode_feature_block(ConfigState* c) {
  feature_config_decode(c->feature_raw.len ? c->feature_raw.data : nullptr, c->feature_raw.len, 1, &c->feature);
}

}  // namespace

int config_state_init(CAPI* e) {
  ConfigState* c = &e->config;
  memset(&c->session_raw, 0, sizeof c->session_raw);
  memset(&c->feature_raw, 0, sizeof c->feature_raw);
  session_config_defaults(&c->session);
  feature_config_defaults(&c->feature);
  c->applied_own_address = nullptr;
  rate_limit_init(&c->message_limit);
  rate_limit_init(&c->location_limit);
  return 0;
}

void session_config_defaults(SessionConfig* b) {
  b->value_3 = 0;
  b->system_uid = 0xFFFFFFFFu;
  b->keepalive_s = 600;
  b->sock_idle_s = 60;
  b->sock_interval_s = 10;
  b->sock_count = 1;
  b->msg_rate_max = 0;
  b->msg_rate_window = 0;
  b->msg_rate_steps = 0;
  b->loc_rate_max = 0;
  b->loc_rate_window = 0;
  b->loc_rate_steps = 0;
  b->call_limit_s = 0;
  b->send_delay_us = 200000;
  b->default_expiry_s = 2592000;
  b->batch_max = 32;
  b->value_13 = 100;
}

void session_config_decode(const uint8_t* bytes, uint32_t len, SessionConfig* b) {
  memset(b, 0, sizeof *b);
  session_config_defaults(b);
  tlv_walk(bytes, len, 1, [b](uint16_t type, const uint8_t* v, uint32_t n) {
    switch (type) {
      case 3: tlv_take_uint(&b->value_3, v, n); break;
      case 4: tlv_take_uint(&b->system_uid, v, n); break;
      case 32: take_blob(&b->own_address, type, v, n, 1); break;
      case 33: take_blob(&b->app_name, type, v, n, 1); break;
      case 34: take_blob(&b->turn_host, type, v, n, 1); break;
      case 35: take_blob(&b->text_35, type, v, n, 0); break;
      case 36: take_blob(&b->start_log[0], type, v, n, 0); break;
      case 37: take_blob(&b->start_log[1], type, v, n, 0); break;
      case 40: take_blob(&b->online_log[0], type, v, n, 0); break;
      case 41: take_blob(&b->online_log[1], type, v, n, 0); break;
      case 6: tlv_take_uint(&b->keepalive_s, v, n); break;
      case 7: tlv_take_uint(&b->sock_idle_s, v, n); break;
      case 8: tlv_take_uint(&b->sock_interval_s, v, n); break;
      case 9: tlv_take_uint(&b->sock_count, v, n); break;
      case 20: tlv_take_uint(&b->msg_rate_max, v, n); break;
      case 21: tlv_take_uint(&b->msg_rate_window, v, n); break;
      case 22: tlv_take_uint(&b->msg_rate_steps, v, n); break;
      case 23: tlv_take_uint(&b->loc_rate_max, v, n); break;
      case 24: tlv_take_uint(&b->loc_rate_window, v, n); break;
      case 25: tlv_take_uint(&b->loc_rate_steps, v, n); break;
      case 14: tlv_take_uint(&b->call_limit_s, v, n); break;
      case 10: {
        uint64_t units = 0;
        tlv_take_uint(&units, v, n);
        // Bounded, and compared before the product that could wrap.
        b->send_delay_us = units > SESSION_SEND_DELAY_MAX_US / kSendDelayUnitUs ? SESSION_SEND_DELAY_MAX_US
                                                                                : units * kSendDelayUnitUs;
        break;
      }
      case 12:
        tlv_take_uint(&b->default_expiry_s, v, n);
        if (b->default_expiry_s > SESSION_EXPIRY_MAX_S) b->default_expiry_s = SESSION_EXPIRY_MAX_S;
        break;
      case 11: tlv_take_uint(&b->batch_max, v, n); break;
      case 13: tlv_take_uint(&b->value_13, v, n); break;
      default: break;
    }
    return 0;
  });
}

void feature_config_defaults(FeatureConfig* b) {
  b->value_4 = 0;
  b->value_3 = 0;
  b->value_5 = 0;
  b->value_6 = 3;
  b->value_7 = 15;
  b->call_permissions = 63;
  b->call_limit_s = 0;
  b->value_19 = 7;
  b->value_20 = 0;
  b->loc_41 = 0;
  b->loc_42 = 50000;
  b->loc_47 = kLocationAgeDefault;
  b->loc_43 = 0;
  b->loc_45 = 0;
  b->loc_44 = 0;
  b->loc_46 = 0;
  b->loc_32 = 1275;
  b->loc_36 = 500;
  b->loc_35 = 5000;
  b->loc_34 = 86400;
  b->loc_33 = 0;
  b->loc_38 = 0;
  b->loc_37 = 0;
  b->loc_39 = 4;
  b->loc_40 = 0;
  b->value_50 = 0;
  b->value_51 = 0;
}

void feature_config_decode(const uint8_t* bytes, uint32_t len, int with_defaults, FeatureConfig* b) {
  memset(b, 0, sizeof *b);
  if (with_defaults) feature_config_defaults(b);
  tlv_walk(bytes, len, 1, [b](uint16_t type, const uint8_t* v, uint32_t n) {
    switch (type) {
      case 4: tlv_take_uint(&b->value_4, v, n); break;
      case 3: tlv_take_uint(&b->value_3, v, n); break;
      case 8: take_blob(&b->app_name, type, v, n, 1); break;
      case 9: take_blob(&b->text_9, type, v, n, 0); break;
      case 5: tlv_take_uint(&b->value_5, v, n); break;
      case 6: tlv_take_uint(&b->value_6, v, n); break;
      case 7: tlv_take_uint(&b->value_7, v, n); break;
      case 16: tlv_take_uint(&b->call_permissions, v, n); break;
      case 17: tlv_take_uint(&b->call_limit_s, v, n); break;
      case 18: take_blob(&b->turn_host, type, v, n, 1); break;
      case 19: tlv_take_uint(&b->value_19, v, n); break;
      case 20: tlv_take_uint(&b->value_20, v, n); break;
      case 41: tlv_take_uint(&b->loc_41, v, n); break;
      case 42: tlv_take_uint(&b->loc_42, v, n); break;
      case 47: tlv_take_uint(&b->loc_47, v, n); break;
      case 43: tlv_take_uint(&b->loc_43, v, n); break;
      case 45: tlv_take_uint(&b->loc_45, v, n); break;
      case 44: tlv_take_uint(&b->loc_44, v, n); break;
      case 46: tlv_take_uint(&b->loc_46, v, n); break;
      case 32: tlv_take_uint(&b->loc_32, v, n); break;
      case 36: tlv_take_uint(&b->loc_36, v, n); break;
      case 35: tlv_take_uint(&b->loc_35, v, n); break;
      case 34: tlv_take_uint(&b->loc_34, v, n); break;
      case 33: tlv_take_uint(&b->loc_33, v, n); break;
      case 38: tlv_take_uint(&b->loc_38, v, n); break;
      case 37: tlv_take_uint(&b->loc_37, v, n); break;
      case 39: tlv_take_uint(&b->loc_39, v, n); break;
      case 40: tlv_take_uint(&b->loc_40, v, n); break;
      case 50: tlv_take_uint(&b->value_50, v, n); break;
      case 51: tlv_take_uint(&b->value_51, v, n); break;
      default: break;
    }
    return 0;
  });
  if (with_defaults) b->loc_47 = kLocationAgeDefault;
}

int config_block_store(ConfigBlock* block, const uint8_t* bytes, uint32_t len) {
  if (!bytes || len == 0) {
    block->len = 0;
    return 0;
  }
  if (len > block->capacity) {
    if (len > UINT32_MAX - kRawSlack) {
      block->len = 0;
      return -1;
    }
    uint8_t* fresh = static_cast<uint8_t*>(malloc((size_t)len + kRawSlack));
    if (!fresh) {
      block->len = 0;
      return -1;
    }
    memcpy(fresh, bytes, len);
    free(block->data);
    block->data = fresh;
    block->capacity = len + kRawSlack;
  } else {
    memmove(block->data, bytes, len);
  }
  block->len = len;
  return 0;
}

int config_block_take(CAPI* e, int feature, const uint8_t* bytes, uint32_t len) {
  ConfigState* c = &e->config;
  // The decoded views point into the raw block: both change in one hold of
  // the session lock, under which readers take the views.
  session_lock(e);
  int r = config_block_store(feature ? &c->feature_raw : &c->session_raw, bytes, len);
  if (feature) decode_feature_block(c);
  else decode_session_block(c);
  session_unlock(e);
  return r;
}

void session_config_apply(CAPI* e, int notify) {
  ConfigState* c = &e->config;
  // The decoded views and the values copied from them are read by
  // application threads under the session lock; the listener and the
  // end-to-end lock are reached after it is released.
  session_lock(e);
  decode_session_block(c);
  SessionConfig* s = &c->session;

  // Values the engine's queries report.
  e->system_uid = s->system_uid;
  e->session_config_13 = s->value_13;
  set_pool_text(e, &e->session_app_name, &s->app_name);

  const char* address = blob_text(&s->own_address);
  int changed = 0;
  if (address) {
    changed = !c->applied_own_address || strcmp(c->applied_own_address, address) != 0;
    if (changed) {
      char* copy = str_duplicate(address);
      const char* shared = text_kept(e, address);
      if (copy && shared) {
        free(c->applied_own_address);
        c->applied_own_address = copy;
        e->own_address.store(shared);
      } else {
        free(copy);
        changed = 0;
      }
    }
  }
  session_unlock(e);
  if (!notify) return;

  if (changed) {
    INotify* l = default_notify(e);
    if (l) l->on_uid_mapping(e->get_uid(), e->get_address(), nullptr);
  }
  const char* own = e->get_address();
  if (e->e2e && own) {
    // Read by end-to-end operations on application threads under this lock.
    e2e_lock(e->e2e);
    e->e2e->own_address = own;
    e2e_unlock(e->e2e);
  }
  // A first rule with limit or window 0 leaves a limiter without rules.
  rate_limit_rebuild(&c->message_limit, (int32_t)s->msg_rate_max, (int32_t)s->msg_rate_window, s->msg_rate_steps);
  rate_limit_rebuild(&c->location_limit, (int32_t)s->loc_rate_max, (int32_t)s->loc_rate_window, s->loc_rate_steps);
}

void feature_config_apply(CAPI* e, int) {
  ConfigState* c = &e->config;
  // An empty block decodes to the defaults: no view may outlive the bytes it
  // pointed into.
  session_lock(e);
  decode_feature_block(c);
  set_pool_text(e, &e->feature_app_name, &c->feature.app_name);
  session_unlock(e);
}

void config_call_limit_apply(CAPI* e) {
  uint32_t a = e->config.session.call_limit_s, b = e->config.feature.call_limit_s;
  e->calls.max_duration_s = !a ? b : !b ? a : (a < b ? a : b);
}

void config_blocks_clear(CAPI* e) {
  e->config.session_raw.len = 0;
  e->config.feature_raw.len = 0;
  session_config_apply(e, 0);
  feature_config_apply(e, 0);
  config_call_limit_apply(e);
}
