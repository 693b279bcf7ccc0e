#include "keyedfile/page_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {

PoolOwner g_pool_owner;

namespace {

// Set on the thread the pool is lent to, for its run.
thread_local bool t_pool_borrower = false;

[[noreturn]] void PoolUsedByOtherThread() {
  static constexpr char kMessage[] = "page pool used by a thread that does not own it\n";
  (void)!::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
}

// The buffers live in one block of raw memory, each in a slot followed by its
// key block, so a page's items and keys sit together. A buffer is constructed
// the first time it is taken, so the pool's memory is touched only as pages
// come in and a small database costs little memory and time. The block asks
// the host for large pages: a pool holding a whole index is walked at random
// by every insert, and small pages would make most of those walks miss the
// address translation cache.
struct Pool {
  uint8_t* block = nullptr;
  size_t block_bytes = 0;
  size_t slot_bytes = 0;
  size_t keys_offset = 0;  // of the key block in a slot
  size_t key_block_bytes = 0;
  std::vector<uint8_t> made;  // buffer i has been constructed
  // Owner of each buffer and the ring's links, apart from the pages so that
  // walking and turning the ring stays in cache.
  std::vector<FileSet*> owner;
  // The ring's links of buffer i side by side: turning the ring touches one
  // line per buffer.
  struct Links {
    int32_t previous;
    int32_t next;
  };
  std::vector<Links> links;
  int32_t size = 0;
  int32_t head = 0;
  // Until the ring's order is first needed (a buffer to be reused, emptied
  // or shown), it is kept implicitly, which costs one store a use instead of
  // relinking: buffers taken so far are 0 .. taken-1, Head is buffer `taken`
  // (the untaken ones follow it in number order), and the taken ones follow
  // those from the least to the most recent use. MakeRing turns it into links.
  bool implicit = false;
  int32_t taken = 0;
  uint64_t uses = 0;
  std::vector<uint64_t> last_use;
  std::vector<uint8_t> io;   // one page in disk form
  std::vector<uint8_t> run;  // neighbouring pages in disk form
};

Pool g_pool QP_GUARDED_BY(g_pool_owner);
int64_t g_memory_bytes = kDefaultPageMemoryBytes;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
// Bytes of one slot for keys of `key_length`: the buffer, then its keys.
constexpr size_t SlotBytes(int key_length) {
  return RoundUp(
      RoundUp(sizeof(PageBuffer), alignof(PageBuffer)) + IndexPage::KeyBlockBytes(key_length),
      alignof(PageBuffer));
}

PageBuffer* SlotAt(int32_t i) QP_REQUIRES(g_pool_owner) {
  return reinterpret_cast<PageBuffer*>(g_pool.block + static_cast<size_t>(i) * g_pool.slot_bytes);
}

// A caller that searches a page and may insert into it touches most of its
// lines: asking for all of them at once has them arrive together rather than
// one miss after another (an index larger than the cache waits on memory
// for most of its time).
void PrefetchSlot(int32_t i) QP_REQUIRES(g_pool_owner) {
  // Four lines a step (a hint past the slot's end is harmless: it never faults).
  const auto* slot = reinterpret_cast<const uint8_t*>(SlotAt(i));
  for (size_t at = 0; at < g_pool.slot_bytes; at += 256) {
    __builtin_prefetch(slot + at);
    __builtin_prefetch(slot + at + 64);
    __builtin_prefetch(slot + at + 128);
    __builtin_prefetch(slot + at + 192);
  }
}

PageBuffer& At(int32_t i) QP_REQUIRES(g_pool_owner) {
  PageBuffer* b = SlotAt(i);
  if (!g_pool.made[static_cast<size_t>(i)]) {
    new (b) PageBuffer;
    b->page.UseKeyBlock(reinterpret_cast<uint8_t*>(b) + g_pool.keys_offset, g_pool.key_block_bytes);
    g_pool.made[static_cast<size_t>(i)] = 1;
  }
  return *b;
}
int32_t IndexOf(const PageBuffer& b) QP_REQUIRES(g_pool_owner) {
  return static_cast<int32_t>(
      static_cast<size_t>(reinterpret_cast<const uint8_t*>(&b) - g_pool.block) / g_pool.slot_bytes);
}
FileSet* OwnerOf(int32_t i) QP_REQUIRES(g_pool_owner) {
  return g_pool.owner[static_cast<size_t>(i)];
}

int32_t& Prev(int32_t i) QP_REQUIRES(g_pool_owner) {
  return g_pool.links[static_cast<size_t>(i)].previous;
}
int32_t& Next(int32_t i) QP_REQUIRES(g_pool_owner) {
  return g_pool.links[static_cast<size_t>(i)].next;
}

void Unlink(int32_t i) QP_REQUIRES(g_pool_owner) {
  Next(Prev(i)) = Next(i);
  Prev(Next(i)) = Prev(i);
}

// Inserts buffer i between Head's predecessor and Head.
void LinkBeforeHead(int32_t i) QP_REQUIRES(g_pool_owner) {
  int32_t head = g_pool.head;
  int32_t last = Prev(head);
  Prev(i) = last;
  Next(i) = head;
  Next(last) = i;
  Prev(head) = i;
}

// Builds the ring's links from the implicit order (see Pool::implicit).
void MakeRing() QP_REQUIRES(g_pool_owner) {
  if (!g_pool.implicit) return;
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(g_pool.size));
  for (int32_t i = g_pool.taken; i < g_pool.size; ++i) order.push_back(i);
  for (int32_t i = 0; i < g_pool.taken; ++i) order.push_back(i);
  const std::vector<uint64_t>& last_use = g_pool.last_use;
  std::sort(order.end() - g_pool.taken, order.end(), [&](int32_t a, int32_t b) {
    return last_use[static_cast<size_t>(a)] < last_use[static_cast<size_t>(b)];
  });
  const size_t n = order.size();
  for (size_t k = 0; k < n; ++k) {
    Prev(order[k]) = order[(k + n - 1) % n];
    Next(order[k]) = order[(k + 1) % n];
  }
  g_pool.head = order[0];
  g_pool.implicit = false;
  g_pool.last_use = {};
}

