#include "host/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "host/http/allocator.h"
#include "host/http/http_read.h"
#include "host/http/worker_pool.h"

namespace tarn::host::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using std::chrono::seconds;

// The first read of a request; later reads of a large one grow the buffer.
constexpr size_t kFirstRead = 2048;
// Between requests a connection keeps no more buffer than this.
constexpr size_t kIdleBuffer = 4096;
// After a refusal, what the client still sends is read and dropped for at
// most this long and this much, so that it reads the reply instead of a
// reset.
constexpr auto kDrainTime = seconds(2);
constexpr size_t kDrainBytes = size_t{4} << 20;
constexpr size_t kDrainRead = size_t{16} << 10;  // at a time
// After a request or reply at least this large, memory the allocator holds
// free is given back to the system (on a worker, off the loop): otherwise a
// burst of large requests would leave the process that much larger.
constexpr size_t kLargeMessage = size_t{64} << 10;
// How long a stop waits for requests in flight.
constexpr auto kStopGrace = seconds(30);
// How often a loop looks for connections past their deadline: a deadline is
// kept to within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
constexpr Clock::rep Ticks(Clock::duration duration) { return duration.count(); }
Clock::rep NowTicks() { return Clock::now().time_since_epoch().count(); }
// A request served on its loop's thread that has run this long has the
// loop run by the loop's stand-in thread until it ends, so the loop's other
// connections wait at most about twice this for a slow one.
constexpr auto kStandInAfter = std::chrono::milliseconds(5);
// How long the stand-in waits for the loop's next handler before it looks
// whether the request has been served.
constexpr auto kStandInTurn = std::chrono::milliseconds(1);
// After a request served inline that the stand-in had to run the loop for
// (it waited for something, or was large), its loop sends the requests that
// follow to the pool for this long, so that waits like it overlap there
// rather than hold up the loop one after another. A call that the machine
// merely held up for a few milliseconds, and that ended before the stand-in
// looked, does not count: the pool shares the loops' cores, and a second of
// it raises every tail.
constexpr auto kInlinePause = std::chrono::seconds(1);
// Connections accepted in one turn of the first loop at most.
constexpr int kAcceptBatch = 64;
// What a connection may hold of what its client sent ahead of the request
// being served, beyond the largest head.
constexpr size_t kReadAhead = size_t{4} << 10;
// A body up to this size is read without asking for room among the bodies
// being read.
constexpr size_t kSmallBody = size_t{64} << 10;
// Descriptors kept back from connections, beyond those open at Run: for
// the stores' connections and files, each worker's outgoing calls (a
// socket and a resolver's pair), the logs. At most half the limit.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kReservedPerWorker = 4;
// After running out of descriptors, accepting is tried again after a
// connection closes, or after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Accepting stopped this long counts as impossible (for readiness).
constexpr auto kNotAccepting = std::chrono::seconds(1);
// The limits' lines on standard error come at most this often.
constexpr auto kLimitLogEvery = std::chrono::seconds(10);

// Whether a failed accept means the process or system has no descriptor
// (or socket memory) left for the connection.
bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// How many connections the descriptor limit leaves room for: the limit,
// less what is open now, less the reserve.
size_t ConnectionsTheDescriptorsAllow(int workers) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  size_t open = 0;
  std::error_code failed;
  for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
       it.increment(failed)) {
    ++open;
  }
  const size_t reserve =
      std::min(descriptors / 2, kReservedDescriptors +
                                    kReservedPerWorker * static_cast<size_t>(std::max(workers, 0)));
  if (descriptors <= open + reserve) return 1;
  return descriptors - open - reserve;
}

// Whether the parser itself found the request malformed, rather than the
// connection ending or timing out under it.
bool IsParseError(const beast::error_code& error) {
  static const boost::system::error_category& kHttp =
      beast::error_code(bhttp::error::bad_method).category();
  return error.category() == kHttp && error != bhttp::error::end_of_stream &&
         error != bhttp::error::partial_message;
}

bool ExpectsContinue(const Request& request) {
  return request.minor_version == 1 &&
         beast::iequals(request.HeaderValue("Expect"), "100-continue");
}

