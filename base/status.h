// Status: the outcome of an operation that can fail, in the one shape every
// store, service and host room returns. A Status is ok, or carries a code and
// a message saying what failed. An ok Status holds nothing and costs one
// pointer; an error allocates its state once.
//
// The message is for logs and operators: it never holds a secret (a token, a
// password, a key, a database password). Callers branch on the code, never on
// the message.
//
// Thread-safety: a Status is a value; distinct objects may be used from
// different threads, one object like any other value.
//
// A part whose errors reach clients as numbers of its own keeps the number
// in the Status beside the code (WithNumber); callers pass it on, and branch
// on the code.
//
// Where an operation also returns a value, it returns Result<T>: a value, or
// a Status that is not ok.
#ifndef TARN_BASE_STATUS_H_
#define TARN_BASE_STATUS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn {

class [[nodiscard]] Status {
 public:
  enum class Code : int {
    kOk = 0,
    kNotFound,         // what was asked for does not exist
    kConflict,         // it exists already, or changed meanwhile
    kInvalidArgument,  // the input is wrong; trying again will not help
    kUnavailable,      // a store, a server or a peer did not answer; may pass
    kCorruption,       // stored data cannot be read back as written
    kFailed,           // anything else
  };

  // An ok status.
  Status() noexcept = default;
  Status(const Status& other)
      : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status Ok() { return Status(); }
  static Status NotFound(std::string_view message) { return Status(Code::kNotFound, message); }
  static Status Conflict(std::string_view message) { return Status(Code::kConflict, message); }
  static Status InvalidArgument(std::string_view message) {
    return Status(Code::kInvalidArgument, message);
  }
  static Status Unavailable(std::string_view message) {
    return Status(Code::kUnavailable, message);
  }
  static Status Corruption(std::string_view message) { return Status(Code::kCorruption, message); }
  static Status Failed(std::string_view message) { return Status(Code::kFailed, message); }

  bool ok() const { return state_ == nullptr; }
  Code code() const { return state_ ? state_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsConflict() const { return code() == Code::kConflict; }
  bool IsInvalidArgument() const { return code() == Code::kInvalidArgument; }
  bool IsUnavailable() const { return code() == Code::kUnavailable; }
  // The message given when it failed; "" when ok.
  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }
  // The failing part's own stable error number, where its clients see one
  // (the service's 6100-6199 codes): 0 when ok or when none was given.
  int number() const { return state_ ? state_->number : 0; }
  // This status, carrying `number`. An ok status stays ok.
  Status WithNumber(int number) && {
    if (state_) state_->number = number;
    return std::move(*this);
  }
  // "ok", or the code's name and the message, for logs.
  std::string ToString() const;
  // Drops this status on purpose. Every call says beside it why nothing is
  // to be done with a failure there (it is logged already, or nothing can
  // be done); grep for IgnoreError to see them all.
  void IgnoreError() const {}

 private:
  struct State {
    Code code;
    std::string message;
    int number = 0;
  };
  Status(Code code, std::string_view message)
      : state_(std::make_unique<State>(State{code, std::string(message), 0})) {}

  std::unique_ptr<State> state_;
};

inline const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "ok";
    case Status::Code::kNotFound:
      return "not found";
    case Status::Code::kConflict:
      return "conflict";
    case Status::Code::kInvalidArgument:
      return "invalid argument";
    case Status::Code::kUnavailable:
      return "unavailable";
    case Status::Code::kCorruption:
      return "corruption";
    case Status::Code::kFailed:
      return "failed";
  }
  return "failed";
}

inline std::string Status::ToString() const {
  if (ok()) return "ok";
  std::string text = std::string(CodeName(code())) + ": " + message();
  if (number() != 0) text += " (" + std::to_string(number()) + ")";
  return text;
}

// A value of type T, or the Status saying why there is none. Requires of
// the caller: value() only when ok().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: a value is a success
  Result(Status status) : status_(std::move(status)) {  // NOLINT: so is a failure
    if (status_.ok()) status_ = Status::Failed("no value");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tarn

#endif  // TARN_BASE_STATUS_H_
