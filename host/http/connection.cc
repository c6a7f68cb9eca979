#include "host/http/connection.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <exception>

#include "host/http/loop.h"

namespace tarn::host::http {
namespace {

namespace bhttp = boost::beast::http;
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
// A body up to this size is read without asking for room among the bodies
// being read.
constexpr size_t kSmallBody = size_t{64} << 10;
// A request its handler deferred is served after this at the latest.
constexpr auto kDeferAtMost = seconds(1);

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

Server::Impl::Connection::Connection(Impl& server, Loop& loop, tcp::socket socket,
                                     std::string remote_addr)
    : server_(server),
      options_(server.options()),
      loop_(loop),
      socket_(std::move(socket)),
      remote_addr_(std::move(remote_addr)),
      buffer_(std::max(options_.max_head_bytes + kReadAhead, kDrainRead)) {
  server_.Opened();
  loop_.Opened();
}

Server::Impl::Connection::~Connection() {
  if (waiting_ > 0) server_.RepliesTaken(waiting_);
  GiveBackBodyRoom();
  loop_.Closed();
  server_.Closed();
}

void Server::Impl::Connection::Start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->loop_.Add(self);
    self->WaitForRequest();
  });
}

void Server::Impl::Connection::CancelIfWaiting() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (reading_) CancelOperations();
}

bool Server::Impl::Connection::Shed() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (idle_since_.load(std::memory_order_relaxed) == 0) return false;
  idle_since_.store(0, std::memory_order_relaxed);
  CancelOperations();
  return true;
}

bool Server::Impl::Connection::ResumeIfRoom(bool all) {
  const Waits what = waits_for_;
  if (what == Waits::kHandler) {
    // Served whatever stopped the wait: it was read in full.
    if (!all && !out_of_time_ && !server_.stopping() && !may_go_on_.load()) return false;
    waits_for_ = Waits::kNothing;
    out_of_time_ = false;
    GoOn();
    return true;
  }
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

void Server::Impl::Connection::ExpireAt(Clock::rep now) {
  if (deadline_.load(std::memory_order_relaxed) > now) return;
  // A worker moves the deadline under this lock as it starts a read.
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (deadline_.load(std::memory_order_relaxed) > now) return;
  deadline_.store(kNoDeadline, std::memory_order_relaxed);
  // A parked connection has no operation to end; its loop ends it.
  if (waits_for_ != Waits::kNothing) out_of_time_ = true;
  CancelOperations();
}

void Server::Impl::Connection::ExpiresAfter(Clock::duration timeout) {
  deadline_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
}

void Server::Impl::Connection::CancelOperations() {
  beast::error_code ignored;
  socket_.cancel(ignored);
}

void Server::Impl::Connection::WaitForRequest() {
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

void Server::Impl::Connection::Park(Waits what) {
  waits_for_ = what;
  reading_ = false;
  ExpiresAfter(seconds(what == Waits::kReplies ? options_.write_timeout : options_.body_timeout));
  buffer_.shrink_to_fit();
  server_.CountPaused();
  server_.Parked();
  loop_.Park(shared_from_this());
}

void Server::Impl::Connection::ReadHead() {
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

void Server::Impl::Connection::OnHead(const beast::error_code& ec, size_t head_bytes) {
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
  const Handler::HeadCheck check = server_.handler().ChecksHead(request_, body_bytes_);
  if (check != Handler::HeadCheck::kNone) return AdmitHead(check);
  ReadBodyWhenRoom();
}

void Server::Impl::Connection::ReadBodyWhenRoom() {
  if (!TakeBodyRoom()) return Park(Waits::kBodyRoom);
  ContinueBody();
}

void Server::Impl::Connection::AdmitHead(Handler::HeadCheck where) {
  reading_ = false;
  // No deadline while the head is checked, as while a request is served.
  ExpiresNever();
  if (where == Handler::HeadCheck::kInline && loop_.MayServeInline()) {
    const bool answered =
        loop_.ServeInline([this] { Admit(); }, [this] { PostToLoop([this] { OnAdmitted(); }); });
    if (!answered) OnAdmitted();
    return;
  }
  const bool queued = server_.pool().TrySubmit([self = shared_from_this()] {
    self->Admit();
    self->PostToLoop([self] { self->OnAdmitted(); });
  });
  if (queued) return;
  // The body is not read: the connection closes after the reply.
  parser_.reset();
  close_after_ = true;
  response_ = Response{};
  response_.status = 503;
  server_.handler().Refuse(request_, response_);
  server_.handler().Done(request_, response_);
  Write();
}

void Server::Impl::Connection::Admit() {
  Handler& handler = server_.handler();
  try {
    admitted_ = handler.Admit(request_, response_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: request failed: %s\n", e.what());
    admitted_ = false;
    response_ = Response{};
    response_.status = 500;
  }
  if (admitted_) {
    response_ = Response{};
    return;
  }
  handler.Done(request_, response_);
}

void Server::Impl::Connection::OnAdmitted() {
  if (!admitted_) {
    parser_.reset();
    close_after_ = true;
    return Write();
  }
  admitted_ = false;
  reading_ = true;
  ReadBodyWhenRoom();
}

bool Server::Impl::Connection::TakeBodyRoom() {
  if (body_bytes_ <= kSmallBody) return true;
  if (!server_.TakeBodyRoom(body_bytes_)) return false;
  body_room_ = body_bytes_;
  return true;
}

void Server::Impl::Connection::GiveBackBodyRoom() {
  if (body_room_ == 0) return;
  server_.GiveBackBodyRoom(body_room_);
  body_room_ = 0;
}

void Server::Impl::Connection::ContinueBody() {
  if (!ExpectsContinue(request_)) return ReadBody();
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  ExpiresAfter(seconds(options_.write_timeout));
  net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                   [self = shared_from_this()](beast::error_code sent, size_t) {
                     if (sent) return self->Close();
                     self->ReadBody();
                   });
}

void Server::Impl::Connection::ReadBody() {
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
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code read, size_t) {
                      if (read)
                        return IsParseError(read) ? self->Refuse(RefusalFor(read)) : self->Close();
                      self->request_.body = std::move(self->parser_->get().body());
                      self->Dispatch();
                    });
}

void Server::Impl::Connection::Dispatch() {
  reading_ = false;
  request_.received = Clock::now();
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
    if (!Defer()) ServeInline();
    return;
  }
  ServeOnPool();
}

