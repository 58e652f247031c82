#include "startup.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "credits_page.h"
#include "event_log.h"
#include "fetch_poller.h"
#include "line_list_view.h"
#include "log_page.h"
#include "message_page.h"
#include "recv_loop.h"
#include "startup_scope.h"
#include "stats_window.h"
#include "tls_connection.h"
#include "username_page.h"

namespace {

// Resolve, connect and handshake together; an unreachable or silent server
// ends start-up with an error line instead of a long silent hang.
constexpr std::chrono::seconds connectTimeout{10};

void recvLoopEntry(StartupScope& scope) {
  recvLoop(*scope.conn, scope.messageContainer, *scope.messageContainerScroll, scope.fetchChan, scope.pending);
}

void constantFetchEntry(StartupScope& scope) { constantFetch(*scope.conn, scope.fetchChan, scope.pending); }

}  // namespace

void createMessageList(StartupScope& scope) {
  scope.messageContainerScroll = new LineListView(scope.messageContainer);
  scope.messageContainerScroll->setObjectName("messageContainerScroll");
  // What a screen reader announces for the list.
  scope.messageContainerScroll->setAccessibleName(QStringLiteral("Messages"));
}

void createLogContainer(StartupScope& scope) {
  scope.logContainer = new LineListView(logSlice());
  scope.logContainer->setObjectName("logContainer");
  scope.logContainer->setAccessibleName(QStringLiteral("Event log"));
}

void fillPageFunctions(StartupScope& scope) {
  scope.showMain = makeShowMain(scope);
  scope.showLogs = makeShowLogs(scope);
  scope.usernameFunc = makeUsernameFunc(scope);
  scope.showStats = makeShowStats(scope);
  scope.showCredits = makeShowCredits(scope);
}

void startTasks(StartupScope& scope) {
  // Neither task is ever stopped or joined: the receive task ends with the
  // connection, the poll task waits for the rest of the run once no outcome
  // comes. The process ends without them (see runQuorvel).
  std::thread(recvLoopEntry, std::ref(scope)).detach();
  std::thread(constantFetchEntry, std::ref(scope)).detach();
}

void quorvelMain(int argc, char** argv) { runQuorvel(argc, argv, {}); }

void runQuorvel(int argc, char** argv, const std::function<void(StartupScope&)>& onShown) {
  // Everything here lives until the process ends and is never destroyed: the
  // two tasks keep using the scope while the process ends.
  auto& scope = *new StartupScope;
  scope.application = new QApplication(argc, argv);
  createLogContainer(scope);

  scope.mainWindow = new QMainWindow;
  scope.mainWindow->setWindowTitle("Quorvel");
  scope.mainWindow->resize(400, 200);

  const std::string addressPortCombo = config::addressPortCombo();
  auto [conn, err] = TlsConnection::open(std::string(config::NetworkValues.Address),
                                         static_cast<std::uint16_t>(config::NetworkValues.Port), connectTimeout);
  if (err) {
    // A failed start must be told from a normal end: say why, exit non-zero.
    std::string line = "quorvel: cannot connect to " + addressPortCombo + ": " + err->text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  scope.conn = conn.release();

  createMessageList(scope);
  fillPageFunctions(scope);
  startTasks(scope);
  scope.usernameFunc();

  scope.mainWindow->show();
  if (onShown) QTimer::singleShot(0, scope.application, [&scope, onShown] { onShown(scope); });
  const int status = QApplication::exec();

  // Returning from main would run static destructors under the two running
  // tasks. Flush what was printed and end the process here instead.
  std::fflush(nullptr);
  std::_Exit(status);
}
