#include "ui_dispatch.h"

#include <QCoreApplication>
#include <QObject>
#include <deque>
#include <mutex>

namespace {

// Functions queued for the UI thread wait here, behind a standard mutex, and
// one queued Qt call per burst wakes the UI thread to run them all. Two things
// follow: a busy logging thread costs the event loop one event per burst, not
// one per line, and the data handed over crosses threads through a lock that
// ThreadSanitizer can see (Qt's own queue locks with futexes it cannot).
class UiDispatcher : public QObject {
  Q_OBJECT

 public:
  void post(std::function<void()> fn) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = pending_.empty() && !draining_;
      pending_.push_back(std::move(fn));
    }
    // Invoked by name so the event is made inside Qt, not in code that shares
    // memory with the UI thread.
    if (wake) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
  }

 public slots:
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
      draining_ = true;
    }
    // What a function queues while the batch runs lands in pending_ and waits
    // for the next drain, so it never runs inside the call that queued it.
    for (auto& fn : batch) fn();
    std::lock_guard lock(mutex_);
    draining_ = false;
    if (!pending_.empty()) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool draining_ = false;
};

UiDispatcher& dispatcher() {
  // Made on first use, from whichever thread, and handed to the UI thread so
  // that its queued calls run there. Never destroyed: threads may still queue
  // while the process ends.
  static UiDispatcher* instance = [] {
    auto* d = new UiDispatcher;
    d->moveToThread(QCoreApplication::instance()->thread());
    return d;
  }();
  return *instance;
}

}  // namespace

void runOnUiThread(std::function<void()> fn) { dispatcher().post(std::move(fn)); }

#include "ui_dispatch.moc"
