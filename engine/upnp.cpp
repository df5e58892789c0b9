// UPnP port-mapping client. See upnp.h.
#include "engine/upnp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/socket.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"

namespace {

const char kSsdpGroup[] = "239.255.255.250";
const char kService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// 100 bytes; the HOST header names the SSDP group whatever the destination.
const char kMSearch[] = "M-SEARCH * HTTP/1.1\r\n"
                        "HOST: 239.255.255.250:1900\r\n"
                        "ST:upnp:rootdevice\r\n"
                        "MAN:\"ssdp:discover\"\r\n"
                        "MX:3\r\n\r\n\r\n";
static_assert(sizeof kMSearch - 1 == UPNP_MSEARCH_LEN, "M-SEARCH length");

const char kEnvelopeHead[] = "<?xml version=\"1.0\"?>\r\n"
                             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char kEnvelopeTail[] = "</s:Body></s:Envelope>\r\n";

uint8_t last_octet(uint32_t ipv4) { return reinterpret_cast<const uint8_t*>(&ipv4)[3]; }

uint32_t with_last_octet_255(uint32_t ipv4) {
  reinterpret_cast<uint8_t*>(&ipv4)[3] = 255;
  return ipv4;
}

int is_loopback(uint32_t ipv4) { return reinterpret_cast<const uint8_t*>(&ipv4)[0] == 127; }

int send_msearch(int fd, uint32_t ipv4, uint16_t port) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ipv4;
  to.sin_port = htons(port);
  ssize_t n = sendto(fd, kMSearch, UPNP_MSEARCH_LEN, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  return n == (ssize_t)UPNP_MSEARCH_LEN ? 0 : -1;
}

// A request path is sent as is after one '/': it must not be able to end
// the request line or add header lines.
int path_is_safe(const char* path) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++)
    if (*p <= ' ' || *p == 0x7f) return 0;
  return 1;
}

// Splits "http://host[:port][/path]". 0 with the host (NUL-terminated in
// host_size bytes), the port (80 by default) and the path (after every
// leading '/'); 1 when the text is not an absolute URL at all; -1 for an
// absolute URL that cannot be used here (another scheme, an empty or too
// long host, a bad port).
int split_url(const char* url, char* host, size_t host_size, uint16_t* port, const char** path) {
  url = skip_space(url);
  if (!url) return 1;
  if (strncasecmp(url, "http://", 7) != 0) return strstr(url, "://") ? -1 : 1;
  const char* p = url + 7;
  size_t n = strcspn(p, ":/");
  if (n == 0 || n >= host_size) return -1;
  memcpy(host, p, n);
  host[n] = '\0';
  p += n;
  *port = 80;
  if (*p == ':') {
    char* end;
    unsigned long v = strtoul(p + 1, &end, 10);
    if (end == p + 1 || v == 0 || v > 0xFFFF || (*end && *end != '/')) return -1;
    *port = (uint16_t)v;
    p = end;
  }
  while (*p == '/') p++;
  *path = p;
  return 0;
}

// The address of a dotted host text when it is the responder's own and lies
// in a private or loopback range; 0 otherwise.
uint32_t responder_host(const UpnpClient* c, const char* host) {
  struct in_addr a;
  if (inet_pton(AF_INET, host, &a) != 1) return 0;  // dotted quads only, never a name
  if (a.s_addr != c->from.sin_addr.s_addr || ipv4_is_private(a.s_addr) != 0) return 0;
  return a.s_addr;
}

// The text of the first <name> element at or after from, copied into out;
// its length, or -1 when there is none or it does not fit.
int element_text(const char* text, size_t len, const char* from, const char* name, char* out, size_t out_size) {
  char open[32], close[32];
  snprintf(open, sizeof open, "<%s>", name);
  snprintf(close, sizeof close, "</%s>", name);
  size_t skip = (size_t)(from - text);
  const char* start = str_find_case_n(from, open, len - skip);
  if (!start) return -1;
  start += strlen(open);
  const char* end = str_find_case_n(start, close, len - (size_t)(start - text));
  if (!end || (size_t)(end - start) >= out_size) return -1;
  size_t n = (size_t)(end - start);
  memcpy(out, start, n);
  out[n] = '\0';
  return (int)n;
}

// Takes host and port from a base URL; a base naming another host than the
// responder is refused (-1). 0 when taken or not usable as a URL.
int take_base(UpnpClient* c, const char* url) {
  char host[UPNP_HOST_SIZE];
  uint16_t port;
  const char* path;
  if (split_url(url, host, sizeof host, &port, &path) != 0) return 0;
  if (!responder_host(c, host)) return -1;
  memcpy(c->host, host, sizeof host);
  c->port = port;
  return 0;
}

