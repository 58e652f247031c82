// quorvel-peer: the local protocol server as a program, for the README's run
// command, the process-level tests and the benchmarks. Loopback only; it ends
// by itself after --lifetime seconds, or on SIGINT/SIGTERM. On SIGUSR1 it
// prints "fetches N connections M" (all connections so far), so that a
// benchmark can count a client's round trips from outside it.

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "peer/peer_server.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvel-peer [options]\n"
    "  --host H           127.0.0.1 (default), ::1, or localhost for both\n"
    "  --port N           port to listen on (default 8090; 0 picks a free one)\n"
    "  --cert FILE        server certificate, PEM (default .certs/localhost.pem)\n"
    "  --key FILE         its private key, PEM (default .certs/localhost-key.pem)\n"
    "  --seed N           start with N entries in data id 1\n"
    "  --seed-pattern P   text of a seeded entry, % is its index (default \"entry %\")\n"
    "  --lifetime S       exit after S seconds (default 3600)\n"
    "  --fault MODE       none, never-answer, close-part-way, malformed-fetch,\n"
    "                     unknown-type, no-handshake, tls11\n"
    "  --partial N        bytes of the answer sent before close-part-way closes (default 3)\n"
    "  --status N         every FETCH answer carries status N\n"
    "  --status-no-items  with --status: answers carry no items\n"
    "  --delay MS         wait MS milliseconds before every answer\n"
    "  --log              print every request received\n"
    "SIGUSR1 prints \"fetches N connections M\": the FETCH requests and TCP\n"
    "connections received so far.\n";

// Accepts `text` only if all of it is a number that fits T: "12x" fails because characters remain,
// and "70000" fails for a 16-bit T with an out-of-range error.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "tls11" only sets maxTls11 and leaves the fault as it was, so it can be combined with another
// --fault given before or after it.
bool parseFault(std::string_view name, peer::Options& o) {
  if (name == "none") {
    o.fault = peer::Fault::none;
  } else if (name == "never-answer") {
    o.fault = peer::Fault::neverAnswer;
  } else if (name == "close-part-way") {
    o.fault = peer::Fault::closePartWay;
  } else if (name == "malformed-fetch") {
    o.fault = peer::Fault::malformedFetch;
  } else if (name == "unknown-type") {
    o.fault = peer::Fault::unknownType;
  } else if (name == "no-handshake") {
    o.fault = peer::Fault::noHandshake;
  } else if (name == "tls11") {
    o.maxTls11 = true;
  } else {
    return false;
  }
  return true;
}

// `printed` is the index of the first request not yet printed; requests() returns every request
// recorded so far, so each call prints only the newer ones, e.g. with printed 2 and five requests
// it prints 2, 3 and 4 and leaves printed at 5.
void printNew(const peer::PeerServer& server, std::size_t& printed) {
  const auto requests = server.requests();
  for (; printed < requests.size(); ++printed) std::cout << "request " << peer::renderBytes(requests[printed]) << "\n";
  std::cout.flush();
}

// Exit code 2 marks a usage error, apart from 1 for a server that failed to start.
int fail(const std::string& message) {
  std::cerr << "quorvel-peer: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peer::ignoreBrokenPipes();
  peer::Options options;
  // Program defaults; the options parsed below overwrite them.
  options.port = 8090;
  options.certFile = ".certs/localhost.pem";
  options.keyFile = ".certs/localhost-key.pem";
  unsigned lifetimeSeconds = 3600;
  bool logRequests = false;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value and steps `i` past it, so the loop does not
    // read the value as an option; false when the option is the last argument.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      if (!value(v)) return fail("--host needs a value");
      options.host = std::string(v);
    } else if (arg == "--port") {
      // Parsing straight into the 16-bit port rejects anything above 65535 or not wholly digits.
      if (!value(v) || !parseNumber(v, options.port)) return fail("--port needs a number from 0 to 65535");
    } else if (arg == "--cert") {
      if (!value(v)) return fail("--cert needs a file");
      options.certFile = std::string(v);
    } else if (arg == "--key") {
      if (!value(v)) return fail("--key needs a file");
      options.keyFile = std::string(v);
    } else if (arg == "--seed") {
      if (!value(v) || !parseNumber(v, options.seed) || options.seed < 0) return fail("--seed needs a count");
    } else if (arg == "--seed-pattern") {
      if (!value(v)) return fail("--seed-pattern needs a text");
      options.seedPattern = std::string(v);
    } else if (arg == "--lifetime") {
      if (!value(v) || !parseNumber(v, lifetimeSeconds)) return fail("--lifetime needs seconds");
    } else if (arg == "--fault") {
      if (!value(v) || !parseFault(v, options)) return fail("unknown --fault mode");
    } else if (arg == "--partial") {
      if (!value(v) || !parseNumber(v, options.partialBytes)) return fail("--partial needs a byte count");
    } else if (arg == "--status") {
      std::uint16_t status = 0;
      if (!value(v) || !parseNumber(v, status)) return fail("--status needs a number from 0 to 65535");
      // Parsed into a local first, so fetchStatus is set only from a valid number.
      options.fetchStatus = status;
    } else if (arg == "--status-no-items") {
      options.fetchStatusWithItems = false;
    } else if (arg == "--delay") {
      unsigned ms = 0;
      if (!value(v) || !parseNumber(v, ms)) return fail("--delay needs milliseconds");
      options.answerDelay = std::chrono::milliseconds(ms);
    } else if (arg == "--log") {
      logRequests = true;
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }

  // Taken by sigtimedwait below; blocked before any thread starts so that
  // every thread inherits the mask and none of them is killed by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // start() refuses to run unless SIGPIPE is ignored, which ignoreBrokenPipes at the top of main
  // has done.
  auto [server, error] = peer::PeerServer::start(options);
  if (error) {
    std::cerr << "quorvel-peer: " << error->text << "\n";
    return 1;
  }
  const std::string shown = options.host == "::1" ? "[::1]" : "127.0.0.1";
  std::cout << "listening on " << shown << ":" << server->port() << std::endl;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
  std::size_t logged = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // Wake often enough to print new requests promptly when asked to.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // Without --log one wait runs to the end of the lifetime unless a signal arrives; with it each
    // wait is at most 50 ms, so new requests are printed within about that.
    const auto step = logRequests ? std::min(left, std::chrono::milliseconds(50)) : left;
    // Splits milliseconds into seconds and nanoseconds, e.g. 1234 ms gives {1, 234000000}.
    timespec wait{static_cast<time_t>(step.count() / 1000), static_cast<long>(step.count() % 1000) * 1000000L};
    // Returns the blocked signal taken, or -1 when the wait times out, which matches neither case
    // below and just loops.
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (logRequests) printNew(*server, logged);
    if (signal == SIGUSR1) {
      // SIGUSR1 does not end the loop; the server keeps running and the counts keep growing.
      std::cout << "fetches " << server->fetchCount() << " connections " << server->connectionCount() << std::endl;
    }
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  // Destroying the server stops it and joins its threads before the process exits.
  server.reset();
  return 0;
}
