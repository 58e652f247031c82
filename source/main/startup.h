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

// The steps after the connection stands, shared with the end-to-end tests.
// scope.application, scope.mainWindow and scope.conn must be set.
void createMessageList(StartupScope& scope);
void createLogContainer(StartupScope& scope);
void fillPageFunctions(StartupScope& scope);
void startTasks(StartupScope& scope);
