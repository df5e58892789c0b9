/*
 * Runs a scripted HTTP/1.1 server inside the test process, over plain TCP, TLS or both on one
 * port. One thread accepts; each connection's thread reads a request, chooses a reply, builds its
 * bytes, records the request and sends the answer in the pieces asked for. These threads and the
 * public functions share HttpTestServerImpl under its mutex, and a condition variable tells
 * waiting tests of new events. Connection threads sleep in wait_fds, which also watches a wake
 * eventfd and the stop eventfd, so a release, close or stop reaches them. Start must come first,
 * and stop joins the threads before freeing the state.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace {

// Bytes that may gather without an empty line before read_request gives up. The test runs before
// each read, so the last read can carry the buffer past it.
const size_t kMaxHead = 65536;

// One accepted connection. The server's conns list owns it, and it is destroyed only after its
// thread has been joined, because the thread works on it through a raw pointer.
struct Conn {
  // Counts from 1 and is the place of this connection's record: connection 3 is
  // state.connections[2].
  int id = 0;
  int fd = -1;
  // An eventfd whose count stays until wait_fds drains it, so a wake sent just before the thread
  // starts to poll is not lost.
  int wake_fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::string in;    // received and not yet taken by a request (connection thread only)
  int requests = 0;  // connection thread only
  int kill = 0;      // server lock
  int done = 0;      // server lock
};

// How a connection ends after an answer.
enum Outcome {
  OUT_KEEP,   // wait for the next request
  OUT_CLOSE,  // close gracefully
  OUT_RESET,  // close with a reset
  OUT_FAIL,   // the connection failed or the server stops
};

}  // namespace

// All state of a running server. The settings, certificates, TLS context, descriptors, port and
// nonce are filled in before the accept thread starts and stay as they are until stop has joined
// the threads, which is why the threads read them without mu.
struct HttpTestServerImpl {
  std::mutex mu;
  std::condition_variable cv;
  HttpTestServerConfig cfg;
  TestCerts certs{};
  int have_certs = 0;
  TlsContext* tls_ctx = nullptr;
  int listen_fd = -1;
  int stop_fd = -1;  // written once at stop and never drained: every poll sees it
  uint16_t port = 0;
  std::string nonce;  // the Digest nonce of replies that name none; set at start
  std::thread accept_thread;
  std::atomic<int> stopping{0};
  // Guarded by mu.
  std::vector<std::unique_ptr<Conn>> conns;
  // Replies queued for each key; the key "" matches a request whose own keys have no reply left.
  std::map<std::string, std::deque<HtsReply>> routes;
  HtsReply fallback;
  // Held by shared pointer so that a connection thread can run it without mu while a test installs
  // another.
  std::shared_ptr<HtsHandler> handler;
  std::vector<std::string> uploads;  // file bytes stored by uploads: "/files/<index + 1>"
  // Number of stalls recorded, and so the ticket of the next one. With two begun, tickets 0 and 1
  // are taken, and a release sets releases to 2.
  uint64_t stalls_begun = 0;
  uint64_t releases = 0;  // stalls with a ticket below this are released
  // Entries of its connections are appended and never erased, because a connection's id is its
  // index plus one.
  HtsState state{};
};

namespace {

typedef HttpTestServerImpl Server;

// ---- Texts -----------------------------------------------------------------------

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The length is compared first, so pos + n stays inside the text and a text shorter than the
// prefix is simply no match.
bool istarts(const std::string& text, size_t pos, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() >= pos + n && strncasecmp(text.c_str() + pos, prefix, n) == 0;
}

// Also drops a CR or LF at the end, but not at the start. A text of blanks gives an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

const char* reason_text(int status) {
  static const std::map<int, const char*> texts = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto t = texts.find(status);
  return t == texts.end() ? "Status" : t->second;
}

// The header lines of a head block ("Name: value" per CR LF line).
void parse_header_lines(const std::string& block, std::vector<std::pair<std::string, std::string>>* out) {
  // Repeated headers stay as separate entries in the order sent, so hts_header_count can count
  // them. A line without a colon, or with nothing before it, is skipped.
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    // Steps over the CR LF. After a last line without one, pos lies beyond the end and the loop
    // stops.
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    out->emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
}

// Request line and headers; -1 when the request line is not three words.
int parse_head(const std::string& head, HtsRequest* req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // Passes npos on when there is no first space, so the one test below covers both missing spaces.
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return -1;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->version = line.substr(sp2 + 1);
  parse_header_lines(head.substr(eol + 2), &req->headers);
  return 0;
}

// The path and query of a target, also of an absolute one ("http://h/p?q").
std::string origin_form(const std::string& target) {
  size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

// ---- Digests and base64 ------------------------------------------------------------

std::string md5_raw(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Decodes standard base64 with its fill characters; -1 when malformed.
int base64_decode(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4) return -1;
  std::vector<unsigned char> buf(text.size());
  int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return -1;
  // EVP_DecodeBlock counts the fill characters as zero bytes, so they are taken off here: "YQ=="
  // decodes to 3 bytes with a fill of 2, which leaves the single byte "a". A text of nothing but
  // '=' gets a fill of at least 4 and is refused.
  size_t fill = text.size() - text.find_last_not_of('=') - 1;
  if (fill > 2) return -1;
  out->assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n) - fill);
  return 0;
}

// ---- Authentication -----------------------------------------------------------------

// Parameters of a Digest answer: name (lower case) = value, values plain or
// quoted (backslash escapes), separated by commas and blanks. -1 when a value
// is cut short.
int parse_params(const std::string& text, std::map<std::string, std::string>* out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) i++;
    if (i == text.size()) break;
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) return -1;
    std::string name = trim(text.substr(i, eq - i));
    // Names are folded to lower case so that param can look them up by one spelling; values keep
    // their case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return tolower(ch); });
    std::string value;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
        // Drops the backslash and takes the next character as it is, so an escaped quote does not
        // end the value.
        if (text[i] == '\\' && i + 1 < text.size()) i++;
        value += text[i];
      }
      // The text ended before the closing quote.
      if (i == text.size()) return -1;
      i++;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') value += text[i++];
    }
    (*out)[name] = value;
  }
  return 0;
}

std::string param(const std::map<std::string, std::string>& p, const char* name) {
  auto v = p.find(name);
  return v == p.end() ? std::string() : v->second;
}

// The expected response for one form of HA1 (32 hex digits).
std::string digest_response(const std::string& ha1, const std::map<std::string, std::string>& p,
                            const std::string& method, int with_qop) {
  // Hashes the uri the client named, not the request target; digest_fields_fault has already
  // checked that the two agree.
  std::string ha2 = hts_md5_hex(method + ":" + param(p, "uri"));
  if (!with_qop) return hts_md5_hex(ha1 + ":" + param(p, "nonce") + ":" + ha2);
  return hts_md5_hex(ha1 + ":" + param(p, "nonce") + ":" + param(p, "nc") + ":" + param(p, "cnonce") + ":auth:" + ha2);
}

// Everything but the response itself; "" when the fields fit the challenge.
std::string digest_fields_fault(const HtsAuth& a, const std::string& nonce, const HtsRequest& req,
                                const std::map<std::string, std::string>& p) {
  // Returns the first difference found, which ends up in auth_detail, so a failed test can show
  // which field was wrong. A field that is missing reads as "", so an opaque the server did not
  // send must be absent or empty in the answer.
  if (param(p, "username") != a.user) return "username differs";
  if (param(p, "realm") != a.realm) return "realm differs";
  if (param(p, "nonce") != nonce) return "nonce differs";
  std::string uri = param(p, "uri");
  // A client talking to a proxy may name the absolute target or only its path and query; either is
  // taken.
  if (uri != req.target && uri != origin_form(req.target)) return "uri differs from the request target";
  if (param(p, "opaque") != a.opaque) return "opaque differs";
  std::string alg = param(p, "algorithm");
  // When the challenge named no algorithm, the client may leave it out or say MD5. Otherwise it
  // must repeat the one named, in either case of letters.
  if (a.algorithm.empty() ? !(alg.empty() || iequals(alg, "MD5")) : !iequals(alg, a.algorithm.c_str()))
    return "algorithm differs";
  // Without a qop in the challenge the answer must not carry one, since the hash is then formed
  // without nc and cnonce.
  if (a.qop.empty()) return p.count("qop") ? "qop not offered" : "";
  if (param(p, "qop") != "auth") return "qop is not auth";
  std::string nc = param(p, "nc");
  // Only the form of nc is checked, eight hex digits; its value is not compared with earlier
  // requests.
  if (nc.size() != 8 || nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "bad nc";
  if (param(p, "cnonce").empty()) return "no cnonce";
  return "";
}

HtsAuthResult check_digest(const HtsAuth& a, const std::string& nonce, HtsRequest* req, const std::string& rest) {
  // Checks the fields first and the hash second: a wrong realm or nonce would also change the
  // hash, and would then be reported only as a differing response.
  std::map<std::string, std::string> p;
  if (parse_params(rest, &p) != 0) {
    req->auth_detail = "unparseable digest parameters";
    return HTS_AUTH_FAILED;
  }
  req->auth_detail = digest_fields_fault(a, nonce, *req, p);
  if (!req->auth_detail.empty()) return HTS_AUTH_FAILED;
  std::string got = param(p, "response");
  // Hex digits are accepted in either case, while the expected hash is in lower case.
  std::transform(got.begin(), got.end(), got.begin(), [](unsigned char ch) { return tolower(ch); });
  int with_qop = !a.qop.empty();
  std::string ha1_raw = md5_raw(a.user + ":" + a.realm + ":" + a.password);
  std::string suffix = with_qop ? " nc=" + param(p, "nc") : "";
  if (!iequals(a.algorithm, "MD5-sess")) {
    int ok = got == digest_response(to_hex(ha1_raw), p, req->method, with_qop);
    req->auth_detail = ok ? "digest ok" + suffix : "digest response differs";
    return ok ? HTS_AUTH_DIGEST_OK : HTS_AUTH_FAILED;
  }
  // MD5-sess: the session key hashes HA1 in hex (RFC 7616) or as its raw 16
  // bytes (RFC 2617's sample code); either is taken and the form recorded.
  std::string tail = ":" + param(p, "nonce") + ":" + param(p, "cnonce");
  if (got == digest_response(hts_md5_hex(to_hex(ha1_raw) + tail), p, req->method, with_qop)) {
    req->auth_detail = "digest ok, md5-sess hex HA1" + suffix;
    return HTS_AUTH_DIGEST_OK;
  }
  if (got == digest_response(hts_md5_hex(ha1_raw + tail), p, req->method, with_qop)) {
    req->auth_detail = "digest ok, md5-sess raw HA1" + suffix;
    return HTS_AUTH_DIGEST_OK;
  }
  req->auth_detail = "digest response differs";
  return HTS_AUTH_FAILED;
}

HtsAuthResult check_auth(const HtsAuth& a, const std::string& nonce, HtsRequest* req) {
  const char* name = a.proxy ? "Proxy-Authorization" : "Authorization";
  // No header at all is kept apart from a wrong one, so a test can tell the client's first try
  // from failed credentials.
  if (!hts_header_count(*req, name)) return HTS_AUTH_MISSING;
  std::string line = hts_header(*req, name);
  size_t sp = line.find(' ');
  std::string scheme = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? std::string() : trim(line.substr(sp + 1));
  if (a.basic && iequals(scheme, "Basic")) {
    std::string plain;
    // The decoded text is compared as a whole, so a colon inside the password needs no splitting.
    int ok = base64_decode(rest, &plain) == 0 && plain == a.user + ":" + a.password;
    req->auth_detail = ok ? "basic ok" : "basic credentials differ";
    return ok ? HTS_AUTH_BASIC_OK : HTS_AUTH_FAILED;
  }
  // A scheme counts only if this reply offers it; a Basic answer to a Digest-only challenge falls
  // through to the failure below.
  if (a.digest && iequals(scheme, "Digest")) return check_digest(a, nonce, req, rest);
  req->auth_detail = "scheme not offered: " + scheme;
  return HTS_AUTH_FAILED;
}

std::vector<std::string> challenge_lines(const HtsAuth& a, const std::string& nonce) {
  std::string name = a.proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
  std::vector<std::string> lines;
  // Challenges given as text replace the generated ones entirely, so a test can send odd or
  // several challenge lines.
  for (const std::string& c : a.challenges) lines.push_back(name + c);
  if (!a.challenges.empty()) return lines;
  if (a.basic) lines.push_back(name + "Basic realm=\"" + a.realm + "\"");
  if (!a.digest) return lines;
  std::string d = name + "Digest realm=\"" + a.realm + "\", nonce=\"" + nonce + "\"";
  if (!a.qop.empty()) d += ", qop=\"" + a.qop + "\"";
  if (!a.opaque.empty()) d += ", opaque=\"" + a.opaque + "\"";
  if (!a.algorithm.empty()) d += ", algorithm=" + a.algorithm;
  lines.push_back(d);
  return lines;
}

// ---- Multipart ------------------------------------------------------------------------

// name="..." and filename="..." of a Content-Disposition value.
void disposition_params(const std::string& value, HtsPart* part) {
  std::map<std::string, std::string> p;
  std::string rest = value;
  // parse_params separates at commas, so the semicolons are turned into commas. What stands before
  // the first one, the "form-data" word, is cut off.
  std::replace(rest.begin(), rest.end(), ';', ',');
  size_t first = rest.find(',');
  if (first == std::string::npos || parse_params(rest.substr(first + 1), &p) != 0) return;
  part->name = param(p, "name");
  // Kept beside the name because filename="" still makes a file part, while a part without the
  // parameter is a plain field.
  part->has_filename = static_cast<int>(p.count("filename"));
  part->filename = param(p, "filename");
}

std::string boundary_of(const std::string& content_type) {
  if (!istarts(content_type, 0, "multipart/form-data")) return std::string();
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return std::string();
  // Skips the nine characters of "boundary=". A quoted value runs to the closing quote, a bare one
  // to the next semicolon or blank.
  std::string v = content_type.substr(b + 9);
  if (!v.empty() && v[0] == '"') return v.substr(1, v.find('"', 1) - 1);
  return v.substr(0, v.find_first_of("; \t"));
}

// One part starting at pos (after its boundary line); pos moves past the
// boundary that closes it. 1 another part follows, 0 last part, -1 fault.
int parse_part(const std::string& body, const std::string& delim, size_t* pos, HtsPart* part, std::string* err) {
  size_t head_end = body.find("\r\n\r\n", *pos);
  if (head_end == std::string::npos) {
    *err = "part without an empty line";
    return -1;
  }
  // The length takes in the CR LF of the last header line but not the empty line after it.
  parse_header_lines(body.substr(*pos, head_end + 2 - *pos), &part->headers);
  for (const auto& h : part->headers)
    if (iequals(h.first, "Content-Disposition")) disposition_params(h.second, part);
  size_t data = head_end + 4;
  // The CR LF before the delimiter belongs to the boundary and not to the data, so data that ends
  // in its own line break keeps it.
  size_t end = body.find("\r\n" + delim, data);
  if (end == std::string::npos) {
    *err = "part not closed by a boundary";
    return -1;
  }
  part->data = body.substr(data, end - data);
  *pos = end + 2 + delim.size();
  if (body.compare(*pos, 2, "\r\n") == 0) {
    *pos += 2;
    return 1;
  }
  // Compares the whole rest of the body, so the closing "--" CR LF must also be the body's last
  // bytes.
  if (body.compare(*pos, std::string::npos, "--\r\n") == 0) return 0;
  *err = "bytes after a boundary are neither CR LF nor the closing \"--\" CR LF";
  return -1;
}

int parse_multipart(HtsRequest* req) {
  req->boundary = boundary_of(hts_header(*req, "Content-Type"));
  if (req->boundary.empty()) {
    req->multipart_error = "no multipart/form-data boundary";
    return -1;
  }
  std::string delim = "--" + req->boundary;
  // The body must start with the boundary line itself; text in front of it is reported as a fault.
  if (req->body.compare(0, delim.size() + 2, delim + "\r\n") != 0) {
    req->multipart_error = "body does not open with the boundary";
    return -1;
  }
  // Points behind the first boundary line, where parse_part expects the part's headers; each call
  // then moves it to the next part.
  size_t pos = delim.size() + 2;
  for (;;) {
    HtsPart part;
    int r = parse_part(req->body, delim, &pos, &part, &req->multipart_error);
    if (r < 0) return -1;
    req->parts.push_back(part);
    if (r == 0) return 0;
  }
}

const HtsPart* file_part(const HtsRequest& req) {
  for (const HtsPart& p : req.parts)
    if (p.has_filename) return &p;
  return nullptr;
}

// ---- Answers ---------------------------------------------------------------------------

bool names_length(const std::vector<std::string>& headers) {
  // A reply that states its own length keeps render from adding a second one, so a test can send a
  // length that does not match the body.
  for (const std::string& h : headers)
    if (istarts(h, 0, "Content-Length:") || istarts(h, 0, "Transfer-Encoding:")) return true;
  return false;
}

bool names_header(const std::vector<std::string>& headers, const char* prefix) {
  for (const std::string& h : headers)
    if (istarts(h, 0, prefix)) return true;
  return false;
}

std::string chunk_body(const std::string& body, const std::vector<size_t>& cuts) {
  std::vector<size_t> ends = cuts;
  // The body's end is added as a last cut. For 10 bytes and a cut at 4 the chunks hold 4 and 6
  // bytes, followed by the empty closing chunk.
  ends.push_back(body.size());
  std::sort(ends.begin(), ends.end());
  std::string out;
  size_t pos = 0;
  char size[32];
  for (size_t end : ends) {
    // Skips cuts at 0, repeated cuts and cuts beyond the body. A chunk of size zero would end the
    // body early.
    if (end <= pos || end > body.size()) continue;
    snprintf(size, sizeof size, "%zx\r\n", end - pos);
    out += size + body.substr(pos, end - pos) + "\r\n";
    pos = end;
  }
  return out + "0\r\n\r\n";
}

// Head and body of an answer of status, headers and body; *head_len is the
// length of the head in *out.
void render(const HtsReply& r, int status, const std::vector<std::string>& headers, const std::string& body,
            const HtsRequest& req, std::string* out, size_t* head_len) {
  // A status_line given by the reply replaces the whole first line, and then neither status nor
  // reason shows in it.
  std::string reason = r.reason.empty() ? std::string(reason_text(status)) : r.reason;
  *out = r.status_line.empty() ? "HTTP/1.1 " + std::to_string(status) + " " + reason : r.status_line;
  *out += "\r\n";
  for (const std::string& h : headers) *out += h + "\r\n";
  bool chunked = r.chunked || !r.chunks.empty();
  if (chunked) *out += "Transfer-Encoding: chunked\r\n";
  if (!chunked && !r.no_length && !names_length(headers))
    *out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  *out += "\r\n";
  *head_len = out->size();
  // HEAD gets the same head, with the length the body would have, and no body.
  if (req.method == "HEAD") return;
  *out += chunked ? chunk_body(body, r.chunks) : body;
}

// Reads the file of an HTS_FILE reply; -1 when it cannot be read.
int read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return -1;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return 0;
}

// A single "bytes=" range of the entity: 206 with *first, *last; 416; or 200
// (no range, several ranges, or a malformed one: the whole entity).
int range_status(const std::string& value, size_t size, size_t* first, size_t* last) {
  // With an entity of 10 bytes, "bytes=2-5" gives 2 to 5, "bytes=4-" and "bytes=4-20" give 4 to 9,
  // "bytes=-3" gives 7 to 9 and "bytes=10-" gives 416.
  if (!istarts(value, 0, "bytes=") || value.find(',') != std::string::npos) return 200;
  std::string spec = trim(value.substr(6));
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 200;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if ((!a.empty() && !digits(a)) || (!b.empty() && !digits(b)) || (a.empty() && b.empty())) return 200;
  if (a.empty()) {  // the last b bytes
    size_t n = std::stoull(b);
    if (n == 0 || size == 0) return 416;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
    return 206;
  }
  *first = std::stoull(a);
  *last = b.empty() ? size - 1 : std::min<size_t>(std::stoull(b), size - 1);
  // Uses the last position as requested, not the one clamped to the entity: for 10 bytes, "12-15"
  // must reach the 416 below, while "5-2" is malformed and gets the whole entity.
  if (!b.empty() && std::stoull(b) < *first) return 200;
  return *first >= size ? 416 : 206;
}

void answer_file(const HtsReply& r, const HtsRequest& req, std::string* out, size_t* head_len) {
  // The entity is the reply's body unless a file path is given; the file is read anew for each
  // request, so a test may change it in between.
  std::string entity = r.body;
  if (!r.file.empty() && read_file(r.file, &entity) != 0) {
    render(r, 500, {}, "unreadable file\n", req, out, head_len);
    return;
  }
  size_t first = 0, last = 0;
  // If-Range is compared with the reply's etag as text. When they differ the range is dropped and
  // the whole entity goes out with 200, as for a client whose partial copy is out of date.
  bool if_range_ok = !hts_header_count(req, "If-Range") || hts_header(req, "If-Range") == r.etag;
  int status = hts_header_count(req, "Range") && !r.ignore_range && if_range_ok
                   ? range_status(hts_header(req, "Range"), entity.size(), &first, &last)
                   : 200;
  std::vector<std::string> headers = r.headers;
  if (!r.etag.empty()) headers.push_back("ETag: " + r.etag);
  std::string total = std::to_string(entity.size());
  if (status == 416) headers.push_back("Content-Range: bytes */" + total);
  if (status == 206)
    headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total);
  // Both ends of the range are included, hence the + 1: 2 to 5 is four bytes.
  std::string body = status == 206 ? entity.substr(first, last - first + 1) : status == 416 ? "" : entity;
  render(r, status, headers, body, req, out, head_len);
}

}  // namespace