void RelinkAsMostRecent(int32_t i) QP_REQUIRES(g_pool_owner);

inline void MakeMostRecent(int32_t i) QP_REQUIRES(g_pool_owner) {
  if (g_pool.implicit) {
    g_pool.last_use[static_cast<size_t>(i)] = ++g_pool.uses;
    return;
  }
  RelinkAsMostRecent(i);
}

void RelinkAsMostRecent(int32_t i) QP_REQUIRES(g_pool_owner) {
  int32_t head = g_pool.head;
  if (Prev(head) == i) return;
  if (i == head) {
    g_pool.head = Next(head);
    return;
  }
  Unlink(i);
  LinkBeforeHead(i);
}

int32_t* SlotOf(FileSet* set, int key, int32_t page, bool grow) {
  auto& slots = set->spaces[key].pool_slots;
  const auto at = static_cast<size_t>(page);
  if (at >= slots.size()) {
    if (!grow) return nullptr;
    slots.resize(std::max(at + 1, slots.size() * 2), 0);
  }
  return &slots[at];
}

void Empty(PageBuffer& b) QP_REQUIRES(g_pool_owner) {
  if (b.owner != nullptr) {
    if (int32_t* slot = SlotOf(b.owner, b.key_number, b.page_number, false)) *slot = 0;
  }
  b.owner = nullptr;
  g_pool.owner[static_cast<size_t>(IndexOf(b))] = nullptr;
  b.key_number = 0;
  b.page_number = 0;
  b.dirty = false;
}

// Walks the ring once from Head, making every buffer that holds a page the
// most recently used: the empty ones gather at Head in their previous order.
void Compact() QP_REQUIRES(g_pool_owner) {
  MakeRing();
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(g_pool.size));
  int32_t i = g_pool.head;
  for (int32_t n = 0; n < g_pool.size; ++n, i = Next(i)) order.push_back(i);
  for (int32_t b : order) {
    if (OwnerOf(b) != nullptr) MakeMostRecent(b);
  }
}

int WriteBack(PageBuffer& b) QP_REQUIRES(g_pool_owner) {
  b.dirty = false;
  FileSet* set = b.owner;
  const int key_length = set->spaces[b.key_number].key_length;
  size_t n = EncodePage(b.page, key_length, g_pool.io.data());
  // Straight to the disk: a page written back is in the file, not only in
  // the index file's window.
  return set->index_file.WriteThrough(PageOffset(set, b.key_number, b.page_number),
                                      g_pool.io.data(), n);
}