// Where the head of an HTTP reply ends and how many body bytes it
// announces (-1 when it gives no Content-Length); NULL while incomplete.
const char* reply_head_end(const char* buf, long* content_length) {
  const char* end = strstr(buf, "\r\n\r\n");
  if (!end) return nullptr;
  *content_length = -1;
  const char* h = str_find_case_n(buf, "\ncontent-length:", (size_t)(end - buf));
  if (h) *content_length = strtol(h + 16, nullptr, 10);
  return end + 4;
}

// Connects to ipv4:port, sends the head and the body, and reads the reply
// into buf (at most size - 1 bytes, then a NUL) until the peer closes, the
// buffer fills, the announced body has arrived or read_ms pass. The bytes
// read, or -1 when the connection or a send failed.
int http_exchange(uint32_t ipv4, uint16_t port, int connect_ms, const char* head, size_t head_len, const char* body,
                  size_t body_len, char* buf, size_t size, int read_ms) {
  int fd = tcp_socket_ipv4(ipv4, port, 0, connect_ms);
  if (fd < 0) return -1;
  const char* pieces[2] = {head, body};
  size_t lens[2] = {head_len, body_len};
  for (int i = 0; i < 2; i++) {
    size_t done = 0;
    while (done < lens[i]) {
      int n = socket_send(fd, pieces[i] + done, lens[i] - done);
      if (n <= 0) {
        socket_close(fd);
        return -1;
      }
      done += (size_t)n;
    }
  }
  uint64_t start = now_us();
  size_t got = 0;
  buf[0] = '\0';
  while (got + 1 < size) {
    uint64_t left = ms_left(now_us(), start, (uint64_t)read_ms);
    if (left == 0) break;
    int n = socket_recv_timeout(fd, buf + got, size - 1 - got, (int)left);
    if (n < 0) break;  // closed by the peer, or an error
    got += (size_t)n;
    buf[got] = '\0';
    long content_length;
    const char* body_start = reply_head_end(buf, &content_length);
    if (body_start && content_length >= 0 && (long)(got - (size_t)(body_start - buf)) >= content_length) break;
  }
  socket_close(fd);
  return (int)got;
}

// 1 when the status line of a reply reads "HTTP/1.x 200".
int status_is_200(const char* reply) {
  return strncmp(reply, "HTTP/1.", 7) == 0 && reply[7] >= '0' && reply[7] <= '9' && reply[8] == ' ' &&
         strncmp(reply + 9, "200", 3) == 0 && (reply[12] == ' ' || reply[12] == '\r' || reply[12] == '\n');
}

// GETs the description at location into buf: the body length, its text at
// the start of buf with a NUL after it; -1 when it cannot be fetched or
// the reply is not a 200.
int fetch_description(UpnpClient* c, const char* location, char* buf, size_t size) {
  char host[UPNP_HOST_SIZE];
  uint16_t port;
  const char* path;
  if (split_url(location, host, sizeof host, &port, &path) != 0 || !path_is_safe(path)) return -1;
  uint32_t ipv4 = responder_host(c, host);
  if (!ipv4) return -1;
  char head[UPNP_URL_AREA + UPNP_HOST_SIZE + 64];
  int head_len = snprintf(head, sizeof head, "GET /%s HTTP/1.0\r\nHost: %s:%u\r\n\r\n", path, host, port);
  if (head_len < 0 || (size_t)head_len >= sizeof head) return -1;
  int got = http_exchange(ipv4, port, UPNP_DESCRIPTION_TIMEOUT_MS, head, (size_t)head_len, nullptr, 0, buf, size,
                          UPNP_DESCRIPTION_TIMEOUT_MS);
  if (got <= 0 || !status_is_200(buf)) return -1;
  long content_length;
  const char* body = reply_head_end(buf, &content_length);
  if (!body) return -1;
  size_t n = (size_t)got - (size_t)(body - buf);
  if (content_length >= 0 && (size_t)content_length < n) n = (size_t)content_length;
  memmove(buf, body, n);
  buf[n] = '\0';
  return (int)n;
}

// The value of the reply's "location:" header (a header at the start of a
// line) into out; 0, or -1 when there is none or it does not fit.
int reply_location(const char* reply, char* out, size_t out_size) {
  const char* line = strncasecmp(reply, "location:", 9) == 0 ? reply : str_find_case_n(reply, "\nlocation:", SIZE_MAX);
  if (!line) return -1;
  return parse_tag(line, "location:", "\r\n", out, out_size, nullptr) > 0 ? 0 : -1;
}

}  // namespace

