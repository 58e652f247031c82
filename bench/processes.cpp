/*
 * Starts and talks to the benchmark's helper processes. ChildProcess spawns a program with the
 * inherited environment plus overrides, can capture its standard output through a pipe, and splits
 * that output into lines for the other readers. ServerProcess runs the peer binary, takes its real
 * port from its first line, and on each SIGUSR1 reads one line of counts from it. XServer runs
 * Xvfb under timeout and reads its display number from a second pipe. startRaw and startSubject
 * start clients against a server that is already running, and roundTripsPerSecond compares the
 * server's counts taken before and after a timed window.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "peer/loopback.h"
#include "peer/test_certs.h"

// POSIX declares this in no header; ChildProcess::start copies it so that children inherit this
// process's environment.
extern char** environ;

namespace bench {

using namespace std::chrono_literals;

// readlink does not add a terminating NUL, so the string is built from the n bytes it returns. On
// failure the bare name is returned, which posix_spawnp then looks up on PATH.
std::string selfPath() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string("quorvel_bench");
}

MaybeError checkProgramPortFree() {
  // Something that accepts a connection there would take the shipped
  // program's connection instead of the server the case starts.
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const peer::LoopbackAddress addr = peer::loopbackAddress(family, programPort);
    // A successful connect means something is listening there. A refusal, or any other failure,
    // counts as free.
    const bool taken = ::connect(fd, addr.get(), addr.length) == 0;
    ::close(fd);
    if (taken) {
      return makeError("port " + std::to_string(programPort) +
                       " on loopback is taken by another program; the shipped program can only reach a server there");
    }
  }
  return std::nullopt;
}

// --- ChildProcess ---

std::pair<std::unique_ptr<ChildProcess>, MaybeError> ChildProcess::start(const Launch& launch) {
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  // Keyed by the text before '=', so an entry in launch.env replaces an inherited one of the same
  // name (an "SSL_CERT_FILE=..." entry overrides the caller's). An entry with no '=' is keyed by
  // its whole text.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    env[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : launch.env) env[entry.substr(0, entry.find('='))] = entry;
  // The strings behind envp and argv must stay alive until posix_spawnp returns. args is a copy
  // because data() on the const launch.argv would not give a mutable char*.
  std::vector<std::string> envStrings;
  for (auto& [name, entry] : env) envStrings.push_back(entry);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // With no capture both stay -1, so out_ is -1 and readLine returns nullopt at once.
  int out[2] = {-1, -1};
  // Both ends are close-on-exec. The child still gets the write end as its stdout, because dup2
  // clears that flag on the copy.
  if (launch.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return {nullptr, makeError("pipe failed")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.captureOutput) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child sees extraFd as descriptor 3, which is where XServer::start tells Xvfb to write.
  if (launch.extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, launch.extraFd, 3);
  const int spawned = posix_spawnp(&child->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that a read returns 0 once the child side has closed its
  // stdout.
  if (launch.captureOutput) ::close(out[1]);
  child->out_ = out[0];
  // posix_spawnp returns the error number rather than setting errno. pid_ = -1 makes the
  // destructor's stop() do nothing.
  if (spawned != 0) {
    child->pid_ = -1;
    return {nullptr, makeError("cannot start " + launch.argv[0] + ": " + std::strerror(spawned))};
  }
  return {std::move(child), std::nullopt};
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

// waitpid reaps the child only once, so the status it returns is cached in status_. After that,
// running() stays false without calling waitpid again.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

// Complete lines already buffered come first. A trailing piece without '\n' stays in pending_
// (pending_ "a\nb" returns "a" and keeps "b"). A poll timeout or interruption goes round the loop
// again and rechecks the deadline. On EOF or a read error the pipe is closed, and later calls
// return only lines that are already complete.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Each line of the form "key value" becomes a result, and a later line with the same key replaces
// an earlier one. Lines that do not parse are skipped. The child's output ending marks the end of
// its run.
std::pair<Results, MaybeError> ChildProcess::readResults(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  Results results;
  while (Clock::now() < deadline) {
    const std::optional<std::string> line =
        readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    char key[256];
    double value = 0;
    if (std::sscanf(line->c_str(), "%255s %lf", key, &value) == 2) results[key] = value;
  }
  // The pipe is still open, so the loop stopped at the deadline rather than at EOF.
  if (out_ >= 0) {
    stop();
    return {results, makeError("no end within " + std::to_string(limit.count()) + " s")};
  }
  while (running() && Clock::now() < deadline + 5s) std::this_thread::sleep_for(10ms);
  stop();
  // A child killed by a signal, or one that exits with a nonzero code, is a failure, but the
  // results read so far are still returned.
  if (!status_ || !WIFEXITED(*status_) || WEXITSTATUS(*status_) != 0) return {results, makeError("failed")};
  return {results, std::nullopt};
}

// SIGTERM first, then up to about one second of polling every 10 ms, then SIGKILL and a blocking
// wait so the child is reaped.
void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(10ms);
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
}

// --- ServerProcess ---

std::pair<std::unique_ptr<ServerProcess>, MaybeError> ServerProcess::start(const testcerts::TestCerts& certs,
                                                                           std::vector<std::string> args,
                                                                           std::uint16_t port) {
  // Only the fixed program port is probed beforehand. Any other port, 0 included, is left to the
  // server.
  if (port == programPort) {
    if (auto error = checkProgramPortFree()) return {nullptr, error};
  }
  args.insert(args.begin(), QUORVEL_PEER_BINARY);
  // Port 0 lets the system choose a free port. The port actually used is read back from the
  // listening line below.
  const std::vector<std::string> common = {"--host",     port == programPort ? "localhost" : "127.0.0.1",
                                           "--port",     std::to_string(port),
                                           "--cert",     certs.localhost.cert,
                                           "--key",      certs.localhost.key,
                                           "--lifetime", "3600"};
  args.insert(args.end(), common.begin(), common.end());
  auto [process, error] = ChildProcess::start({.argv = args, .captureOutput = true});
  if (error) return {nullptr, error};
  std::unique_ptr<ServerProcess> server(new ServerProcess);
  server->process_ = std::move(process);
  // "listening on 127.0.0.1:PORT", within a few seconds.
  const std::optional<std::string> line = server->process_->readLine(10s);
  const auto colon = line ? line->rfind(':') : std::string::npos;
  if (!line || line->rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    // Another program may have taken the port since it was checked.
    if (port == programPort) {
      return {nullptr, makeError("the local server could not listen on port " + std::to_string(programPort) +
                                 ", which another program holds")};
    }
    return {nullptr, makeError("the local server did not start" + (line ? ": " + *line : std::string()))};
  }
  server->port_ = static_cast<std::uint16_t>(std::stoul(line->substr(colon + 1)));
  return {std::move(server), std::nullopt};
}

std::pair<ServerProcess::Counts, MaybeError> ServerProcess::counts() {
  Counts counts;
  // kill fails once the process is gone. SIGUSR1 asks the server to print one counts line, which
  // is read right after.
  if (!process_->running() || ::kill(process_->pid(), SIGUSR1) != 0) {
    return {counts, makeError("the local server has ended")};
  }
  const std::optional<std::string> line = process_->readLine(5s);
  unsigned long long fetches = 0;
  unsigned long long connections = 0;
  if (!line || std::sscanf(line->c_str(), "fetches %llu connections %llu", &fetches, &connections) != 2) {
    return {counts, makeError("the local server did not tell its counts")};
  }
  counts.fetches = fetches;
  counts.connections = connections;
  return {counts, std::nullopt};
}

// --- XServer ---

std::pair<std::unique_ptr<XServer>, MaybeError> XServer::start(std::chrono::seconds lifetime) {
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) return {nullptr, makeError("pipe failed")};
  // Xvfb writes its display number to descriptor 3 once it accepts clients.
  auto [process, error] =
      ChildProcess::start({.argv = {"timeout", std::to_string(lifetime.count()), "Xvfb", "-displayfd", "3", "-screen",
                                    "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                           .extraFd = displayPipe[1]});
  ::close(displayPipe[1]);
  if (error) {
    ::close(displayPipe[0]);
    return {nullptr, error};
  }
  std::string number;
  const auto deadline = Clock::now() + 10s;
  // Reads until a newline arrives, EOF, or 10 s pass, polling in 100 ms steps.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{displayPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(displayPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(displayPipe[0]);
  if (number.find('\n') == std::string::npos) return {nullptr, makeError("Xvfb did not start")};
  std::unique_ptr<XServer> x(new XServer);
  x->process_ = std::move(process);
  // Already in NAME=value form, ready to pass as an env entry.
  x->display_ = "DISPLAY=:" + number.substr(0, number.find('\n'));
  return {std::move(x), std::nullopt};
}

// --- the clients ---

const char* subjectName(Subject subject) {
  switch (subject) {
    case Subject::client:
      return "the client";
    case Subject::program:
      return "the shipped program";
    case Subject::window:
    case Subject::windowLog:
      return "the shipped program in an X window";
  }
  // Reached only for a value outside the enumerators.
  return "the client";
}

namespace {

std::pair<std::unique_ptr<ChildProcess>, MaybeError> startRole(const char* role, std::uint16_t port,
                                                               const std::string& caFile,
                                                               std::vector<std::string> roleArgs) {
  // Reruns this same executable in the given role, so each client gets a process of its own.
  // roleArgs go last.
  std::vector<std::string> argv = {selfPath(), "--case", role, "--port", std::to_string(port), "--ca", caFile};
  argv.insert(argv.end(), roleArgs.begin(), roleArgs.end());
  return ChildProcess::start({.argv = argv, .captureOutput = true});
}

}  // namespace

std::pair<std::unique_ptr<ChildProcess>, MaybeError> startRaw(std::uint16_t port, const std::string& caFile,
                                                              std::vector<std::string> roleArgs) {
  return startRole("raw", port, caFile, std::move(roleArgs));
}

std::pair<std::unique_ptr<ChildProcess>, MaybeError> startSubject(Subject subject, std::uint16_t port,
                                                                  const std::string& caFile,
                                                                  std::vector<std::string> roleArgs,
                                                                  const XServer* display) {
  if (subject == Subject::client) return startRole("client", port, caFile, std::move(roleArgs));
  // The shipped program reaches only programPort, so a server on any other port cannot be used.
  if (port != programPort) return {nullptr, makeError("the shipped program reaches its server on port 8090 only")};
  // It trusts the test CA as a user's program trusts the system's.
  if (subject == Subject::program) {
    // No captureOutput, so readLine on this child returns nothing and the rate comes from the
    // server's counts alone.
    return ChildProcess::start({.argv = {"timeout", "120", QUORVEL_BINARY}, .env = {"SSL_CERT_FILE=" + caFile}});
  }
  if (display == nullptr) return {nullptr, makeError("the program in a window needs an X server")};
  // It ends by itself after the --seconds of roleArgs, or two minutes.
  std::string lifetime = "120";
  // The last "--seconds" wins. {"--seconds", "60"} makes lifetime "60".
  for (std::size_t i = 0; i + 1 < roleArgs.size(); ++i) {
    if (roleArgs[i] == "--seconds") lifetime = roleArgs[i + 1];
  }
  std::vector<std::string> argv = {QUORVEL_REST_PROBE, "--seconds", lifetime};
  if (subject == Subject::windowLog) argv.push_back("log");
  auto [probe, error] =
      ChildProcess::start({.argv = argv,
                           .env = {display->displayEnv(), "QT_QPA_PLATFORM=xcb", "SSL_CERT_FILE=" + caFile},
                           .captureOutput = true});
  if (error) return {nullptr, error};
  const std::string shown = subject == Subject::windowLog ? "shown log" : "shown message";
  // The probe prints this line once its page is on screen. Without it within 30 s, the start
  // counts as failed.
  const std::optional<std::string> line = probe->readLine(30s);
  if (!line || *line != shown) return {nullptr, makeError("the program did not show its page in the X window")};
  return {std::move(probe), std::nullopt};
}

// --- measuring ---

std::pair<double, MaybeError> roundTripsPerSecond(ServerProcess& server, ChildProcess& client,
                                                  std::chrono::milliseconds warmUp, std::chrono::milliseconds window) {
  // Waits first for the fetch count to rise above this baseline, polling every 20 ms, so that
  // start-up time stays out of the window. Counts are server-wide and include every client it
  // serves.
  auto [before, error] = server.counts();
  if (error) return {0, error};
  // Start-up (a Qt application, a TLS handshake) takes a while, the more so
  // on a loaded machine.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    auto [now, nowError] = server.counts();
    if (nowError) return {0, nowError};
    if (now.fetches > before.fetches) break;
    if (!client.running()) return {0, makeError("the client ended before its first FETCH")};
    if (Clock::now() > deadline) return {0, makeError("no FETCH from the client within 30 s")};
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(warmUp);
  auto [first, firstError] = server.counts();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  auto [last, lastError] = server.counts();
  // The measured elapsed time is used, not the nominal window, so oversleeping does not inflate
  // the rate. 20,000 fetches over 1.02 s gives about 19,608.
  const double seconds = secondsSince(start);
  if (firstError || lastError) return {0, firstError ? firstError : lastError};
  if (!client.running()) return {0, makeError("the client ended within the window")};
  return {static_cast<double>(last.fetches - first.fetches) / seconds, std::nullopt};
}

// CPU time used by every thread of this process, not wall time. 2 s plus 500,000,000 ns gives 2.5.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
