#pragma once
// The processes a case starts beside itself: the local server as a program of
// its own (so that it competes with the measured client for nothing but the
// machine, as a real server does), the clients it measures (this executable in
// a role, the shipped program, a probe) and an X server. Each ends by itself if
// the case does not end it: the server after its lifetime, the X server under
// `timeout`, the clients after the time they are given.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "platform/error.h"

namespace testcerts {
struct TestCerts;
}

namespace bench {

// This executable's own path, to start it again in another role.
std::string selfPath();

// What the figures are compared against. Starting the shipped program needs
// the compiled-in port free.
inline constexpr std::uint16_t programPort = 8090;

// An error naming the program that holds the port, when something does.
MaybeError checkProgramPortFree();

class ChildProcess {
 public:
  struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env = {};  // NAME=VALUE, over the inherited environment
    bool captureOutput = false;         // its standard output on a pipe, for readLine/readResults
    int extraFd = -1;                   // given to the child as descriptor 3
  };

  static std::pair<std::unique_ptr<ChildProcess>, MaybeError> start(const Launch& launch);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // The next line of its output, without the line end; none within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Its "key value" lines until it ends (within `limit`), and whether it ended
  // well.
  std::pair<Results, MaybeError> readResults(std::chrono::seconds limit);
  // SIGTERM, then SIGKILL after a second; reaped either way.
  void stop();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;  // read past the last line handed out
  std::optional<int> status_;
};

// quorvel-peer in a process of its own, on loopback.
class ServerProcess {
 public:
  struct Counts {
    std::uint64_t fetches = 0;
    std::uint64_t connections = 0;
  };

  // `port` 0 picks a free one; programPort serves the shipped program (both
  // loopback addresses, as "localhost" resolves to either).
  static std::pair<std::unique_ptr<ServerProcess>, MaybeError> start(const testcerts::TestCerts& certs,
                                                                     std::vector<std::string> args,
                                                                     std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  // What it has received so far, all connections together.
  std::pair<Counts, MaybeError> counts();
  void stop() { process_->stop(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// Xvfb on a display number of its own; DISPLAY=... for the clients.
class XServer {
 public:
  static std::pair<std::unique_ptr<XServer>, MaybeError> start(std::chrono::seconds lifetime);
  const std::string& displayEnv() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

const char* subjectName(Subject subject);

// This executable in its raw-client role, or the subject (see Subject),
// against the server on `port`, trusting `caFile`; `roleArgs` go to the roles
// of this executable (--lines N, --seconds S). The shipped program ends after
// two minutes at most.
std::pair<std::unique_ptr<ChildProcess>, MaybeError> startRaw(std::uint16_t port, const std::string& caFile,
                                                              std::vector<std::string> roleArgs);
// The program in a window (Subject::window, windowLog) shows on `display`, and
// is returned once its page is up.
std::pair<std::unique_ptr<ChildProcess>, MaybeError> startSubject(Subject subject, std::uint16_t port,
                                                                  const std::string& caFile,
                                                                  std::vector<std::string> roleArgs,
                                                                  const XServer* display = nullptr);

// Round trips a second the server answers while `client` runs: once its first
// FETCH arrives, `warmUp`, then counted over `window`. The client must still
// run at the end.
std::pair<double, MaybeError> roundTripsPerSecond(ServerProcess& server, ChildProcess& client,
                                                  std::chrono::milliseconds warmUp, std::chrono::milliseconds window);

// The CPU time this process has used, all threads.
double processCpuSeconds();

}  // namespace bench
