// A mutex that Clang's thread-safety analysis can follow, and the macros
// that tell it which members a mutex guards.
//
// libstdc++'s std::mutex carries no capability attributes, so a member
// marked GUARDED_BY(mu_) next to one would be checked by nobody. Mutex is
// std::mutex with those attributes; MutexLock holds it for a scope. A build
// with Clang and -Wthread-safety turns every "guarded by" into an error when
// it is read or written without the lock. Under g++ the macros are empty.
//
// Condition variables stay std::condition_variable: Wait and WaitFor release
// the held Mutex while they sleep and hold it again when they return, so the
// analysis sees it held throughout, as the code that reads the guarded state
// after a wake expects.
#ifndef KESTREL_BASE_MUTEX_H_
#define KESTREL_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(assert_capability(x))
#define EXCLUDES(...) KESTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrel {

// Not recursive. Thread-safe, as a mutex is.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see
  // the lock being taken (a callback run under a lock its caller took).
  // Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // Sleeps on `cv` until notified (or woken spuriously); the caller tests
  // its condition again in a loop.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // The same for at most `timeout`; false when it ran out.
  template <typename Rep, typename Period>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout)
      REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    const bool woken = cv.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_MUTEX_H_
