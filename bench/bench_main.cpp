// quorvel_bench: builds the table of ratios. Without --case it is the driver:
// it runs every case several times, each run in a process of its own started
// from this same executable, takes the median of each figure and prints one
// table. With --case it runs that case once, here, and prints its figures.
//
//   quorvel_bench [--smoke] [--only NAME[,NAME...]]      the table
//   quorvel_bench --case NAME [--variant V] [--lines N] [--smoke] [--hold S]
//                 [--subject client|program|window|window-log] [--seconds S]
//
// The cases start the local server, and the clients they measure, in
// processes of their own; a client started from this executable is a case
// too (--case raw|client --port P --ca FILE [--lines N] [--seconds S]).

#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_cases.h"
#include "peer/peer_server.h"
#include "processes.h"

namespace {

using bench::Results;

struct Args {
  std::string caseName;
  bench::CaseOptions options;
  std::vector<std::string> only;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      args.options.smoke = true;
    } else if (arg == "--case" && hasValue) {
      args.caseName = argv[++i];
    } else if (arg == "--variant" && hasValue) {
      args.options.variant = argv[++i];
    } else if (arg == "--lines" && hasValue) {
      args.options.lines = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--hold" && hasValue) {
      args.options.holdSeconds = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && hasValue) {
      args.options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--port" && hasValue) {
      args.options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--ca" && hasValue) {
      args.options.caFile = argv[++i];
    } else if (arg == "--subject" && hasValue) {
      const std::string subject = argv[++i];
      if (subject == "client") {
        args.options.subject = bench::Subject::client;
      } else if (subject == "program") {
        args.options.subject = bench::Subject::program;
      } else if (subject == "window") {
        args.options.subject = bench::Subject::window;
      } else if (subject == "window-log") {
        args.options.subject = bench::Subject::windowLog;
      } else {
        return std::nullopt;
      }
    } else if (arg == "--only" && hasValue) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) args.only.push_back(name);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

// --- one case, in this process ---

// Prints the figures and ends the process.
[[noreturn]] void finishCase(const Args& args, const Results& results, const MaybeError& error) {
  bench::printResults(results);
  if (error) std::fprintf(stderr, "quorvel_bench: %s: %s\n", args.caseName.c_str(), error->text.c_str());
  // The client's tasks are neither stopped nor joined, as in the program:
  // end here, without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(error ? 1 : 0);
}

int runCase(int argc, char** argv, const Args& args) {
  Results results;
  // The raw client is the least a client can be: no Qt at all.
  if (args.caseName == "raw") finishCase(args, results, bench::rawRole(args.options, results));

  // No display needed, and the figures do not depend on one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  MaybeError error;
  if (args.caseName == "client") {
    error = bench::clientRole(args.options, results);
  } else if (args.caseName == "polling") {
    error = bench::pollingCase(args.options, results);
  } else if (args.caseName == "eventlog") {
    error = bench::eventLogCase(args.options, results);
  } else if (args.caseName == "catchup") {
    error = bench::catchUpCase(args.options, results);
  } else if (args.caseName == "reference") {
    error = bench::referenceCase(args.options, results);
  } else if (args.caseName == "a11y") {
    error = bench::accessibilityCase(args.options, results);
  } else if (args.caseName == "longlines") {
    error = bench::longLinesCase(args.options, results);
  } else if (args.caseName == "paste") {
    error = bench::pasteCase(args.options, results);
  } else if (args.caseName == "logmemory") {
    error = bench::logMemoryCase(args.options, results);
  } else if (args.caseName == "rest") {
    error = bench::restCase(args.options, results);
  } else if (args.caseName == "latecatchup") {
    error = bench::lateCatchUpCase(args.options, results);
  } else if (args.caseName == "restwindow") {
    error = bench::restWindowCase(args.options, results);
  } else {
    error = makeError("no case named '" + args.caseName + "'");
  }
  finishCase(args, results, error);
}

// --- the driver ---

struct Planned {
  std::string name;  // for --only
  std::string args;  // for the case process
  int runs;
  std::vector<std::string> mustBePositive;  // a smoke run checks these
};