// Header names and values the handler set are written only when they
// cannot end the line or the head early.
bool IsSafeHeaderText(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Empties `value`, freeing its body when that is large. Assigning a fresh
// value alone would not do: a string moved onto from a short one keeps its
// own buffer, so a connection would hold its largest body until it closed.
// A small one is kept for the next request.
template <class T>
void Release(T& value) {
  if (value.body.capacity() > kIdleBuffer) std::string().swap(value.body);
  value = T{};
}

void AppendNumber(size_t number, std::string& out) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

// A reply of these statuses has no body and no Content-Length: a 304's
// would have to be the length of the representation it stands for, and
// 1xx and 204 replies may carry none.
bool HasNoContent(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The reply's status line, the handler's headers, Content-Length and
// Connection, then the body unless `with_body` is false.
void AppendReply(const Response& response, bool with_body, bool keep_alive, std::string& out) {
  const auto status = static_cast<unsigned>(response.status);
  if (HasNoContent(status)) with_body = false;
  size_t size = 64 + (with_body ? response.body.size() : 0);
  for (const Header& header : response.headers)
    size += header.name.size() + header.value.size() + 4;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  AppendNumber(status, out);
  out.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const Header& header : response.headers) {
    if (!IsSafeHeaderText(header.name) || !IsSafeHeaderText(header.value)) continue;
    out.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (!HasNoContent(status)) {
    out.append("Content-Length: ");
    AppendNumber(response.body.size(), out);
    out.append("\r\n");
  }
  out.append(keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  if (with_body) out.append(response.body);
}

}  // namespace

class Server::Impl {
 public:
  class Connection;
  class Loop;

  Impl(ServerOptions options, Handler& handler)
      : options_(std::move(options)),
        handler_(handler),
        loops_(MakeLoops(std::max(options_.loop_threads, 1))),
        acceptor_(FirstLoop()),
        retry_(FirstLoop()),
        watch_(FirstLoop()),
        pool_(options_.workers, options_.queue_limit, TidyForEachWorker()) {}

  Result<int> Bind();
  Status Run();
  void Stop();

  const ServerOptions& options() const { return options_; }
  Handler& handler() { return handler_; }
  WorkerPool& pool() { return pool_; }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Returns free memory to the system soon. Where each thread holds its
  // own (mimalloc), each gives back what its heap holds free: the pool's
  // threads when they next have no task, each loop in its next turn
  // (request bodies are read there). Otherwise one worker gives back the
  // process's, at most one such task waiting at a time.
  void TrimSoon();

  // Counts the connections open; each counts itself in and out. A close
  // while accepting waits for room lets it go on.
  void Opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() {
    const size_t open = open_connections_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (stopping() || !accept_paused_.load() || open >= limit_.load(std::memory_order_relaxed)) {
      return;
    }
    if (resume_posted_.exchange(true)) return;
    net::post(FirstLoop(), [this] {
      resume_posted_.store(false);
      ResumeAccepting();
    });
  }

  // Replies waiting for their clients, across the server.
  void RepliesWaiting(size_t bytes) { waiting_reply_bytes_.fetch_add(bytes); }
  void RepliesTaken(size_t bytes) {
    waiting_reply_bytes_.fetch_sub(bytes);
    WakeParked();
  }
  // Counts the connections parked on the loops, which a fall in either
  // total wakes.
  void Parked() { parked_.fetch_add(1); }
  void Unparked() { parked_.fetch_sub(1); }
  void WakeParked();
  bool RepliesOverLimit() const {
    return waiting_reply_bytes_.load(std::memory_order_relaxed) > options_.max_waiting_reply_bytes;
  }
  void CountPaused() { paused_requests_.fetch_add(1, std::memory_order_relaxed); }
  // Room for a body of `bytes` among the bodies being read: false when
  // others hold the room (one alone always gets it).
  bool TakeBodyRoom(size_t bytes) {
    size_t reading = reading_body_bytes_.load();
    do {
      if (reading > 0 && reading + bytes > options_.max_reading_body_bytes) return false;
    } while (!reading_body_bytes_.compare_exchange_weak(reading, reading + bytes));
    return true;
  }
  void GiveBackBodyRoom(size_t bytes) {
    reading_body_bytes_.fetch_sub(bytes);
    WakeParked();
  }

  ConnectionStats Stats() const;

 private:
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int count);
  static std::function<void()> TidyForEachWorker() {
    if (!FreeMemoryIsPerThread()) return {};
    return [] { ReturnFreeMemory(); };
  }
  net::io_context& FirstLoop();

  // Waits for the next connection on the first loop, then takes it and
  // those waiting with it.
  void Accept();
  // Takes, without waiting, up to kAcceptBatch connections already waiting.
  // Returns the error that ended it; none when none was waiting.
  beast::error_code AcceptWaiting();
  // Serves an accepted connection on `loop`, the loop in turn, and passes
  // the turn to the next.
  void Adopt(Loop& loop, tcp::socket socket);
  bool AtLimit() const {
    return open_connections_.load(std::memory_order_relaxed) >= limit_.load();
  }
  // On the first loop: stops accepting until a connection closes (or
  // kAcceptRetry has passed), and has the loops close idle connections.
  void PauseAccepting(const char* why);
  void ResumeAccepting();
  // Has each loop close its share of `count` idle connections, oldest first.
  void ShedIdle(size_t count);
  // At most every kLimitLogEvery, a line on standard error.
  void LogLimit(const char* why);
  // The loop the next connection goes to. Its turn passes only with a
  // connection, or with two loops every connection that came alone would go
  // to one.
  Loop& LoopInTurn() { return *loops_[next_loop_ % loops_.size()]; }
  void CancelConnections();
  void WatchStop(std::chrono::steady_clock::time_point until);

  const ServerOptions options_;
  Handler& handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trim_pending_{false};  // without per-thread heaps
  bool bound_ = false;
  std::atomic<size_t> open_connections_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_loop_ = 0;  // the loop the next connection goes to
  tcp::acceptor acceptor_;
  net::steady_timer retry_;  // accepting again after running out of descriptors

  // Connections allowed at once; set as Run begins.
  std::atomic<size_t> limit_{std::numeric_limits<size_t>::max()};
  bool accept_pending_ = false;             // the first loop's: an accept is waited for
  std::atomic<bool> accept_paused_{false};  // waiting for room
  std::atomic<bool> resume_posted_{false};
  // Since when accepting has waited for room, without an accept since (0: none).
  std::atomic<Clock::rep> paused_since_{0};
  std::atomic<int> sheds_running_{0};  // loops still closing idle connections
  size_t next_shed_loop_ = 0;          // the first loop's
  Clock::rep logged_at_ = 0;           // the first loop's: the last limit line
  uint64_t unlogged_failures_ = 0;     // the first loop's
  std::atomic<uint64_t> shed_{0};
  std::atomic<uint64_t> accept_failures_{0};
  std::atomic<size_t> waiting_reply_bytes_{0};
  std::atomic<uint64_t> paused_requests_{0};
  std::atomic<size_t> reading_body_bytes_{0};
  std::atomic<size_t> parked_{0};
  net::steady_timer watch_;  // a stop waiting for the last connection
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  WorkerPool pool_;
};

// One event loop and the connections on it. A connection lives on one loop
// for its whole life. The loop's own thread runs it, and serves the requests
// the handler says may be served inline; while it serves one, the loop is
// free, and once that has taken kStandInAfter the loop's stand-in thread
// runs it until the request is served (requests that arrive meanwhile go to
// the pool, as they do for a while after such a request). One thread at a
// time runs the loop, so a connection's handlers never run at once and need
// no lock. Deadlines are not timers: a connection writes its deadline down, and the
// loop's sweep ends the operations of each connection past it. Moving a
// deadline, as every request does several times, costs a store.
class Server::Impl::Loop {
 public:
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  net::io_context& context() { return context_; }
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
  // On the loop's thread: keeps `connection`, which waits for the replies'
  // total to fall, until its sweep finds it may go on.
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
  // taken that long.
  void StandIn();
  void RunInPlaceOfOwnThread(Clock::rep since);

  net::io_context context_{1};
  net::steady_timer sweep_{context_};
  std::vector<std::weak_ptr<Connection>> connections_;  // the thread running the loop only
  std::vector<std::shared_ptr<Connection>> parked_;     // the same
  std::atomic<bool> wake_pending_{false};
  bool sweeping_ = false;
  std::atomic<bool> tidy_pending_{false};

  std::thread::id own_thread_;
  Clock::rep paused_until_ = 0;  // the own thread's: no inline serving before this
  // Held by the thread running the loop's handlers.
  std::mutex runner_;
  // When the request being served inline began, as Clock ticks; 0 when none.
  std::atomic<Clock::rep> inline_since_{0};
  std::atomic<uint64_t> inline_served_{0};  // requests begun inline
  std::atomic<bool> standing_in_{false};    // the stand-in runs the loop
  std::atomic<bool> stand_in_asleep_{false};
  std::atomic<uint64_t> stand_ins_{0};  // times the stand-in took the loop over
  std::mutex stand_in_mutex_;
  std::condition_variable stand_in_wake_;
  bool stand_in_stop_ = false;  // under stand_in_mutex_
  bool stand_in_tidy_ = false;  // under stand_in_mutex_: TidySoon asked
};

// One accepted connection: its socket, the bytes read ahead, and the request
// being served. Runs on the thread running its loop; while the request is
// served (by a worker, or inline by the loop's own thread) no operation of
// the connection is pending, so the serving thread may use the request and
// reply alone until it hands the connection back to the loop.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a parked connection waits for.
  enum class Waits { kNothing, kReplies, kBodyRoom };

  Connection(Impl& server, Loop& loop, tcp::socket socket, std::string remote_addr)
      : server_(server),
        options_(server.options()),
        loop_(loop),
        socket_(std::move(socket)),
        remote_addr_(std::move(remote_addr)),
        buffer_(std::max(options_.max_head_bytes + kReadAhead, kDrainRead)) {
    server_.Opened();
  }
  ~Connection() {
    if (waiting_ > 0) server_.RepliesTaken(waiting_);
    GiveBackBodyRoom();
    server_.Closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->loop_.Add(self);
      self->WaitForRequest();
    });
  }

  // On the loop's thread: ends the connection if it is waiting for a
  // request or reading one; one being served or answered finishes first.
  void CancelIfWaiting() {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (reading_) CancelOperations();
  }

  // On the loop's thread: since when the connection has waited for its
  // next request (Clock ticks), 0 when it is not waiting for one.
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // On the loop's thread: ends the connection if it is still waiting for
  // its next request; true when it did.
  bool Shed() {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (idle_since_.load(std::memory_order_relaxed) == 0) return false;
    idle_since_.store(0, std::memory_order_relaxed);
    CancelOperations();
    return true;
  }

  // On the loop's thread, for a parked connection: goes on when the total
  // it waits for has room, ends when the server stops or its wait is over;
  // false while it still has to wait.
  bool ResumeIfRoom(bool all) {
    const Waits what = waits_for_;
    const bool stop = server_.stopping() || out_of_time_;
    bool room = stop;
    if (!room) room = what == Waits::kBodyRoom ? TakeBodyRoom() : !server_.RepliesOverLimit();
    if (!room && !all) return false;
    waits_for_ = Waits::kNothing;
    server_.Unparked();
    // Made to go on without room, out of time or stopping: the connection ends.
    if (!room || stop) {
      Close();
    } else if (what == Waits::kBodyRoom) {
      ContinueBody();
    } else {
      WaitForRequest();
    }
    return true;
  }

  // On the loop's thread, from its sweep: ends what the connection is
  // waiting for once its deadline has passed; the operation's handler then
  // closes it.
  void ExpireAt(Clock::rep now) {
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    // A worker moves the deadline under this lock as it starts a read.
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
    // A parked connection has no operation to end; its loop ends it.
    if (waits_for_ != Waits::kNothing) out_of_time_ = true;
    CancelOperations();
  }

 private:
  // What is waited for from now on must be done within `timeout`.
  void ExpiresAfter(Clock::duration timeout) {
    deadline_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ExpiresNever() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  void CancelOperations() {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // Waits for the first byte of the next request, at most the idle time.
  // A request sent before its client took the reply before it (pipelined)
  // waits while the replies waiting across the server are over their
  // limit, unless the client has shown that it reads: a reply of its had
  // to wait and was then taken. Otherwise a reader would wait for the
  // write deadline of those that do not. (On the loop: a worker comes here
  // only with nothing read ahead.)
  void WaitForRequest() {
    if (server_.stopping()) return Close();
    if (buffer_.size() > 0 && !reads_ && server_.RepliesOverLimit()) {
      return Park(Waits::kReplies);
    }
    if (buffer_.size() > 0) return ReadHead();  // pipelined
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    reading_ = true;
    ExpiresAfter(seconds(options_.keep_alive_timeout));
    idle_since_.store(NowTicks(), std::memory_order_relaxed);
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_since_.store(0, std::memory_order_relaxed);
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  // Keeps what was read ahead, in a buffer no larger than it, until the
  // total it waits for falls: at most the write deadline for replies (as
  // long as a client is given to take one) and the body deadline for a
  // body's room; then the connection ends.
  void Park(Waits what) {
    waits_for_ = what;
    reading_ = false;
    ExpiresAfter(seconds(what == Waits::kReplies ? options_.write_timeout : options_.body_timeout));
    buffer_.shrink_to_fit();
    server_.CountPaused();
    server_.Parked();
    loop_.Park(shared_from_this());
  }

  // The head must be complete within the header deadline from its first byte.
  void ReadHead() {
    reading_ = true;
    parser_.emplace();
    PrepareParser(*parser_, options_.max_head_bytes, options_.max_body_bytes);
    request_ = Request{};
    request_.remote_addr = remote_addr_;
    // A head that came whole with the read before is taken at once, without
    // another trip through the loop.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != bhttp::error::need_more) return OnHead(ec, used);
    }
    ExpiresAfter(seconds(options_.header_timeout));
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnHead(ec, n); });
  }

  // `head_bytes`: the size of the head the parser took.
  void OnHead(const beast::error_code& ec, size_t head_bytes) {
    if (ec) return IsParseError(ec) ? Refuse(RefusalFor(ec)) : Close();
    // The parser's own head limit is approximate when the head arrives in
    // pieces; the head as a whole is held to it here.
    if (head_bytes > options_.max_head_bytes) return Refuse(431);
    http::ReadHead(*parser_, &request_);
    if (const int refusal = CheckHead(*parser_); refusal != 0) return Refuse(refusal);
    // The route's own limit is known from the head: a body over it is
    // refused before it is read.
    const size_t limit = std::min(server_.handler().BodyLimit(request_), options_.max_body_bytes);
    const auto length = parser_->content_length();
    if (length && *length > limit) return Refuse(413);
    parser_->body_limit(limit);
    if (parser_->is_done()) return Dispatch();
    // A large body is read only while the bodies being read leave room for
    // it; the parser keeps room for all of it at once.
    body_bytes_ = length ? static_cast<size_t>(*length) : limit;
    if (!TakeBodyRoom()) return Park(Waits::kBodyRoom);
    ContinueBody();
  }

  bool TakeBodyRoom() {
    if (body_bytes_ <= kSmallBody) return true;
    if (!server_.TakeBodyRoom(body_bytes_)) return false;
    body_room_ = body_bytes_;
    return true;
  }
  void GiveBackBodyRoom() {
    if (body_room_ == 0) return;
    server_.GiveBackBodyRoom(body_room_);
    body_room_ = 0;
  }

  void ContinueBody() {
    if (!ExpectsContinue(request_)) return ReadBody();
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ExpiresAfter(seconds(options_.write_timeout));
    net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                     [self = shared_from_this()](beast::error_code sent, size_t) {
                       if (sent) return self->Close();
                       self->ReadBody();
                     });
  }

  void ReadBody() {
    // So is a body that came with its head.
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done() && !ec) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (used == 0 && !ec) break;
    }
    if (ec && ec != bhttp::error::need_more) {
      return IsParseError(ec) ? Refuse(RefusalFor(ec)) : Close();
    }
    if (parser_->is_done()) {
      request_.body = std::move(parser_->get().body());
      return Dispatch();
    }
    ExpiresAfter(seconds(options_.body_timeout));
    bhttp::async_read(
        socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code read, size_t) {
          if (read) return IsParseError(read) ? self->Refuse(RefusalFor(read)) : self->Close();
          self->request_.body = std::move(self->parser_->get().body());
          self->Dispatch();
        });
  }

  // Serves the request read in full: on the loop when the handler says so,
  // else on the pool, or refused at once when the pool's queue is full.
  void Dispatch() {
    reading_ = false;
    keep_alive_ = parser_->keep_alive();
    large_ = request_.body.size() >= kLargeMessage;
    parser_.reset();
    if (server_.handler().ServeOnLoop(request_)) {
      ServeHere();
      return Write();
    }
    // No deadline while the request is served: the sweep leaves the
    // connection alone until it is answered.
    ExpiresNever();
    if (loop_.MayServeInline() && server_.handler().ServeInline(request_)) {
      if (!loop_.ServeInline([this] { ServeHere(); }, [this] { WriteFromWorker(); })) Write();
      return;
    }
    const bool queued = server_.pool().TrySubmit([self = shared_from_this()] {
      self->ServeHere();
      self->WriteFromWorker();
    });
    if (queued) return;
    response_ = Response{};
    response_.status = 503;
    server_.handler().Refuse(request_, response_);
    server_.handler().Done(request_, response_);
    Write();
  }

  void ServeHere() {
    Handler& handler = server_.handler();
    try {
      handler.Serve(request_, response_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn-host: request failed: %s\n", e.what());
      response_ = Response{};
      response_.status = 500;
    } catch (...) {
      std::fprintf(stderr, "tarn-host: request failed\n");
      response_ = Response{};
      response_.status = 500;
    }
    handler.Done(request_, response_);
  }

  // A request that cannot be read in full is answered, then the connection
  // closes.
  void Refuse(int status) {
    reading_ = false;
    parser_.reset();
    close_after_ = true;
    response_ = Response{};
    response_.status = status;
    server_.handler().Refuse(request_, response_);
    server_.handler().Done(request_, response_);
    Write();
  }

  void Write() {
    if (response_.hold.count() > 0) {
      hold_.emplace(socket_.get_executor());
      hold_->expires_after(response_.hold);
      response_.hold = std::chrono::milliseconds(0);
      return hold_->async_wait([self = shared_from_this()](beast::error_code) {
        self->hold_.reset();
        self->Write();
      });
    }
    PrepareReply();
    ExpiresAfter(seconds(options_.write_timeout));
    beast::error_code ec;
    const size_t sent = WriteNow(ec);
    if (ec || sent == out_.size()) {
      return PostToLoop([this, ec] { OnWritten(ec); });
    }
    out_.erase(0, sent);
    WaitForClient();
  }

  // Writes what the socket takes of `out_` without waiting; a socket that
  // has no room is no error.
  size_t WriteNow(beast::error_code& ec) {
    size_t sent = 0;
    while (sent < out_.size() && !ec) {
      sent += socket_.write_some(net::buffer(out_.data() + sent, out_.size() - sent), ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    return sent;
  }

  // On the loop: the rest of the reply, `out_`, goes out as the client
  // reads it; until then it counts among the replies waiting.
  void WaitForClient() {
    waiting_ = out_.size();
    server_.RepliesWaiting(waiting_);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->server_.RepliesTaken(self->waiting_);
                       self->waiting_ = 0;
                       if (!ec) self->reads_ = true;
                       self->OnWritten(ec);
                     });
  }

  // On the worker that served the request, which holds the connection
  // alone: writes the reply itself without blocking and, when all of it
  // went and the connection stays open, waits for the next request from
  // here, so that the loop is not woken to do either. Anything else (a
  // held reply, a reply the socket has no room for, a pipelined request,
  // a closing connection) goes back to the loop.
  void WriteFromWorker() {
    if (response_.hold.count() > 0) return PostToLoop([this] { Write(); });
    PrepareReply();
    beast::error_code ec;
    const size_t sent = WriteNow(ec);
    if (ec) return PostToLoop([this, ec] { OnWritten(ec); });
    if (sent < out_.size()) {
      out_.erase(0, sent);
      return PostToLoop([this] {
        ExpiresAfter(seconds(options_.write_timeout));
        WaitForClient();
      });
    }
    if (!keep_ || buffer_.size() > 0 || large_) return PostToLoop([this] { OnWritten({}); });
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (server_.stopping()) return PostToLoop([this] { OnWritten({}); });
    Reset();
    WaitForRequest();
  }

  template <class Step>
  void PostToLoop(Step step) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), step = std::move(step)] { step(); });
  }

  // Counts the request and puts the whole reply, head and body, in `out_`
  // for one send. The request and the handler's reply are let go: a reply
  // may wait long for a client that does not read.
  void PrepareReply() {
    ++served_;
    keep_ = keep_alive_ && !close_after_ && served_ < options_.keep_alive_requests &&
            !server_.stopping();
    large_ = large_ || response_.body.size() >= kLargeMessage;
    // A reply to HEAD has the length its body would have, and no body.
    const bool with_body = request_.method != "HEAD";
    out_.clear();
    AppendReply(response_, with_body, keep_, out_);
    Release(request_);
    Release(response_);
    GiveBackBodyRoom();
  }

  // Forgets the request just answered; between requests a connection
  // keeps no large reply buffer.
  void Reset() {
    Release(request_);
    Release(response_);
    if (out_.capacity() > kIdleBuffer) std::string().swap(out_);
  }

  void OnWritten(const beast::error_code& ec) {
    Reset();
    if (large_) {
      large_ = false;
      server_.TrimSoon();
    }
    if (ec) return;
    if (close_after_) return Drain();
    if (!keep_) return Close();
    WaitForRequest();
  }

  void Drain() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    reading_ = true;
    ExpiresAfter(kDrainTime);
    DrainMore();
  }

  void DrainMore() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kDrainRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainBytes) return;
                              self->buffer_.commit(n);
                              self->DrainMore();
                            });
  }

  // Ends the connection once the last reference goes: the reply is sent,
  // so the peer is told no more follows.
  void Close() {
    reading_ = false;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Impl& server_;
  const ServerOptions& options_;
  Loop& loop_;
  tcp::socket socket_;
  // When what the connection waits for must be done, as Clock ticks;
  // kNoDeadline while nothing is waited for.
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  const std::string remote_addr_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
  std::string out_;  // the reply being written
  // Held while a worker starts the next read, so a stop's cancel from the
  // loop does not meet it half done.
  std::mutex start_mutex_;
  std::optional<net::steady_timer> hold_;  // while a reply waits to be written
  // Since when the connection waits for its next request's first byte (0:
  // it does not); written under start_mutex_ by a worker.
  std::atomic<Clock::rep> idle_since_{0};
  size_t waiting_ = 0;                 // bytes of out_ counted as waiting
  size_t body_bytes_ = 0;              // the room the body being read needs
  size_t body_room_ = 0;               // the room it holds
  Waits waits_for_ = Waits::kNothing;  // while parked
  bool out_of_time_ = false;           // parked past its deadline
  bool reads_ = false;                 // a reply had to wait for the client, which then took it
  bool reading_ = false;               // waiting for or reading a request
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool keep_ = false;
  bool large_ = false;  // this request or its reply was large
  int served_ = 0;
  size_t drained_ = 0;
};

