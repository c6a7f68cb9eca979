// The loopback webhook receiver of the tests (receiver.js, which verifies
// every delivery with the standardwebhooks npm package), run as a child of
// the test process and read back over HTTP.
#ifndef TARN_TESTS_WEBHOOKS_RECEIVER_H_
#define TARN_TESTS_WEBHOOKS_RECEIVER_H_

#include <json/value.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/host/host_process.h"

namespace tarn::webhooks_test {

// A whsec_ secret the tests sign with (24 bytes).
inline constexpr const char* kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

class Receiver {
 public:
  Receiver();  // starts it; running() tells whether it listens
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Every attempt so far (see receiver.js), an array.
  Json::Value Log() const;
  // Answers every delivery `status`, with `retry_after` when not "", after
  // `delay_ms`.
  void Answer(int status, const std::string& retry_after = "", int delay_ms = 0);
  // Polls Log() until `done` holds of it, for at most `seconds`; the last
  // log read.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& done, int seconds = 60) const;

 private:
  host_test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The attempts of `log` the receiver answered 2xx, in arrival order.
Json::Value Delivered(const Json::Value& log);

}  // namespace tarn::webhooks_test

#endif  // TARN_TESTS_WEBHOOKS_RECEIVER_H_
