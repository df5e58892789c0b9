// DBApp's engine notifications that go to the application's listener
// (app_notify) as they are, and those it ignores. Events that arrive while
// app_notify is NULL are not forwarded. The receive path (messages,
// statuses, connection statuses, end-to-end notices, member rows) is in
// store/receive.cpp. on_profile goes to app_notify unchanged until the
// contacts table is built.
#include "store/dbapp.h"

int32_t DBApp::on_message_bundle(MessageParams*, const char*, RichInfo*) { return 0; }

int32_t DBApp::on_status_history(uint64_t, const char*, uint64_t, uint64_t) { return 0; }

int32_t DBApp::on_file_image(int32_t kind, const char* path, ImageBuffer* image) {
  return app_notify ? app_notify->on_file_image(kind, path, image) : -1;
}

int32_t DBApp::on_presence(MessageParams*, const char*, int32_t, int32_t) { return 0; }

int32_t DBApp::on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address_or_data, int32_t len,
                       uint64_t flags, uint64_t value1, uint64_t value2, int32_t extra) {
  if (!app_notify) return 0;
  return app_notify->on_call(uid, call_id, status, address_or_data, len, flags, value1, value2, extra);
}

int32_t DBApp::on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                             uint32_t value9, uint32_t value21) {
  return app_notify ? app_notify->on_group_call(uid, stream, address, name, flags, value9, value21) : 0;
}

int32_t DBApp::on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e,
                                     uint32_t f, uint32_t g, const char* text, const char* text2, uint32_t h) {
  return app_notify ? app_notify->on_group_call_message(a, b, code, c, d, e, f, g, text, text2, h) : 0;
}

int32_t DBApp::on_profile(ContactRecord* contact) { return app_notify ? app_notify->on_profile(contact) : 0; }

int32_t DBApp::on_group_profile(ProfileRecord* profile) {
  return app_notify ? app_notify->on_group_profile(profile) : 0;
}

int32_t DBApp::on_group_status(ProfileRecord* profile) { return app_notify ? app_notify->on_group_status(profile) : 0; }

int32_t DBApp::on_profile_entry(uint64_t search_id, ContactRecord* contact) {
  return app_notify ? app_notify->on_profile_entry(search_id, contact) : 0;
}

int32_t DBApp::on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                           uint32_t gid) {
  return app_notify ? app_notify->on_location(id, type, answer, value, address, gid) : 0;
}

int32_t DBApp::on_setting(const char* name, const char* value) {
  return app_notify ? app_notify->on_setting(name, value) : 0;
}

int32_t DBApp::on_phone_contacts(void* list, int32_t count, int32_t value) {
  return app_notify ? app_notify->on_phone_contacts(list, count, value) : 0;
}

int32_t DBApp::on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) {
  return app_notify ? app_notify->on_ice_servers(kind, url, user, credential) : 0;
}