void Server::Impl::Loop::Add(const std::shared_ptr<Connection>& connection) {
  connections_.push_back(connection);
  if (sweeping_) return;
  sweeping_ = true;
  Sweep();
}

void Server::Impl::Loop::CancelWaiting() {
  net::post(context_, [this] {
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->CancelIfWaiting();
    }
    ResumeParked(true);
  });
}

size_t Server::Impl::Loop::ShedIdle(size_t count) {
  std::vector<std::pair<Clock::rep, std::shared_ptr<Connection>>> idle;
  for (const auto& weak : connections_) {
    std::shared_ptr<Connection> connection = weak.lock();
    if (!connection) continue;
    const Clock::rep since = connection->idle_since();
    if (since != 0) idle.emplace_back(since, std::move(connection));
  }
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t shed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (idle[i].second->Shed()) ++shed;
  }
  return shed;
}

void Server::Impl::Loop::ResumeParked(bool all) {
  if (parked_.empty()) return;
  std::vector<std::shared_ptr<Connection>> parked;
  parked.swap(parked_);
  // One that goes on may be parked again, into parked_.
  for (std::shared_ptr<Connection>& connection : parked) {
    if (!connection->ResumeIfRoom(all)) parked_.push_back(std::move(connection));
  }
}

// Every kSweepInterval while the loop has connections.
void Server::Impl::Loop::Sweep() {
  const Clock::rep now = NowTicks();
  for (size_t i = 0; i < connections_.size();) {
    std::shared_ptr<Connection> connection = connections_[i].lock();
    if (!connection) {
      connections_[i] = std::move(connections_.back());
      connections_.pop_back();
      continue;
    }
    connection->ExpireAt(now);
    ++i;
  }
  ResumeParked(false);
  if (connections_.empty()) {
    sweeping_ = false;
    std::vector<std::weak_ptr<Connection>>().swap(connections_);
    return;
  }
  sweep_.expires_after(kSweepInterval);
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) {
      sweeping_ = false;
      return;
    }
    Sweep();
  });
}

