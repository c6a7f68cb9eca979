/*
 * Runs the webhook receiver as a child node process and talks to it over loopback HTTP. The
 * constructor waits for the port the child writes to a file; from then on /mode sets how it
 * answers and /log returns the attempts so far. Nothing is cached here, so each read fetches the
 * whole log again.
 */
#include "tests/webhooks/receiver.h"

#include <httplib.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace tarn::webhooks_test {

Receiver::Receiver() {
  const std::string port_file = dir_.path() + "/port";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("node", "node", TARN_WEBHOOK_RECEIVER, port_file.c_str(), kSecret,
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits at most about 15 s (300 times 50 ms); port_ stays 0 if no number ever appears.
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port_)) {
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

Receiver::~Receiver() {
  // A failed fork leaves -1, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Json::Value Receiver::Log() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10, 0);
  auto got = client.Get("/log");
  Json::Value log(Json::arrayValue);
  // An unreachable receiver reads as an empty log, so WaitFor keeps polling.
  if (!got) return log;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(got->body.data(), got->body.data() + got->body.size(), &log, nullptr);
  return log;
}

void Receiver::Answer(int status, const std::string& retry_after, int delay_ms) {
  Json::Value mode(Json::objectValue);
  mode["status"] = status;
  mode["delay_ms"] = delay_ms;
  if (!retry_after.empty()) mode["retry_after"] = retry_after;
  httplib::Client client("127.0.0.1", port_);
  client.Post("/mode", mode.toStyledString(), "application/json");
}

Json::Value Receiver::WaitFor(const std::function<bool(const Json::Value&)>& done,
                              int seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Json::Value log = Log();
  while (!done(log) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = Log();
  }
  // On timeout this is the last log read, with done still false.
  return log;
}

Json::Value Delivered(const Json::Value& log) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& attempt : log) {
    const int answered = attempt["answered"].asInt();
    // An event answered 2xx twice is kept twice.
    if (answered >= 200 && answered < 300) out.append(attempt);
  }
  return out;
}

}  // namespace tarn::webhooks_test
