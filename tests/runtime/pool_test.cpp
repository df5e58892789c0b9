#include "runtime/pool.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct PoolDeleter {
  void operator()(AllocPool* p) const { allocpool_cleanup(p); }
};
using PoolPtr = std::unique_ptr<AllocPool, PoolDeleter>;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- Allocation pool ------------------------------------------------------

TEST(AllocPool, BlocksAreRoundedTo16AndAligned) {
  PoolPtr pool(allocpool_create(1024, 0));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->signature, ALLOCPOOL_SIGNATURE);
  struct Case {
    size_t n;
    uint32_t takes;
  } cases[] = {{1, 16}, {16, 16}, {17, 32}, {100, 112}};
  for (const Case& c : cases) {
    uint32_t before = pool->first->used;
    uint8_t* p = static_cast<uint8_t*>(allocpool_alloc(pool.get(), c.n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 16, 0u);
    EXPECT_EQ(pool->first->used - before, c.takes) << c.n;
    memset(p, 0xab, c.n);  // the whole block is usable (ASan)
  }
  EXPECT_EQ(allocpool_alloc(pool.get(), 0), nullptr);
}

TEST(AllocPool, FixedPoolRunsOut) {
  PoolPtr pool(allocpool_create_fixed(64));
  void* blocks[4];
  for (void*& b : blocks) {
    b = allocpool_alloc(pool.get(), 16);
    ASSERT_NE(b, nullptr);
  }
  EXPECT_EQ(addr(blocks[3]) - addr(blocks[0]), 48u);
  EXPECT_EQ(allocpool_alloc(pool.get(), 1), nullptr);
  EXPECT_EQ(pool->first->next, nullptr);
}

TEST(AllocPool, GrowsByGrowthOrByTheBlock) {
  PoolPtr pool(allocpool_create(64, 100));
  ASSERT_NE(allocpool_alloc(pool.get(), 64), nullptr);  // first chunk full
  uint8_t* big = static_cast<uint8_t*>(allocpool_alloc(pool.get(), 300));
  ASSERT_NE(big, nullptr);
  PoolChunk* c = pool->first->next;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, pool->last);
  EXPECT_EQ(c->size, 100u + 304u) << "growth plus the rounded block, as growth is smaller";
  EXPECT_EQ(c->used, 304u);
  EXPECT_EQ(big, c->data);
  EXPECT_EQ(addr(big) % 16, 0u);
  memset(big, 1, 300);

  // The tail of the new chunk serves the next small block (first fit).
  uint8_t* small = static_cast<uint8_t*>(allocpool_alloc(pool.get(), 50));
  EXPECT_EQ(small, c->data + 304);
  // A block that fits no chunk but growth: a chunk of growth bytes.
  ASSERT_NE(allocpool_alloc(pool.get(), 80), nullptr);
  ASSERT_NE(c->next, nullptr);
  EXPECT_EQ(c->next->size, 100u);
}

TEST(AllocPool, ResetReusesTheMemory) {
  PoolPtr pool(allocpool_create(64, 64));
  void* first = allocpool_alloc(pool.get(), 10);
  for (int i = 0; i < 10; ++i) allocpool_alloc(pool.get(), 40);
  PoolChunk* second = pool->first->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(allocpool_reset(pool.get()), 0);
  for (PoolChunk* c = pool->first; c; c = c->next) EXPECT_EQ(c->used, 0u);
  EXPECT_EQ(pool->first->next, second) << "chunks are kept";
  EXPECT_EQ(allocpool_alloc(pool.get(), 10), first);
  EXPECT_EQ(allocpool_reset(nullptr), -1);
}