std::vector<Planned> plan(bool smoke) {
  // A smoke run uses each case's small default sizes.
  auto lines = [smoke](const char* n) { return smoke ? std::string() : std::string(" --lines ") + n; };
  const int runs = smoke ? 1 : 3;
  const std::vector<std::string> polling = {"baseline_rtps", "client_rtps", "ratio"};
  const std::vector<std::string> reference = {"seconds", "lines"};
  const std::vector<std::string> restWindow = {"wakeups_per_second",     "core_percent",
                                               "round_trips_per_second", "raw_wakeups_per_second",
                                               "raw_core_percent",       "raw_round_trips_per_second"};
  return {
      // Each run of a polling or catch-up case measures raw, client, client,
      // raw; the shipped program's rows need port 8090 free.
      {"polling-one", "--case polling --variant one", runs, polling},
      {"polling-zero", "--case polling --variant zero", runs, polling},
      {"polling-one-program", "--case polling --variant one --subject program", runs, polling},
      {"polling-zero-program", "--case polling --variant zero --subject program", runs, polling},
      // The shipped program signed in, in an X window, as a user sees it.
      {"polling-one-window", "--case polling --variant one --subject window", runs, polling},
      {"polling-zero-window", "--case polling --variant zero --subject window", runs, polling},
      {"polling-one-window-log", "--case polling --variant one --subject window-log", runs, polling},
      {"polling-zero-window-log", "--case polling --variant zero --subject window-log", runs, polling},
      {"eventlog",
       "--case eventlog",
       runs,
       {"lines_per_second", "probes", "append_p50_ms", "append_p99_ms", "open_page_ms", "save_ms", "saved_lines"}},
      {"catchup",
       "--case catchup",
       runs,
       {"raw_seconds", "client_seconds", "ratio", "log_lines_per_entry", "message_text_bytes_per_entry"}},
      // The two slow reference rows run once: about 17 s and 60 s here.
      {"labels-5000", "--case reference --variant labels" + lines("5000"), 1, reference},
      {"ours-5000", "--case reference --variant ours" + lines("5000"), runs, reference},
      {"listview-5000", "--case reference --variant listview" + lines("5000"), runs, reference},
      {"listview-50000", "--case reference --variant listview" + lines("50000"), 1, reference},
      {"ours-50000", "--case reference --variant ours" + lines("50000"), runs, reference},
      {"a11y-off", "--case a11y --variant off", runs, {"append_p99_ms", "lines", "burst_ms"}},
      {"a11y-on", "--case a11y --variant on", runs, {"append_p99_ms", "lines", "active", "burst_ms"}},
      {"longlines", "--case longlines", runs, {"long_repaint_p99_ms", "short_repaint_p99_ms", "rows_in_sight"}},
      // The event log's heap over a long run, and scrolling through it.
      {"logmemory-rest",
       "--case logmemory --variant rest",
       runs,
       {"heap_bytes_per_line", "text_bytes_per_line", "sealed_chunks", "scroll_p99_ms"}},
      {"logmemory-catchup",
       "--case logmemory --variant catchup",
       runs,
       {"heap_bytes_per_line", "text_bytes_per_line", "sealed_chunks"}},
      // Large pastes into the message entry, beside a plain QLineEdit.
      {"paste",
       "--case paste",
       runs,
       {"huge_paste_stall_ms", "huge_paste_plain_stall_ms", "sixty_pastes_plain_heap_mb", "huge_paste_bytes"}},
      // CPU per round trip: at rest (30 s a run) and against a server 1 ms late.
      {"rest",
       "--case rest",
       runs,
       {"raw_cpu_us_per_round_trip", "client_cpu_us_per_round_trip", "ratio", "raw_round_trips", "client_round_trips"}},
      {"catchup-late",
       "--case latecatchup",
       runs,
       {"raw_cpu_us_per_round_trip", "client_cpu_us_per_round_trip", "ratio"}},
      // At rest in an X window, read from outside (60 s a run).
      {"rest-window-message", "--case restwindow --variant message", 1, restWindow},
      {"rest-window-log", "--case restwindow --variant log", 1, restWindow},
  };
}