void Server::Impl::Loop::Run() {
  own_thread_ = std::this_thread::get_id();
  std::thread stand_in([this] { StandIn(); });
  {
    // ServeInline lets go of it and takes it back while it serves.
    const std::lock_guard<std::mutex> running(runner_);
    context_.run();
  }
  {
    std::lock_guard<std::mutex> lock(stand_in_mutex_);
    stand_in_stop_ = true;
  }
  stand_in_wake_.notify_all();
  stand_in.join();
}

template <class Serve, class Answer>
bool Server::Impl::Loop::ServeInline(Serve&& serve, Answer&& answer) {
  // Takes the loop back from the stand-in, if it stood in, however `serve`
  // ends.
  struct TakeBack {
    Loop& loop;
    uint64_t stand_ins;  // before the request
    ~TakeBack() {
      // A stand-in running the loop sees it within kStandInTurn.
      loop.runner_.lock();
      if (loop.stand_ins_.load() != stand_ins) {
        loop.paused_until_ = NowTicks() + Ticks(kInlinePause);
      }
    }
  };
  const Clock::rep began = NowTicks();
  inline_served_.fetch_add(1);
  inline_since_.store(began);
  if (stand_in_asleep_.load()) {
    std::lock_guard<std::mutex> lock(stand_in_mutex_);
    stand_in_wake_.notify_one();
  }
  const uint64_t stand_ins = stand_ins_.load();
  runner_.unlock();
  TakeBack take_back{*this, stand_ins};
  struct Served {
    std::atomic<Clock::rep>& since;
    ~Served() { since.store(0); }
  };
  {
    Served served{inline_since_};
    serve();
  }
  // The stand-in sets this before it looks whether the request is still
  // being served, which it is not now: either it runs the loop and the
  // answer goes out without waiting for it, or it sees the request done.
  if (!standing_in_.load()) return false;
  answer();
  return true;
}

