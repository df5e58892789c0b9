#include "support/ts_raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "runtime/socket.h"

namespace {

const int kReadMs = 10000;

}  // namespace

TsRawClient::~TsRawClient() {
  if (fd >= 0) socket_close(fd);
}

bool ts_raw_send_frame(TsRawClient* c, uint8_t kind, uint32_t arg, const TsItems& items) {
  std::vector<uint8_t> body, frame;
  ts_items_encode(items, &body);
  ts_frame_encode(kind, 1, arg, body.data(), body.size(), &frame);
  return socket_send(c->fd, frame.data(), frame.size()) == static_cast<int>(frame.size());
}

bool ts_raw_read_frame(TsRawClient* c, uint8_t* type, std::vector<uint8_t>* body) {
  uint8_t h[TS_HEADER_SIZE];
  if (socket_recv_all(c->fd, h, sizeof h, kReadMs) != static_cast<int>(sizeof h)) return false;
  size_t len = (static_cast<size_t>(h[0] >> 4) << 16) | h[2] | (static_cast<size_t>(h[3]) << 8);
  body->assign(len, 0);
  *type = h[1];
  return !len || socket_recv_all(c->fd, body->data(), len, kReadMs) == static_cast<int>(len);
}

bool ts_raw_login(TsRawClient* c, const TestService& ts, const TsAccount& account) {
  c->fd = tcp_socket_ipv4(htonl(INADDR_LOOPBACK), ts.port, 0, 3000);
  if (c->fd < 0) return false;
  TsItems it;
  ts_items_add_uint(&it, 3, account.tid);
  ts_items_add_uint(&it, 17, account.aid);
  ts_items_add_uint(&it, 30, account.tid + account.aid);
  uint8_t type = 0xFF;
  std::vector<uint8_t> body;
  return ts_raw_send_frame(c, TS_KIND_LOGIN, TS_LOGIN_FIRST_ARG, it) && ts_raw_read_frame(c, &type, &body) &&
         type == TS_LOGIN_OK;
}

bool ts_raw_send(TsRawClient* c, const TsMessage& m) {
  TsItems batch;
  ts_items_add_uint(&batch, 17, ++c->seq);
  std::vector<uint8_t> rec;
  ts_message_encode(&m, 1, &rec);
  if (ts_items_decode(rec.data(), rec.size(), &batch) != 0) return false;
  return ts_raw_send_frame(c, TS_KIND_BATCH, 0, batch);
}

bool ts_raw_next_record(TsRawClient* c, TsItems* rec) {
  while (c->records.empty()) {
    uint8_t type;
    std::vector<uint8_t> body;
    if (!ts_raw_read_frame(c, &type, &body)) return false;
    if (type != TS_TYPE_PUSH) continue;
    TsItems items;
    if (ts_items_decode(body.data(), body.size(), &items) != 0) return false;
    for (const TsItem& i : items) {
      if (i.tag == 1) {
        c->records.emplace_back();
      } else if (!c->records.empty()) {
        c->records.back().push_back(i);
      }
    }
  }
  *rec = c->records.front();
  c->records.erase(c->records.begin());
  return true;
}