// A dirty page on its way out, by its place in the index file.
struct DirtyPage {
  int64_t offset;
  int32_t buffer;
};
// Neighbouring pages go out in one transfer when at most this many bytes lie
// between them, up to a transfer of kRunBytes.
constexpr int64_t kRunGapBytes = 4096;
constexpr int64_t kRunBytes = 1024 * 1024;

int64_t UsedBytes(const PageBuffer& b) QP_REQUIRES(g_pool_owner) {
  return static_cast<int64_t>(
      UsedPageBytes(b.owner->spaces[b.key_number].key_length, b.page.item_count));
}

// Writes the pages dirty[first, last) (by offset, ending at `end`) in one
// transfer. The bytes between and after their items are read first and
// written back as they are, so the file ends exactly as after writing each
// page's items alone.
int WriteRun(FileSet* set, const std::vector<DirtyPage>& dirty, size_t first, size_t last,
             int64_t end) QP_REQUIRES(g_pool_owner) {
  const int64_t start = dirty[first].offset;
  auto& run = g_pool.run;
  run.resize(static_cast<size_t>(end - start));
  size_t got = 0;
  if (int code = set->index_file.ReadSomeAt(start, run.data(), run.size(), &got); code != 0) {
    return code;
  }
  std::fill(run.begin() + static_cast<std::ptrdiff_t>(got), run.end(), 0);  // past the file's end
  for (size_t k = first; k < last; ++k) {
    PageBuffer& b = At(dirty[k].buffer);
    b.dirty = false;
    EncodePage(b.page, set->spaces[b.key_number].key_length,
               run.data() + (dirty[k].offset - start));
  }
  return set->index_file.WriteThrough(start, run.data(), run.size());
}

// Takes Head for a new page: writes it back when dirty and forgets what it held.
int TakeHead(int32_t* taken) QP_REQUIRES(g_pool_owner) {
  if (g_pool.implicit) {
    if (g_pool.taken < g_pool.size) {
      *taken = g_pool.taken;  // never used: empty, nothing to write back
      return 0;
    }
    MakeRing();
  }
  int32_t i = g_pool.head;
  PageBuffer& b = At(i);
  if (b.owner != nullptr && b.dirty) {
    // The pool is smaller than the index it serves: its pages now come and
    // go one at a time at random places, which a mapping of the index file
    // serves without a call to the host for each.
    b.owner->index_file.MapForRandomAccess();
    int code = WriteBack(b);
    if (code != 0) return code;
  }
  Empty(b);
  *taken = i;
  return 0;
}

void Assign(int32_t i, FileSet* set, int key, int32_t page) QP_REQUIRES(g_pool_owner) {
  PageBuffer& b = At(i);
  b.owner = set;
  g_pool.owner[static_cast<size_t>(i)] = set;
  b.key_number = static_cast<uint8_t>(key);
  b.page_number = page;
  b.dirty = false;
  *SlotOf(set, key, page, true) = i + 1;
  if (g_pool.implicit && i == g_pool.taken) g_pool.taken += 1;
}

}  // namespace

void PoolOwner::AssertHeld() const {
  if (lent_.load(std::memory_order_relaxed) && !t_pool_borrower) PoolUsedByOtherThread();
}
void PoolOwner::Lend() {
  AssertHeld();
  lent_.store(true, std::memory_order_release);
}
void PoolOwner::Reclaim() { lent_.store(false, std::memory_order_release); }
void PoolOwner::Borrow() { t_pool_borrower = true; }
void PoolOwner::GiveBack() { t_pool_borrower = false; }

void SetPageMemoryBytes(int64_t bytes) { g_memory_bytes = bytes < 0 ? 0 : bytes; }
int64_t PageMemoryBytes() { return g_memory_bytes; }
int64_t PageBufferBytes(int key_length) {
  // The buffer's slot with its key block, and its entries in the owner, ring
  // and construction tables.
  return static_cast<int64_t>(SlotBytes(key_length) + sizeof(FileSet*) + 2 * sizeof(int32_t) + 1);
}

