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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

void AppendNumber(size_t number, std::string& out) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

// The reply's status line, the handler's headers, Content-Length and
// Connection, then the body unless `with_body` is false.
void AppendReply(const Response& response, bool with_body, bool keep_alive, std::string& out) {
  const auto status = static_cast<unsigned>(response.status);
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
  out.append("Content-Length: ");
  AppendNumber(response.body.size(), out);
  out.append(keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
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

  // Counts the connections open; each counts itself in and out.
  void Opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }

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
  // The stand-in thread: sleeps while no request is served inline, looks
  // every kStandInAfter while they are, and runs the loop while one has
  // taken that long.
  void StandIn();
  void RunInPlaceOfOwnThread(Clock::rep since);

  net::io_context context_{1};
  net::steady_timer sweep_{context_};
  std::vector<std::weak_ptr<Connection>> connections_;  // the thread running the loop only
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
  Connection(Impl& server, Loop& loop, tcp::socket socket, std::string remote_addr)
      : server_(server),
        options_(server.options()),
        loop_(loop),
        socket_(std::move(socket)),
        remote_addr_(std::move(remote_addr)) {
    server_.Opened();
  }
  ~Connection() { server_.Closed(); }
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

  // On the loop's thread, from its sweep: ends what the connection is
  // waiting for once its deadline has passed; the operation's handler then
  // closes it.
  void ExpireAt(Clock::rep now) {
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    // A worker moves the deadline under this lock as it starts a read.
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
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
  void WaitForRequest() {
    if (server_.stopping()) return Close();
    if (buffer_.size() > 0) return ReadHead();  // pipelined
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    reading_ = true;
    ExpiresAfter(seconds(options_.keep_alive_timeout));
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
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
    net::async_write(
        socket_, net::buffer(out_),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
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
    size_t sent = 0;
    while (sent < out_.size() && !ec) {
      sent += socket_.write_some(net::buffer(out_.data() + sent, out_.size() - sent), ec);
    }
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      return PostToLoop([this, ec] { OnWritten(ec); });
    }
    if (sent < out_.size()) {
      out_.erase(0, sent);
      return PostToLoop([this] {
        ExpiresAfter(seconds(options_.write_timeout));
        net::async_write(socket_, net::buffer(out_),
                         [self = shared_from_this()](beast::error_code wrote, size_t) {
                           self->OnWritten(wrote);
                         });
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
  // for one send.
  void PrepareReply() {
    ++served_;
    keep_ = keep_alive_ && !close_after_ && served_ < options_.keep_alive_requests &&
            !server_.stopping();
    large_ = large_ || response_.body.size() >= kLargeMessage;
    // A reply to HEAD has the length its body would have, and no body.
    const bool with_body = request_.method != "HEAD";
    out_.clear();
    AppendReply(response_, with_body, keep_, out_);
  }

  // Forgets the request just answered; between requests a connection
  // keeps no large reply buffer.
  void Reset() {
    request_ = Request{};
    response_ = Response{};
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
    socket_.async_read_some(buffer_.prepare(16384),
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
  bool reading_ = false;                   // waiting for or reading a request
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
  });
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
  Loop& loop = LoopInTurn();
  acceptor_.async_accept(loop.context(), [this, &loop](beast::error_code ec, tcp::socket socket) {
    if (stopping()) return;
    if (!ec) {
      Adopt(loop, std::move(socket));
      ec = AcceptWaiting();
    }
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory) {
      // Out of descriptors: let connections close before accepting more.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    Accept();
  });
}

beast::error_code Server::Impl::AcceptWaiting() {
  // The first loop runs this once a turn, which while it serves can take
  // milliseconds; clients that connect at once (as they do after their
  // connections reached the keep-alive limit together) would wait a turn
  // each.
  for (int i = 0; i < kAcceptBatch; ++i) {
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

}  // namespace tarn::host::http