void Server::Impl::Connection::ServeInline() {
  if (!loop_.ServeInline([this] { ServeHere(); }, [this] { WriteFromWorker(); })) Write();
}

bool Server::Impl::Connection::Defer() {
  may_go_on_.store(false);
  const bool deferred = server_.handler().Defer(
      request_, [door = loop_.door(), self = weak_from_this()] { door->Knock(self); });
  if (!deferred) return false;
  waits_for_ = Waits::kHandler;
  ExpiresAfter(kDeferAtMost);
  loop_.Park(shared_from_this());
  return true;
}

void Server::Impl::Connection::GoOn() {
  ExpiresNever();
  if (loop_.MayServeInline()) return ServeInline();
  ServeOnPool();
}

void Server::Impl::Connection::ServeOnPool() {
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

void Server::Impl::Connection::ServeHere() {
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

void Server::Impl::Connection::Refuse(int status) {
  reading_ = false;
  parser_.reset();
  close_after_ = true;
  response_ = Response{};
  response_.status = status;
  server_.handler().Refuse(request_, response_);
  server_.handler().Done(request_, response_);
  Write();
}

void Server::Impl::Connection::Write() {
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

size_t Server::Impl::Connection::WriteNow(beast::error_code& ec) {
  size_t sent = 0;
  while (sent < out_.size() && !ec) {
    sent += socket_.write_some(net::buffer(out_.data() + sent, out_.size() - sent), ec);
  }
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  return sent;
}

void Server::Impl::Connection::WaitForClient() {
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

void Server::Impl::Connection::WriteFromWorker() {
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

void Server::Impl::Connection::PrepareReply() {
  ++served_;
  keep_ =
      keep_alive_ && !close_after_ && served_ < options_.keep_alive_requests && !server_.stopping();
  large_ = large_ || response_.body.size() >= kLargeMessage;
  // A reply to HEAD has the length its body would have, and no body.
  const bool with_body = request_.method != "HEAD";
  out_.clear();
  AppendReply(response_, with_body, keep_, out_);
  Release(request_);
  Release(response_);
  GiveBackBodyRoom();
}

void Server::Impl::Connection::Reset() {
  Release(request_);
  Release(response_);
  if (out_.capacity() > kIdleBuffer) std::string().swap(out_);
}

void Server::Impl::Connection::OnWritten(const beast::error_code& ec) {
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

void Server::Impl::Connection::Drain() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  reading_ = true;
  ExpiresAfter(kDrainTime);
  DrainMore();
}

void Server::Impl::Connection::DrainMore() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(kDrainRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kDrainBytes) return;
                            self->buffer_.commit(n);
                            self->DrainMore();
                          });
}

void Server::Impl::Connection::Close() {
  reading_ = false;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}
}  // namespace tarn::host::http
