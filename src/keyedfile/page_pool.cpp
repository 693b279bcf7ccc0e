#include "keyedfile/page_pool.h"

#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {

namespace {

struct PageId {
  const FileSet* owner;
  uint64_t key_and_page;
  bool operator==(const PageId&) const = default;
};
struct PageIdHash {
  size_t operator()(const PageId& id) const {
    uint64_t h = reinterpret_cast<uintptr_t>(id.owner) * 0x9E3779B97F4A7C15ull;
    h ^= id.key_and_page + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
PageId IdOf(const FileSet* set, int key, int32_t page) {
  return {set, static_cast<uint64_t>(key) << 32 | static_cast<uint32_t>(page)};
}

struct Pool {
  std::unique_ptr<PageBuffer[]> buffers;
  int32_t size = 0;
  int32_t head = 0;
  std::unordered_map<PageId, int32_t, PageIdHash> index;
  std::vector<uint8_t> io;  // one page in disk form
};

Pool g_pool;
int64_t g_memory_bytes = kDefaultPageMemoryBytes;

PageBuffer& At(int32_t i) { return g_pool.buffers[i]; }

void Unlink(int32_t i) {
  PageBuffer& b = At(i);
  At(b.previous).next = b.next;
  At(b.next).previous = b.previous;
}

// Inserts buffer i between Head's predecessor and Head.
void LinkBeforeHead(int32_t i) {
  int32_t head = g_pool.head;
  int32_t last = At(head).previous;
  At(i).previous = last;
  At(i).next = head;
  At(last).next = i;
  At(head).previous = i;
}

void MakeMostRecent(int32_t i) {
  int32_t head = g_pool.head;
  if (At(head).previous == i) return;
  if (i == head) {
    g_pool.head = At(head).next;
    return;
  }
  Unlink(i);
  LinkBeforeHead(i);
}

void Empty(PageBuffer& b) {
  if (b.owner != nullptr) g_pool.index.erase(IdOf(b.owner, b.key_number, b.page_number));
  b.owner = nullptr;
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
  for (int32_t n = 0; n < g_pool.size; ++n, i = At(i).next) order.push_back(i);
  for (int32_t b : order) {
    if (At(b).owner != nullptr) MakeMostRecent(b);
  }
}

int WriteBack(PageBuffer& b) {
  b.dirty = false;
  FileSet* set = b.owner;
  const int key_length = set->spaces[b.key_number].key_length;
  size_t n = EncodePage(b.page, key_length, g_pool.io.data());
  return set->index_file.WriteAt(PageOffset(set, b.key_number, b.page_number), g_pool.io.data(), n);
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
  b.key_number = static_cast<uint8_t>(key);
  b.page_number = page;
  b.dirty = false;
  g_pool.index.emplace(IdOf(set, key, page), i);
}

}  // namespace

void SetPageMemoryBytes(int64_t bytes) { g_memory_bytes = bytes < 0 ? 0 : bytes; }
int64_t PageMemoryBytes() { return g_memory_bytes; }
int64_t PageBufferBytes() { return static_cast<int64_t>(sizeof(PageBuffer)); }

int AllocatePagePool(int32_t keep_free, int32_t* buffers) {
  ClearStatus();
  ReleasePagePool();
  *buffers = 0;
  int64_t room = g_memory_bytes - static_cast<int64_t>(keep_free);
  int64_t count = room > 0 ? room / PageBufferBytes() : 0;
  if (count > INT32_MAX) count = INT32_MAX;
  if (count < 8) return SetStatus(kTooFewPageBuffers);
  g_pool.buffers.reset(new (std::nothrow) PageBuffer[static_cast<size_t>(count)]);
  if (!g_pool.buffers) return SetStatus(kTooFewPageBuffers);
  g_pool.size = static_cast<int32_t>(count);
  for (int32_t i = 0; i < g_pool.size; ++i) {
    At(i).previous = (i + g_pool.size - 1) % g_pool.size;
    At(i).next = (i + 1) % g_pool.size;
  }
  g_pool.head = 0;
  g_pool.index.reserve(static_cast<size_t>(count));
  g_pool.io.assign(static_cast<size_t>(PageSize(kMaxKeyLength)), 0);
  *buffers = g_pool.size;
  return 0;
}

void ReleasePagePool() {
  g_pool.buffers.reset();
  g_pool.size = 0;
  g_pool.head = 0;
  g_pool.index = {};
}

int32_t PagePoolSize() { return g_pool.size; }

PageBuffer* GetPage(FileSet* set, int key, int32_t page_number) {
  ClearStatus();
  auto found = g_pool.index.find(IdOf(set, key, page_number));
  int32_t i;
  if (found != g_pool.index.end()) {
    i = found->second;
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
  int32_t i;
  int code = TakeHead(&i);
  if (code == 0) code = Allocate(set, key, page_number);
  if (code != 0) {
    SetStatus(code);
    return nullptr;
  }
  Assign(i, set, key, page_number);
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
  for (int32_t n = 0; n < g_pool.size; ++n, i = At(i).next) {
    PageBuffer& b = At(i);
    if (b.owner != set) continue;
    if (b.dirty) {
      int code = WriteBack(b);
      if (code != 0) return SetStatus(code);
    }
    if (release) Empty(b);
  }
  if (release) Compact();
  return 0;
}

void DropSetPages(FileSet* set) {
  if (g_pool.size == 0) return;
  for (int32_t i = 0; i < g_pool.size; ++i) {
    if (At(i).owner == set) Empty(At(i));
  }
  Compact();
}

void PoolRing(void (*visit)(const BufferView&, void*), void* context) {
  int32_t i = g_pool.head;
  for (int32_t n = 0; n < g_pool.size; ++n, i = At(i).next) {
    const PageBuffer& b = At(i);
    visit({b.owner, b.key_number, b.page_number, b.dirty}, context);
  }
}

}  // namespace qp::keyedfile