void Server::Impl::Loop::StandIn() {
  std::unique_lock<std::mutex> lock(stand_in_mutex_);
  uint64_t seen = inline_served_.load();
  while (!stand_in_stop_) {
    if (stand_in_tidy_) {
      stand_in_tidy_ = false;
      lock.unlock();
      ReturnFreeMemory();
      lock.lock();
      continue;
    }
    if (inline_served_.load() == seen && inline_since_.load() == 0) {
      // Nothing served inline since the last look: sleep until something is.
      stand_in_asleep_.store(true);
      stand_in_wake_.wait(lock, [&] {
        return stand_in_stop_ || stand_in_tidy_ || inline_served_.load() != seen ||
               inline_since_.load() != 0;
      });
      stand_in_asleep_.store(false);
      continue;
    }
    seen = inline_served_.load();
    stand_in_wake_.wait_for(lock, kStandInAfter, [&] { return stand_in_stop_ || stand_in_tidy_; });
    if (stand_in_tidy_) continue;
    const Clock::rep since = inline_since_.load();
    if (since == 0 || NowTicks() - since < Ticks(kStandInAfter)) continue;
    lock.unlock();
    RunInPlaceOfOwnThread(since);
    lock.lock();
  }
}

void Server::Impl::Loop::RunInPlaceOfOwnThread(Clock::rep since) {
  // Held by the own thread: it is running the loop, not serving.
  if (!runner_.try_lock()) return;
  std::lock_guard<std::mutex> running(runner_, std::adopt_lock);
  stand_ins_.fetch_add(1);
  standing_in_.store(true);
  // Only while the request that took long is still being served.
  while (inline_since_.load() == since && !context_.stopped()) {
    context_.run_one_for(kStandInTurn);
  }
  standing_in_.store(false);
}

