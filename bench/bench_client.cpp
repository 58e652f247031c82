#include "bench_client.h"

#include <stdlib.h>

#include <QApplication>
#include <QMainWindow>
#include <chrono>

#include "main/startup.h"
#include "main/tls_connection.h"

namespace bench {

std::pair<StartupScope*, MaybeError> buildClient(std::uint16_t port, const std::string& caFile) {
  // OpenSSL reads SSL_CERT_FILE when the connection loads its trust store.
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  auto [conn, err] = TlsConnection::open("localhost", port, std::chrono::seconds(10));
  if (err) return {nullptr, err};
  StartupScope& scope = *new StartupScope;
  // The tasks start when the case is ready to measure.
  assembleClient(scope, conn.release(), TaskStart::later);
  scope.usernameFunc();
  scope.username = "alice";
  scope.showMain();
  scope.mainWindow->show();
  // Where a user who signs in and writes has the focus: in the message entry,
  // not on the list (which would draw its focus frame with every new line).
  if (auto* entry = scope.mainWindow->findChild<QWidget*>(QStringLiteral("messageEntry"))) entry->setFocus();
  return {&scope, std::nullopt};
}

StartupScope& buildPagesWithoutConnection() {
  StartupScope& scope = *new StartupScope;
  assembleClient(scope, nullptr, TaskStart::later);
  scope.usernameFunc();
  scope.username = "alice";
  return scope;
}

}  // namespace bench
