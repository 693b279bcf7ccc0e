// A mutex the thread-safety analysis understands (libstdc++'s std::mutex
// carries no annotations), and the scoped lock that holds it. Members it
// guards are marked QP_GUARDED_BY(mutex_); see thread_annotations.h.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace qp {

class QP_CAPABILITY("mutex") Mutex final {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QP_ACQUIRE() { mutex_.lock(); }
  void Unlock() QP_RELEASE() { mutex_.unlock(); }
  bool TryLock() QP_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For the analysis only: documents that the caller holds the mutex.
  void AssertHeld() QP_ASSERT_CAPABILITY(this) {}

  // The underlying mutex, for std::condition_variable waits (the caller
  // holds the lock through the wait, as the analysis assumes).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class QP_SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mutex) QP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() QP_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on cv with the held mutex (released during the wait, held again
// when it returns), until pred() is true.
template <typename Pred>
void WaitUntil(std::condition_variable& cv, Mutex& mutex, Pred pred) QP_REQUIRES(mutex) {
  std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
  cv.wait(lock, pred);
  lock.release();
}

}  // namespace qp