void Server::Impl::TrimSoon() {
  if (FreeMemoryIsPerThread()) {
    pool_.TidySoon();
    for (auto& loop : loops_) loop->TidySoon();
    return;
  }
  if (trim_pending_.exchange(true)) return;
  const bool queued = pool_.TrySubmit([this] {
    trim_pending_.store(false);
    ReturnFreeMemory();
  });
  if (!queued) trim_pending_.store(false);
}

std::vector<std::unique_ptr<Server::Impl::Loop>> Server::Impl::MakeLoops(int count) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

net::io_context& Server::Impl::FirstLoop() { return loops_[0]->context(); }

Result<int> Server::Impl::Bind() {
  const std::string port = std::to_string(options_.port);
  const std::string where = options_.address + ":" + port;
  beast::error_code ec;
  tcp::resolver resolver(FirstLoop());
  const auto endpoints = resolver.resolve(
      options_.address, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Status::Unavailable("cannot listen on " + where + ": " + ec.message());
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    beast::error_code failed;
    acceptor_.open(endpoint.protocol(), failed);
    if (!failed) acceptor_.set_option(net::socket_base::reuse_address(true), failed);
    if (!failed) acceptor_.bind(endpoint, failed);
    if (!failed) acceptor_.listen(net::socket_base::max_listen_connections, failed);
    if (!failed) acceptor_.non_blocking(true, failed);
    if (!failed) {
      bound_ = true;
      return acceptor_.local_endpoint().port();
    }
    ec = failed;
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  return Status::Unavailable("cannot listen on " + where + ": " +
                             (ec ? ec.message() : "no address"));
}

Status Server::Impl::Run() {
  if (!bound_) return Status::Failed("the server is not bound");
  // Whatever else the host opens is open by now.
  size_t limit = ConnectionsTheDescriptorsAllow(options_.workers);
  if (options_.max_connections > 0) limit = std::min(limit, options_.max_connections);
  limit_.store(limit);
  for (auto& loop : loops_) work_.push_back(net::make_work_guard(loop->context()));
  Accept();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] { loop->Run(); });
  }
  loops_[0]->Run();
  for (std::thread& thread : threads) thread.join();
  return Status::Ok();
}