// Sizes that no 32-bit chunk can hold, and sizes whose rounding or growth
// arithmetic would wrap, fail cleanly instead of handing out a short block.
TEST(AllocPool, HugeSizesFailCleanly) {
  PoolPtr pool(allocpool_create(64, 1024));
  for (size_t n : {size_t(SIZE_MAX), SIZE_MAX - 15, size_t(UINT32_MAX), size_t(UINT32_MAX) - 14, size_t(UINT32_MAX) + 1,
                   size_t(UINT32_MAX) - 1024}) {
    EXPECT_EQ(allocpool_alloc(pool.get(), n), nullptr) << n;
  }
  EXPECT_EQ(pool->first->next, nullptr) << "no chunk was added";
  EXPECT_EQ(allocpool_calloc(pool.get(), SIZE_MAX / 2, 3), nullptr) << "count * size overflows";
  EXPECT_EQ(allocpool_calloc(pool.get(), size_t(1) << 33, size_t(1) << 31), nullptr);
  EXPECT_EQ(allocpool_memdup(pool.get(), "x", SIZE_MAX), nullptr);
  EXPECT_EQ(allocpool_create(size_t(UINT32_MAX) + 1, 0), nullptr);
  // The pool still works.
  EXPECT_NE(allocpool_alloc(pool.get(), 16), nullptr);
}

TEST(AllocPool, Copies) {
  PoolPtr pool(allocpool_create(256, 256));
  char* s = allocpool_strdup(pool.get(), "hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(allocpool_strdup(pool.get(), ""), nullptr);
  EXPECT_EQ(allocpool_strdup(pool.get(), nullptr), nullptr);
  const uint8_t raw[3] = {1, 0, 2};
  char* m = allocpool_memdup(pool.get(), raw, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(0, memcmp(m, raw, 3));
  EXPECT_EQ(m[3], 0) << "a NUL follows the copy";
  EXPECT_EQ(allocpool_memdup(pool.get(), raw, 0), nullptr);
  EXPECT_EQ(allocpool_memdup(pool.get(), nullptr, 3), nullptr);
  char* n = allocpool_strndup(pool.get(), "abcdef", 3);
  EXPECT_STREQ(n, "abc");
  int* z = static_cast<int*>(allocpool_calloc(pool.get(), 5, sizeof(int)));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(z[i], 0);
  // calloc zeroes blocks that a reset made reusable.
  allocpool_reset(pool.get());
  memset(allocpool_alloc(pool.get(), 64), 0xff, 64);
  allocpool_reset(pool.get());
  uint8_t* zz = static_cast<uint8_t*>(allocpool_calloc(pool.get(), 4, 16));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zz[i], 0);
}

// strndup copies up to the text's NUL or n bytes, whichever comes first.
// Each text lies in a heap block of exactly its bytes, so a read past its
// end is an AddressSanitizer error.
TEST(AllocPool, StrndupStopsAtTheTextsEndOrAtN) {
  PoolPtr pool(allocpool_create(256, 256));
  struct Case {
    const char* bytes;  // NULL: no text
    size_t size;        // bytes of the block, the NUL included when it has one
    size_t n;
    const char* want;  // NULL: no copy
  } cases[] = {
      {"ab", 3, 16, "ab"},       // shorter than n
      {"abc", 4, 4, "abc"},      // n reaches the NUL
      {"abc", 4, 3, "abc"},      // n ends on the last character
      {"abcdef", 7, 3, "abc"},   // longer than n
      {"a", 2, SIZE_MAX, "a"},   // n as "no limit"
      {"xyz", 3, 3, "xyz"},      // no NUL within n: n bytes, then a NUL
      {"xyz", 3, 2, "xy"},       // n shorter than the block
      {"", 1, 5, nullptr},       // the empty text, as allocpool_strdup
      {"abc", 4, 0, nullptr},    // nothing to copy
      {nullptr, 0, 4, nullptr},  // no text
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    if (c.bytes) {
      text = static_cast<char*>(malloc(c.size));
      memcpy(text, c.bytes, c.size);
    }
    char* copy = allocpool_strndup(pool.get(), text, c.n);
    EXPECT_STREQ(copy, c.want) << (c.bytes ? c.bytes : "NULL") << " n=" << c.n;  // two NULLs are equal
    free(text);
  }
}

TEST(AllocPool, MisuseIsLogged) {
  {
    LogCapture cap;
    EXPECT_EQ(allocpool_alloc(nullptr, 8), nullptr);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(ends_with(cap.lines()[0], "(allocpool_alloc): *** BUG *** allocation pool null\n")) << cap.lines()[0];
  }
  {
    LogCapture cap;
    // Not a pool: logged, and nothing freed (ASan would report a bad free
    // of this stack block, or a double free below).
    alignas(16) uint8_t fake[sizeof(AllocPool)] = {};
    allocpool_cleanup(reinterpret_cast<AllocPool*>(fake));
    void* heap = calloc(1, sizeof(AllocPool));
    allocpool_cleanup(static_cast<AllocPool*>(heap));
    free(heap);
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_TRUE(ends_with(cap.lines()[0], "(allocpool_cleanup): *** BUG *** allocpool_cleanup: signature failed\n"))
        << cap.lines()[0];
    EXPECT_EQ(cap.lines()[0][0], 'E');
  }
  allocpool_cleanup(nullptr);
}

TEST(AllocPool, ThreadsShareOnePool) {
  PoolPtr pool(allocpool_create(512, 512));
  const int threads = 4, per_thread = 2000;
  std::vector<std::vector<uint32_t*>> got(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        uint32_t* p = static_cast<uint32_t*>(allocpool_alloc(pool.get(), 24));
        if (p) *p = uint32_t(t * per_thread + i);
        got[t].push_back(p);
      }
    });
  for (auto& th : ts) th.join();
  // Every block is distinct and still holds what its thread wrote.
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) {
      ASSERT_NE(got[t][i], nullptr);
      ASSERT_EQ(*got[t][i], uint32_t(t * per_thread + i));
    }
}

