#include "app/startup.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/tls_connection.h"
#include "core/fetch_poller.h"
#include "core/recv_loop.h"
#include "core/stats.h"
#include "eventlog/event_log.h"
#include "pages/credits_page.h"
#include "pages/log_page.h"
#include "pages/message_page.h"
#include "pages/startup_scope.h"
#include "pages/stats_window.h"
#include "pages/username_page.h"
#include "platform/platform.h"
#include "protocol/config.h"
#include "widgets/line_list_accessible.h"
#include "widgets/line_list_view.h"

namespace {

// Resolve, connect and handshake together; an unreachable or silent server
// ends start-up with an error line instead of a long silent hang.
constexpr std::chrono::seconds connectTimeout{10};

asio::awaitable<void> recvLoopEntry(StartupScope& scope) {
  const RunningTask counted;
  co_await recvLoop(*scope.conn, scope.messageContainer, *scope.messageContainerScroll, *scope.fetchChan,
                    scope.pending);
}

asio::awaitable<void> constantFetchEntry(StartupScope& scope) {
  const RunningTask counted;
  co_await constantFetch(*scope.conn, *scope.fetchChan, scope.pending);
}

}  // namespace

// What the main window is called, and how big it opens.
constexpr const char* windowTitle = "Quorvel";
constexpr int windowWidth = 400;
constexpr int windowHeight = 200;

void assembleClient(StartupScope& scope, Connection* conn) {
  scope.application = qobject_cast<QApplication*>(QCoreApplication::instance());
  installLineListAccessibility();
  scope.mainWindow = new QMainWindow;
  scope.mainWindow->setWindowTitle(QString::fromLatin1(windowTitle));
  scope.mainWindow->resize(windowWidth, windowHeight);
  scope.conn = conn;
  if (conn != nullptr) scope.fetchChan.emplace(conn->executor());

  // The two long lists live for the whole run; every page places them again.
  scope.logContainer = new LineListView(logSlice());
  scope.logContainer->setObjectName("logContainer");
  // What a screen reader announces for each list.
  scope.logContainer->setAccessibleName(QStringLiteral("Event log"));
  scope.messageContainerScroll = new LineListView(scope.messageContainer);
  scope.messageContainerScroll->setObjectName("messageContainerScroll");
  scope.messageContainerScroll->setAccessibleName(QStringLiteral("Messages"));

  // Each page looks the others up in the scope when it runs.
  scope.showMain = makeShowMain(scope);
  scope.showLogs = makeShowLogs(scope);
  scope.usernameFunc = makeUsernameFunc(scope);
  scope.showStats = makeShowStats(scope);
  scope.showCredits = makeShowCredits(scope);
}

void startTasks(StartupScope& scope) {
  // Both run as coroutines on the connection's thread, the receive task first.
  // Neither is ever stopped: the receive task ends with the connection, the
  // poll task waits for the rest of the run once no outcome comes. The process
  // ends without them (see runQuorvel).
  scope.conn->spawn(recvLoopEntry(scope));
  scope.conn->spawn(constantFetchEntry(scope));
}

void startClient(StartupScope& scope, Connection* conn) {
  assembleClient(scope, conn);
  // The first build of the username page switches the event log on. The
  // tasks' first request goes out at once on the connection's thread, and
  // its line would be dropped if the log were still off.
  scope.usernameFunc();
  startTasks(scope);
}

void quorvelMain(int argc, char** argv) { runQuorvel(argc, argv, {}); }

void runQuorvel(int argc, char** argv, const std::function<void(StartupScope&)>& onShown) {
  // Process-wide, before anything writes a file: a save of the log that
  // meets a file-size limit fails with its reason in the error window, and
  // the session goes on.
  platform::failWritesPastFileSizeLimit();

  // Everything here lives until the process ends and is never destroyed: the
  // two tasks keep using the scope while the process ends.
  auto& scope = *new StartupScope;
  new QApplication(argc, argv);

  const std::string addressPortCombo = config::addressPortCombo();
  auto [conn, err] = TlsConnection::open(std::string(config::NetworkValues.Address),
                                         static_cast<std::uint16_t>(config::NetworkValues.Port), connectTimeout);
  if (err) {
    // A failed start must be told from a normal end: say why, exit non-zero.
    platform::writeStandardError("quorvel: cannot connect to " + addressPortCombo + ": " + err->text + "\n");
    std::_Exit(1);
  }
  startClient(scope, conn.release());

  scope.mainWindow->show();
  if (onShown) QTimer::singleShot(0, scope.application, [&scope, onShown] { onShown(scope); });
  const int status = QApplication::exec();

  // Returning from main would run static destructors under the two running
  // tasks. Flush what was printed and end the process here instead.
  std::fflush(nullptr);
  std::_Exit(status);
}
