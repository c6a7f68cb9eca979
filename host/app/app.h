// App: one serving host, built from its settings: the data folder, the
// host's stores (users and sessions, the audit trail, the access log), the
// social-account service and its store, the loaded modules, the HTTP server
// with its event loops and worker pool, the store probe and the background
// threads (the retention purge and the service's maintenance).
//
// Start() opens and starts all of it and returns once the port is bound and
// serving runs on a thread of the App's own; Stop() takes it down in order.
// The program (main.cc) drives one App; tests drive as many as they like,
// one process each at a time, since the social-account backend the modules
// reach is one per process.
//
// Thread-safety: Start() once, from one thread. port(), Wait() and Stop()
// are safe from any thread once Start has returned, also at the same time
// as each other; Stop() is idempotent. The App owns every part it opens; the caller
// owns the App. Signals are the caller's business: block the stop signals
// and ignore SIGPIPE before Start, so that the App's threads inherit that.
#ifndef TARN_HOST_APP_APP_H_
#define TARN_HOST_APP_APP_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/status.h"
#include "host/app/settings.h"

namespace tarn::host {

class App {
 public:
  explicit App(Settings settings);
  // Stops the App if it is running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the data folder, opens the stores and the service, loads the
  // modules, binds the listening socket and starts serving. On failure
  // returns a Status whose message names what failed (never a secret) and
  // leaves nothing open. A second Start, or one after Stop, fails.
  Status Start();

  // The bound port (the actual one when the settings ask for port 0); 0
  // before a successful Start.
  int port() const;

  // Blocks until serving has ended: by Stop(), or by the server itself on an
  // error, which the Status then names. Returns at once when the App was
  // never started.
  Status Wait();

  // Graceful: stops taking connections, lets requests in flight finish and
  // be answered (a request that arrives meanwhile is refused), joins every
  // thread and closes the service and the stores, users last. Returns when
  // all of that is done.
  void Stop();

 private:
  struct Parts;
  const Settings settings_;
  std::mutex stop_mutex_;  // one Stop at a time
  mutable std::mutex mutex_;
  std::condition_variable ended_;  // serving_ went false
  bool started_ = false;
  bool serving_ = false;
  Status served_;                 // Server::Run's answer, once it has returned
  std::unique_ptr<Parts> parts_;  // set while started, until Stop
};

}  // namespace tarn::host

#endif  // TARN_HOST_APP_APP_H_