// ---- Blob buffers ---------------------------------------------------------

struct BlobOwner {
  Blob b{0, 0, nullptr};
  ~BlobOwner() { blob_free(&b); }
};

TEST(BlobBuffer, ReserveKeepsALargeEnoughBlock) {
  BlobOwner o;
  blob_reserve(&o.b, 32);
  ASSERT_NE(o.b.data, nullptr);
  EXPECT_EQ(o.b.len, 32u);
  uint8_t* block = o.b.data;
  blob_reserve(&o.b, 8);
  EXPECT_EQ(o.b.data, block);
  EXPECT_EQ(o.b.len, 32u) << "a smaller reserve keeps the block and its length";
  blob_reserve(&o.b, 100);
  EXPECT_EQ(o.b.len, 100u);
  memset(o.b.data, 0, 100);
}

TEST(BlobBuffer, ResizeKeepsContents) {
  BlobOwner o;
  blob_resize(&o.b, 4);  // no data yet: as reserve
  ASSERT_EQ(o.b.len, 4u);
  memcpy(o.b.data, "abcd", 4);
  uint8_t* block = o.b.data;
  blob_resize(&o.b, 4);
  EXPECT_EQ(o.b.data, block) << "same size changes nothing";
  blob_resize(&o.b, 1000);
  ASSERT_EQ(o.b.len, 1000u);
  EXPECT_EQ(0, memcmp(o.b.data, "abcd", 4));
  blob_resize(&o.b, 2);
  ASSERT_EQ(o.b.len, 2u);
  EXPECT_EQ(0, memcmp(o.b.data, "ab", 2));
  blob_resize(&o.b, 0);
  EXPECT_EQ(o.b.data, nullptr);
  EXPECT_EQ(o.b.len, 0u);
}

TEST(BlobBuffer, CopyAddsANul) {
  BlobOwner o;
  blob_copy(&o.b, "hello", 5);
  ASSERT_NE(o.b.data, nullptr);
  EXPECT_GE(o.b.len, 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(o.b.data), "hello");
  blob_copy(&o.b, "hi", 2);
  EXPECT_STREQ(reinterpret_cast<char*>(o.b.data), "hi");
  blob_copy(&o.b, nullptr, 5);
  ASSERT_NE(o.b.data, nullptr);
  EXPECT_EQ(o.b.data[0], 0);
}

