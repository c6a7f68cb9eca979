#include "host/http/loop.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "host/http/connection.h"

namespace tarn::host::http {
namespace {

// How often a loop looks for connections past their deadline: a deadline is
// kept to within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// How long the stand-in waits for the loop's next handler before it looks
// whether the request has been served.
constexpr auto kStandInTurn = std::chrono::milliseconds(1);

}  // namespace

void Server::Impl::Loop::Door::Knock(const std::weak_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loop_ == nullptr) return;
  if (std::shared_ptr<Connection> knocked = connection.lock()) knocked->MayGoOn();
  loop_->WakeParked();
}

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
    stand_in_wake_.wait_for(lock, kStandInAfter,
                            [&] { return stand_in_stop_ || stand_in_tidy_ || hand_over_.load(); });
    if (stand_in_tidy_) continue;
    const Clock::rep since = inline_since_.load();
    if (since == 0) continue;
    if (!hand_over_.exchange(false) && NowTicks() - since < Ticks(kStandInAfter)) continue;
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

}  // namespace tarn::host::http
