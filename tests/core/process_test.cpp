// The program as a whole: started against the local server on the compiled-in
// address (localhost:8090), with the certificate authority the test trusts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/tls_test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Finished {
  int exitStatus = -1;  // -1: did not exit normally
  std::string standardError;
  Clock::duration took{};
  Clock::time_point ended{};
};

// A runtime folder as a desktop session has one; without it Qt warns on
// standard error, which must carry nothing but the program's own line.
const std::string& runtimeDir() {
  struct Folder {
    Folder() {
      char pattern[] = "/tmp/quorvel-runtime-XXXXXX";
      const char* made = ::mkdtemp(pattern);  // mode 0700, as Qt wants it
      path = made != nullptr ? made : "/tmp";
    }
    ~Folder() { ::rmdir(path.c_str()); }
    std::string path;
  };
  static const Folder folder;
  return folder.path;
}

// Runs `program` with the environment of this process plus SSL_CERT_FILE, a
// runtime folder and the offscreen platform; kills it when it outlives `limit`.
Finished runProgram(const std::string& program, const std::string& caFile, std::chrono::milliseconds limit,
                    std::vector<std::string> arguments = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("SSL_CERT_FILE=") && !entry.starts_with("QT_QPA_PLATFORM=") &&
        !entry.starts_with("XDG_RUNTIME_DIR=")) {
      env.push_back(entry);
    }
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtimeDir());
  env.push_back("SSL_CERT_FILE=" + caFile);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::string path = program;
  std::vector<char*> argv{path.data()};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  Finished result;
  if (spawned != 0) {
    ::close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }

  // Collect standard error until it closes or the limit passes.
  const auto deadline = started + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{errPipe[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.standardError.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(errPipe[0]);

  int status = 0;
  bool exited = false;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ::usleep(5000);
  }
  result.ended = Clock::now();
  result.took = result.ended - started;
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << program << " still ran after " << limit.count() << " ms";
    return result;
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// The client's address is compiled in, so these tests need port 8090 itself;
// when something else holds it, the test says so in one line.
std::unique_ptr<peer::PeerServer> startOnCompiledInPort(peer::Options options) {
  options.host = "localhost";  // both ::1 and 127.0.0.1, whichever the client tries first
  options.port = 8090;
  if (options.certFile.empty()) {
    options.certFile = tlstest::certs().localhost.cert;
    options.keyFile = tlstest::certs().localhost.key;
  }
  peer::ignoreBrokenPipes();
  auto [server, error] = peer::PeerServer::start(std::move(options));
  if (error) ADD_FAILURE() << "port 8090 is taken by another program; these tests need it free (" << error->text << ")";
  return std::move(server);
}

const std::string errorLinePrefix = "quorvel: cannot connect to localhost:8090: ";

TEST(Program, RefusesEveryServerItCannotTrustWithOneErrorLineAndStatusOne) {
  for (const tlstest::RefusedServer& c : tlstest::refusedServers()) {
    SCOPED_TRACE(c.name);
    auto server = startOnCompiledInPort(c.options());
    ASSERT_TRUE(server);

    const Finished run = runProgram(QUORVEL_BINARY, c.trustedCa, 15s);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, errorLinePrefix + c.expectedError + "\n");
    EXPECT_GE(server->connectionCount(), 1u) << "the client did reach the server";
    EXPECT_TRUE(server->requests().empty()) << "nothing may be sent to a server that was not verified";
  }
}

TEST(Program, APortTakenByAnotherProgramIsSaidInOneLine) {
  // Something else listens on 8090: the test must fail with a line that says
  // so, not with a client that talked to a stranger.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_NONFATAL_FAILURE(startOnCompiledInPort({}), "port 8090 is taken by another program; these tests need it free");
  ::close(other);
}

TEST(Program, NoServerAtTheAddressEndsWithTheErrorLine) {
  const Finished run = runProgram(QUORVEL_BINARY, tlstest::certs().caFile, 15s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.standardError.starts_with(errorLinePrefix)) << run.standardError;
  EXPECT_NE(run.standardError.find("refused"), std::string::npos) << run.standardError;
}

TEST(Program, PollsFromStartAndEndsAtOnceWhenTheWindowIsClosedWhileBothTasksWait) {
  // The server reads every request and answers none: the receive task waits
  // for a header, the poll task for an outcome, when the window is closed.
  peer::Options options;
  auto firstRequest = std::make_shared<std::atomic<Clock::rep>>(0);
  options.script = [firstRequest](const peer::Bytes&, peer::Reply&) {
    Clock::rep none = 0;
    firstRequest->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  };
  auto server = startOnCompiledInPort(options);
  ASSERT_TRUE(server);

  const Finished run = runProgram(QUORVEL_QUIT_PROBE, tlstest::certs().caFile, 15s);
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(server->requests(), std::vector<peer::Bytes>{frames::fetchRequest(1, 0, 1)});
  // Closed half a second after showing, the program ends before the receive
  // task's 3-second deadline, which runs from just before the first FETCH
  // went out: a program that waited for it would end 3 s after that FETCH
  // at the earliest. Counted from the FETCH's arrival, not from the start, so
  // a slow start-up (a sanitizer, a busy machine) takes nothing from the
  // margin; 2.5 s leaves a loaded machine 2 s for the half-second close.
  ASSERT_NE(firstRequest->load(), 0);
  EXPECT_LT(run.ended - Clock::time_point(Clock::duration(firstRequest->load())), 2500ms);
}

TEST(Program, AnOpenStatisticsWindowKeepsTheRunGoingAfterTheMainWindowCloses) {
  peer::Options options;
  options.fault = peer::Fault::neverAnswer;
  auto server = startOnCompiledInPort(options);
  ASSERT_TRUE(server);

  // The main window closes half a second after showing, the statistics window
  // a second later: only then does the run end, with status 0.
  const Finished run = runProgram(QUORVEL_QUIT_PROBE, tlstest::certs().caFile, 15s, {"--stats-open"});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_GE(run.took, 1500ms);
}

}  // namespace
