// UPnP port-mapping client: finds the local network's Internet gateway with
// SSDP, reads its device description, locates the control URL of its
// WANIPConnection:1 service and adds or deletes UDP port mappings through
// SOAP. Nothing starts it by default: the engine only holds a pointer that
// stays empty unless a caller creates a client.
//
// The client only talks to the gateway that answered its search: the reply
// must come from a private or loopback address, and the description and the
// control URL must name that same address as a dotted IPv4 host over plain
// http. Any other host, a host name, or a path with white space or control
// bytes is refused, so a hostile reply cannot steer requests elsewhere.
//
// The client keeps no lock: its operations must not overlap.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  UPNP_HOST_SIZE = 257,
  UPNP_PATH_SIZE = 257,
  UPNP_PATH_MAX = 256,
  // Scratch layout: SOAP head, then the reply, at 0; SOAP body at 1024;
  // the mapping description "client%x" at 2048.
  UPNP_SCRATCH_HEAD = 0,
  UPNP_SCRATCH_BODY = 1024,
  UPNP_SCRATCH_DESC = 2048,
  UPNP_SCRATCH_PART = 1024,
  UPNP_SCRATCH_DESC_SIZE = 32,
  UPNP_SCRATCH_SIZE = UPNP_SCRATCH_DESC + UPNP_SCRATCH_DESC_SIZE,
  UPNP_NETWORK_MAX = 31,
  UPNP_SSDP_PORT = 1900,
  UPNP_MSEARCH_LEN = 100,
  UPNP_DATAGRAM_MAX = 16384,  // one SSDP reply, then the description
  UPNP_URL_AREA = 512,        // location URL, control URL text
  UPNP_DESCRIPTION_TIMEOUT_MS = 5000,
  UPNP_CONNECT_TIMEOUT_MS = 3000,
  UPNP_REPLY_TIMEOUT_MS = 1000,
};

struct UpnpClient {
  char host[UPNP_HOST_SIZE];  // gateway host (dotted IPv4)
  char path[UPNP_PATH_SIZE];  // control path, without its leading '/'
  char scratch[UPNP_SCRATCH_SIZE];
  char network[UPNP_NETWORK_MAX + 1];  // name of the network searched
  uint16_t port;                       // gateway port
  uint16_t mapped_port;                // external port of the current mapping; 0: none
  int32_t fd;                          // UDP socket; -1 when closed
  uint8_t found;                       // a control URL is known
  uint8_t sent;                        // an M-SEARCH went out, its replies not yet read
  uint32_t local_ipv4;                 // network order
  uint32_t query_ipv4;                 // network order
  struct sockaddr_in dest;             // where the M-SEARCH went
  struct sockaddr_in from;             // sender of the last reply
  uint64_t start_us;                   // discovery start (now_us)
  // Where an M-SEARCH goes without a usable query address: the SSDP group
  // 239.255.255.250:1900 unless upnp_set_search chose another.
  uint32_t search_ipv4;
  uint16_t search_port;
};

// Zeroes the client, marks the socket closed and sets the SSDP group.
void upnp_init(UpnpClient* c);
// Sends future searches to ipv4:port (network order address, host order
// port) in place of the SSDP group, e.g. a gateway known by address.
void upnp_set_search(UpnpClient* c, uint32_t ipv4, uint16_t port);
// The destinations of a search (network order, port search_port): the query
// address when it is non-zero and does not end in .255, else the search
// address; then the local network's broadcast address (the local address
// ending in .255) unless it is the first one or the local address is 0 or
// loopback (there is no network to broadcast on). The count, 1 or 2.
int upnp_search_targets(const UpnpClient* c, uint32_t out[2]);
// Starts discovery on the network named network (at most 31 characters):
// 0 at once when a search for the same query address and the same
// non-empty network name is pending or has found the gateway. Otherwise the
// socket is reopened and the M-SEARCH sent to each target. 0, or -1 when
// no socket could be opened or a send failed.
int upnp_discover(UpnpClient* c, uint32_t local_ipv4, uint32_t query_ipv4, const char* network);
// Reads search replies until one leads to a usable control URL, timeout_ms
// since the discovery start pass (0: only replies already waiting), or no
// reply comes; then closes the socket. 0 (also when nothing was found; 0 at
// once when a control URL is known), or -1 when no search was sent or
// memory ran out.
int process(UpnpClient* c, int timeout_ms);
// Finds the control URL of the WANIPConnection:1 service in a description
// (len bytes) fetched from location, copying its text into control
// (control_size bytes), and sets host, port and path. A relative control URL
// is reached at the URLBase host, else at the location's. 0, or -1 when the
// service or a usable control URL is missing or names another host than the
// responder (from).
int upnp_parse_description(UpnpClient* c, const char* text, int32_t len, const char* location, char* control,
                           size_t control_size);
// POSTs one SOAP action to the control URL. 0 when the reply's status line
// says 200; -1 when no control URL is known, the connection fails or the
// reply says anything else.
int upnp_soap_request(UpnpClient* c, const char* action, const char* body, int32_t len);
// AddPortMapping of UDP external_port to the local address's internal_port
// (an existing mapping is deleted first). 0, or -1.
int upnp_add_mapping(UpnpClient* c, uint16_t internal_port, uint16_t external_port);
// DeletePortMapping of UDP external_port; the mapping is forgotten first.
int upnp_delete_mapping(UpnpClient* c, uint16_t external_port);
// Closes the socket (fd -1) and clears the sent flag.
void upnp_stop(UpnpClient* c);
// Forgets the mapped port and the network name; clears found and sent.
void upnp_reset(UpnpClient* c);
// Closes the socket (fd -1), keeping the sent flag.
void upnp_close_fd(UpnpClient* c);