void upnp_init(UpnpClient* c) {
  memset(c, 0, sizeof *c);
  c->fd = -1;
  inet_pton(AF_INET, kSsdpGroup, &c->search_ipv4);
  c->search_port = UPNP_SSDP_PORT;
}

void upnp_set_search(UpnpClient* c, uint32_t ipv4, uint16_t port) {
  c->search_ipv4 = ipv4;
  c->search_port = port;
}

int upnp_search_targets(const UpnpClient* c, uint32_t out[2]) {
  out[0] = c->query_ipv4 && last_octet(c->query_ipv4) != 255 ? c->query_ipv4 : c->search_ipv4;
  if (c->local_ipv4 == 0 || is_loopback(c->local_ipv4)) return 1;
  out[1] = with_last_octet_255(c->local_ipv4);
  return out[1] == out[0] ? 1 : 2;
}

int upnp_discover(UpnpClient* c, uint32_t local_ipv4, uint32_t query_ipv4, const char* network) {
  if ((c->sent || c->found) && query_ipv4 == c->query_ipv4 && network && *network && strcmp(network, c->network) == 0)
    return 0;  // same network, nothing to do
  snprintf(c->scratch + UPNP_SCRATCH_DESC, UPNP_SCRATCH_DESC_SIZE, "client%x", local_ipv4);
  c->local_ipv4 = local_ipv4;
  c->query_ipv4 = query_ipv4;
  upnp_stop(c);
  c->found = 0;
  c->network[0] = '\0';
  safe_strncpy(c->network, network, sizeof c->network);
  c->start_us = now_us();

  uint32_t targets[2];
  int count = upnp_search_targets(c, targets);
  c->fd = udp_socket_open(targets[0], c->search_port, 0, &c->dest);
  if (c->fd < 0) return -1;
  int result = 0;
  if (send_msearch(c->fd, targets[0], c->search_port) == 0) c->sent = 1;
  else result = -1;
  if (count == 2) {
    int on = 1;
    if (setsockopt(c->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        send_msearch(c->fd, targets[1], c->search_port) != 0)
      return -1;
    c->sent = 1;
    result = 0;
  }
  return result;
}

int process(UpnpClient* c, int timeout_ms) {
  if (c->found) return 0;
  if (!c->sent) return -1;
  c->sent = 0;
  char* buf = static_cast<char*>(malloc(UPNP_DATAGRAM_MAX + 1 + 2 * UPNP_URL_AREA));
  if (!buf) {
    LOG_E("UPNP buffer failed\n");
    return -1;
  }
  char* location = buf + UPNP_DATAGRAM_MAX + 1;
  char* control = location + UPNP_URL_AREA;
  for (;;) {
    uint64_t left = timeout_ms > 0 ? ms_left(now_us(), c->start_us, (uint64_t)timeout_ms) : 0;
    if (left == 0 && socket_bytes_readable(c->fd) <= 0) break;
    int n = udp_recvfrom_timeout(c->fd, buf, UPNP_DATAGRAM_MAX, (int)left, &c->from);
    if (n <= 0) break;
    buf[n] = '\0';
    if (ipv4_is_private(c->from.sin_addr.s_addr) != 0) continue;  // not from the local network
    if (reply_location(buf, location, UPNP_URL_AREA) != 0) continue;
    int len = fetch_description(c, location, buf, UPNP_DATAGRAM_MAX + 1);
    if (len <= 0 || upnp_parse_description(c, buf, len, location, control, UPNP_URL_AREA) != 0) continue;
    c->found = 1;
    break;
  }
  free(buf);
  upnp_stop(c);
  return 0;
}

int upnp_parse_description(UpnpClient* c, const char* text, int32_t len, const char* location, char* control,
                           size_t control_size) {
  if (!text || len <= 0 || !control || control_size == 0) return -1;
  // The control URL of the gateway's WANIPConnection service: the first one
  // after that service type, not the first of the document (which often
  // belongs to another service).
  const char* service = str_find_case_n(text, kService, (size_t)len);
  if (!service) return -1;
  if (element_text(text, (size_t)len, service, "controlurl", control, control_size) < 0) return -1;
  const char* url = trim(control);
  if (strlen(url) <= 3) return -1;

  c->host[0] = '\0';
  c->path[0] = '\0';
  const char* path;
  int absolute = split_url(url, c->host, sizeof c->host, &c->port, &path);
  if (absolute < 0) return -1;
  if (absolute == 1) {
    path = url;
    while (*path == '/') path++;
  } else if (!responder_host(c, c->host)) {
    c->host[0] = '\0';
    return -1;
  }
  if (strlen(path) > UPNP_PATH_MAX - (absolute == 0) || !path_is_safe(path)) {
    c->host[0] = '\0';
    return -1;
  }
  memcpy(c->path, path, strlen(path) + 1);
  if (strlen(c->host) > 5) return 0;

  char base[UPNP_URL_AREA];
  if (element_text(text, (size_t)len, text, "urlbase", base, sizeof base) > 0 && take_base(c, base) != 0) {
    c->path[0] = '\0';
    return -1;
  }
  if (strlen(c->host) <= 5 && (!location || take_base(c, location) != 0 || strlen(c->host) <= 5)) {
    c->host[0] = '\0';
    c->path[0] = '\0';
    return -1;
  }
  return 0;
}

int upnp_soap_request(UpnpClient* c, const char* action, const char* body, int32_t len) {
  if (!c->found || !action || (len > 0 && !body) || len < 0) return -1;
  uint32_t ipv4;
  if (inet_pton(AF_INET, c->host, &ipv4) != 1) return -1;
  char* head = c->scratch + UPNP_SCRATCH_HEAD;
  int head_len = snprintf(head, UPNP_SCRATCH_PART,
                          "POST /%s HTTP/1.1\r\n"
                          "Host: %s:%d\r\n"
                          "User-Agent: kestro\r\n"
                          "Content-Length: %d\r\n"
                          "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                          "SOAPAction: \"%s#%s\"\r\n"
                          "Connection: Close\r\n"
                          "Cache-Control: no-cache\r\n"
                          "Pragma: no-cache\r\n"
                          "\r\n",
                          c->path, c->host, c->port, len, kService, action);
  if (head_len < 0 || head_len >= (int)UPNP_SCRATCH_PART) return -1;
  // The reply lands where the head was.
  int got = http_exchange(ipv4, c->port, UPNP_CONNECT_TIMEOUT_MS, head, (size_t)head_len, body, (size_t)len, head,
                          UPNP_SCRATCH_PART, UPNP_REPLY_TIMEOUT_MS);
  if (got <= 0) return -1;
  return status_is_200(head) ? 0 : -1;
}

namespace {

// Wraps the action's arguments in the SOAP envelope (in the body area) and
// sends it.
int soap_action(UpnpClient* c, const char* action, const char* args) {
  char* body = c->scratch + UPNP_SCRATCH_BODY;
  int len = snprintf(body, UPNP_SCRATCH_PART, "%s<u:%s xmlns:u=\"%s\">%s</u:%s>%s", kEnvelopeHead, action, kService,
                     args, action, kEnvelopeTail);
  if (len < 0 || len >= (int)UPNP_SCRATCH_PART) return -1;
  return upnp_soap_request(c, action, body, len);
}

}  // namespace

int upnp_add_mapping(UpnpClient* c, uint16_t internal_port, uint16_t external_port) {
  if (!c->found) return -1;
  if (c->mapped_port) upnp_delete_mapping(c, c->mapped_port);
  char local[IPV4_TEXT_SIZE];
  if (ipv4_to_text_r(c->local_ipv4, local) != 0) return -1;
  char args[UPNP_SCRATCH_PART / 2];
  int len = snprintf(args, sizeof args,
                     "<NewRemoteHost></NewRemoteHost>"
                     "<NewExternalPort>%u</NewExternalPort>"
                     "<NewProtocol>UDP</NewProtocol>"
                     "<NewInternalPort>%u</NewInternalPort>"
                     "<NewInternalClient>%s</NewInternalClient>"
                     "<NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>%s</NewPortMappingDescription>"
                     "<NewLeaseDuration>0</NewLeaseDuration>",
                     external_port, internal_port, local, c->scratch + UPNP_SCRATCH_DESC);
  if (len < 0 || len >= (int)sizeof args || soap_action(c, "AddPortMapping", args) != 0) return -1;
  c->mapped_port = external_port;
  return 0;
}

int upnp_delete_mapping(UpnpClient* c, uint16_t external_port) {
  if (!c->found) return -1;
  c->mapped_port = 0;
  char args[160];
  snprintf(args, sizeof args,
           "<NewRemoteHost></NewRemoteHost><NewExternalPort>%u</NewExternalPort><NewProtocol>UDP</NewProtocol>",
           external_port);
  return soap_action(c, "DeletePortMapping", args);
}

void upnp_stop(UpnpClient* c) {
  if (c->fd >= 0) socket_close(c->fd);
  c->fd = -1;
  c->sent = 0;
}

void upnp_reset(UpnpClient* c) {
  c->mapped_port = 0;
  c->network[0] = '\0';
  c->found = 0;
  c->sent = 0;
}

void upnp_close_fd(UpnpClient* c) {
  // Marked closed as well: a descriptor number kept after close could be
  // closed again later, under another owner.
  if (c->fd >= 0) socket_close(c->fd);
  c->fd = -1;
}