// ---- Connection I/O -------------------------------------------------------------------

namespace {

bool killed(Server* s, Conn* c) {
  // The stop flag is atomic and read first. The kill flag needs mu, so callers must not hold mu
  // when they get here through one of the waits.
  if (s->stopping.load()) return true;
  std::lock_guard<std::mutex> lock(s->mu);
  return c->kill != 0;
}

void wake(Conn* c) {
  uint64_t one = 1;
  if (c->wake_fd >= 0) {
    ssize_t r = write(c->wake_fd, &one, sizeof one);
    (void)r;
  }
}

// Polls the descriptors given with the connection's wake descriptor and the
// server's stop descriptor. 1 a given descriptor is ready, 0 time-out or
// wake, -1 the server stops or the connection is to be closed.
int wait_fds(Server* s, Conn* c, struct pollfd* fds, int n, int timeout_ms) {
  // Asked before each sleep: a kill seen only as a wake returns 0, and the caller's next wait then
  // returns -1 here.
  if (killed(s, c)) return -1;
  // Room for two descriptors of the caller and the two added here, so n may be 2 at most.
  struct pollfd p[4];
  for (int i = 0; i < n; i++) p[i] = fds[i];
  p[n] = {c->wake_fd, POLLIN, 0};
  p[n + 1] = {s->stop_fd, POLLIN, 0};
  int r = poll(p, static_cast<nfds_t>(n + 2), timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) fds[i].revents = p[i].revents;
  // The stop descriptor wins over ready data, so a busy client cannot hold up the server's end.
  if (p[n + 1].revents) return -1;
  if (p[n].revents & POLLIN) {
    uint64_t v;
    // Resets the eventfd's count; left undrained, it would make each later poll return at once.
    ssize_t d = read(c->wake_fd, &v, sizeof v);
    (void)d;
  }
  for (int i = 0; i < n; i++)
    if (p[i].revents) return 1;
  return 0;
}

int wait_conn(Server* s, Conn* c, short events, int timeout_ms) {
  // poll ignores a descriptor of -1. With no events asked for, the socket is left out altogether,
  // because a hang-up is reported even unasked and would cut a pause short again and again.
  struct pollfd p = {events ? c->fd : -1, events, 0};
  return wait_fds(s, c, &p, 1, timeout_ms);
}

// One non-blocking read: bytes, 0 at the end of the stream, -1 on failure,
// -2 when it would block (*want: the events to wait for).
int read_once(Conn* c, char* buf, size_t n, short* want) {
  *want = POLLIN;
  if (c->ssl) {
    // SSL_get_error also looks at this thread's error queue, so an old entry would make a plain
    // would-block look like a failure.
    ERR_clear_error();
    int r = SSL_read(c->ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ) return -2;
    // TLS may have to write before it can read, so the caller must poll for the direction given in
    // *want rather than for the one it called.
    if (e == SSL_ERROR_WANT_WRITE) {
      *want = POLLOUT;
      return -2;
    }
    // A close_notify counts as the end of the stream, and so does a system-call error with an
    // empty error queue; the rest is failure.
    return e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ? 0 : -1;
  }
  for (;;) {
    ssize_t r = recv(c->fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// One non-blocking write: bytes written, -1 on failure, -2 would block.
int write_once(Conn* c, const char* buf, size_t n, short* want) {
  *want = POLLOUT;
  if (c->ssl) {
    ERR_clear_error();
    int r = SSL_write(c->ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ) *want = POLLIN;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -2 : -1;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ssize_t r = send(c->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

int write_all(Server* s, Conn* c, const char* buf, size_t n) {
  while (n > 0) {
    short want;
    // The cap of 1 MiB per write keeps the length within the int that SSL_write takes.
    int r = write_once(c, buf, std::min<size_t>(n, 1 << 20), &want);
    if (r == -1) return -1;
    if (r > 0) {
      buf += r;
      n -= static_cast<size_t>(r);
    } else if (wait_conn(s, c, want, -1) < 0) {
      return -1;
    }
  }
  return 0;
}

// Records received bytes as the connection's (server lock not held).
void note_received(Server* s, Conn* c, const char* buf, size_t n) {
  c->in.append(buf, n);
  std::lock_guard<std::mutex> lock(s->mu);
  // The record is looked up by index under mu each time. A kept pointer would dangle once the
  // accept thread appends a connection and the vector grows.
  s->state.connections[static_cast<size_t>(c->id - 1)].raw.append(buf, n);
  s->cv.notify_all();
}

void note_peer_closed(Server* s, Conn* c) {
  std::lock_guard<std::mutex> lock(s->mu);
  s->state.connections[static_cast<size_t>(c->id - 1)].peer_closed = 1;
  s->cv.notify_all();
}

// Waits for more bytes and appends them to c->in: bytes read, 0 when the
// client closed, -1 on failure or stop.
int receive_more(Server* s, Conn* c) {
  char buf[65536];
  for (;;) {
    short want;
    int r = read_once(c, buf, sizeof buf, &want);
    if (r > 0) {
      note_received(s, c, buf, static_cast<size_t>(r));
      return r;
    }
    // The close is recorded before the return, so a test can wait for the client to hang up.
    if (r == 0) note_peer_closed(s, c);
    if (r != -2) return r;
    if (wait_conn(s, c, want, -1) < 0) return -1;
  }
}

// Pauses for ms without reading; -1 when the server stops meanwhile.
int pause_ms(Server* s, Conn* c, uint32_t ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // The cast to milliseconds cuts off the fraction, so one is added to keep poll from waking too
    // early and looping.
    if (wait_conn(s, c, 0, static_cast<int>(left.count()) + 1) < 0) return -1;
  }
}

// Sends nothing until the stall's ticket is released; bytes the client sends
// meanwhile are kept. 0 released, -1 the client closed or the server stops.
int stall(Server* s, Conn* c, uint64_t ticket) {
  char buf[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // Checked again after each wake. The ticket was handed out when the request was recorded, so
      // a release that came before this point already counts and the stall ends at once.
      if (s->releases > ticket) return 0;
    }
    short want;
    int r = read_once(c, buf, sizeof buf, &want);
    if (r > 0) {
      // Reading goes on during the stall so that a client's close is noticed; bytes of a further
      // request stay in c->in for read_request.
      note_received(s, c, buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) note_peer_closed(s, c);
    if (r != -2 || wait_conn(s, c, want, -1) < 0) return -1;
  }
}

// The write boundaries of an answer of n bytes: splits, every piece bytes
// and the stop point.
std::vector<size_t> write_ends(const HtsReply& r, size_t n, size_t stop_pos) {
  std::vector<size_t> ends;
  for (size_t p : r.splits)
    if (p > 0 && p < n) ends.push_back(p);
  // The test of r.piece keeps a piece size of 0 from looping without end.
  for (size_t p = r.piece; r.piece && p < n; p += r.piece) ends.push_back(p);
  if (stop_pos > 0 && stop_pos < n) ends.push_back(stop_pos);
  if (n > 0) ends.push_back(n);
  // Sorted and made unique so that no write is empty. For 10 bytes, a split at 3, pieces of 4 and
  // a stop at 8, the ends are 3, 4, 8 and 10.
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  return ends;
}

Outcome stop_outcome(Server* s, Conn* c, const HtsReply& r, uint64_t ticket) {
  if (r.stop == HTS_STOP_CLOSE) return OUT_CLOSE;
  if (r.stop == HTS_STOP_RESET) return OUT_RESET;
  // A released stall gives OUT_KEEP, and the caller goes on with the rest of the answer.
  return stall(s, c, ticket) == 0 ? OUT_KEEP : OUT_FAIL;
}

// Writes the answer as the reply says: OUT_KEEP when it was sent whole.
Outcome send_answer(Server* s, Conn* c, const HtsReply& r, const std::string& out, size_t head_len, uint64_t ticket) {
  size_t stop_pos = std::string::npos;
  if (r.stop != HTS_STOP_NONE) {
    // stop_at counts from the start of the body unless stop_in_head is set: with a head of 40
    // bytes, a stop at 5 lies at byte 45. A place beyond the answer is moved to its end.
    int64_t at = std::max<int64_t>(0, r.stop_at) + (r.stop_in_head ? 0 : static_cast<int64_t>(head_len));
    stop_pos = std::min(out.size(), static_cast<size_t>(at));
  }
  bool stopped = stop_pos == std::string::npos;
  size_t pos = 0;
  for (size_t end : write_ends(r, out.size(), stop_pos)) {
    // pos meets stop_pos exactly because write_ends made the stop point a boundary. A stop at 0
    // acts before the first write.
    if (!stopped && pos == stop_pos) {
      stopped = true;
      Outcome o = stop_outcome(s, c, r, ticket);
      if (o != OUT_KEEP) return o;
    }
    // The pause goes between pieces, not before the first one.
    if (pos > 0 && r.pace_ms && pause_ms(s, c, r.pace_ms) < 0) return OUT_FAIL;
    if (write_all(s, c, out.data() + pos, end - pos) < 0) return OUT_FAIL;
    pos = end;
  }
  // A stop at the very end of the answer has no later piece to trigger it, so it is carried out
  // here, after the last byte.
  return stopped ? OUT_KEEP : stop_outcome(s, c, r, ticket);
}

// ---- Tunnel ------------------------------------------------------------------------------

int send_fd_all(Server* s, Conn* c, int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      buf += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    // The target socket is not the connection's own, so it is polled through wait_fds, which still
    // notices a stop or a kill.
    struct pollfd p = {fd, POLLOUT, 0};
    if (wait_fds(s, c, &p, 1, -1) < 0) return -1;
  }
  return 0;
}

void count_tunnel_bytes(Server* s, size_t n) {
  std::lock_guard<std::mutex> lock(s->mu);
  s->state.stats.tunnel_bytes += n;
}

// One step of the relay: 1 bytes moved, 0 nothing to move, -1 a side ended.
int relay_step(Server* s, Conn* c, int target, short* want) {
  char buf[65536];
  // The client's side is tried first and the target only when the client has nothing to read.
  // relay calls again until neither side has bytes, then sleeps on both.
  int r = read_once(c, buf, sizeof buf, want);
  if (r > 0) {
    count_tunnel_bytes(s, static_cast<size_t>(r));
    return send_fd_all(s, c, target, buf, static_cast<size_t>(r)) == 0 ? 1 : -1;
  }
  // The end of the client's stream ends the tunnel too; a half-closed tunnel is not kept open.
  if (r != -2) return -1;
  ssize_t t = recv(target, buf, sizeof buf, MSG_DONTWAIT);
  if (t > 0) {
    count_tunnel_bytes(s, static_cast<size_t>(t));
    return write_all(s, c, buf, static_cast<size_t>(t)) == 0 ? 1 : -1;
  }
  return t < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// Relays bytes both ways until either side closes or the server stops.
void relay(Server* s, Conn* c, int target) {
  // Bytes the client sent right behind its CONNECT were already read into c->in, so they must
  // reach the target before newer ones.
  if (!c->in.empty() && send_fd_all(s, c, target, c->in.data(), c->in.size()) < 0) return;
  count_tunnel_bytes(s, c->in.size());
  c->in.clear();
  for (;;) {
    short want;
    int r = relay_step(s, c, target, &want);
    if (r < 0) return;
    if (r > 0) continue;
    // The client's entry uses *want from the last read, since TLS may be waiting to write.
    struct pollfd p[2] = {{c->fd, want, 0}, {target, POLLIN, 0}};
    if (wait_fds(s, c, p, 2, -1) < 0) return;
  }
}

// The port a CONNECT names ("host:port"), 0 when none.
uint16_t connect_port(const std::string& target) {
  // Searches for the last colon, so the colons of an IPv6 address do not matter: "[::1]:443" gives
  // 443.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return 0;
  long port = strtol(target.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------

namespace {

// Reads one whole request into *req: 1, 0 when the client closed before a
// whole request arrived, -1 on failure, an over-long head or body, or stop.
int read_request(Server* s, Conn* c, HtsRequest* req) {
  size_t head_end;
  while ((head_end = c->in.find("\r\n\r\n")) == std::string::npos) {
    if (c->in.size() > kMaxHead) return -1;
    int r = receive_more(s, c);
    // A client that closes in the middle of a head gives 0, the same as one that closes between
    // requests.
    if (r <= 0) return r;
  }
  req->head = c->in.substr(0, head_end + 4);
  if (parse_head(req->head, req) != 0) return -1;
  std::string length = hts_header(*req, "Content-Length");
  // Content-Length alone decides how much body is read; without it the body is taken as empty.
  size_t body_len = length.empty() ? 0 : strtoull(length.c_str(), nullptr, 10);
  if (body_len > s->cfg.max_body) return -1;
  while (c->in.size() < req->head.size() + body_len) {
    int r = receive_more(s, c);
    if (r <= 0) return r;
  }
  req->body = c->in.substr(req->head.size(), body_len);
  req->raw = req->head + req->body;
  // Removes just this request, so a following one that arrived in the same read stays for the next
  // call.
  c->in.erase(0, req->raw.size());
  req->conn = c->id;
  req->nth = ++c->requests;
  req->tls = c->ssl != nullptr;
  return 1;
}

// Takes the first reply of a queue (leaving a repeated one in place).
bool take_reply(std::deque<HtsReply>* queue, HtsReply* reply) {
  if (queue->empty()) return false;
  *reply = queue->front();
  // A repeated reply stays at the front, so replies queued behind it are not reached.
  if (!reply->repeat) queue->pop_front();
  return true;
}

void choose_reply(Server* s, const HtsRequest& req, HtsReply* reply) {
  std::shared_ptr<HtsHandler> handler;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    handler = s->handler;
  }
  // Called without mu, so the handler may itself use the server's functions. An answer other than
  // 1 leaves the choice to the queues.
  if (handler && *handler && (*handler)(req, reply) == 1) return;
  std::string path = origin_form(req.target);
  std::string keys[] = {req.target, path, path.substr(0, path.find('?')), std::string()};
  std::lock_guard<std::mutex> lock(s->mu);
  for (const std::string& key : keys) {
    auto q = s->routes.find(key);
    if (q != s->routes.end() && take_reply(&q->second, reply)) return;
  }
  unsigned long n = 0;
  // The number is turned back into a path and compared, because sscanf would also take "/files/1x"
  // or "/files/01".
  if (sscanf(keys[2].c_str(), "/files/%lu", &n) == 1 && n >= 1 && n <= s->uploads.size() &&
      keys[2] == "/files/" + std::to_string(n)) {
    *reply = hts_file(std::string(), s->uploads[n - 1]);
    return;
  }
  *reply = s->fallback;
}

std::string upload_answer(Server* s, const HtsRequest& req) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Relies on build_answer having found a file part; file_part would otherwise return null. The
    // new size is the number in the URL, so the first upload becomes /files/1.
    s->uploads.push_back(file_part(req)->data);
    n = s->uploads.size();
  }
  std::string scheme = s->tls_ctx ? "https" : "http";
  return "{\"result\":true,\"url\":\"" + scheme + "://127.0.0.1:" + std::to_string(s->port) + "/files/" +
         std::to_string(n) + "\"}";
}

// The answer's bytes for the reply (the tunnel's first answer included).
void build_answer(Server* s, const HtsReply& r, HtsRequest* req, std::string* out, size_t* head_len) {
  if (r.kind == HTS_RAW) {
    *out = r.raw;
    // head_len matters for raw bytes too, since a stop is measured from the head's end. Bytes
    // without an empty line count as all body.
    size_t end = out->find("\r\n\r\n");
    *head_len = end == std::string::npos ? 0 : end + 4;
    return;
  }
  if (r.kind == HTS_FILE) return answer_file(r, *req, out, head_len);
  if (r.kind == HTS_AUTH) {
    // A reply that brings its own nonce is checked against that one, otherwise against the
    // server's, and the new challenge carries the same nonce.
    const std::string& nonce = r.auth.nonce.empty() ? s->nonce : r.auth.nonce;
    req->auth = check_auth(r.auth, nonce, req);
    // Accepted credentials fall through to the plain render at the end, which sends the reply's
    // own status and body.
    if (req->auth != HTS_AUTH_BASIC_OK && req->auth != HTS_AUTH_DIGEST_OK)
      return render(HtsReply(), r.auth.proxy ? 407 : 401, challenge_lines(r.auth, nonce), "", *req, out, head_len);
  }
  if (r.kind == HTS_UPLOAD) {
    // Parsing fills the parts and any error into req, so they show in the recorded request even
    // when the answer is 400.
    if (parse_multipart(req) == 0 && !file_part(*req)) req->multipart_error = "no file part";
    if (!req->multipart_error.empty()) return render(HtsReply(), 400, {}, "", *req, out, head_len);
    std::vector<std::string> headers = r.headers;
    if (!names_header(headers, "Content-Type:")) headers.push_back("Content-Type: application/json");
    std::string body = r.body.empty() ? upload_answer(s, *req) : r.body;
    return render(r, r.status, headers, body, *req, out, head_len);
  }
  render(r, r.status, r.headers, r.body, *req, out, head_len);
}

// Status of an answer's bytes ("HTTP/x.y NNN"), 0 when there is none.
int answer_status(const std::string& out) {
  size_t sp = out.find(' ');
  // Reads the number behind the first space, "HTTP/1.1 404 Not Found" giving 404, so raw answers
  // get a recorded status as well.
  return sp == std::string::npos || out.compare(0, 4, "HTTP") != 0 ? 0 : atoi(out.c_str() + sp + 1);
}

// Records the request; a stall of its answer gets its ticket.
uint64_t record_request(Server* s, Conn* c, const HtsRequest& req, int stalls) {
  std::lock_guard<std::mutex> lock(s->mu);
  s->state.requests.push_back(req);
  s->state.connections[static_cast<size_t>(c->id - 1)].requests++;
  s->state.stats.requests++;
  s->cv.notify_all();
  // The ticket is handed out under the same lock that makes the request visible: a test that waits
  // for the request and then releases is sure to release this stall.
  return stalls ? s->stalls_begun++ : 0;
}

Outcome handle_tunnel(Server* s, Conn* c, const HtsReply& r, HtsRequest* req) {
  // Whatever host the CONNECT names, the connection goes to this machine; a tunnel_port in the
  // reply replaces the port asked for.
  uint16_t port = r.tunnel_port ? r.tunnel_port : connect_port(req->target);
  int target = port ? tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), port, 0) : -1;
  std::string out = target >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  req->status = target >= 0 ? 200 : 502;
  // Recorded before the answer is written and before the relay, which may last as long as the
  // client keeps the tunnel open.
  record_request(s, c, *req, 0);
  if (write_all(s, c, out.data(), out.size()) < 0 || target < 0) {
    if (target >= 0) socket_close(target);
    return target < 0 ? OUT_CLOSE : OUT_FAIL;
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->state.stats.tunnels++;
  }
  socket_set_nonblocking(target, 1);
  relay(s, c, target);
  socket_close(target);
  return OUT_CLOSE;
}

Outcome handle_request(Server* s, Conn* c, HtsRequest* req) {
  HtsReply r;
  choose_reply(s, *req, &r);
  // A tunnel reply to another method is not tunnelled; it goes the usual way and is rendered like
  // a plain answer.
  if (r.kind == HTS_TUNNEL && req->method == "CONNECT") return handle_tunnel(s, c, r, req);
  std::string out;
  size_t head_len = 0;
  build_answer(s, r, req, &out, &head_len);
  req->status = answer_status(out);
  // Must follow build_answer, which writes the auth result and the upload's parts into req, and
  // precede the sending, so that a test holding the answer finds its request recorded.
  uint64_t ticket = record_request(s, c, *req, r.stop == HTS_STOP_STALL);
  Outcome o = send_answer(s, c, r, out, head_len, ticket);
  if (o != OUT_KEEP) return o;
  // A body with neither a length nor chunks ends only where the connection does, so it has to be
  // closed. Raw replies decide this through close_after.
  bool open_body = r.no_length && !r.chunked && r.chunks.empty() && r.kind != HTS_RAW;
  if (r.close_after || open_body || iequals(hts_header(*req, "Connection"), "close")) return OUT_CLOSE;
  return OUT_KEEP;
}

// ---- Connections -----------------------------------------------------------------------------

int tls_accept(Server* s, Conn* c) {
  c->ssl = SSL_new(s->tls_ctx->ctx);
  if (!c->ssl) return -1;
  SSL_set_fd(c->ssl, c->fd);
  // Partial writes let write_all advance record by record, and the moving buffer mode lets a
  // retried SSL_write come from another address.
  SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that drops TCP without a close_notify then reads as an ordinary end instead of an
  // error.
  SSL_set_options(c->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(c->ssl);
    if (r == 1) return 0;
    int e = SSL_get_error(c->ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
    if (wait_conn(s, c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1) < 0) return -1;
  }
}

// Whether the connection speaks TLS: always, never, or (either mode) when
// its first byte is a TLS handshake record. -1 when nothing arrives.
int wants_tls(Server* s, Conn* c) {
  if (s->cfg.tls != HTS_TLS_EITHER) return s->cfg.tls == HTS_TLS;
  for (;;) {
    unsigned char first;
    // MSG_PEEK leaves the byte in the socket, since SSL_accept or read_request has to read it
    // again.
    ssize_t r = recv(c->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 1) return first == 0x16;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
    if (wait_conn(s, c, POLLIN, -1) < 0) return -1;
  }
}

int start_tls(Server* s, Conn* c) {
  int tls = wants_tls(s, c);
  if (tls <= 0) return tls;
  int ok = tls_accept(s, c) == 0;
  // mu is taken only after the handshake, because the handshake's waits take it themselves in
  // killed.
  std::lock_guard<std::mutex> lock(s->mu);
  s->state.connections[static_cast<size_t>(c->id - 1)].tls = 1;
  if (ok) {
    s->state.stats.handshakes++;
  } else {
    s->state.stats.tls_failures++;
  }
  s->cv.notify_all();
  return ok ? 1 : -1;
}

void close_conn(Conn* c, Outcome o) {
  if (o == OUT_RESET) {
    // A linger time of zero makes close discard unsent data and send a reset.
    struct linger l = {1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (o == OUT_CLOSE) {
    // Order matters: the TLS close_notify must go out before the sending side is shut down.
    if (c->ssl) SSL_shutdown(c->ssl);
    shutdown(c->fd, SHUT_WR);
    // Bytes left unread would turn the close into a reset.
    char buf[4096];
    while (recv(c->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  if (c->ssl) SSL_free(c->ssl);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and
  // socket_close still has to.
  c->ssl = nullptr;
  socket_close(c->fd);
}

void serve_conn(Server* s, Conn* c) {
  socket_set_nonblocking(c->fd, 1);
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A failed or cut-off handshake skips the loop, but still passes through the common end that
  // marks the connection done.
  Outcome o = start_tls(s, c) < 0 ? OUT_FAIL : OUT_KEEP;
  while (o == OUT_KEEP) {
    HtsRequest req;
    int r = read_request(s, c, &req);
    if (r <= 0) {
      o = r == 0 ? OUT_CLOSE : OUT_FAIL;
      break;
    }
    o = handle_request(s, c, &req);
  }
  close_conn(c, o);
  std::lock_guard<std::mutex> lock(s->mu);
  c->fd = -1;
  // Set at the very end, when nothing but the unlock is left, so whoever joins a done thread
  // hardly waits.
  c->done = 1;
  s->state.connections[static_cast<size_t>(c->id - 1)].open = 0;
  s->cv.notify_all();
}

// Joins the threads of connections that ended (server lock held): their
// records stay in the state, their threads go.
void reap(Server* s, std::vector<std::unique_ptr<Conn>>* ended) {
  for (size_t i = 0; i < s->conns.size();) {
    if (s->conns[i]->done) {
      ended->push_back(std::move(s->conns[i]));
      // Fills the gap with the last entry, so i must not advance: the entry moved in has yet to be
      // looked at.
      s->conns[i] = std::move(s->conns.back());
      s->conns.pop_back();
    } else {
      i++;
    }
  }
}

void accept_loop(Server* s) {
  while (!s->stopping.load()) {
    struct pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = socket_accept(s->listen_fd, nullptr);
    if (fd < 0) continue;
    std::unique_ptr<Conn> c(new Conn());
    c->fd = fd;
    c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wake_fd < 0) {
      socket_close(fd);
      continue;
    }
    // Ended connections are collected under mu and joined after it is released, so the other
    // threads are not held up. This happens when a new client arrives; stop joins what is left.
    std::vector<std::unique_ptr<Conn>> ended;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      reap(s, &ended);
      s->state.connections.emplace_back();
      c->id = static_cast<int>(s->state.connections.size());
      s->state.connections.back().id = c->id;
      s->state.stats.connections++;
      Conn* raw = c.get();
      s->conns.push_back(std::move(c));
      // Started under mu: the new thread cannot mark itself done before its handle is stored, so
      // reap never meets a done connection without a thread to join.
      raw->thread = std::thread(serve_conn, s, raw);
      s->cv.notify_all();
    }
    for (auto& e : ended) {
      e->thread.join();
      close(e->wake_fd);
    }
  }
}

HtsReply not_found() {
  HtsReply r;
  r.status = 404;
  return r;
}

}  // namespace

// ---- Public functions ------------------------------------------------------------------------

HtsReply hts_answer(int status, const std::string& body, const std::vector<std::string>& headers) {
  HtsReply r;
  r.status = status;
  r.body = body;
  r.headers = headers;
  return r;
}

HtsReply hts_redirect(int status, const std::string& location) {
  return hts_answer(status, std::string(), {"Location: " + location});
}

HtsReply hts_chunked(const std::string& body, const std::vector<size_t>& chunks,
                     const std::vector<std::string>& headers) {
  // An empty chunks list still gives a chunked answer, with the whole body as one chunk.
  HtsReply r = hts_answer(200, body, headers);
  r.chunked = 1;
  r.chunks = chunks;
  return r;
}

HtsReply hts_file(const std::string& path, const std::string& entity) {
  HtsReply r;
  r.kind = HTS_FILE;
  r.file = path;
  r.body = entity;
  return r;
}

HtsReply hts_raw(const std::string& bytes, int close_after) {
  HtsReply r;
  r.kind = HTS_RAW;
  r.raw = bytes;
  r.close_after = close_after;
  return r;
}

std::string hts_header(const HtsRequest& req, const char* name) {
  // The first header of that name wins, and a missing one looks like an empty one;
  // hts_header_count tells them apart.
  for (const auto& h : req.headers)
    if (iequals(h.first, name)) return h.second;
  return std::string();
}

int hts_header_count(const HtsRequest& req, const char* name) {
  int n = 0;
  for (const auto& h : req.headers) n += iequals(h.first, name);
  return n;
}

const HtsPart* hts_part(const HtsRequest& req, const char* name) {
  for (const HtsPart& p : req.parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::string hts_md5_hex(const std::string& bytes) { return to_hex(md5_raw(bytes)); }

int http_test_server_start(HttpTestServer* server, const HttpTestServerConfig* config) {
  // A server that is running cannot be started again; stop clears impl, after which it can.
  if (!server || server->impl) return -1;
  // Writes to a client that went away must fail, not end the process.
  struct sigaction old;
  // Needed for TLS, whose socket writes go out without MSG_NOSIGNAL. A handler already installed
  // by the process is left in place.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  Server* s = new Server();
  if (config) s->cfg = *config;
  s->fallback = not_found();
  unsigned char bytes[16];
  if (random_secure(bytes, sizeof bytes) != 0) {
    delete s;
    return -1;
  }
  s->nonce = to_hex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
  if (s->cfg.tls != HTS_PLAIN) {
    s->have_certs = test_certs_make(&s->certs, s->cfg.cert_host.c_str()) == 0;
    if (s->have_certs) s->tls_ctx = ssl_context_server(s->certs.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, nullptr);
  }
  s->listen_fd = tcp_socket_ipv4_plain(htonl(s->cfg.listen_any ? INADDR_ANY : INADDR_LOOPBACK), s->cfg.listen_port, 1);
  s->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // One check for the TLS context and both descriptors, so a single path gives back whatever part
  // was made.
  if ((s->cfg.tls != HTS_PLAIN && !s->tls_ctx) || s->listen_fd < 0 || s->stop_fd < 0) {
    if (s->listen_fd >= 0) socket_close(s->listen_fd);
    if (s->stop_fd >= 0) close(s->stop_fd);
    tls_test_context_free(s->tls_ctx);
    if (s->have_certs) test_certs_remove(&s->certs);
    delete s;
    return -1;
  }
  // Read back from the socket, so the URL names the port that was really bound.
  s->port = socket_local_port(s->listen_fd, nullptr);
  server->impl = s;
  server->port = s->port;
  server->tls = s->cfg.tls;
  server->ca_path[0] = 0;
  if (s->have_certs) snprintf(server->ca_path, sizeof server->ca_path, "%s", s->certs.ca_path);
  // Started last, when the fields it and the connection threads read are complete.
  s->accept_thread = std::thread(accept_loop, s);
  return 0;
}

void http_test_server_stop(HttpTestServer* server) {
  if (!server || !server->impl) return;
  Server* s = server->impl;
  s->stopping = 1;
  uint64_t one = 1;
  ssize_t w = write(s->stop_fd, &one, sizeof one);
  (void)w;
  // The accept thread goes first: once it has ended, conns no longer changes and can be walked
  // without mu.
  s->accept_thread.join();
  // Every connection thread sees the stop descriptor in its next wait.
  for (auto& c : s->conns) {
    // mu must not be held here, since each connection thread takes it once more before it ends.
    c->thread.join();
    close(c->wake_fd);
  }
  socket_close(s->listen_fd);
  close(s->stop_fd);
  tls_test_context_free(s->tls_ctx);
  if (s->have_certs) test_certs_remove(&s->certs);
  delete s;
  server->impl = nullptr;
  server->port = 0;
  server->ca_path[0] = 0;
}

std::string http_test_server_url(const HttpTestServer* server, const std::string& path) {
  // In the either mode the URL still says https; a test wanting plain HTTP on that port writes its
  // own.
  const char* scheme = server->tls == HTS_PLAIN ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->port) + path;
}

void http_test_server_add(HttpTestServer* server, const std::string& path, const HtsReply& reply) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  server->impl->routes[path].push_back(reply);
}

void http_test_server_set_default(HttpTestServer* server, const HtsReply& reply) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  server->impl->fallback = reply;
}

void http_test_server_set_handler(HttpTestServer* server, HtsHandler handler) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  // Replaces the pointer, not the function behind it, so a thread in the middle of the old handler
  // keeps it alive until the call returns.
  server->impl->handler = std::make_shared<HtsHandler>(std::move(handler));
}

void http_test_server_release(HttpTestServer* server) {
  Server* s = server->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  // Covers the stalls recorded so far. A stall recorded later gets a ticket equal to or above this
  // number and waits for the next release.
  s->releases = s->stalls_begun;
  for (auto& c : s->conns) wake(c.get());
}

void http_test_server_close_all(HttpTestServer* server) {
  Server* s = server->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto& c : s->conns) {
    // Marks the connections that exist now; later ones are served as usual. The flag is set before
    // the wake, so the woken thread finds it.
    c->kill = 1;
    wake(c.get());
  }
}

std::vector<HtsRequest> http_test_server_requests(HttpTestServer* server) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  // Returns a copy, so the caller can read it while the server goes on recording.
  return server->impl->state.requests;
}

std::vector<HtsConnection> http_test_server_connections(HttpTestServer* server) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  return server->impl->state.connections;
}

HtsStats http_test_server_stats(HttpTestServer* server) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  return server->impl->state.stats;
}

void http_test_server_clear(HttpTestServer* server) {
  std::lock_guard<std::mutex> lock(server->impl->mu);
  server->impl->state.requests.clear();
  // The connection records stay and only their bytes are dropped, since running threads still find
  // theirs by index.
  for (HtsConnection& c : server->impl->state.connections) c.raw.clear();
}

int http_test_server_wait(HttpTestServer* server, const std::function<bool(const HtsState&)>& pred,
                          uint32_t timeout_ms) {
  Server* s = server->impl;
  std::unique_lock<std::mutex> lock(s->mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // pred runs with mu held, so it must look only at the state passed to it; calling another
  // function of this server from it would lock mu twice. It is tested once before waiting and once
  // more at the time-out.
  return s->cv.wait_until(lock, deadline, [&] { return pred(s->state); }) ? 1 : 0;
}

int http_test_server_wait_requests(HttpTestServer* server, size_t n, uint32_t timeout_ms) {
  return http_test_server_wait(
      server, [n](const HtsState& st) { return st.requests.size() >= n; }, timeout_ms);
}