// Runs one case process; its figures, or none when it failed.
std::optional<Results> runChild(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  Results results;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char key[256];
    double value = 0;
    if (std::sscanf(line, "%255s %lf", key, &value) == 2) results[key] = value;
  }
  const int status = ::pclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return results;
}

// Each figure's median over the runs.
Results medians(const std::vector<Results>& runs) {
  std::map<std::string, std::vector<double>> byKey;
  for (const Results& r : runs) {
    for (const auto& [key, value] : r) byKey[key].push_back(value);
  }
  Results out;
  for (auto& [key, values] : byKey) out[key] = bench::median(values);
  return out;
}

std::string firstLineOf(const char* file, const char* prefix) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Thousands separated: 24,123.
std::string grouped(double value) {
  const std::string digits = std::to_string(std::llabs(std::llround(value)));
  std::string out = value < -0.5 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

class Table {
 public:
  explicit Table(const std::map<std::string, Results>& all) : all_(all) {}

  const Results* of(const std::string& name) const {
    const auto it = all_.find(name);
    return it == all_.end() ? nullptr : &it->second;
  }

  void row(const std::string& measure, const std::string& ours, const std::string& reference, const std::string& ratio,
           const std::string& goal, std::optional<bool> met) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", measure.c_str(), ours.c_str(), reference.c_str(), ratio.c_str(),
                goal.c_str(),
                !met   ? ""
                : *met ? "yes"
                       : "**no**");
  }

 private:
  const std::map<std::string, Results>& all_;
};

// Each case's rows of the table.

// The polling rows: the client, the shipped program and the program in an X
// window, each beside raw TLS.
void pollingRows(Table& t, bool) {
  const std::pair<const char*, const char*> rows[] = {
      {"polling-one", "Polling, status 500 with one item: round trips/s"},
      {"polling-zero", "Polling, status 500 with zero items: round trips/s"},
      {"polling-one-program", "Polling, one item, the shipped program (black box): round trips/s"},
      {"polling-zero-program", "Polling, zero items, the shipped program (black box): round trips/s"},
      {"polling-one-window", "Polling, one item, the shipped program in an X window, message page: round trips/s"},
      {"polling-zero-window", "Polling, zero items, the shipped program in an X window, message page: round trips/s"},
      {"polling-one-window-log", "Polling, one item, the shipped program in an X window, log page: round trips/s"},
      {"polling-zero-window-log", "Polling, zero items, the shipped program in an X window, log page: round trips/s"},
  };
  for (const auto& [name, label] : rows) {
    if (const Results* r = t.of(name)) {
      t.row(label, grouped(r->at("client_rtps")),
            grouped(r->at("baseline_rtps")) + " raw TLS (" + fmt("%.1f", 1e6 / r->at("baseline_rtps")) + " µs each)",
            fmt("%.2f", r->at("ratio")), "≥ 0.90", r->at("ratio") >= 0.90);
    }
  }
}

// The catch-up: its time beside raw TLS and the heap it leaves per entry.
void catchUpRows(Table& t, bool smoke) {
  if (const Results* r = t.of("catchup")) {
    t.row("Catch-up, " + grouped(smoke ? 2000 : static_cast<double>(bench::catchUpEntries)) +
              " entries: time to the message list",
          fmt("%.2f s", r->at("client_seconds")), fmt("%.2f s raw TLS", r->at("raw_seconds")),
          fmt("%.2f", r->at("ratio")), "≤ 1.15", r->at("ratio") <= 1.15);
    t.row("Catch-up: heap bytes per entry (with its " + fmt("%.0f", r->at("log_lines_per_entry")) + " log lines)",
          fmt("%.0f", r->at("heap_bytes_per_entry")), fmt("message text %.0f B", r->at("message_text_bytes_per_entry")),
          "", "≤ 40", r->at("heap_bytes_per_entry") <= 40);
    t.row("Catch-up: heap bytes per entry of the message list alone", fmt("%.0f", r->at("list_heap_bytes_per_entry")),
          fmt("message text %.0f B", r->at("message_text_bytes_per_entry")), "", "≤ 100",
          r->at("list_heap_bytes_per_entry") <= 100);
  }
}

