// The page pool: the program-wide write-back cache of index pages, shared by
// every open file set. Buffers form one ring; Head is the least recently used
// buffer and Head's predecessor the most recently used. A miss or a new page
// takes Head (after writing it back when dirty), so empty buffers, which
// compaction gathers at the least recently used end, are taken first.
// Each key space keeps a table from page number to buffer beside the ring to
// find a page; the ring alone decides replacement and write-back order.
#pragma once

#include <atomic>
#include <cstdint>

#include "keyedfile/index_page.h"
#include "keyedfile/record_file.h"
#include "platform/thread_annotations.h"

namespace qp::keyedfile {

// The pool belongs to one thread at a time: the program's thread, except
// while it has lent the pool to a thread of its own (the key prebuild),
// which alone uses it until the program's thread has joined it and reclaimed
// the pool. Every use of the pool holds the capability (a PoolUse, or a
// function that REQUIRES it); the pool's state is guarded by it. A use from
// a thread that does not own the pool at that moment ends the program with
// a message: it is a fault of the program, never of its input.
class QP_CAPABILITY("page pool") PoolOwner final {
 public:
  // Checks that the calling thread owns the pool now.
  void AssertHeld() const QP_ASSERT_CAPABILITY(this);
  // The program's thread hands the pool over before the borrowing thread
  // starts, and takes it back once it has joined that thread.
  void Lend();
  void Reclaim();
  // The borrowing thread's own use, from its start to its end.
  void Borrow() QP_ACQUIRE();
  void GiveBack() QP_RELEASE();

 private:
  std::atomic<bool> lent_{false};
};
extern PoolOwner g_pool_owner;

// Holds the pool for a scope of the calling thread (checked as AssertHeld).
class QP_SCOPED_CAPABILITY PoolUse final {
 public:
  PoolUse() QP_ACQUIRE(g_pool_owner) { g_pool_owner.AssertHeld(); }
  ~PoolUse() QP_RELEASE() {}
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;
};

// The borrowing thread's hold, for the whole of its run.
class QP_SCOPED_CAPABILITY PoolBorrow final {
 public:
  PoolBorrow() QP_ACQUIRE(g_pool_owner) { g_pool_owner.Borrow(); }
  ~PoolBorrow() QP_RELEASE() { g_pool_owner.GiveBack(); }
  PoolBorrow(const PoolBorrow&) = delete;
  PoolBorrow& operator=(const PoolBorrow&) = delete;
};

struct PageBuffer {
  IndexPage page;
  FileSet* owner = nullptr;  // none: the buffer is empty
  uint8_t key_number = 0;
  int32_t page_number = 0;
  bool dirty = false;
};

// The memory the pool may take its buffers from, in bytes (the host's stand
// in for the free heap). Default: kDefaultPageMemoryBytes.
inline constexpr int64_t kDefaultPageMemoryBytes = 48ll * 1024 * 1024;
void SetPageMemoryBytes(int64_t bytes);
int64_t PageMemoryBytes();
// Memory one buffer holding pages of `key_length` takes from that budget.
int64_t PageBufferBytes(int key_length = kMaxKeyLength);
// The budget for an index of at most `index_pages` pages of `key_length` on
// a machine with `physical_bytes` of memory: room for the whole index (at
// least kMinIndexPoolBuffers pages) and `keep_free` when the index is smaller
// than a quarter of the memory, else kDefaultPageMemoryBytes. Buffers are
// touched only as pages come in, so a generous estimate of the pages costs
// address space, not memory.
inline constexpr int64_t kMinIndexPoolBuffers = 64;
int64_t PageMemoryForIndex(int64_t index_pages, int key_length, int64_t physical_bytes,
                           int32_t keep_free);

// Allocates the pool: one buffer for every PageBufferBytes(key_length) of
// memory above `keep_free` (key_length: the longest key of the files it will
// serve; a buffer takes longer keys too, at more memory). Fewer than 8: 10000
// and no buffer stays allocated. A pool that exists already is given back
// first. *buffers receives the number.
int AllocatePagePool(int32_t keep_free, int32_t* buffers, int key_length = kMaxKeyLength);
// Gives every buffer back (program end, tests).
void ReleasePagePool();
int32_t PagePoolSize();

// The buffer holding page n of key k, now the most recently used; null on
// failure (status set).
PageBuffer* GetPage(FileSet* set, int key, int32_t page_number);
// A buffer for a newly allocated page of key k (number in *page_number),
// empty of items; the caller fills it and marks it dirty.
PageBuffer* NewPage(FileSet* set, int key, int32_t& page_number);
void MarkDirty(PageBuffer* buffer);
// Puts the page on its key's free list and empties the buffer.
int FreePage(PageBuffer* buffer);
// Writes back the set's dirty pages (stops at the first failure); with
// release, also empties the set's buffers.
int FlushSetPages(FileSet* set, bool release);
// Empties every buffer of the set without writing anything.
void DropSetPages(FileSet* set);
// Every buffer of `from` now belongs to `to` (the page table goes with the
// key spaces; see AdoptKeySpace).
void MoveSetPages(const FileSet* from, FileSet* to);

// Ring order from Head (least recent) on, as (owner, key, page) of each
// buffer; for tests of the replacement order.
struct BufferView {
  const FileSet* owner;
  int key_number;
  int32_t page_number;
  bool dirty;
};
void PoolRing(void (*visit)(const BufferView&, void*), void* context);

}  // namespace qp::keyedfile
