// One event loop of the HTTP server and its stand-in thread (see the class
// comment below). Included only by the server's own files.
#ifndef TARN_HOST_HTTP_LOOP_H_
#define TARN_HOST_HTTP_LOOP_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/before_wait.h"
#include "host/http/server_impl.h"

namespace tarn::host::http {

// A request served on its loop's thread that has run this long has the
// loop run by the loop's stand-in thread until it ends, so the loop's other
// connections wait at most about twice this for a slow one.
inline constexpr auto kStandInAfter = std::chrono::milliseconds(5);
// After a request served inline that the stand-in had to run the loop for
// (it waited for something, or was large), its loop sends the requests that
// follow to the pool for this long, so that waits like it overlap there
// rather than hold up the loop one after another. A call that the machine
// merely held up for a few milliseconds, and that ended before the stand-in
// looked, does not count: the pool shares the loops' cores, and a second of
// it raises every tail. Nor does one that said it would wait (tarn::WillWait:
// on PostgreSQL, a kept record read again once it is due): the stand-in ran
// the loop from then on, and the wait was that request's alone.
inline constexpr auto kInlinePause = std::chrono::seconds(1);

// Lets go of a mutex the calling thread holds for as long as it lives, and
// takes it back however the scope ends: a lock_guard the other way round.
// Not copyable.
class Unlocked {
 public:
  explicit Unlocked(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~Unlocked() { mutex_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::mutex& mutex_;
};

// One event loop and the connections on it. A connection lives on one loop
// for its whole life. The loop's own thread runs it, and serves the requests
// the handler says may be served inline; while it serves one, the loop is
// free, and once that has taken kStandInAfter the loop's stand-in thread
// runs it until the request is served (requests that arrive meanwhile go to
// the pool, as they do for a while after such a request); a request that is
// about to wait on another process (tarn::WillWait: a database's answer) has
// the stand-in run the loop at once, as one that took that long. One thread at a
// time runs the loop, so a connection's handlers never run at once and need
// no lock. Deadlines are not timers: a connection writes its deadline down, and the
// loop's sweep ends the operations of each connection past it. Moving a
// deadline, as every request does several times, costs a store.
class Server::Impl::Loop {
 public:
  // What a handler letting a deferred request go on (Handler::Defer) reaches
  // the request's loop through, from any thread, however long after: once
  // the loop has gone, nothing.
  class Door {
   public:
    explicit Door(Loop* loop) : loop_(loop) {}
    // `connection`, parked on the loop for its handler, may go on: it does
    // in the loop's next turn.
    void Knock(const std::weak_ptr<Connection>& connection);
    void Close() {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }

   private:
    std::mutex mutex_;
    Loop* loop_;  // null once the loop has gone
  };

  Loop() = default;
  ~Loop() { door_->Close(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  net::io_context& context() { return context_; }
  // Connections on the loop now, from any thread: each counts itself from
  // its construction to its destruction, wherever that happens.
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Runs the loop on the calling thread, its own, until the context stops
  // or runs out of work; the stand-in thread lives as long.
  void Run();
  // True on the loop's own thread while it runs the loop (the only thread
  // that serves inline), unless a request served inline lately took long.
  bool MayServeInline() const {
    return std::this_thread::get_id() == own_thread_ &&
           (paused_until_ == 0 || NowTicks() >= paused_until_);
  }
  // On the loop's own thread, inside one of the loop's handlers: calls
  // `serve` with the loop left to the stand-in should it take long, and
  // returns once the loop is this thread's again. When the stand-in ran the
  // loop meanwhile, `answer` is called before the loop is taken back, as a
  // worker would answer (off the loop), and ServeInline returns true;
  // otherwise the caller answers on the loop.
  template <class Serve, class Answer>
  bool ServeInline(Serve&& serve, Answer&& answer);
  // On the loop's thread: the sweep watches `connection` from now on.
  void Add(const std::shared_ptr<Connection>& connection);
  // From any thread: in its next turn the loop ends each of its connections
  // that is waiting for a request or reading one.
  void CancelWaiting();
  // On the loop's thread: closes up to `count` of its connections waiting
  // for their next request, those that have waited longest first. Returns
  // how many it closed.
  size_t ShedIdle(size_t count);
  const std::shared_ptr<Door>& door() const { return door_; }
  // On the loop's thread: keeps `connection`, which waits for the replies'
  // total to fall (or for its handler), until its sweep finds it may go on.
  void Park(std::shared_ptr<Connection> connection) { parked_.push_back(std::move(connection)); }
  // From any thread: in its next turn the loop lets its parked connections
  // that may go on go on.
  void WakeParked() {
    if (wake_pending_.exchange(true)) return;
    net::post(context_, [this] {
      wake_pending_.store(false);
      ResumeParked(false);
    });
  }
  // From any thread: the loop's thread gives its allocator heap's free
  // memory back in its next turn, and so does the stand-in, which may have
  // read requests too; asks before then make one.
  void TidySoon() {
    {
      std::lock_guard<std::mutex> lock(stand_in_mutex_);
      stand_in_tidy_ = true;
    }
    stand_in_wake_.notify_one();
    if (tidy_pending_.exchange(true)) return;
    net::post(context_, [this] {
      tidy_pending_.store(false);
      ReturnFreeMemory();
    });
  }

 private:
  void Sweep();
  // Lets the parked connections that may go on (all of them when `all`) go on.
  void ResumeParked(bool all);
  // The stand-in thread: sleeps while no request is served inline, looks
  // every kStandInAfter while they are, and runs the loop while one has
  // taken that long, or has said it is about to wait (HandOver).
  void StandIn();
  // On the own thread, serving inline: the stand-in runs the loop now.
  void HandOver() {
    said_wait_ = true;
    if (hand_over_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(stand_in_mutex_);
    stand_in_wake_.notify_one();
  }
  void RunInPlaceOfOwnThread(Clock::rep since);

  // Before the context, whose end destroys the connections still on it.
  std::atomic<size_t> open_{0};
  net::io_context context_{1};
  net::steady_timer sweep_{context_};
  std::vector<std::weak_ptr<Connection>> connections_;  // the thread running the loop only
  std::vector<std::shared_ptr<Connection>> parked_;     // the same
  std::atomic<bool> wake_pending_{false};
  const std::shared_ptr<Door> door_ = std::make_shared<Door>(this);
  bool sweeping_ = false;
  std::atomic<bool> tidy_pending_{false};

  std::thread::id own_thread_;
  Clock::rep paused_until_ = 0;  // the own thread's: no inline serving before this
  bool said_wait_ = false;       // the own thread's: the request served inline called HandOver
  // Held by the thread running the loop's handlers.
  std::mutex runner_;
  // When the request being served inline began, as Clock ticks; 0 when none.
  std::atomic<Clock::rep> inline_since_{0};
  std::atomic<uint64_t> inline_served_{0};  // requests begun inline
  std::atomic<bool> standing_in_{false};    // the stand-in runs the loop
  std::atomic<bool> stand_in_asleep_{false};
  std::atomic<bool> hand_over_{false};  // the request served inline is about to wait
  std::atomic<uint64_t> stand_ins_{0};  // times the stand-in took the loop over
  std::mutex stand_in_mutex_;
  std::condition_variable stand_in_wake_;
  bool stand_in_stop_ = false;  // under stand_in_mutex_
  bool stand_in_tidy_ = false;  // under stand_in_mutex_: TidySoon asked
};

template <class Serve, class Answer>
bool Server::Impl::Loop::ServeInline(Serve&& serve, Answer&& answer) {
  const Clock::rep began = NowTicks();
  hand_over_.store(false);
  said_wait_ = false;
  inline_served_.fetch_add(1);
  inline_since_.store(began);
  if (stand_in_asleep_.load()) {
    std::lock_guard<std::mutex> lock(stand_in_mutex_);
    stand_in_wake_.notify_one();
  }
  const uint64_t stand_ins = stand_ins_.load();
  bool answered = false;
  {
    // The loop is the stand-in's to run until the lock is taken back, which
    // a stand-in running the loop sees within a turn of its.
    const Unlocked handed_over(runner_);
    struct Served {
      std::atomic<Clock::rep>& since;
      ~Served() { since.store(0); }
    };
    {
      Served served{inline_since_};
      const BeforeWait hand_over([this] { HandOver(); });
      serve();
    }
    // The stand-in sets this before it looks whether the request is still
    // being served, which it is not now: either it runs the loop and the
    // answer goes out without waiting for it, or it sees the request done.
    if (standing_in_.load()) {
      answer();
      answered = true;
    }
  }
  if (stand_ins_.load() != stand_ins && !said_wait_)
    paused_until_ = NowTicks() + Ticks(kInlinePause);
  return answered;
}

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_LOOP_H_