// The event log under a flood of lines: its pace, heap, the UI thread's delays,
// the log page and the log file.
void eventLogRows(Table& t, bool smoke) {
  if (const Results* r = t.of("eventlog")) {
    const std::string at = smoke ? "20,000" : "1,000,000";
    t.row("Event log, " + at + " lines from a thread: lines/s into the list", grouped(r->at("lines_per_second")), "",
          "", "≥ 200,000", r->at("lines_per_second") >= 200000);
    t.row("Event log: heap bytes per line", fmt("%.0f", r->at("heap_bytes_per_line")),
          fmt("text %.0f B", r->at("text_bytes_per_line")), "", "≤ 100", r->at("heap_bytes_per_line") <= 100);
    t.row("Event log: UI probe every 10 ms, p99 delay", fmt("%.2f ms", r->at("probe_p99_ms")), "", "", "≤ 16 ms",
          r->at("probe_p99_ms") <= 16);
    t.row("Event log: UI probe, longest gap", fmt("%.1f ms", r->at("probe_max_gap_ms")), "", "", "≤ 50 ms",
          r->at("probe_max_gap_ms") <= 50);
    t.row("Event log: one more line at " + at + " with its repaint, p99", fmt("%.3f ms", r->at("append_p99_ms")), "",
          "", "≤ 2 ms", r->at("append_p99_ms") <= 2);
    t.row("Event log: one more line, p50 at " + at + " / at 1,000", fmt("%.3f ms", r->at("append_p50_ms")),
          fmt("%.3f ms", r->at("append_p50_ms_1k")), fmt("%.2f", r->at("append_p50_growth")), "≤ 1.5",
          r->at("append_p50_growth") <= 1.5);
    t.row("Event log: open the log page at " + at + " lines", fmt("%.1f ms", r->at("open_page_ms")), "", "", "< 50 ms",
          r->at("open_page_ms") < 50);
    t.row("Event log: save " + grouped(r->at("saved_lines")) + " lines to the log file",
          fmt("%.0f ms", r->at("save_ms")), "", "", "< 1 s", r->at("save_ms") < 1000);
  }
}

// A million lines of the event log kept in the compressed line store.
void logMemoryRows(Table& t, bool) {
  for (const char* pattern : {"rest", "catchup"}) {
    const Results* r = t.of(std::string("logmemory-") + pattern);
    if (r == nullptr) continue;
    const bool rest = std::string(pattern) == "rest";
    const std::string lines = grouped(r->at("lines"));
    t.row("Event log, " + lines +
              (rest ? " lines at rest (one \"No data\" round trip every 500 ms)" : " lines of a catch-up") +
              ": heap bytes per line",
          fmt("%.1f", r->at("heap_bytes_per_line")),
          fmt("text %.0f B, ", r->at("text_bytes_per_line")) + fmt("compressed %.2f B", r->at("sealed_bytes_per_line")),
          fmt("%.0f× smaller", r->at("text_bytes_per_line") / r->at("heap_bytes_per_line")), rest ? "≤ 8" : "",
          rest ? std::optional<bool>(r->at("heap_bytes_per_line") <= 8) : std::nullopt);
    t.row("Event log, " + lines + (rest ? " lines at rest" : " lines of a catch-up") +
              ": an append that seals a chunk (compresses it), p99",
          fmt("%.3f ms", r->at("sealing_append_p99_ms")), fmt("p50 %.3f ms", r->at("sealing_append_p50_ms")), "",
          "≤ 2 ms", r->at("sealing_append_p99_ms") <= 2);
    if (rest) {
      t.row(
          "Event log, " + lines + " lines: jump the view to a random line and paint, p99",
          fmt("%.2f ms", r->at("scroll_p99_ms")), fmt("%.2f ms within one cached chunk", r->at("scroll_cached_p99_ms")),
          fmt("%.2f", r->at("scroll_p99_ms") / r->at("scroll_cached_p99_ms")), "≤ 16 ms", r->at("scroll_p99_ms") <= 16);
    }
  }
}

