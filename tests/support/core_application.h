#pragma once
// The Qt Core application the event log's hand-over into the UI thread needs.
// Made once, on the thread that runs the tests (which becomes the UI thread),
// and kept to the end of the process like the program's own.

#include <QCoreApplication>

inline QCoreApplication& ensureCoreApplication() {
  static int argc = 1;
  static char name[] = "quorvel_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* const app = new QCoreApplication(argc, argv);
  return *app;
}
