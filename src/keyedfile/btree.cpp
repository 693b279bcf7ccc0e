/*
 * Adds and removes entries in a paged B-tree whose pages hold 31 to 62 items, the root fewer if
 * need be. AddKey and DeleteKey set up an Op through StartOp, walk down recursively from the
 * space's root and repair pages on the way back up, with the Op carrying a pending entry or an
 * underflow from level to level. A full page first shares entries with a sibling and splits if
 * that is declined; a short page borrows from a sibling or merges with it. Only AddKey and
 * DeleteKey themselves change the root. A nonzero op.code stops further repairs.
 */
#include "keyedfile/btree.h"

#include <algorithm>
#include <array>

#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"

namespace qp::keyedfile {

namespace {

// No valid tree is this deep (31-way fan-out); a deeper descent means the
// index pages point in a circle.
constexpr int kMaxDepth = 12;

// State of one key operation, shared by all levels of the recursion. The flags count only while
// code is 0, so code is tested first. key is a view into the caller's text, which must outlive the
// walk.
struct Op {
  FileSet* set = nullptr;
  int k = 0;
  bool duplicates = false;
  std::string_view key;
  int32_t record = 0;
  SearchKey search{{}, 0, false};  // key, record and duplicates, made ready
  int code = 0;
  // AddKey
  bool found = false;
  // True while pending_item still needs a place in the level above: first the new entry itself,
  // later the median of each split.
  bool pending = false;
  PageItem pending_item;
  // DeleteKey
  bool underflow = false;
  int32_t target_page = 0;  // page holding the entry being deleted
  int target_pos = 0;
};

// Both failures return null with op.code already set, so callers simply return.
PageBuffer* Fetch(Op& op, int32_t n) {
  PageBuffer* b = GetPage(op.set, op.k, n);
  if (b == nullptr) {
    op.code = LastError;
  } else if (b->page.item_count < 1) {
    // Only a root emptied by the current deletion may hold no item, and it
    // is never fetched through here.
    op.code = kDamagedFile;
    return nullptr;
  }
  return b;
}

// Keys are cut the same way for adding and deleting, so an overlong key finds its own entry again.
// With a key length of 8, SMITHSON-A and SMITHSON-B both become SMITHSON.
std::string_view CutKey(std::string_view key, int key_length) {
  if (key.size() > kMaxKeyLength) key = key.substr(0, kMaxKeyLength);
  if (key.size() > static_cast<size_t>(key_length)) key = key.substr(0, key_length);
  return key;
}

// The entries of a split or a rotation in key order, as runs of items of
// page copies and single items between them, so that they reach their new
// pages by whole runs rather than one item at a time.
class EntrySequence {
 public:
  // Empty runs take no slot. Only pointers are kept, so the pages and items added must stay
  // unchanged until the last At or Store.
  void AddRun(const IndexPage* page, int first, int count) {
    if (count > 0) pieces_[pieces_used_++] = {page, first, count, nullptr};
    size_ += count;
  }
  void AddItem(const PageItem* item) {
    pieces_[pieces_used_++] = {nullptr, 0, 1, item};
    size_ += 1;
  }
  // The items of `page` with x placed at position pos (1-based).
  void AddWithInserted(const IndexPage* page, const PageItem* x, int pos) {
    AddRun(page, 1, pos - 1);
    AddItem(x);
    AddRun(page, pos, page->item_count - pos + 1);
  }
  int size() const { return size_; }

  // Entry k (0-based).
  PageItem At(int k) const {
    for (int i = 0; i < pieces_used_; ++i) {
      const Piece& piece = pieces_[i];
      if (k < piece.count) return piece.item ? *piece.item : piece.page->Item(piece.first + k);
      k -= piece.count;
    }
    return PageItem{};
  }

  // Stores entries [from, from + n) as items 1..n of `page`.
  void Store(IndexPage& page, int from, int n) const {
    int start = 0;  // sequence position of the current piece
    for (int i = 0; i < pieces_used_; ++i) {
      const Piece& piece = pieces_[i];
      const int lo = std::max(start, from);
      const int hi = std::min(start + piece.count, from + n);
      if (lo < hi) {
        if (piece.item) {
          page.SetItem(1 + lo - from, *piece.item);
        } else {
          page.CopyItems(*piece.page, piece.first + (lo - start), 1 + lo - from, hi - lo);
        }
      }
      start += piece.count;
    }
    page.item_count = static_cast<int16_t>(n);
  }