// The event log with a screen reader's bridge active, beside without.
void accessibilityRows(Table& t, bool smoke) {
  if (const Results* on = t.of("a11y-on"), *off = t.of("a11y-off"); on != nullptr && off != nullptr) {
    const double ratio = on->at("append_p99_ms") / off->at("append_p99_ms");
    t.row(std::string("Event log: one more line at ") + (smoke ? "20,000" : "1,000,000") +
              " with its repaint, p99, with a screen reader's bridge active / without",
          fmt("%.3f ms", on->at("append_p99_ms")) + fmt(" (p50 %.3f ms)", on->at("append_p50_ms")),
          fmt("%.3f ms", off->at("append_p99_ms")) + fmt(" (p50 %.3f ms)", off->at("append_p50_ms")),
          fmt("%.2f", ratio), "≤ 1.5", ratio <= 1.5);
    t.row("Event log: a burst of " + std::string(smoke ? "2,000" : "10,000") +
              " lines from a thread, with a screen reader's bridge active / without",
          fmt("%.1f ms", on->at("burst_ms")), fmt("%.1f ms", off->at("burst_ms")),
          fmt("%.2f", on->at("burst_ms") / off->at("burst_ms")), "≤ 1.5",
          on->at("burst_ms") / off->at("burst_ms") <= 1.5);
    t.row("Event log: the append alone, without its repaint, p50, bridge active / without",
          fmt("%.2f µs", on->at("append_alone_p50_us")), fmt("%.2f µs", off->at("append_alone_p50_us")), "", "",
          std::nullopt);
  }
}

// The log page with long lines in sight.
void longLinesRows(Table& t, bool) {
  if (const Results* r = t.of("longlines")) {
    t.row("Log page, " + fmt("%.0f", r->at("rows_in_sight")) +
              " lines of 60 KB messages in sight: repaint after End, a bar click or a jump, p99 / short lines",
          fmt("%.2f ms", r->at("long_repaint_p99_ms")) + fmt(" (p50 %.2f ms)", r->at("long_repaint_p50_ms")),
          fmt("%.2f ms", r->at("short_repaint_p99_ms")), fmt("%.2f", r->at("ratio")), "≤ 16 ms",
          r->at("long_repaint_p99_ms") <= 16);
  }
}

// At rest offscreen: CPU per round trip beside raw TLS.
void restRows(Table& t, bool) {
  if (const Results* r = t.of("rest")) {
    t.row("At rest offscreen, every FETCH answered \"No data\": CPU per round trip (" +
              fmt("%.3f", r->at("client_core_percent")) + " % of a core)",
          fmt("%.0f µs", r->at("client_cpu_us_per_round_trip")),
          fmt("%.0f µs raw TLS at the same pace", r->at("raw_cpu_us_per_round_trip")), fmt("%.2f", r->at("ratio")),
          "≤ 5", r->at("ratio") <= 5);
  }
}

// A catch-up from a slow server: CPU per round trip beside raw TLS.
void lateCatchUpRows(Table& t, bool) {
  if (const Results* r = t.of("catchup-late")) {
    t.row("Catch-up from a server 1 ms late: CPU per round trip (" + fmt("%.2f", r->at("client_cores")) + " cores)",
          fmt("%.0f µs", r->at("client_cpu_us_per_round_trip")),
          fmt("%.0f µs raw TLS at the same pace", r->at("raw_cpu_us_per_round_trip")), fmt("%.2f", r->at("ratio")), "",
          std::nullopt);
  }
}

