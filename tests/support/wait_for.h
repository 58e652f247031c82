#pragma once
// Waiting for a condition with a bound, pumping the Qt event loop meanwhile
// (queued UI-thread work runs while the test waits).

#include <QCoreApplication>
#include <chrono>
#include <thread>

// The default limit is what something expected at once may take on two busy
// cores under a sanitizer, with room to spare: it only bounds a wait for what
// never comes, so a sound run never reaches it.
template <typename Predicate>
bool waitFor(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (QCoreApplication::instance() != nullptr) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}
