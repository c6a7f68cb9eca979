#include "host/http/http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "host/http/connection.h"
#include "host/http/loop.h"

namespace tarn::host::http {
namespace {

// How long a stop waits for requests in flight.
constexpr auto kStopGrace = std::chrono::seconds(30);
// Connections accepted in one turn of the first loop at most.
constexpr int kAcceptBatch = 64;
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
}  // namespace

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
  // The loop is chosen when the client comes, by the connections the loops
  // hold then; the socket is moved to it from the first loop's context.
  acceptor_.async_accept(FirstLoop(), [this](beast::error_code ec, tcp::socket socket) {
    accept_pending_ = false;
    if (stopping()) return;
    if (!ec) {
      paused_since_.store(0);
      Loop* loop = &LoopInTurn();
      if (loop != loops_[0].get() && !MoveTo(*loop, socket)) loop = loops_[0].get();
      Adopt(*loop, std::move(socket));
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

bool Server::Impl::MoveTo(Loop& loop, tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  const tcp::socket::native_handle_type handle = socket.release(ec);
  if (ec) return false;
  socket = tcp::socket(loop.context(), local.protocol(), handle);
  return true;
}

Server::Impl::Loop& Server::Impl::LoopInTurn() {
  const size_t count = loops_.size();
  size_t chosen = next_loop_ % count;
  for (size_t i = 1; i < count; ++i) {
    const size_t index = (next_loop_ + i) % count;
    if (loops_[index]->open() < loops_[chosen]->open()) chosen = index;
  }
  return *loops_[chosen];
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