// At rest in an X window, read from outside.
void restWindowRows(Table& t, bool) {
  for (const char* page : {"message", "log"}) {
    if (const Results* r = t.of(std::string("rest-window-") + page)) {
      const std::string label = std::string("At rest in an X window, the ") + page + " page shown (" +
                                fmt("%.1f", r->at("round_trips_per_second")) + " round trips/s): ";
      // Beside a raw poller (blocking OpenSSL: one round trip, a 500 ms sleep,
      // and again) run against the same server over the same window.
      const std::string raw = " a raw TLS poller";
      t.row(label + "wake-ups/s, whole process", fmt("%.1f", r->at("wakeups_per_second")),
            fmt("%.1f", r->at("raw_wakeups_per_second")) + raw, "", "≤ 6", r->at("wakeups_per_second") <= 6);
      const double coreRatio = r->at("core_percent") / r->at("raw_core_percent");
      t.row(label + "% of a core", fmt("%.3f %%", r->at("core_percent")),
            fmt("%.3f %%", r->at("raw_core_percent")) + raw, fmt("%.2f", coreRatio), "≤ 2.5", coreRatio <= 2.5);
    }
  }
}

// Large pastes into the message entry, beside a plain QLineEdit.
void pasteRows(Table& t, bool) {
  if (const Results* r = t.of("paste")) {
    t.row("Message entry, 60 pastes of 60 KB over the entry's text, each sent: heap growth",
          fmt("%.1f MB", r->at("sixty_pastes_heap_mb")),
          fmt("%.1f MB, a plain QLineEdit cleared after each", r->at("sixty_pastes_plain_heap_mb")), "", "≤ 20 MB",
          r->at("sixty_pastes_heap_mb") <= 20);
    t.row("Message entry, a paste of " + fmt("%.0f MB", r->at("huge_paste_bytes") / (1024 * 1024)) +
              " then 20 key presses: longest UI thread stall (" + fmt("%.0f", r->at("huge_paste_entry_chars")) +
              " characters taken, heap " + fmt("%+.0f MB", r->at("huge_paste_heap_mb")) + ")",
          fmt("%.1f ms", r->at("huge_paste_stall_ms")),
          fmt("%.0f ms, a plain QLineEdit (heap ", r->at("huge_paste_plain_stall_ms")) +
              fmt("%+.0f MB)", r->at("huge_paste_plain_heap_mb")),
          "", "≤ 100 ms", r->at("huge_paste_stall_ms") <= 100);
  }
}

// Our long-list view beside the usual Qt ways of showing many lines.
void referenceRows(Table& t, bool) {
  const char* rows[][3] = {
      {"labels-5000", "ours-5000", "one label per line in a box in a scroll area"},
      {"listview-5000", "ours-5000", "QListView over a list model"},
      {"listview-50000", "ours-50000", "QListView over a list model"},
  };
  for (const auto& [refName, oursName, what] : rows) {
    const Results* ref = t.of(refName);
    const Results* ours = t.of(oursName);
    if (ref == nullptr || ours == nullptr) continue;
    auto cell = [](const Results& r) {
      return fmt("%.3f s, ", r.at("seconds")) + fmt("%.0f B/line, ", r.at("heap_bytes_per_line")) +
             fmt("longest step %.1f ms", r.at("longest_step_ms"));
    };
    t.row("Appending " + grouped(ref->at("lines")) + " lines, shown: our view vs " + what, cell(*ours), cell(*ref),
          fmt("%.0f× faster", ref->at("seconds") / ours->at("seconds")), "", std::nullopt);
  }
}

void printTable(const std::map<std::string, Results>& all, bool smoke) {
  Table t(all);
  std::printf("| Measure | Quorvel | Reference | Ratio | Goal | Met |\n|---|---|---|---|---|---|\n");
  for (auto* rows : {&pollingRows, &catchUpRows, &eventLogRows, &logMemoryRows, &accessibilityRows, &longLinesRows,
                     &restRows, &lateCatchUpRows, &restWindowRows, &pasteRows, &referenceRows}) {
    rows(t, smoke);  // none where the case did not run
  }
}

