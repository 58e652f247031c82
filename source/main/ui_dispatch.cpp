#include "main/ui_dispatch.h"

#include "main/platform.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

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
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { drain(Woken::byPost); });
    nextTurn_.setSingleShot(true);
    connect(&nextTurn_, &QTimer::timeout, this, [this] { drain(Woken::byTurn); });
  }

  void post(std::function<void()> fn) {
    // The UI thread's own steps (a page's label reset, a test's line) are not
    // part of a stream: they wake the next pass of the event loop, not a turn.
    bool wake = std::this_thread::get_id() == uiThread_;
    {
      std::lock_guard lock(mutex_);
      wake = wake || !scheduled_;
      scheduled_ = true;
      pending_.push_back(std::move(fn));
    }
    if (wake) wakeUp();
  }

 private:
  // A stream of queued work (a log line per request, the entries of every
  // answer) is run in turns: one turn at most every `turnInterval`, each
  // stopping after `turnBudget` so that input, timers and the repaint of what
  // changed come in between. Work queued while idle still runs at once. Without
  // this the UI thread would wake, and repaint the lists, once per line. One
  // turn a display frame (60 a second) is as often as a user can see the lists
  // change; each turn repaints them, and during a catch-up that painting took
  // CPU from the connection's thread that a user could not see anyway.
  static constexpr std::chrono::milliseconds turnInterval{16};
  static constexpr std::chrono::milliseconds turnBudget{4};

  void wakeUp() { wakeUp_.signal(); }

  enum class Woken { byPost, byTurn };

  void drain(Woken woken) {
    wakeUp_.clear();
    if (running_) return;  // a function of this turn ran a nested event loop
    if (batch_.empty()) {
      // What an earlier turn left over runs first, so the order holds.
      std::lock_guard lock(mutex_);
      batch_.swap(pending_);
    }
    // What a function queues while the turn runs lands in pending_ and waits
    // for a later turn, so it never runs inside the call that queued it.
    const auto stop = std::chrono::steady_clock::now() + turnBudget;
    std::size_t done = 0;
    running_ = true;
    while (done < batch_.size()) {
      std::function<void()> fn = std::move(batch_[done++]);
      fn();
      if ((done & 63) == 0 && std::chrono::steady_clock::now() >= stop) break;
    }
    running_ = false;
    const bool leftOver = done < batch_.size();
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(done));
    // The first turn of a burst always gets a second one: work that follows
    // within a turn interval (a request's answer after its request's line)
    // then joins it without a wake-up of its own. A later turn that finds
    // nothing more queued ends the burst at once, so a quiet client wakes
    // twice per burst and not a third time to find nothing.
    bool idle = false;
    if (!leftOver && (done == 0 || woken == Woken::byTurn)) {
      std::lock_guard lock(mutex_);
      idle = pending_.empty();
      if (idle) scheduled_ = false;
    }
    if (idle) return;
    // Still busy: the next turn comes by the timer, and until then posting
    // needs no wake-up. A turn cut short goes on once the events that waited
    // behind it have been handled.
    nextTurn_.start(leftOver ? std::chrono::milliseconds(0) : turnInterval);
  }

  const std::thread::id uiThread_ = std::this_thread::get_id();
  platform::WakeUp wakeUp_;
  QSocketNotifier notifier_{static_cast<qintptr>(wakeUp_.handle()), QSocketNotifier::Read};
  QTimer nextTurn_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  // From the wake-up of a stream until a turn finds nothing to do.
  bool scheduled_ = false;
  // UI thread only: taken from pending_, not yet run.
  std::deque<std::function<void()>> batch_;
  bool running_ = false;
};

UiDispatcher* instance = nullptr;

// Made on the UI thread while the application object is being constructed,
// before any task that could queue work exists. Never destroyed: threads may
// still queue while the process ends.
void createDispatcher() { instance = new UiDispatcher; }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(createDispatcher)

void runOnUiThread(std::function<void()> fn) { instance->post(std::move(fn)); }
