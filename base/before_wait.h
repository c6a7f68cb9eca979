// A thread that has other work beside what it is doing now (an event loop's
// thread serving a request) hears, before the code it runs waits on another
// process, that it is about to: so that it can hand the other work to
// another thread first rather than hold it up. Plain functions and a scope;
// what is set is the calling thread's own.
#ifndef TARN_BASE_BEFORE_WAIT_H_
#define TARN_BASE_BEFORE_WAIT_H_

#include <functional>
#include <utility>

namespace tarn {

namespace before_wait_detail {
inline const std::function<void()>*& Hook() {
  thread_local const std::function<void()>* hook = nullptr;
  return hook;
}
}  // namespace before_wait_detail

// While one lives, WillWait() on this thread calls `hook` (the innermost
// one's, when they nest). Not copyable.
class BeforeWait {
 public:
  explicit BeforeWait(std::function<void()> hook)
      : hook_(std::move(hook)), outer_(before_wait_detail::Hook()) {
    before_wait_detail::Hook() = &hook_;
  }
  ~BeforeWait() { before_wait_detail::Hook() = outer_; }
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

 private:
  const std::function<void()> hook_;
  const std::function<void()>* const outer_;
};

// Said by code about to wait on another process (a database's answer):
// calls the hook this thread set, if any. Cheap when none is set.
inline void WillWait() {
  if (const std::function<void()>* hook = before_wait_detail::Hook()) (*hook)();
}

}  // namespace tarn

#endif  // TARN_BASE_BEFORE_WAIT_H_
