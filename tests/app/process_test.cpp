// The program as a whole: started against the local server on the compiled-in
// address (localhost:8090), with the certificate authority the test trusts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/tls_test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Finished {
  int exitStatus = -1;  // -1: did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string standardOutput;
  std::string standardError;
  Clock::duration took{};
  Clock::time_point ended{};
};

// How a program is started, besides the environment runProgram gives it.
struct Setting {
  std::vector<std::string> arguments = {};
  std::string workingFolder = {};        // this process's when empty
  rlim_t fileSizeLimit = RLIM_INFINITY;  // as `prlimit --fsize=N` sets it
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
                    const Setting& setting = {}) {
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
  std::string path = program;
  std::vector<std::string> arguments = setting.arguments;
  std::vector<char*> argv{path.data()};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& folder = setting.workingFolder;
  const rlimit fileSize{setting.fileSizeLimit, setting.fileSizeLimit};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;

  Finished result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return result;
  }
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // This process has threads: only calls that are safe after fork until exec.
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The file-size signal as a shell leaves it: whatever the program does
    // about it, it must do itself.
    ::sigaction(SIGXFSZ, &byDefault, nullptr);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    if (setting.fileSizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(errno);
    return result;
  }

  // Collect its output until both streams close or the limit passes.
  const auto deadline = started + limit;
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* collected[2] = {&result.standardOutput, &result.standardError};
  char buffer[4096];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (::poll(streams, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        collected[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(streams[i].fd);
        streams[i].fd = -1;  // poll skips it from now on
      }
    }
  }
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }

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
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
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

// A folder of the test's own for the program to work in, removed with what
// it holds.
struct WorkingFolder {
  WorkingFolder() {
    char pattern[] = "/tmp/quorvel-process-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "no folder: " << std::strerror(errno);
    path = made != nullptr ? made : "";
  }
  ~WorkingFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  // Every entry, hidden ones included, with its size.
  std::map<std::string, std::uintmax_t> entries() const {
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      found[entry.path().filename()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
  }
  std::string path;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name a save gives its file: the local time it started, then the suffix.
const std::string logFileName = R"(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d-quorvel-log\.txt)";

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
  const Finished run = runProgram(QUORVEL_QUIT_PROBE, tlstest::certs().caFile, 15s, {.arguments = {"--stats-open"}});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_GE(run.took, 1500ms);
}

TEST(Program, ASaveThatMeetsTheFileSizeLimitFailsWithItsReasonAndTheRunGoesOn) {
  // Run as `prlimit --fsize=20000 -- quorvel` runs it. The one 60 KB message
  // gives a log line of about 210 KB (its SEND frame as decimal bytes), far
  // past the limit, so the save's write meets it part way.
  auto server = startOnCompiledInPort({});
  ASSERT_TRUE(server);
  WorkingFolder folder;
  std::ofstream(folder.path + "/earlier.txt") << "left alone";
  const auto before = folder.entries();

  const Finished run = runProgram(QUORVEL_SAVE_PROBE, tlstest::certs().caFile, 60s,
                                  {.arguments = {"60000"}, .workingFolder = folder.path, .fileSizeLimit = 20000});
  ASSERT_EQ(run.signal, 0) << "ended by " << strsignal(run.signal) << "; standard output:\n" << run.standardOutput;
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  // One error window with the write's reason, and then the run went on until
  // the windows were closed.
  const std::vector<std::string> said = linesOf(run.standardOutput);
  ASSERT_EQ(said.size(), 2u) << run.standardOutput;
  EXPECT_TRUE(std::regex_match(
      said[0], std::regex("error window: There has been an error: write " + logFileName + ": " + std::strerror(EFBIG))))
      << said[0];
  EXPECT_EQ(said[1], "saved");
  // Neither the log file nor the hidden one it is written into first.
  EXPECT_EQ(folder.entries(), before);
  EXPECT_EQ(server->entries(), std::vector<std::string>{"alice: " + std::string(60000, 'x')});
}

TEST(Program, TheSavedLogBeginsWithTheFirstRequestEvenAgainstAQuickServer) {
  // The server answers at once, so the first exchanges happen while start-up
  // is still building the first page. The log must already be on for them.
  // With the tasks started before the page this failed about one run in
  // three, as the race fell; tests/app/startup_test.cpp pins the order down
  // every time, with a connection quicker than any thread.
  auto server = startOnCompiledInPort({});
  ASSERT_TRUE(server);
  WorkingFolder folder;

  const Finished run =
      runProgram(QUORVEL_SAVE_PROBE, tlstest::certs().caFile, 60s, {.arguments = {"5"}, .workingFolder = folder.path});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  ASSERT_EQ(run.standardOutput, "saved\n");
  const auto saved = folder.entries();
  ASSERT_EQ(saved.size(), 1u);
  std::ifstream file(folder.path + "/" + saved.begin()->first);
  std::string first;
  std::getline(file, first);
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d FETCH Wrote: \[1 6 1 0 0 0 1 0 4\])")))
      << first;
}

}  // namespace
