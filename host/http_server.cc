/*
 * Runs a blocking HTTP server in which one thread accepts connections and a fixed set of workers
 * each serve one connection at a time. Bind must succeed before Run, which queues each accepted
 * socket for a worker; the worker reads a request, hands it to the handler, writes the reply and
 * repeats while the connection is kept alive. Stop sets a shared flag, then wakes whatever is
 * blocked: the accept call, the reads of registered connections and the workers waiting on the
 * queue. Run returns once every worker has been joined.
 */
#include "host/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace tarn::host::http {
namespace {

using Clock = std::chrono::steady_clock;

// Sets a socket timeout in whole seconds, after which a blocked recv or send fails instead of
// waiting on. Zero means no timeout to the socket API. These options don't affect poll, so
// WaitReadable keeps its own deadline.
void SetTimeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Numeric text of the peer's address, without the port. The array is sized for the longest IPv6
// form, so IPv4 fits too; any other family gives an empty string.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  return text;
}

// Bytes read from the socket and not yet parsed: a fixed block, since a
// request's head must fit in it and bodies are read past it.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t capacity)
      : data_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}

  // Points into the block itself, so a view taken earlier no longer matches its bytes once Room
  // has moved them.
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  // Full only when moving bytes to the front could free nothing. With a capacity of 4096, begin_
  // 4000 and end_ 4096, this is false: Room shifts the 96 held bytes down and offers 4000.
  bool full() const { return begin_ == 0 && end_ == capacity_; }

  // `n` must not exceed the size of view(). Once nothing is held, both offsets return to 0, which
  // frees the whole block without a move.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Free room at the end, after moving what is held to the front if needed.
  char* Room(size_t* room) {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    *room = capacity_ - end_;
    return data_.get() + end_;
  }
  // Counts bytes written at the pointer Room returned as held; `n` must be at most the room it
  // reported.
  void Commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  const size_t capacity_;
  // The held bytes are [begin_, end_), with begin_ <= end_ <= capacity_.
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// One accepted connection, served by one worker until it closes.
class Server::Connection {
 public:
  // Keeps references to the options, handler and server, which must outlive it, and doesn't close
  // `fd`: Server::Serve does that after Run returns. The buffer is at least 4096 bytes, so a
  // max_head_bytes of 1024 still gets 4096.
  Connection(int fd, std::string remote_addr, const ServerOptions& options, Handler& handler,
             const Server& server)
      : fd_(fd),
        remote_addr_(std::move(remote_addr)),
        options_(options),
        handler_(handler),
        server_(server),
        buffer_(std::max<size_t>(options.max_head_bytes, 4096)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each round uses a fresh Request and Response, so nothing but unread bytes in buffer_ carries
  // over to the next. Done follows Write whether or not the write succeeded. A refusal ends the
  // connection, since the rest of that request may still be unread and the start of the next one
  // is unknown.
  void Run() {
    for (int served = 0;;) {
      Request request;
      request.remote_addr = remote_addr_;
      Response response;
      const int refusal = Read(&request);
      if (refusal < 0) return;  // closed, timed out or broken: nothing to answer
      if (refusal > 0) {
        response.status = refusal;
        handler_.Refuse(request, response);
        const bool written = Write(response, /*head_only=*/false, /*keep_alive=*/false);
        handler_.Done(request, response);
        if (written) Drain();
        return;
      }
      try {
        handler_.Serve(request, response);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarn-host: request failed: %s\n", e.what());
        // Drops whatever the handler had filled in before it threw. The request was read in full,
        // so the connection can still be kept alive after the 500.
        response = Response();
        response.status = 500;
      } catch (...) {
        std::fprintf(stderr, "tarn-host: request failed\n");
        response = Response();
        response.status = 500;
      }
      ++served;
      // `served` already counts this request: with keep_alive_requests at 1, the first reply gives
      // 1 < 1 and closes. The decision comes before Write because the response head is built from
      // it.
      const bool keep_alive = WantsKeepAlive(request) && served < options_.keep_alive_requests &&
                              !server_.stopping_.load(std::memory_order_relaxed) &&
                              !server_.Crowded();
      const bool written = Write(response, request.method == "HEAD", keep_alive);
      handler_.Done(request, response);
      if (!written || !keep_alive) return;
    }
  }

 private:
  enum class Got { kData, kEnd };

  // Reads the next request. 0 when it was read in full; a status code when
  // it must be refused; -1 when the connection is to close unanswered.
  int Read(Request* request) {
    // The idle wait for a request's first byte is bounded by the socket's
    // receive timeout; the rest of it by `read_timeout` from that byte.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.read_timeout);
    // An offset into the view, not the block, so it stays right when Room moves the bytes. It
    // tells FindHeadEnd how much was there at the last look.
    size_t scanned = 0;
    size_t head_size = 0;
    while ((head_size = FindHeadEnd(buffer_.view(), scanned)) == 0) {
      scanned = buffer_.view().size();
      if (buffer_.full()) return 431;
      // An empty buffer means no byte of the request has come, so Fill gets no deadline and the
      // clock restarts at the first byte. Bytes left over from the previous read make the deadline
      // run from the entry to Read instead.
      const bool idle = buffer_.empty();
      if (!Fill(idle ? nullptr : &deadline)) return -1;
      if (idle) deadline = Clock::now() + std::chrono::seconds(options_.read_timeout);
    }
    BodyFraming framing;
    const HeadResult parsed = ParseHead(buffer_.view().substr(0, head_size), request, &framing);
    buffer_.Consume(head_size);
    switch (parsed) {
      case HeadResult::kOk:
        break;
      case HeadResult::kBad:
        return 400;
      case HeadResult::kBadVersion:
        return 505;
      case HeadResult::kUnsupported:
        return 501;
    }
    switch (framing.kind) {
      case BodyFraming::Kind::kNone:
        return 0;
      case BodyFraming::Kind::kLength:
        // Checked before the cast and before ReadSized sizes the string, so a huge declared length
        // allocates nothing.
        if (framing.length > options_.max_body_bytes) return 413;
        return ReadSized(*request, static_cast<size_t>(framing.length), deadline, &request->body);
      case BodyFraming::Kind::kChunked:
        return ReadChunked(*request, deadline, &request->body);
    }
    return 400;
  }

  int ReadSized(const Request& request, size_t length, Clock::time_point deadline,
                std::string* body) {
    // Takes only this body's share of the buffer. With a length of 10 and 30 bytes held, 10 are
    // consumed and the other 20 stay for the next request.
    const std::string_view held = buffer_.view();
    const size_t from_buffer = held.size() < length ? held.size() : length;
    body->assign(held.data(), from_buffer);
    buffer_.Consume(from_buffer);
    if (from_buffer == length) return 0;
    // Reached only when part of the body is still to come; a client that sent it all along with
    // the head needs no interim reply.
    if (!Continue(request)) return -1;
    // The rest is received straight into the string, past the buffer. Each recv asks for at most
    // length - have bytes, so it can't swallow the start of the next request.
    body->resize(length);
    for (size_t have = from_buffer; have < length;) {
      if (!WaitReadable(deadline)) return -1;
      const ssize_t n = ::recv(fd_, body->data() + have, length - have, 0);
      if (n <= 0) return -1;
      have += static_cast<size_t>(n);
    }
    return 0;
  }

  int ReadChunked(const Request& request, Clock::time_point deadline, std::string* body) {
    ChunkedDecoder decoder(options_.max_body_bytes);
    // Keeps the interim reply to one per request, sent only if the bytes already held don't
    // complete the body.
    bool continued = false;
    for (;;) {
      size_t used = 0;
      const ChunkedDecoder::Status status = decoder.Feed(buffer_.view(), body, &used);
      buffer_.Consume(used);
      switch (status) {
        case ChunkedDecoder::Status::kDone:
          return 0;
        case ChunkedDecoder::Status::kBad:
          return 400;
        case ChunkedDecoder::Status::kTooLarge:
          return 413;
        case ChunkedDecoder::Status::kNeedMore:
          break;
      }
      if (!continued && !Continue(request)) return -1;
      continued = true;
      if (!Fill(&deadline)) return -1;
    }
  }

  // After a refusal, reads and drops what the client is still sending for a
  // moment before the connection closes: closing with unread bytes would
  // reset the connection, and the client could lose the reply it was sent.
  void Drain() {
    ::shutdown(fd_, SHUT_WR);
    // Bounded both in time and in volume (about 4 MiB), so a client that never stops sending can't
    // hold the worker. The shutdown before it lets the client see the end of the reply meanwhile.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    char scratch[16384];
    for (size_t dropped = 0; dropped < (size_t{4} << 20) && WaitReadable(deadline);) {
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  // Tells a client that waits before sending its body to go on.
  bool Continue(const Request& request) {
    // True also when there is nothing to send; false means the send failed. HTTP/1.0 has no
    // interim replies, hence the version check. The length is compared first because a string_view
    // need not end in a NUL.
    const std::string_view expect = request.HeaderValue("Expect");
    if (request.minor_version == 0 || expect.size() != 12 ||
        strncasecmp(expect.data(), "100-continue", 12) != 0) {
      return true;
    }
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    return SendAll(kContinue, sizeof kContinue - 1, nullptr, 0);
  }

  // Reads what has arrived into the buffer, waiting until `*deadline` (or,
  // when null, for the socket's receive timeout). False at the end of the
  // stream, on a timeout or an error.
  bool Fill(const Clock::time_point* deadline) {
    if (deadline != nullptr && !WaitReadable(*deadline)) return false;
    size_t room = 0;
    char* at = buffer_.Room(&room);
    ssize_t n;
    do {
      n = ::recv(fd_, at, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.Commit(static_cast<size_t>(n));
    return true;
  }

  // The time left is worked out anew on each pass, so neither signals nor a client trickling bytes
  // extends the deadline. Milliseconds are truncated, so less than one left counts as expired. A
  // hang-up or socket error also returns true, and the recv that follows reports it.
  bool WaitReadable(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  bool Write(const Response& response, bool head_only, bool keep_alive) {
    // The head gets the full body size even for HEAD, where the body itself is not sent.
    const std::string head = ResponseHead(response, response.body.size(), keep_alive);
    return SendAll(head.data(), head.size(), head_only ? nullptr : response.body.data(),
                   head_only ? 0 : response.body.size());
  }

  // Writes both blocks, in one system call when the socket takes them.
  bool SendAll(const char* first, size_t first_size, const char* second, size_t second_size) {
    iovec parts[2] = {{const_cast<char*>(first), first_size},
                      {const_cast<char*>(second), second_size}};
    iovec* next = parts;
    // An empty second block is left out, so `second` may then be null.
    int count = second_size > 0 ? 2 : 1;
    while (count > 0) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL makes a write to a closed connection return an error rather than raise
      // SIGPIPE, which would by default end the process.
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // a broken connection, or the write timeout
      }
      // Steps past the blocks sent whole, then trims the one sent in part. With blocks of 200 and
      // 1000 bytes and 500 sent, the first is skipped and the second resumes at byte 300 with 700
      // to go.
      size_t sent = static_cast<size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    return true;
  }

  const int fd_;
  const std::string remote_addr_;
  const ServerOptions& options_;
  Handler& handler_;
  const Server& server_;
  ReadBuffer buffer_;
};

Server::Server(ServerOptions options, Handler& handler)
    : options_(std::move(options)), handler_(handler) {}

// The listening descriptor is closed only here; Stop merely shuts it down, so its number can't be
// reused while the accepting thread still uses it.
Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Returns the port actually bound, in host byte order, or -1 with `*error` set. Addresses are
// tried in the order getaddrinfo gives them, and the first that both binds and listens wins.
int Server::Bind(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  const int failed = ::getaddrinfo(options_.address.c_str(), port.c_str(), &hints, &found);
  const std::string where = options_.address + ":" + port;
  if (failed != 0) {
    *error = "cannot listen on " + where + ": " + ::gai_strerror(failed);
    return -1;
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int last_errno = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
      break;
    }
    // Saved before close, which may overwrite errno. If every address fails, the message reports
    // the last failure.
    last_errno = errno;
    ::close(fd);
  }
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + where + ": " + std::strerror(last_errno);
    return -1;
  }
  // Asks the socket rather than the options, since with port 0 the system picks a free one.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

// Blocks the calling thread, which does the accepting, until Stop is called. False when no socket
// is listening.
bool Server::Run() {
  if (listen_fd_ < 0) return false;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(options_.threads));
  for (int i = 0; i < options_.threads; ++i) workers.emplace_back([this] { Work(); });

  while (!stopping_.load()) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      // Stop's shutdown makes accept4 fail, so the flag is checked before the error is treated as
      // a passing one.
      if (stopping_.load()) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: let connections close before accepting more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    // Sends small replies at once instead of holding them back to merge with later data.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The receive timeout is what bounds the idle wait between requests; the send timeout bounds
    // each blocked sendmsg.
    SetTimeout(fd, SO_RCVTIMEO, options_.keep_alive_timeout);
    SetTimeout(fd, SO_SNDTIMEO, options_.write_timeout);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.emplace_back(fd, AddressText(peer));
      waiting_.store(queue_.size(), std::memory_order_relaxed);
    }
    queue_ready_.notify_one();
  }

  queue_ready_.notify_all();
  for (std::thread& worker : workers) worker.join();
  // Workers leave without emptying the queue, so connections not yet picked up are closed
  // unserved. No lock is needed once the workers are joined and this thread has stopped adding.
  for (const auto& [fd, address] : queue_) ::close(fd);
  queue_.clear();
  return true;
}

void Server::Stop() {
  // Only the first call does the work; later ones return at once, perhaps before the workers have
  // finished.
  if (stopping_.exchange(true)) return;
  // Wakes the accepting thread; reads of the connections being served end,
  // while their replies can still be written.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // The flag is already set, and Register tests it under this same mutex. A connection is
    // therefore either in open_ and shut down here, or turned away by Register; none slips
    // between.
    std::lock_guard<std::mutex> lock(open_mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RD);
  }
  { std::lock_guard<std::mutex> lock(queue_mutex_); }
  // The empty lock just above closes a gap: a worker that saw the flag unset while holding
  // queue_mutex_ is waiting by the time that lock is granted, so this wake-up reaches it.
  queue_ready_.notify_all();
}

