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

// Builds the client around `conn` in `scope`, as the program does and the
// tests and benchmarks do after it: the main window (titled, sized, not yet
// shown), the event log's and the message list's long-lived views and the page
// functions. The application must exist. No page is built and no task is
// started. `conn` may be null only for a client whose pages never send.
void assembleClient(StartupScope& scope, Connection* conn);

// Starts the receive and poll tasks of an assembled client (the program does
// it in startClient; a benchmark starts them when it is ready to measure).
void startTasks(StartupScope& scope);

// The program's start-up once the connection stands, in its order: assembles
// the client, builds the username page, which switches the event log on, and
// only then starts the two tasks, so that the log holds every exchange from
// the first request on, however quickly the server answers. The main window
// is not shown.
void startClient(StartupScope& scope, Connection* conn);
