// Lease: exclusive use of one connection of a pool, handed back to the pool
// when the lease ends. The same for every engine's pool.
#ifndef TARN_STORAGE_LEASE_H_
#define TARN_STORAGE_LEASE_H_

#include <memory>
#include <utility>

namespace tarn::storage {

// `Pool` gives out leases and takes connections back through a private
// Release(std::unique_ptr<Connection>) it lets Lease call. A lease is used by
// one thread; it never outlives its pool.
template <typename Pool, typename Connection>
class Lease {
 public:
  Lease(Pool* owner, std::unique_ptr<Connection> connection)
      : owner_(owner), connection_(std::move(connection)) {}
  ~Lease() {
    if (owner_ != nullptr && connection_) owner_->Release(std::move(connection_));
  }
  Lease(Lease&&) noexcept = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;

  // False when the pool had no connection to give.
  explicit operator bool() const { return connection_ != nullptr; }
  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  Pool* owner_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tarn::storage

#endif  // TARN_STORAGE_LEASE_H_