void Server::Work() {
  for (;;) {
    std::pair<int, std::string> next;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      // Stopping wins over queued work. Past this line the queue can't be empty, so front() is
      // valid.
      if (stopping_.load()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      waiting_.store(queue_.size(), std::memory_order_relaxed);
    }
    // Runs with the lock released, as it lasts as long as the connection does.
    Serve(next.first, std::move(next.second));
  }
}

void Server::Serve(int fd, std::string remote_addr) {
  if (Register(fd)) {
    busy_.fetch_add(1, std::memory_order_relaxed);
    Connection(fd, std::move(remote_addr), options_, handler_, *this).Run();
    busy_.fetch_sub(1, std::memory_order_relaxed);
    // Must come before the close: once closed, the number can be given to a new socket, and Stop
    // would shut down the wrong one if it were still in open_.
    Unregister(fd);
  }
  ::close(fd);
}

// False once the server is stopping; Serve then closes the socket without reading from it.
bool Server::Register(int fd) {
  std::lock_guard<std::mutex> lock(open_mutex_);
  if (stopping_.load()) return false;
  open_.insert(fd);
  return true;
}

void Server::Unregister(int fd) {
  std::lock_guard<std::mutex> lock(open_mutex_);
  open_.erase(fd);
}

}  // namespace tarn::host::http