int64_t PageMemoryForIndex(int64_t index_pages, int key_length, int64_t physical_bytes,
                           int32_t keep_free) {
  const int64_t index_bytes = index_pages * PageSize(key_length);
  if (index_pages <= 0 || index_bytes >= physical_bytes / 4) return kDefaultPageMemoryBytes;
  // No more than the index needs: the pool's tables are set up whole, so
  // that a small index costs a small pool.
  return std::max(index_pages, kMinIndexPoolBuffers) * PageBufferBytes(key_length) +
         static_cast<int64_t>(keep_free);
}

int AllocatePagePool(int32_t keep_free, int32_t* buffers, int key_length) {
  const PoolUse use;
  ClearStatus();
  ReleasePagePool();
  *buffers = 0;
  int64_t room = g_memory_bytes - static_cast<int64_t>(keep_free);
  int64_t count = room > 0 ? room / PageBufferBytes(key_length) : 0;
  if (count > INT32_MAX) count = INT32_MAX;
  if (count < 8) return SetStatus(kTooFewPageBuffers);
  g_pool.slot_bytes = SlotBytes(key_length);
  g_pool.keys_offset = RoundUp(sizeof(PageBuffer), alignof(PageBuffer));
  g_pool.key_block_bytes = IndexPage::KeyBlockBytes(key_length);
  g_pool.block_bytes = static_cast<size_t>(count) * g_pool.slot_bytes;
  void* block =
      mmap(nullptr, g_pool.block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return SetStatus(kTooFewPageBuffers);
  (void)madvise(block, g_pool.block_bytes, MADV_HUGEPAGE);  // a hint: may be refused
  g_pool.block = static_cast<uint8_t*>(block);
  g_pool.size = static_cast<int32_t>(count);
  g_pool.made.assign(static_cast<size_t>(count), 0);
  g_pool.owner.assign(static_cast<size_t>(count), nullptr);
  g_pool.links.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < g_pool.size; ++i) {
    Prev(i) = (i + g_pool.size - 1) % g_pool.size;
    Next(i) = (i + 1) % g_pool.size;
  }
  g_pool.head = 0;
  g_pool.implicit = true;
  g_pool.taken = 0;
  g_pool.uses = 0;
  g_pool.last_use.assign(static_cast<size_t>(count), 0);
  g_pool.io.assign(static_cast<size_t>(PageSize(kMaxKeyLength)), 0);
  *buffers = g_pool.size;
  return 0;
}

void ReleasePagePool() {
  const PoolUse use;
  if (g_pool.block != nullptr) {
    // Pages that outgrew their slot's key block hold memory of their own.
    for (int32_t i = 0; i < g_pool.size; ++i) {
      if (g_pool.made[static_cast<size_t>(i)]) SlotAt(i)->~PageBuffer();
    }
    munmap(g_pool.block, g_pool.block_bytes);
  }
  g_pool.block = nullptr;
  g_pool.block_bytes = 0;
  g_pool.size = 0;
  g_pool.head = 0;
  g_pool.made = {};
  g_pool.owner = {};
  g_pool.links = {};
  g_pool.run = {};
  g_pool.implicit = false;
  g_pool.taken = 0;
  g_pool.last_use = {};
}

int32_t PagePoolSize() {
  const PoolUse use;
  return g_pool.size;
}

namespace {

// GetPage for a page in no buffer: read from the index file into Head.
PageBuffer* LoadPage(FileSet* set, int key, int32_t page_number) QP_REQUIRES(g_pool_owner) {
  if (g_pool.size == 0) {  // no pool allocated
    SetStatus(kTooFewPageBuffers);
    return nullptr;
  }
  // Page numbers come from pages and headers: keep them inside the space.
  if (page_number < 1 || page_number > set->spaces[key].allocated) {
    SetStatus(kDamagedFile);
    return nullptr;
  }
  int32_t i;
  int code = TakeHead(&i);
  if (code != 0) {
    SetStatus(code);
    return nullptr;
  }
  const int key_length = set->spaces[key].key_length;
  code = set->index_file.ReadAt(PageOffset(set, key, page_number), g_pool.io.data(),
                                static_cast<size_t>(PageSize(key_length)));
  if (code == 0) code = DecodePage(g_pool.io.data(), key_length, &At(i).page);
  if (code != 0) {
    // The buffer stays empty: it holds neither its old page nor this one.
    SetStatus(code);
    return nullptr;
  }
  Assign(i, set, key, page_number);
  MakeMostRecent(i);
  return &At(i);
}

}  // namespace

