#include "bench_client.h"

#include <QApplication>
#include <QMainWindow>
#include <chrono>

#include "app/startup.h"
#include "connection/tls_connection.h"
#include "support/local_connection.h"

namespace bench {

std::pair<StartupScope*, MaybeError> buildClient(std::uint16_t port, const std::string& caFile) {
  auto [conn, err] = openLocalConnection(port, caFile, std::chrono::seconds(10));
  if (err) return {nullptr, err};
  StartupScope& scope = *new StartupScope;
  // The tasks start when the case is ready to measure.
  assembleClient(scope, conn.release());
  scope.usernameFunc();
  scope.username = "alice";
  scope.showMain();
  scope.mainWindow->show();
  // As after signing in with the Submit button, no control of the page shows
  // the focus: given to the window on its activation, it would go to the list
  // (which draws its focus frame with every new line) or to the entry (whose
  // cursor blinks twice a second), neither of which the program does by itself.
  scope.mainWindow->centralWidget()->setFocus();
  return {&scope, std::nullopt};
}

StartupScope& buildPagesWithoutConnection() {
  StartupScope& scope = *new StartupScope;
  assembleClient(scope, nullptr);
  scope.usernameFunc();
  scope.username = "alice";
  return scope;
}

}  // namespace bench