// Capacities above 32 bits cannot be held: the Blob ends up empty, never
// with a length that wrapped around.
TEST(BlobBuffer, HugeSizesLeaveAnEmptyBlob) {
  for (size_t n : {size_t(UINT32_MAX) + 1, size_t(SIZE_MAX)}) {
    BlobOwner o;
    blob_reserve(&o.b, 16);
    blob_reserve(&o.b, n);
    EXPECT_EQ(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    blob_reserve(&o.b, 16);
    blob_resize(&o.b, n);
    EXPECT_EQ(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 0u);
  }
  // n + 1 for the NUL would wrap: a 32-bit capacity to 0, or, for SIZE_MAX,
  // the size itself to 0, which must not pass as "already large enough".
  for (size_t n : {size_t(UINT32_MAX), size_t(SIZE_MAX)}) {
    BlobOwner o;
    blob_copy(&o.b, "x", 1);
    blob_copy(&o.b, "x", n);
    EXPECT_EQ(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 0u);
  }
}

TEST(BlobBuffer, ClearAndFree) {
  Blob b{0, 0, nullptr};
  blob_reserve(&b, 10);
  uint8_t* block = b.data;
  Blob view = b;
  EXPECT_EQ(blob_clear(&view), &view);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.len, 0u);
  EXPECT_EQ(b.data, block) << "clear frees nothing";
  EXPECT_EQ(blob_free(&b), &b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
  blob_free(&b);  // freeing an empty Blob is harmless
}

// ---- Blob views -----------------------------------------------------------

Blob view(const char* s, size_t n) { return Blob{7, uint32_t(n), reinterpret_cast<uint8_t*>(const_cast<char*>(s))}; }
std::string text(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.len); }

TEST(BlobView, Trim) {
  struct Case {
    const char* in;
    size_t len;
    const char* out;
    const char* path_out;
  } cases[] = {
      {"  hello \t\n", 10, "hello", "hello"},
      {" \t\r\n\v\f", 6, "", ""},
      {"abc", 3, "abc", "abc"},
      {"\0  x", 4, nullptr, nullptr},  // leading trim stops at a NUL
      {" /data/dir/ / ", 14, "/data/dir/ /", "/data/dir"},
      {"\xa0x\xa0", 3, "\xa0x\xa0", "\xa0x\xa0"},  // bytes >= 0x80 are never space
      {"///", 3, "///", ""},
  };
  for (const Case& c : cases) {
    Blob in = view(c.in, c.len), out{0, 0, nullptr};
    ASSERT_EQ(blob_trim(&in, &out), 0);
    EXPECT_EQ(in.len, c.len) << "the input is untouched when an output is given";
    EXPECT_EQ(out.type, 7);
    if (c.in[0] == 0) {
      EXPECT_EQ(out.data, in.data);
      EXPECT_EQ(out.len, 4u);
      continue;
    }
    EXPECT_EQ(text(out), c.out);
    Blob inplace = in;
    blob_trim(&inplace, nullptr);
    EXPECT_EQ(text(inplace), c.out);
    Blob path{0, 0, nullptr};
    ASSERT_EQ(blob_trim_path(&in, &path), 0);
    EXPECT_EQ(text(path), c.path_out) << c.in;
  }
  Blob empty{0, 0, nullptr}, out{1, 1, nullptr};
  EXPECT_EQ(blob_trim(&empty, &out), 0);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(out.data, nullptr);
}

TEST(BlobView, Equal) {
  char a[] = "abc", b[] = "abc", c[] = "abd";
  Blob ba = view(a, 3), bb = view(b, 3), bc = view(c, 3), b2 = view(a, 2);
  Blob e1 = view(a, 0), e2{9, 0, nullptr};
  EXPECT_EQ(blob_equal(&ba, &bb), 1);
  EXPECT_EQ(blob_equal(&ba, &bc), 0);
  EXPECT_EQ(blob_equal(&ba, &b2), 0);
  EXPECT_EQ(blob_equal(&e1, &e2), 1) << "two empty Blobs are equal whatever their pointers";
  EXPECT_EQ(blob_equal(nullptr, nullptr), 1);
  EXPECT_EQ(blob_equal(&ba, nullptr), 0);
  EXPECT_EQ(blob_equal(nullptr, &ba), 0);
  Blob typed = ba;
  typed.type = 99;
  EXPECT_EQ(blob_equal(&ba, &typed), 1) << "types are not compared";
}

}  // namespace
