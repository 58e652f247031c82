#include "eventlog/ui_dispatch.h"

#include "platform/platform.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Functions queued for the UI thread wait here, behind a standard mutex; the
// first of a burst sets the UI thread's wake-up, a timer descriptor that the
// UI thread's event loop watches, and the UI thread then runs everything
// queued so far. So a busy logging thread costs the event loop one wake-up per
// turn, not one event per line, and nothing crosses threads but the
// mutex-guarded queue and the descriptor: no Qt object is made on one thread
// and used on another, which keeps the hand-over visible to ThreadSanitizer.
class UiDispatcher : public QObject {
 public:
  UiDispatcher() {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  }

  void post(std::function<void()> fn) {
    const bool fromUiThread = std::this_thread::get_id() == uiThread_;
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(fn));
    // Only a post that sets the wake-up reads the clock: a line that joins a
    // burst already scheduled (every line of a catch-up but the first) costs
    // the lock and the queue alone.
    if (fromUiThread) {
      // The UI thread's own steps (a page's label reset, a test's line) are
      // not part of a stream: they run in the next pass of the event loop.
      uiStepQueued_ = true;
      if (!scheduled_ || wakeAt_ > Clock::now()) wakeAt(Clock::time_point{});
    } else if (!scheduled_) {
      // The first line of a burst waits `gatherFor`, so that what follows it
      // within that time (a request's answer after its request's line) comes
      // in the same turn: a quiet client wakes the UI thread once per round
      // trip, not once for the request and again for the answer.
      wakeAt(std::max(Clock::now() + gatherFor, lastTurn_ + turnInterval));
    }
    scheduled_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A stream of queued work (a log line per request, the entries of every
  // answer) is run in turns: one turn at most every `turnInterval`, each
  // stopping after `turnBudget` so that input, timers and the repaint of what
  // changed come in between. Without this the UI thread would wake, and
  // repaint the lists, once per line. One turn a display frame (60 a second)
  // is as often as a user can see the lists change; each turn repaints them,
  // and during a catch-up that painting took CPU from the connection's thread
  // that a user could not see anyway.
  static constexpr std::chrono::milliseconds turnInterval{16};
  static constexpr std::chrono::milliseconds turnBudget{4};
  // How long the first line of a burst from another thread waits for more:
  // long enough for a local or nearby server's answer (about 0.1 ms over
  // loopback, under a millisecond on a busy machine) to join its request's
  // line, so that the request's line and its answer's lines and entries come
  // as one turn, and far too short for anyone to see. Not longer: at rest, a
  // wake-up this soon after the connection's thread has run finds the UI
  // thread's CPU still warm, where one a display frame later (16 ms) cost the
  // UI thread about half as much again on a virtual machine. An answer from
  // farther away starts a turn of its own.
  static constexpr std::chrono::milliseconds gatherFor{2};

  // With mutex_ held.
  void wakeAt(Clock::time_point at) {
    wakeAt_ = at;
    if (at == Clock::time_point{}) {
      wakeUp_.signal();
    } else {
      wakeUp_.signalAt(at);
    }
  }

  void drain() {
    wakeUp_.clear();
    if (running_) return;  // a function of this turn ran a nested event loop
    const auto turnStart = Clock::now();
    if (batch_.empty()) {
      // What an earlier turn left over runs first, so the order holds.
      std::lock_guard lock(mutex_);
      batch_.swap(pending_);
      lastTurn_ = turnStart;
      uiStepQueued_ = false;
    }
    // What a function queues while the turn runs lands in pending_ and waits
    // for a later turn, so it never runs inside the call that queued it.
    const auto stop = turnStart + turnBudget;
    std::size_t done = 0;
    running_ = true;
    while (done < batch_.size()) {
      std::function<void()> fn = std::move(batch_[done++]);
      fn();
      if ((done & 63) == 0 && Clock::now() >= stop) break;
    }
    running_ = false;
    const bool leftOver = done < batch_.size();
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(done));
    std::lock_guard lock(mutex_);
    if (leftOver) {
      // A turn cut short goes on once the events that waited behind it have
      // been handled.
      wakeAt(Clock::time_point{});
    } else if (pending_.empty()) {
      // The burst is over: the next post starts one.
      scheduled_ = false;
    } else {
      // Still busy: the next turn comes a turn interval after this one began,
      // and until then posting needs no wake-up; a step the UI thread queued
      // during this turn runs in the next pass of the event loop.
      wakeAt(uiStepQueued_ ? Clock::time_point{} : turnStart + turnInterval);
    }
  }

  const std::thread::id uiThread_ = std::this_thread::get_id();
  platform::WakeUp wakeUp_;
  QSocketNotifier notifier_{static_cast<qintptr>(wakeUp_.handle()), QSocketNotifier::Read};
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  // From the first post of a burst until a turn finds nothing more queued: a
  // wake-up is set for wakeAt_.
  bool scheduled_ = false;
  Clock::time_point wakeAt_{};
  // When the last turn took its batch, so that turns stay a turn interval apart.
  Clock::time_point lastTurn_{};
  // The UI thread queued a step of its own since the last turn took its batch.
  bool uiStepQueued_ = false;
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
