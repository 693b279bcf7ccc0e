// Rebuilding a file set from its data records alone: the data file is set
// aside as base.SAV, a fresh set is created, every record in use is copied,
// and each key's tree is built anew with a key function of the caller. A
// record whose key collides with an earlier one in a unique index is dropped
// and reported in base.MSG:
//   "Key " + key (as KeyOf gave it, cut to 30) CR LF
//   "with number " + key number + " is duplicate!" CR LF
//   "Data dump" CR LF
//   the record's bytes as stored, with no line end after them.
// base.SAV disappears only after a fully successful rebuild.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keyedfile/record_file.h"
#include "platform/dosfs.h"

namespace qp::keyedfile {

using KeyFunction = std::function<std::string(const uint8_t* record, int key_number)>;

class KeyPrebuild;

// With `prebuild`, the first key's tree is taken from it when it is built
// from the very records the rebuild copies (else it is built as usual).
int RebuildIndex(std::string_view base_name, int32_t record_length, int key_count,
                 std::span<const uint8_t> key_table, const KeyFunction& key_of,
                 KeyPrebuild* prebuild = nullptr);

// The first key's tree of a coming rebuild, built on a thread of its own
// from the records the rebuild will copy, while the program goes on with
// other work (the copy that makes the file to be rebuilt, its syncs) and then
// while the rebuild copies the records. The tree lives in the page pool, in a
// set without files, until RebuildIndex takes it; a tree that outgrows the
// pool, or records that are not those the rebuild meets, only cost the
// rebuild the time of starting over without it.
// REQUIRES: the pool is allocated. It is lent to the thread (PoolOwner) from
// the constructor until Finish: nothing else may use it or the engine's
// keys until then (RebuildIndex and the destructor finish the thread).
class KeyPrebuild {
 public:
  // Reads `count` records of `record_length` from `offset` of `source` (kept
  // open until the thread ends) and keys those in use, as RebuildIndex does,
  // numbering them from 1.
  KeyPrebuild(dosfs::File source, int64_t offset, int64_t count, int32_t record_length,
              int key_count, std::span<const uint8_t> key_table, KeyFunction key_of);
  ~KeyPrebuild();  // stops the thread and gives the tree's buffers back
  KeyPrebuild(const KeyPrebuild&) = delete;
  KeyPrebuild& operator=(const KeyPrebuild&) = delete;

  bool started() const { return thread_.joinable(); }
  // Waits until record `number` has been keyed: then true, with *rejected
  // the count of numbers in rejected() that may be read. False when the
  // thread ended before it (the records ran out, or the pool did).
  bool WaitFor(int32_t number, size_t* rejected);
  // Records whose key was present already, in order.
  const std::vector<int32_t>& rejected() const { return tree_.rejected; }

  // What the thread built, once it has ended.
  struct Tree {
    bool complete = false;          // every record read and keyed
    std::unique_ptr<FileSet> set;   // detached; key 1 holds the tree
    std::vector<int32_t> rejected;  // record numbers whose key was present
    int64_t keyed = 0;              // records in use
    uint64_t key_hash = 0;          // of their keys in order (AddToHash)
  };
  // Asks the thread to end at its next block of records.
  void Stop();
  // Waits for the thread; the tree (complete or not) stays owned here. The
  // pool, lent to the thread while it runs, is the caller's again after it.
  Tree& Finish();
  // Ends the thread and gives the tree's buffers back, if it still has them.
  void Discard();

  // A hash of a sequence of keys: kHashStart, then each key in turn added.
  static constexpr uint64_t kHashStart = 14695981039346656037ull;
  static uint64_t AddToHash(uint64_t hash, std::string_view key);

 private:
  void Run();
  void Publish(int64_t keyed, bool ended);

  // Records keyed so far, with kEnded once the thread has ended; the
  // rejected numbers up to then are written before it is.
  static constexpr int64_t kEnded = int64_t{1} << 62;
  std::atomic<int64_t> progress_{0};
  std::atomic<size_t> rejected_published_{0};

  dosfs::File source_;
  int64_t offset_;
  int64_t count_;
  int32_t record_length_;
  KeyFunction key_of_;
  Tree tree_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qp::keyedfile
