#pragma once

// A mutex whose discipline the compiler checks. Clang's thread-safety
// analysis (-Wthread-safety) reads the annotations below: what a Mutex guards
// (GUARDED_BY), what a function needs held (REQUIRES) or takes and gives
// back (ACQUIRE, RELEASE), and reports every use of a guarded member without
// its lock. libstdc++'s std::mutex carries no annotations, so the daemon's
// mutexes are these. Under other compilers the annotations are empty and a
// Mutex is a std::mutex.

#include <mutex>

#if defined(__clang__)
#define TANDREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TANDREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TANDREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TANDREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TANDREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TANDREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) \
  TANDREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TANDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TANDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TANDREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace platform {

/// A mutual-exclusion lock, held through a MutexLock. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mu_;
};

/// Holds a Mutex from construction to destruction, or between Unlock and
/// Lock for a stretch in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /// Releases the mutex until Lock.
  void Unlock() RELEASE() { lock_.unlock(); }
  /// Takes the mutex again after Unlock.
  void Lock() ACQUIRE() { lock_.lock(); }

  /// The lock as a std::condition_variable waits on it. A wait releases the
  /// mutex while it blocks, but holds it again when it returns, as it held
  /// it when called; so for the code around the wait, which is all the
  /// analysis sees, the mutex stays held.
  std::unique_lock<std::mutex>& ForWait() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
