#include "keyedfile/page_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {

namespace {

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
  std::vector<uint8_t> io;  // one page in disk form
};

Pool g_pool;
int64_t g_memory_bytes = kDefaultPageMemoryBytes;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
// Bytes of one slot for keys of `key_length`: the buffer, then its keys.
constexpr size_t SlotBytes(int key_length) {
  return RoundUp(RoundUp(sizeof(PageBuffer), alignof(PageBuffer)) +
                     IndexPage::KeyBlockBytes(key_length),
                 alignof(PageBuffer));
}

PageBuffer* SlotAt(int32_t i) {
  return reinterpret_cast<PageBuffer*>(g_pool.block + static_cast<size_t>(i) * g_pool.slot_bytes);
}

// A caller that searches a page and may insert into it touches most of its
// lines: asking for all of them at once has them arrive together rather than
// one miss after another.
void PrefetchSlot(int32_t i) {
  const auto* lines = reinterpret_cast<const uint8_t*>(SlotAt(i));
  for (size_t at = 0; at < g_pool.slot_bytes; at += 64) __builtin_prefetch(lines + at);
}

PageBuffer& At(int32_t i) {
  PageBuffer* b = SlotAt(i);
  if (!g_pool.made[static_cast<size_t>(i)]) {
    new (b) PageBuffer;
    b->page.UseKeyBlock(reinterpret_cast<uint8_t*>(b) + RoundUp(sizeof(PageBuffer), alignof(PageBuffer)),
                        g_pool.key_block_bytes);
    g_pool.made[static_cast<size_t>(i)] = 1;
  }
  return *b;
}
int32_t IndexOf(const PageBuffer& b) {
  return static_cast<int32_t>(static_cast<size_t>(reinterpret_cast<const uint8_t*>(&b) - g_pool.block) /
                              g_pool.slot_bytes);
}
FileSet* OwnerOf(int32_t i) { return g_pool.owner[static_cast<size_t>(i)]; }

int32_t& Prev(int32_t i) { return g_pool.links[static_cast<size_t>(i)].previous; }
int32_t& Next(int32_t i) { return g_pool.links[static_cast<size_t>(i)].next; }

void Unlink(int32_t i) {
  Next(Prev(i)) = Next(i);
  Prev(Next(i)) = Prev(i);
}

// Inserts buffer i between Head's predecessor and Head.
void LinkBeforeHead(int32_t i) {
  int32_t head = g_pool.head;
  int32_t last = Prev(head);
  Prev(i) = last;
  Next(i) = head;
  Next(last) = i;
  Prev(head) = i;
}

void MakeMostRecent(int32_t i) {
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

void Empty(PageBuffer& b) {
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
void Compact() {
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(g_pool.size));
  int32_t i = g_pool.head;
  for (int32_t n = 0; n < g_pool.size; ++n, i = Next(i)) order.push_back(i);
  for (int32_t b : order) {
    if (OwnerOf(b) != nullptr) MakeMostRecent(b);
  }
}

int WriteBack(PageBuffer& b) {
  b.dirty = false;
  FileSet* set = b.owner;
  const int key_length = set->spaces[b.key_number].key_length;
  size_t n = EncodePage(b.page, key_length, g_pool.io.data());
  // Straight to the disk: a page written back is in the file, not only in
  // the index file's window.
  return set->index_file.WriteThrough(PageOffset(set, b.key_number, b.page_number),
                                      g_pool.io.data(), n);
}

// Takes Head for a new page: writes it back when dirty and forgets what it held.
int TakeHead(int32_t* taken) {
  int32_t i = g_pool.head;
  PageBuffer& b = At(i);
  if (b.owner != nullptr && b.dirty) {
    int code = WriteBack(b);
    if (code != 0) return code;
  }
  Empty(b);
  *taken = i;
  return 0;
}

void Assign(int32_t i, FileSet* set, int key, int32_t page) {
  PageBuffer& b = At(i);
  b.owner = set;
  g_pool.owner[static_cast<size_t>(i)] = set;
  b.key_number = static_cast<uint8_t>(key);
  b.page_number = page;
  b.dirty = false;
  *SlotOf(set, key, page, true) = i + 1;
}

}  // namespace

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
  ClearStatus();
  ReleasePagePool();
  *buffers = 0;
  int64_t room = g_memory_bytes - static_cast<int64_t>(keep_free);
  int64_t count = room > 0 ? room / PageBufferBytes(key_length) : 0;
  if (count > INT32_MAX) count = INT32_MAX;
  if (count < 8) return SetStatus(kTooFewPageBuffers);
  g_pool.slot_bytes = SlotBytes(key_length);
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
  g_pool.io.assign(static_cast<size_t>(PageSize(kMaxKeyLength)), 0);
  *buffers = g_pool.size;
  return 0;
}

void ReleasePagePool() {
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
}

int32_t PagePoolSize() { return g_pool.size; }

PageBuffer* GetPage(FileSet* set, int key, int32_t page_number) {
  ClearStatus();
  if (g_pool.size == 0) {  // no pool allocated
    SetStatus(kTooFewPageBuffers);
    return nullptr;
  }
  const int32_t* slot = page_number > 0 ? SlotOf(set, key, page_number, false) : nullptr;
  int32_t i;
  if (slot != nullptr && *slot != 0) {
    i = *slot - 1;
    PrefetchSlot(i);
  } else {
    // Page numbers come from pages and headers: keep them inside the space.
    if (page_number < 1 || page_number > set->spaces[key].allocated) {
      SetStatus(kDamagedFile);
      return nullptr;
    }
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
  }
  MakeMostRecent(i);
  return &At(i);
}

PageBuffer* NewPage(FileSet* set, int key, int32_t& page_number) {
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
  ClearStatus();
  int code = Release(buffer->owner, buffer->key_number, buffer->page_number);
  Empty(*buffer);
  Compact();
  return SetStatus(code);
}

int FlushSetPages(FileSet* set, bool release) {
  ClearStatus();
  if (g_pool.size == 0) return 0;
  int32_t i = g_pool.head;
  for (int32_t n = 0; n < g_pool.size; ++n, i = Next(i)) {
    if (OwnerOf(i) != set) continue;
    PageBuffer& b = At(i);
    if (b.dirty) {
      int code = WriteBack(b);
      if (code != 0) return SetStatus(code);
    }
    if (release) Empty(b);
  }
  if (release) Compact();
  // The rows the index grew by may still wait in its window.
  return SetStatus(set->index_file.Flush());
}

void DropSetPages(FileSet* set) {
  if (g_pool.size == 0) return;
  for (int32_t i = 0; i < g_pool.size; ++i) {
    if (OwnerOf(i) == set) Empty(At(i));
  }
  Compact();
}

void PoolRing(void (*visit)(const BufferView&, void*), void* context) {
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
