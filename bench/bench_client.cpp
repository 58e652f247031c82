#include "bench_client.h"

#include <stdlib.h>

#include <QApplication>
#include <QMainWindow>
#include <chrono>

#include "startup.h"
#include "tls_connection.h"

namespace bench {

namespace {

StartupScope& newScope() {
  auto& scope = *new StartupScope;
  scope.application = qobject_cast<QApplication*>(QCoreApplication::instance());
  scope.mainWindow = new QMainWindow;
  scope.mainWindow->setWindowTitle("Quorvel");
  scope.mainWindow->resize(400, 200);
  return scope;
}

}  // namespace

std::pair<StartupScope*, MaybeError> buildClient(std::uint16_t port, const std::string& caFile) {
  StartupScope& scope = newScope();
  createLogContainer(scope);
  // OpenSSL reads SSL_CERT_FILE when the connection loads its trust store.
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  auto [conn, err] = TlsConnection::open("localhost", port, std::chrono::seconds(10));
  if (err) return {nullptr, err};
  scope.conn = conn.release();
  createMessageList(scope);
  fillPageFunctions(scope);
  scope.usernameFunc();
  scope.username = "alice";
  scope.showMain();
  scope.mainWindow->show();
  return {&scope, std::nullopt};
}

StartupScope& buildPagesWithoutConnection() {
  StartupScope& scope = newScope();
  createLogContainer(scope);
  createMessageList(scope);
  fillPageFunctions(scope);
  scope.usernameFunc();
  scope.username = "alice";
  return scope;
}

}  // namespace bench
