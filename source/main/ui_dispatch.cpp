#include "ui_dispatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <cstdint>
#include <deque>
#include <mutex>

namespace {

// Functions queued for the UI thread wait here, behind a standard mutex; the
// first of a burst wakes the UI thread through an eventfd that the UI thread's
// event loop watches, and the UI thread then runs everything queued so far.
// So a busy logging thread costs the event loop one wake-up per burst, not one
// event per line, and nothing crosses threads but the mutex-guarded queue and
// the descriptor: no Qt object is made on one thread and used on another, which
// keeps the hand-over visible to ThreadSanitizer.
class UiDispatcher : public QObject {
 public:
  UiDispatcher() {
    connect(&notifier_, &QSocketNotifier::activated, this, &UiDispatcher::drain);
  }

  void post(std::function<void()> fn) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = pending_.empty() && !draining_;
      pending_.push_back(std::move(fn));
    }
    if (wake) wakeUp();
  }

 private:
  void wakeUp() {
    const std::uint64_t one = 1;
    // eventfd writes of 8 bytes do not fail short; a full counter would need
    // 2^64 - 1 pending wake-ups.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  void drain() {
    std::uint64_t wakeUps = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &wakeUps, sizeof wakeUps);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
      draining_ = true;
    }
    // What a function queues while the batch runs lands in pending_ and waits
    // for the next wake-up, so it never runs inside the call that queued it.
    for (auto& fn : batch) fn();
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      draining_ = false;
      again = !pending_.empty();
    }
    if (again) wakeUp();
  }

  const int wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  QSocketNotifier notifier_{static_cast<qintptr>(wakeFd_), QSocketNotifier::Read};
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool draining_ = false;
};

UiDispatcher* instance = nullptr;

// Made on the UI thread while the application object is being constructed,
// before any task that could queue work exists. Never destroyed: threads may
// still queue while the process ends.
void createDispatcher() { instance = new UiDispatcher; }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(createDispatcher)

void runOnUiThread(std::function<void()> fn) { instance->post(std::move(fn)); }
