// Large pastes into the message entry, as a user makes them (click, select
// all, paste, Return), beside a plain QLineEdit given the same input in the
// same run: the heap that 60 pastes of 60 KB leave behind, and the longest
// the UI thread stalls while a 10 MB paste arrives and input goes on after it.

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <limits>

#include "app/startup.h"
#include "bench_cases.h"
#include "bench_client.h"
#include "peer/peer_server.h"
#include "peer/test_certs.h"
#include "support/user_input.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

using userInput::pasteOverAndSend;

double megabytesSince(std::int64_t heapBefore) { return static_cast<double>(heapInUse() - heapBefore) / 1e6; }

// The longest time between two runs of a 10 ms timer on the UI thread while
// `paste` is posted as input, followed by 20 more key presses 100 ms apart
// (the cursor moved to the end and back, which lays the text out again), in
// milliseconds. `entry` must be shown.
double longestStall(QLineEdit* entry, const QString& paste) {
  QGuiApplication::clipboard()->setText(paste);
  entry->setFocus();
  runEventLoopFor(100ms);
  double longest = 0;
  auto last = Clock::now();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    longest = std::max(longest, millis(now - last));
    last = now;
  });
  tick.start(10);
  QCoreApplication::postEvent(entry, new QKeyEvent(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier));
  for (int i = 1; i <= 20; ++i) {
    QTimer::singleShot(i * 100, entry, [entry, i] {
      QCoreApplication::postEvent(
          entry, new QKeyEvent(QEvent::KeyPress, i % 2 == 0 ? Qt::Key_Home : Qt::Key_End, Qt::NoModifier));
    });
  }
  runEventLoopFor(2200ms);
  tick.stop();
  return longest;
}

}  // namespace

MaybeError pasteCase(const CaseOptions& options, Results& results) {
  const int pastes = 60;
  const QString hugeText(options.smoke ? 1024 * 1024 : 10 * 1024 * 1024, QChar('x'));

  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  peer::Options serverOptions;
  serverOptions.certFile = certs->localhost.cert;
  serverOptions.keyFile = certs->localhost.key;
  serverOptions.keepRequests = false;  // no growing record in the process whose heap is measured
  auto [server, serverError] = peer::PeerServer::start(serverOptions);
  if (serverError) return serverError;
  auto [scope, clientError] = buildClient(server->port(), certs->caFile);
  if (clientError) return clientError;
  startTasks(*scope);
  auto* entry = scope->mainWindow->centralWidget()->findChild<QLineEdit*>("messageEntry");
  if (entry == nullptr) return makeError("the message page has no entry");
  runEventLoopFor(200ms);

  // A paste that can never be sent, then input going on; first, while the
  // message list is empty, so that only the entry's part shows.
  std::int64_t heapBefore = heapInUse();
  results["huge_paste_stall_ms"] = longestStall(entry, hugeText);
  results["huge_paste_entry_chars"] = static_cast<double>(entry->text().size());
  results["huge_paste_heap_mb"] = megabytesSince(heapBefore);

  auto* plain = new QLineEdit(scope->mainWindow->centralWidget());
  plain->setMaxLength(std::numeric_limits<int>::max());
  plain->setGeometry(entry->geometry());
  plain->show();
  plain->raise();
  heapBefore = heapInUse();
  results["huge_paste_plain_stall_ms"] = longestStall(plain, hugeText);
  results["huge_paste_plain_heap_mb"] = megabytesSince(heapBefore);
  delete plain;

  // 60 pastes of 60 KB, each sent; one first, so that what the first paste
  // sets up once is not counted.
  pasteOverAndSend(entry, QString(60000, QChar('w')));
  if (!runEventLoopUntil([&] { return scope->messageContainer.size() == 1; }, 10s)) {
    return makeError("the first message did not come back");
  }
  heapBefore = heapInUse();
  for (int i = 0; i < pastes; ++i) pasteOverAndSend(entry, QString::number(i) + QString(60000, QChar('m')));
  if (!runEventLoopUntil([&] { return scope->messageContainer.size() == 1 + pastes; }, 60s)) {
    return makeError("the pasted messages did not all come back");
  }
  results["sixty_pastes_heap_mb"] = megabytesSince(heapBefore);

  // The same pastes into a plain QLineEdit of the same window, each cleared as
  // the entry once was: what the undo history kept.
  plain = new QLineEdit(scope->mainWindow->centralWidget());
  plain->setMaxLength(std::numeric_limits<int>::max());
  plain->show();
  pasteOverAndSend(plain, QString(60000, QChar('w')));
  plain->clear();
  heapBefore = heapInUse();
  for (int i = 0; i < pastes; ++i) {
    pasteOverAndSend(plain, QString::number(i) + QString(60000, QChar('m')));
    plain->clear();
  }
  results["sixty_pastes_plain_heap_mb"] = megabytesSince(heapBefore);
  delete plain;

  results["huge_paste_bytes"] = static_cast<double>(hugeText.size());
  return std::nullopt;
}

}  // namespace bench