void Server::Impl::Accept() {
  if (accept_pending_ || stopping()) return;
  if (AtLimit()) return PauseAccepting(nullptr);
  accept_pending_ = true;
  Loop& loop = LoopInTurn();
  acceptor_.async_accept(loop.context(), [this, &loop](beast::error_code ec, tcp::socket socket) {
    accept_pending_ = false;
    if (stopping()) return;
    if (!ec) {
      paused_since_.store(0);
      Adopt(loop, std::move(socket));
      ec = AcceptWaiting();
    }
    if (OutOfDescriptors(ec)) {
      accept_failures_.fetch_add(1, std::memory_order_relaxed);
      ++unlogged_failures_;
      return PauseAccepting(ec.message().c_str());
    }
    Accept();
  });
}

void Server::Impl::PauseAccepting(const char* why) {
  if (paused_since_.load() == 0) paused_since_.store(NowTicks());
  accept_paused_.store(true);
  // Closes may have come before the flag was up; the timer catches them.
  retry_.expires_after(kAcceptRetry);
  retry_.async_wait([this](beast::error_code waited) {
    if (!waited) ResumeAccepting();
  });
  // A few at a time: the loops close theirs while more clients are taken.
  if (sheds_running_.load() == 0) {
    ShedIdle(std::max<size_t>(4, limit_.load() / 32));
  }
  LogLimit(why);
}

void Server::Impl::ResumeAccepting() {
  if (!accept_paused_.exchange(false)) return;
  retry_.cancel();
  Accept();
}