PageBuffer* GetPage(FileSet* set, int key, int32_t page_number) {
  const PoolUse use;
  ClearStatus();
  // A page in a buffer, the case of nearly every call, takes a table look-up
  // (a buffer in the table has been made already).
  const std::vector<int32_t>& slots = set->spaces[key].pool_slots;
  const auto at = static_cast<size_t>(page_number);
  if (page_number > 0 && at < slots.size() && slots[at] != 0) {
    const int32_t i = slots[at] - 1;
    PrefetchSlot(i);
    MakeMostRecent(i);
    return SlotAt(i);
  }
  return LoadPage(set, key, page_number);
}

PageBuffer* NewPage(FileSet* set, int key, int32_t& page_number) {
  const PoolUse use;
  ClearStatus();
  if (g_pool.size == 0) {
    SetStatus(kTooFewPageBuffers);
    return nullptr;
  }
  int32_t i;
  int code = TakeHead(&i);
  if (code == 0) code = Allocate(set, key, page_number);
  if (code != 0) {
    SetStatus(code);
    return nullptr;
  }
  Assign(i, set, key, page_number);
  At(i).page.set_key_stride(set->spaces[key].key_length);
  At(i).page.item_count = 0;
  At(i).page.left_child = 0;
  MakeMostRecent(i);
  return &At(i);
}

void MarkDirty(PageBuffer* buffer) { buffer->dirty = true; }

int FreePage(PageBuffer* buffer) {
  const PoolUse use;
  ClearStatus();
  int code = Release(buffer->owner, buffer->key_number, buffer->page_number);
  Empty(*buffer);
  Compact();
  return SetStatus(code);
}

int FlushSetPages(FileSet* set, bool release) {
  const PoolUse use;
  ClearStatus();
  if (g_pool.size == 0) return 0;
  // The set's dirty pages go out by their place in the file, neighbours
  // gathered into one transfer: closing a large index would otherwise cost a
  // write for every page.
  std::vector<DirtyPage> dirty;
  for (int32_t i = 0; i < g_pool.size; ++i) {
    if (OwnerOf(i) != set || !At(i).dirty) continue;
    dirty.push_back({PageOffset(set, At(i).key_number, At(i).page_number), i});
  }
  std::sort(dirty.begin(), dirty.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.offset < b.offset; });
  for (size_t first = 0; first < dirty.size();) {
    size_t last = first + 1;
    int64_t end = dirty[first].offset + UsedBytes(At(dirty[first].buffer));
    while (last < dirty.size() && dirty[last].offset - end <= kRunGapBytes &&
           dirty[last].offset + PageSize(kMaxKeyLength) - dirty[first].offset <= kRunBytes) {
      end = std::max(end, dirty[last].offset + UsedBytes(At(dirty[last].buffer)));
      ++last;
    }
    if (int code = WriteRun(set, dirty, first, last, end); code != 0) return SetStatus(code);
    first = last;
  }
  if (release) {
    for (int32_t i = 0; i < g_pool.size; ++i) {
      if (OwnerOf(i) == set) Empty(At(i));
    }
    Compact();
  }
  // The rows the index grew by may still wait in its window.
  return SetStatus(set->index_file.Flush());
}

void DropSetPages(FileSet* set) {
  const PoolUse use;
  if (g_pool.size == 0) return;
  for (int32_t i = 0; i < g_pool.size; ++i) {
    if (OwnerOf(i) == set) Empty(At(i));
  }
  Compact();
}

void MoveSetPages(const FileSet* from, FileSet* to) {
  const PoolUse use;
  for (int32_t i = 0; i < g_pool.size; ++i) {
    if (OwnerOf(i) != from) continue;
    g_pool.owner[static_cast<size_t>(i)] = to;
    At(i).owner = to;
  }
}

void PoolRing(void (*visit)(const BufferView&, void*), void* context) {
  const PoolUse use;
  MakeRing();
  int32_t i = g_pool.head;
  for (int32_t n = 0; n < g_pool.size; ++n, i = Next(i)) {
    if (OwnerOf(i) == nullptr) {
      visit({nullptr, 0, 0, false}, context);
      continue;
    }
    const PageBuffer& b = At(i);
    visit({b.owner, b.key_number, b.page_number, b.dirty}, context);
  }
}

}  // namespace qp::keyedfile
