#pragma once
// Start-up: the application, the main window, the one connection, the
// long-lived lists, the page functions and the two tasks.

#include <functional>

struct StartupScope;

// The program. Never returns: it ends the process itself, with status 0 after
// a normal run and 1 when the connection cannot be opened, without waiting for
// the two tasks (see startup.cpp).
[[noreturn]] void quorvelMain(int argc, char** argv);

// The same, with a hook that runs on the UI thread once the main window is
// shown and the event loop is about to run (tests drive the program with it).
[[noreturn]] void runQuorvel(int argc, char** argv, const std::function<void(StartupScope&)>& onShown);

class Connection;

enum class TaskStart { now, later };

// Builds the client around `conn` in `scope`, as the program does and the
// tests and benchmarks do after it: the main window (titled, sized, not yet
// shown), the event log's and the message list's long-lived views, the page
// functions, and with TaskStart::now the receive and poll tasks. The
// application must exist. No page is built. `conn` may be null only for a
// client whose pages never send.
void assembleClient(StartupScope& scope, Connection* conn, TaskStart tasks);

// Starts the receive and poll tasks of an assembled client (for a benchmark
// that starts them when it is ready to measure).
void startTasks(StartupScope& scope);