void Server::Impl::WakeParked() {
  if (parked_.load() == 0) return;
  for (auto& loop : loops_) loop->WakeParked();
}

void Server::Impl::ShedIdle(size_t count) {
  const size_t loops = loops_.size();
  // Each loop its share, the remainder to the loops in turn.
  for (size_t i = 0; i < loops && count > 0; ++i) {
    const size_t index = (next_shed_loop_ + i) % loops;
    const size_t share = count / loops + (i < count % loops ? 1 : 0);
    if (share == 0) continue;
    sheds_running_.fetch_add(1);
    net::post(loops_[index]->context(), [this, loop = loops_[index].get(), share] {
      shed_.fetch_add(loop->ShedIdle(share), std::memory_order_relaxed);
      sheds_running_.fetch_sub(1);
    });
  }
  next_shed_loop_ = (next_shed_loop_ + count) % loops;
}

void Server::Impl::LogLimit(const char* why) {
  const Clock::rep now = NowTicks();
  if (logged_at_ != 0 && now - logged_at_ < Ticks(kLimitLogEvery)) return;
  logged_at_ = now;
  const size_t open = open_connections_.load(std::memory_order_relaxed);
  if (why != nullptr) {
    std::fprintf(stderr,
                 "tarn-host: cannot accept connections: %s (%llu times); %zu connections open; "
                 "closing the longest idle ones (%llu closed so far)\n",
                 why, static_cast<unsigned long long>(unlogged_failures_), open,
                 static_cast<unsigned long long>(shed_.load()));
  } else {
    std::fprintf(stderr,
                 "tarn-host: %zu connections open, the most the descriptor limit allows: "
                 "closing the longest idle ones (%llu closed so far)\n",
                 open, static_cast<unsigned long long>(shed_.load()));
  }
  unlogged_failures_ = 0;
}

ConnectionStats Server::Impl::Stats() const {
  ConnectionStats stats;
  stats.open = open_connections_.load(std::memory_order_relaxed);
  const size_t limit = limit_.load();
  stats.limit = limit == std::numeric_limits<size_t>::max() ? 0 : limit;
  stats.shed = shed_.load(std::memory_order_relaxed);
  stats.accept_failures = accept_failures_.load(std::memory_order_relaxed);
  stats.waiting_reply_bytes = waiting_reply_bytes_.load(std::memory_order_relaxed);
  stats.paused = paused_requests_.load(std::memory_order_relaxed);
  stats.reading_body_bytes = reading_body_bytes_.load(std::memory_order_relaxed);
  const Clock::rep since = paused_since_.load();
  stats.accepting =
      !accept_paused_.load() || since == 0 || NowTicks() - since < Ticks(kNotAccepting);
  return stats;
}

beast::error_code Server::Impl::AcceptWaiting() {
  // The first loop runs this once a turn, which while it serves can take
  // milliseconds; clients that connect at once (as they do after their
  // connections reached the keep-alive limit together) would wait a turn
  // each.
  for (int i = 0; i < kAcceptBatch && !AtLimit(); ++i) {
    Loop& loop = LoopInTurn();
    tcp::socket socket(loop.context());
    beast::error_code ec;
    acceptor_.accept(socket, ec);  // the acceptor does not block
    if (ec == net::error::would_block || ec == net::error::try_again) return {};
    if (ec) return ec;
    Adopt(loop, std::move(socket));
  }
  return {};
}

void Server::Impl::Adopt(Loop& loop, tcp::socket socket) {
  ++next_loop_;
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Workers write replies without blocking; the loop's own operations are
  // unaffected.
  socket.non_blocking(true, ignored);
  std::string remote = socket.remote_endpoint(ignored).address().to_string();
  std::make_shared<Connection>(*this, loop, std::move(socket), std::move(remote))->Start();
}

void Server::Impl::Stop() {
  if (stopping_.exchange(true)) return;
  net::post(FirstLoop(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    CancelConnections();
    WatchStop(std::chrono::steady_clock::now() + kStopGrace);
  });
}

void Server::Impl::CancelConnections() {
  for (auto& loop : loops_) loop->CancelWaiting();
}

// Lets the loop end once the last connection has gone, or the grace time
// has passed.
void Server::Impl::WatchStop(std::chrono::steady_clock::time_point until) {
  const bool empty = open_connections_.load(std::memory_order_relaxed) == 0;
  if (empty || std::chrono::steady_clock::now() >= until) {
    work_.clear();
    if (!empty) {
      for (auto& loop : loops_) loop->context().stop();
    }
    return;
  }
  // Connections that were between requests when the stop came see it when
  // they next wait; ask again.
  CancelConnections();
  watch_.expires_after(std::chrono::milliseconds(20));
  watch_.async_wait([this, until](beast::error_code) { WatchStop(until); });
}

Server::Server(ServerOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

Server::~Server() = default;

Result<int> Server::Bind() { return impl_->Bind(); }
Status Server::Run() { return impl_->Run(); }
void Server::Stop() { impl_->Stop(); }
int Server::workers() const { return impl_->pool().size(); }
int Server::busy_workers() const { return impl_->pool().busy(); }
size_t Server::queued_requests() const { return impl_->pool().queued(); }
ConnectionStats Server::connection_stats() const { return impl_->Stats(); }

}  // namespace tarn::host::http