// Which threads wake the program at rest, and how often.
void printThreads(const std::map<std::string, Results>& all) {
  for (const char* page : {"message", "log"}) {
    const auto it = all.find(std::string("rest-window-") + page);
    if (it == all.end()) continue;
    std::printf("\nAt rest, the %s page, per thread (in order of creation; the UI thread first):\n\n", page);
    std::printf("| Thread | Wake-ups/s | %% of a core |\n|---|---|---|\n");
    const Results& r = it->second;
    for (const auto& [key, value] : r) {
      const std::string suffix = ".wakeups_per_second";
      if (key.rfind("thread.", 0) != 0 || key.size() < suffix.size() ||
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const std::string thread = key.substr(0, key.size() - suffix.size());
      const auto core = r.find(thread + ".core_percent");
      std::printf("| %s | %.1f | %.4f |\n", thread.substr(std::strlen("thread.")).c_str(), value,
                  core == r.end() ? 0.0 : core->second);
    }
  }
}

void printMachine() {
  utsname system{};
  ::uname(&system);
  std::printf("Machine: %s, %u hardware threads, %s %s\n", firstLineOf("/proc/cpuinfo", "model name").c_str(),
              std::thread::hardware_concurrency(), system.sysname, system.release);
  std::printf("Built with: %s, Qt %s, %s\n",
#if defined(__clang__)
              "clang " __clang_version__,
#else
              "g++ " __VERSION__,
#endif
              qVersion(), OpenSSL_version(OPENSSL_VERSION));
}

int runDriver(const Args& args) {
  const std::string self = bench::selfPath();
  const bool smoke = args.options.smoke;
  std::map<std::string, Results> all;
  bool failed = false;
  for (const Planned& p : plan(smoke)) {
    if (!args.only.empty() && std::find(args.only.begin(), args.only.end(), p.name) == args.only.end()) continue;
    std::vector<Results> runs;
    for (int i = 0; i < p.runs; ++i) {
      std::fprintf(stderr, "quorvel_bench: %s, run %d of %d\n", p.name.c_str(), i + 1, p.runs);
      const std::string command = "'" + self + "' " + p.args + (smoke ? " --smoke" : "");
      std::optional<Results> r = runChild(command);
      if (!r) {
        std::fprintf(stderr, "quorvel_bench: %s failed\n", p.name.c_str());
        failed = true;
        break;
      }
      runs.push_back(std::move(*r));
    }
    if (runs.size() != static_cast<std::size_t>(p.runs)) continue;
    Results m = medians(runs);
    // Sane figures only: every one a number, the ones that count something above zero.
    for (const auto& [key, value] : m) {
      if (!std::isfinite(value)) {
        std::fprintf(stderr, "quorvel_bench: %s: %s is not a number\n", p.name.c_str(), key.c_str());
        failed = true;
      }
    }
    for (const std::string& key : p.mustBePositive) {
      if (!m.count(key) || !(m[key] > 0)) {
        std::fprintf(stderr, "quorvel_bench: %s: %s missing or not above zero\n", p.name.c_str(), key.c_str());
        failed = true;
      }
    }
    all[p.name] = std::move(m);
  }
  if (!failed || !all.empty()) {
    printMachine();
    std::printf("Each figure: the median of %s; every case in a process of its own.\n\n",
                smoke ? "one smoke run"
                      : "1 run (the two slow reference rows and the two at rest in an X window) or 3 runs (the rest; "
                        "each run of a polling or catch-up row measures raw, client, client, raw)");
    try {
      printTable(all, smoke);
      printThreads(all);
    } catch (const std::out_of_range&) {
      std::fprintf(stderr, "quorvel_bench: a case did not report every figure\n");
      failed = true;
    }
  }
  std::fflush(nullptr);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  peer::ignoreBrokenPipes();  // the cases run the local server in this process
  const std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: quorvel_bench [--smoke] [--only NAME[,NAME...]]\n"
                 "       quorvel_bench --case polling|eventlog|catchup|reference|a11y|longlines|logmemory|rest|"
                 "latecatchup|restwindow|paste [--variant V] [--lines N] [--smoke] [--hold SECONDS] "
                 "[--subject client|program|window|window-log] [--seconds S]\n");
    return 2;
  }
  if (!args->caseName.empty()) return runCase(argc, argv, *args);
  return runDriver(*args);
}
