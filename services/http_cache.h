// The HTTP client's response cache: bodies of 200 responses that carry an
// ETag, one file per URL in a folder on disk, served again while fresh and
// revalidated with If-None-Match when stale (a 304 serves the stored body).
// One cache per process. It stays off until http_cache_setup gives it a
// folder, and nothing in the library does: the request path's hooks below
// then find no folder and do nothing.
//
// Entry file "<folder>/c/<name>", name = lower-case hex MD5 of the key text
// "<scheme>://<host>:<port><path>" (the path as sent, query included); integers
// little-endian:
//   0      4  magic HTTP_CACHE_MAGIC
//   4      4  header length H (at most HTTP_CACHE_HEADER_MAX; the writer makes at most 4088)
//   8      H  header: TLV items (runtime/tlv.h), in this order: max-age (4), body length (3),
//             cache bits (5), time stored in engine-clock µs (11), each trimmed; key text (7),
//             ETag (6), then when present Content-Encoding (8), file name (9), Content-Type
//             (10), each with its NUL
//   8 + H     the body as received
// An entry is written under a temporary name ("<name>.<random>.tmp") and
// renamed into place once complete, so two writers of one URL never mix
// their bodies; the last one to finish wins.
//
// Locks: the cache mutex guards the folder texts, the marks, the total and
// every change of the index (the index's own mutex is taken inside it);
// nothing else is held while it is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/maps.h"
#include "runtime/thread.h"
#include "services/http_exchange.h"

enum : uint32_t {
  HTTP_CACHE_MAGIC = 0x300855aa,
  HTTP_CACHE_HEADER_MAX = 4096,  // longest header a reader accepts
  HTTP_CACHE_NAME_SIZE = 41,     // entry name with its NUL; longer file names are never indexed
  HTTP_CACHE_SERVED_BITS = 16,   // HttpResponseInfo::cache_control of a served copy
};

// Header item tags of an entry file.
enum : uint32_t {
  HTTP_CACHE_TAG_LENGTH = 3,
  HTTP_CACHE_TAG_MAX_AGE = 4,
  HTTP_CACHE_TAG_BITS = 5,
  HTTP_CACHE_TAG_ETAG = 6,
  HTTP_CACHE_TAG_KEY = 7,
  HTTP_CACHE_TAG_ENCODING = 8,
  HTTP_CACHE_TAG_FILE_NAME = 9,
  HTTP_CACHE_TAG_TYPE = 10,
  HTTP_CACHE_TAG_STORED = 11,
};

// One indexed entry file.
struct HttpCacheIndexItem {
  char name[HTTP_CACHE_NAME_SIZE];  // entry name; also the index's key
  uint64_t size;                    // body bytes (file size for files found by the rebuild)
  uint64_t used_s;                  // time of use, seconds since 1970 (engine clock)
  int32_t bits;                     // cache-control bits, -1 when found by the rebuild
};

// The process's cache (http_cache_instance); created on first use, never freed.
struct HttpCache {
  StrMap index;        // entry name -> HttpCacheIndexItem (owned); changed under mutex
  char* base_dir;      // owned; mutex
  char* cache_dir;     // owned "<base>/c", none while the cache is off; mutex
  uint64_t high_mark;  // bytes: a rebuild above it evicts; mutex
  uint64_t low_mark;   // bytes: eviction keeps at most this much; mutex
  uint64_t total;      // bytes of the indexed entries; mutex
  uint32_t rebuilds;   // index rebuilds finished; mutex
  uint32_t writers;    // entries being written under a temporary name; mutex
  mutex_t mutex;
};

// A stored entry found by a lookup: the descriptor stands at the body. The
// texts point into the entry's own header copy; the entry is freed with
// http_cache_entry_free, which closes the descriptor.
struct HttpCacheEntry {
  char name[HTTP_CACHE_NAME_SIZE];  // entry name (set by http_cache_lookup)
  int fd;
  uint64_t body_length;
  uint32_t max_age;
  uint32_t bits;       // cache-control bits of the stored response
  uint64_t stored_us;  // engine clock when stored
  const char* etag;    // each none when absent
  const char* key;
  const char* content_encoding;
  const char* file_name;
  const char* content_type;
  uint8_t* header;  // owned copy of the header bytes
};

// The key text (owned, caller frees) and entry name of a URL.
struct HttpCacheKey {
  char* text;
  char name[HTTP_CACHE_NAME_SIZE];
};

// ---- Set-up -----------------------------------------------------------------------

// A limit of 0 or more sets the marks to 1.1 and 0.9 times it. A folder
// switches the cache on in "<folder>/c" (made with its parents, owner-only)
// and rebuilds the index on a thread of its own (evicting when the total is
// above a high mark above 0); no folder leaves the folder as it is. 0, or -1
// when the folder cannot be made or the thread not started.
int http_cache_setup(const char* folder, int64_t limit);
HttpCache* http_cache_instance(void);

// ---- Hooks of the request path ----------------------------------------------------

// At the start of an attempt: 0 a fresh entry was served (the request
// succeeded), -1 serving it failed, 1 nothing cached (or the request is not
// one the cache answers), 2 a stale entry is kept for revalidation.
int http_cache_check(HttpExchange* ex);
// The ETag to revalidate with, or none.
const char* http_cache_etag(const HttpExchange* ex);
// Headers of a response to a revalidation: 1 when the exchange holds no
// entry under revalidation; else a 304 serves it (0, or -1) and any other
// status deletes it (1).
int http_cache_revalidated(HttpExchange* ex);
// Serves the exchange's entry as a 200 to the callbacks and frees it. 0, -1.
int http_cache_serve(HttpExchange* ex);
// Before the body of a 200: opens a new entry when the response may be stored.
void http_cache_begin(HttpExchange* ex);
// A body piece delivered to the request, also for the open entry.
void http_cache_write(HttpExchange* ex, const char* bytes, size_t len);
// Finishes (renamed into place and indexed) or, failed, drops the open
// entry; an entry still held is freed, and deleted when failed.
void http_cache_end(HttpExchange* ex, int failed);

// ---- The store ----------------------------------------------------------------------

// 0, or -1 when memory ran out.
int http_cache_key(const HttpUrl* url, HttpCacheKey* out);
// The URL's valid entry (its time of use refreshed, the file touched), or
// none; an entry that does not validate is deleted.
HttpCacheEntry* http_cache_lookup(HttpCache* cache, const HttpUrl* url);
void http_cache_entry_free(HttpCacheEntry* entry);
// Reads and checks the entry file open at fd (size bytes) against the key
// text (none: not compared). The entry (fd then its own), or none.
HttpCacheEntry* http_cache_entry_read(int fd, uint64_t size, const char* key);
// Builds magic, header length and header items for the exchange's response
// into out (HTTP_CACHE_HEADER_MAX bytes). The byte count, or -1.
int http_cache_entry_header(const HttpExchange* ex, const char* key, uint8_t* out);
// A new entry for the exchange's response: the header written to a
// temporary file (the exchange owns the writer), or none.
HttpCacheWriter* http_cache_create(HttpCache* cache, const HttpExchange* ex);
// Indexes an entry (time of use now); a same-named item is replaced.
void http_cache_index_add(HttpCache* cache, const char* name, int32_t bits, uint64_t size);
// Removes the URL's index item and deletes its file.
void http_cache_delete(HttpCache* cache, const HttpUrl* url);
// Keeps the most recently used entries that fit the low mark; the others
// leave the index and the folder. Only while the cache is on.
void http_cache_evict(HttpCache* cache);