 private:
  struct Piece {
    const IndexPage* page;
    int first;
    int count;
    const PageItem* item;
  };
  // A rotation needs the most slots, five: three for the page with the insertion, one for the
  // separator and one for the sibling. AddRun and AddItem do not check the limit.
  std::array<Piece, 6> pieces_{};
  int pieces_used_ = 0;
  int size_ = 0;
};

// Copies of the pages a split or rotation rewrites, so that their old items
// can be read while the new ones are stored.
IndexPage& ScratchPage(int which) {
  // Static, so the contents hold only until the next Rotate or Split, and two threads must not run
  // these at once.
  static IndexPage pages[2];
  return pages[which];
}

// kDeclined means that nothing was changed and the caller may split instead; kFailed means that
// op.code is set.
enum class RotateResult { kDone, kDeclined, kFailed };

// Makes room for the pending entry by spreading the items of full page a over a and one sibling w,
// the right one if it exists, else the left. j is a's child index in the parent, pos the place of
// the entry in a. The pointers a, p and w are used together, so all three buffers must stay valid
// across the fetches.
RotateResult Rotate(Op& op, PageBuffer* a, int32_t parent, int j, int pos) {
  if (parent == 0) return RotateResult::kDeclined;
  PageBuffer* p = Fetch(op, parent);
  if (p == nullptr) return RotateResult::kFailed;
  const bool a_is_left = j < p->page.item_count;
  // The separator is the parent item whose child is the right-hand page of the pair.
  const int s_pos = a_is_left ? j + 1 : j;
  const int32_t w_number = a_is_left ? p->page.Child(j + 1) : p->page.ChildAt(j - 1);
  PageBuffer* w = Fetch(op, w_number);
  if (w == nullptr) return RotateResult::kFailed;
  // A sibling with 62 items cannot take another one. This is decided before any page is touched.
  if (w->page.item_count >= kMaxItems) return RotateResult::kDeclined;

  PageBuffer* left = a_is_left ? a : w;
  PageBuffer* right = a_is_left ? w : a;
  const int32_t right_number = a_is_left ? w_number : a->page_number;

  // The entries of both pages in key order with the separator between them.
  IndexPage& a_items = ScratchPage(0);
  IndexPage& w_items = ScratchPage(1);
  a_items = a->page;
  w_items = w->page;
  PageItem s = p->page.Item(s_pos);
  // An item's child is the subtree to its right. The separator coming down therefore takes over
  // the right page's leftmost child, and the one going up hands its child back as the new
  // leftmost.
  s.child = right->page.left_child;
  EntrySequence seq;
  if (a_is_left) {
    seq.AddWithInserted(&a_items, &op.pending_item, pos);
    seq.AddItem(&s);
    seq.AddRun(&w_items, 1, w_items.item_count);
  } else {
    seq.AddRun(&w_items, 1, w_items.item_count);
    seq.AddItem(&s);
    seq.AddWithInserted(&a_items, &op.pending_item, pos);
  }
  const int t = seq.size();
  // A keeps half at its own end; the entry between the shares separates them.
  const int keep = t / 2;
  // With 40 items in w, t is 62 + 1 + 1 + 40 = 104 and keep is 52: a gets 52 entries, w 51, and
  // one goes up. With 61 in w, t is 125 and both pages get 62, which just fits.
  const int left_count = a_is_left ? keep : t - keep - 1;
  const int right_count = t - left_count - 1;
  PageItem sep = seq.At(left_count);
  seq.Store(left->page, 0, left_count);
  seq.Store(right->page, left_count + 1, right_count);
  right->page.left_child = sep.child;
  sep.child = right_number;
  p->page.SetItem(s_pos, sep);
  MarkDirty(a);
  MarkDirty(w);
  MarkDirty(p);
  return RotateResult::kDone;
}

// The new page is obtained before a is changed, so a failure here leaves a as it was.
bool Split(Op& op, PageBuffer* a, int pos) {
  int32_t n_number = 0;
  PageBuffer* n = NewPage(op.set, op.k, n_number);
  if (n == nullptr) {
    op.code = LastError;
    return false;
  }
  IndexPage& a_items = ScratchPage(0);
  a_items = a->page;
  EntrySequence all;
  all.AddWithInserted(&a_items, &op.pending_item, pos);
  // Entries 1..31 stay, 32 is the median, 33..63 move to the new page.
  PageItem median = all.At(kMinItems);
  all.Store(a->page, 0, kMinItems);
  all.Store(n->page, kMinItems + 1, kMinItems);
  n->page.left_child = median.child;
  median.child = n_number;
  MarkDirty(n);
  MarkDirty(a);
  // Overwritten only now, because the sequence points at pending_item until both halves are
  // stored.
  op.pending_item = median;
  op.pending = true;
  return true;
}

// Descends to the empty child where the key belongs, turns it into a pending entry there and
// places that entry while returning. parent and j tell Rotate where the siblings are; parent 0
// marks the root, which has none.
void Insert(Op& op, int32_t n, int32_t parent, int j, int depth) {
  if (n == 0) {
    op.pending_item = PageItem{};
    op.pending_item.record_number = op.record;
    op.pending_item.child = 0;
    op.pending_item.SetKey(op.key);
    op.pending = true;
    return;
  }
  if (depth > kMaxDepth) {
    op.code = kDamagedFile;
    return;
  }
  PageBuffer* b = Fetch(op, n);
  if (b == nullptr) return;
  SearchResult s = SearchPage(b->page, op.search);
  if (s.found) {
    op.found = true;
    return;
  }
  const int r = s.position;
  Insert(op, b->page.ChildAt(r), n, r, depth + 1);
  if (op.code != 0 || !op.pending) return;
  // Fetched again rather than reusing the old pointer, since the recursion has fetched other pages
  // meanwhile.
  b = Fetch(op, n);
  if (b == nullptr) return;
  IndexPage& page = b->page;
  if (page.item_count < kMaxItems) {
    // With r = 3 and 10 items, items 4 to 10 move to 5 to 11 and the entry becomes item 4.
    page.MoveItems(r + 1, r + 2, page.item_count - r);
    page.SetItem(r + 1, op.pending_item);
    page.item_count += 1;
    op.pending = false;
    MarkDirty(b);
    return;
  }
  switch (Rotate(op, b, parent, j, r + 1)) {
    case RotateResult::kDone:
      op.pending = false;
      return;
    case RotateResult::kFailed:
      return;
    case RotateResult::kDeclined:
      break;
  }
  // The result needs no test: a failure is in op.code, and success leaves the median pending for
  // the level above.
  Split(op, b, r + 1);
}

// Drops the item together with its child number, so that child must be 0 or already merged into
// its left neighbour.
void RemoveItem(IndexPage& page, int pos) {
  page.MoveItems(pos + 1, pos, page.item_count - pos);
  page.item_count -= 1;
}

// Repairs child U (30 items) at position j of parent p.
void FixUnderflow(Op& op, int32_t parent, int32_t u_number, int j) {
  PageBuffer* p = Fetch(op, parent);
  if (p == nullptr) return;
  PageBuffer* u = Fetch(op, u_number);
  if (u == nullptr) return;
  constexpr int kLow = kMinItems - 1;  // 30
  if (j < p->page.item_count) {
    const int32_t v_number = p->page.Child(j + 1);
    PageBuffer* v = Fetch(op, v_number);
    if (v == nullptr) return;
    // Half of the sibling's surplus over 30. With 40 items b is 5 and both pages end with 35; with
    // 31 it is 0, and 30 + 1 + 31 items merge into one full page of 62.
    const int b = (v->page.item_count - kLow) / 2;
    PageItem s = p->page.Item(j + 1);
    s.child = v->page.left_child;
    u->page.SetItem(kLow + 1, s);
    if (b > 0) {
      for (int i = 1; i <= b - 1; ++i) u->page.SetItem(kLow + 1 + i, v->page.Item(i));
      // Read before the remaining items are moved down over it.
      PageItem up = v->page.Item(b);
      v->page.left_child = up.child;
      up.child = v_number;
      p->page.SetItem(j + 1, up);
      const int rest = v->page.item_count - b;
      v->page.MoveItems(b + 1, 1, rest);
      v->page.item_count = static_cast<int16_t>(rest);
      u->page.item_count = static_cast<int16_t>(kLow + b);
      op.underflow = false;
      MarkDirty(v);
      MarkDirty(u);
    } else {
      for (int i = 1; i <= v->page.item_count; ++i) u->page.SetItem(kLow + 1 + i, v->page.Item(i));
      RemoveItem(p->page, j + 1);
      u->page.item_count = kMaxItems;
      MarkDirty(u);
      // Marked before FreePage, because a failure there returns without reaching the mark at the
      // end.
      MarkDirty(p);
      int code = FreePage(v);
      if (code != 0) {
        op.code = code;
        return;
      }
      // The parent lost its separator and may now be short itself, which the level above must
      // repair.
      op.underflow = p->page.item_count < kMinItems;
    }
  } else {
    const int32_t v_number = p->page.ChildAt(j - 1);
    PageBuffer* v = Fetch(op, v_number);
    if (v == nullptr) return;
    const int b = (v->page.item_count - kLow) / 2;
    PageItem s = p->page.Item(j);
    if (b > 0) {
      // Shifted up first to free items 1 to b: the old separator goes to b, the sibling's last b -
      // 1 items go before it. With 40 items in v and b = 5, items 37 to 40 become 1 to 4 and item
      // 36 goes up.
      u->page.MoveItems(1, 1 + b, kLow);
      s.child = u->page.left_child;
      u->page.SetItem(b, s);
      const int vc = v->page.item_count;
      for (int i = 1; i <= b - 1; ++i) u->page.SetItem(i, v->page.Item(vc - b + 1 + i));
      PageItem up = v->page.Item(vc - b + 1);
      u->page.left_child = up.child;
      up.child = u_number;
      p->page.SetItem(j, up);
      v->page.item_count = static_cast<int16_t>(vc - b);
      u->page.item_count = static_cast<int16_t>(kLow + b);
      op.underflow = false;
      MarkDirty(u);
      MarkDirty(v);
    } else {
      s.child = u->page.left_child;
      v->page.SetItem(kMinItems + 1, s);
      for (int i = 1; i <= kLow; ++i) v->page.SetItem(kMinItems + 1 + i, u->page.Item(i));
      v->page.item_count = kMaxItems;
      // In this branch j is the last item of the parent, so lowering the count removes the
      // separator.
      p->page.item_count -= 1;
      MarkDirty(v);
      MarkDirty(p);
      int code = FreePage(u);
      if (code != 0) {
        op.code = code;
        return;
      }
      op.underflow = p->page.item_count < kMinItems;
    }
  }
  MarkDirty(p);
}

// Follows the last child down to a leaf, whose last item is the largest key before the deleted
// one, and moves it into the target's place. The replacement happens at the bottom, before any
// repair on the way up can shift the target.
void ReplaceByPredecessor(Op& op, int32_t q, int depth) {
  if (depth > kMaxDepth) {
    op.code = kDamagedFile;
    return;
  }
  PageBuffer* qb = Fetch(op, q);
  if (qb == nullptr) return;
  const int c = qb->page.item_count;
  const int32_t d = qb->page.Child(c);
  if (d != 0) {
    ReplaceByPredecessor(op, d, depth + 1);
    if (op.code == 0 && op.underflow) FixUnderflow(op, q, d, c);
    return;
  }
  PageBuffer* nb = Fetch(op, op.target_page);
  if (nb == nullptr) return;
  PageItem last = qb->page.Item(c);
  // The target keeps its own right subtree; only key and record are replaced.
  last.child = nb->page.Child(op.target_pos);
  nb->page.SetItem(op.target_pos, last);
  qb->page.item_count -= 1;
  op.underflow = qb->page.item_count < kMinItems;
  MarkDirty(nb);
  MarkDirty(qb);
}

// Removes an entry directly from a leaf; in an inner page it is replaced by its predecessor, so
// that items leave at leaf level only. Each level then repairs the child it descended into.
void Delete(Op& op, int32_t n, int depth) {
  if (n == 0) {
    op.found = false;
    op.underflow = false;
    return;
  }
  if (depth > kMaxDepth) {
    op.code = kDamagedFile;
    return;
  }
  PageBuffer* b = Fetch(op, n);
  if (b == nullptr) return;
  SearchResult s = SearchPage(b->page, op.search);
  // A found item at position 5 continues in child 4, the subtree to its left; otherwise the
  // position is already the child index.
  const int r = s.found ? s.position - 1 : s.position;
  const int32_t c = b->page.ChildAt(r);
  if (s.found) {
    op.found = true;
    if (c == 0) {
      RemoveItem(b->page, s.position);
      op.underflow = b->page.item_count < kMinItems;
      MarkDirty(b);
      return;
    }
    // Kept as page number and position, not as a pointer, because more pages are fetched before it
    // is used.
    op.target_page = n;
    op.target_pos = s.position;
    ReplaceByPredecessor(op, c, depth + 1);
  } else {
    Delete(op, c, depth + 1);
  }
  if (op.code == 0 && op.underflow) FixUnderflow(op, n, c, r);
}

// DecodePage refuses counts above 62 and Fetch counts below 1, so the item
// indexes above stay inside the page arrays even on a damaged tree.
bool ValidKey(const FileSet* set, int k) { return k >= 1 && k <= set->key_count; }

// Checks the key number, marks the set as being updated and sets up the walk
// of one key operation: 0, or the engine code to fail with.
int StartOp(FileSet* set, int key_number, int32_t record_number, std::string_view key,
            int out_of_range_code, Op* op) {
  // Checked before MarkUpdate, so a wrong key number does not mark the set as being updated.
  if (!ValidKey(set, key_number)) return out_of_range_code;
  int code = MarkUpdate(set);
  if (code != 0) return code;
  const SpaceDescriptor& space = set->spaces[key_number];
  op->set = set;
  op->k = key_number;
  op->duplicates = space.allow_duplicates;
  op->key = CutKey(key, space.key_length);
  op->record = record_number;
  op->search = SearchKey(op->key, record_number, op->duplicates);
  return 0;
}

}  // namespace

int AddKey(FileSet* set, int key_number, int32_t record_number, std::string_view key) {
  ClearStatus();
  Op op;
  int code = StartOp(set, key_number, record_number, key, kAddKeyNumberOutOfRange, &op);
  if (code != 0) return SetStatus(code);
  SpaceDescriptor& space = set->spaces[key_number];
  Insert(op, space.root, 0, 0, 0);
  if (op.code != 0) return SetStatus(op.code);
  if (op.found) return SetStatus(kKeyAlreadyPresent);
  // An entry still pending means that the root split or the tree was empty. It becomes the only
  // item of a new root, with the old root, or 0, on its left.
  if (op.pending) {
    int32_t root = 0;
    PageBuffer* b = NewPage(set, key_number, root);
    if (b == nullptr) return SetStatus(LastError);
    b->page.item_count = 1;
    b->page.left_child = space.root;
    b->page.SetItem(1, op.pending_item);
    MarkDirty(b);
    space.root = root;
    space.header_dirty = true;
  }
  return SetStatus(0);
}

int DeleteKey(FileSet* set, int key_number, int32_t record_number, std::string_view key) {
  ClearStatus();
  Op op;
  int code = StartOp(set, key_number, record_number, key, kDeleteKeyNumberOutOfRange, &op);
  if (code != 0) return SetStatus(code);
  SpaceDescriptor& space = set->spaces[key_number];
  Delete(op, space.root, 0);
  if (op.code != 0) return SetStatus(op.code);
  if (!op.found) return SetStatus(kKeyNotFound);
  if (op.underflow) {
    // Uses GetPage because Fetch refuses a page without items. A root with 1 to 30 items is left
    // alone. An empty one gives way to its left child: the merged page, or 0 when the last entry
    // of the tree is gone.
    PageBuffer* b = GetPage(set, key_number, space.root);
    if (b == nullptr) return SetStatus(LastError);
    if (b->page.item_count == 0) {
      space.root = b->page.left_child;
      space.header_dirty = true;
      code = FreePage(b);
      if (code != 0) return SetStatus(code);
    }
  }
  return SetStatus(0);
}

}  // namespace qp::keyedfile
