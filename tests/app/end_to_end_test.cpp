// The whole client against the local server over real TLS: give a name, send
// a line, see it come back in the message list, save the log and read the file.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "core/stats.h"
#include "eventlog/ui_dispatch.h"
#include "pages/page_fixture.h"
#include "platform/platform.h"
#include "support/logged_lines.h"
#include "support/sanitizers.h"
#include "support/tls_test_support.h"
#include "support/user_input.h"

namespace {

using namespace std::chrono_literals;

// Start-up as main does it, with the connection to the local server. The
// scope outlives the test: the poll task keeps waiting on it.
StartupScope& startClient(const peer::PeerServer& server) {
  auto& scope = *new StartupScope;
  Connection* conn = tlstest::connectTo(server).release();
  if (conn == nullptr) std::abort();
  ::startClient(scope, conn);
  scope.mainWindow->show();
  return scope;
}

QWidget* findIn(StartupScope& scope, const char* name) {
  return scope.mainWindow->centralWidget()->findChild<QWidget*>(name);
}

// Gives the name "alice" and opens the message page; returns its entry.
QLineEdit* openMessagePage(StartupScope& scope) {
  qobject_cast<QLineEdit*>(findIn(scope, "usernameEntry"))->setText("alice");
  qobject_cast<QPushButton*>(findIn(scope, "submitButton"))->click();
  return qobject_cast<QLineEdit*>(findIn(scope, "messageEntry"));
}

void submitText(StartupScope& scope, const QString& text) {
  qobject_cast<QLineEdit*>(findIn(scope, "messageEntry"))->setText(text);
  qobject_cast<QPushButton*>(findIn(scope, "submitButton"))->click();
}

// First in this file: the count is the process's, and every client started
// here leaves its poll task running for the rest of the process.
TEST(EndToEnd, TheStatisticsWindowCountsTheUiThreadAndTheTwoTasks) {
  ASSERT_EQ(runningTaskCount(), 1u) << "no other client may have started in this process before";
  peer::Options options;
  options.seed = 1;
  options.fetchStatus = 700;  // fatal: the receive task ends the connection, and with it itself
  options.answerDelay = 300ms;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  StartupScope& scope = startClient(*server);

  auto taskCountShown = [&scope] {
    scope.showStats();
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle() == "stats for fucking NERRRDS") window = w;
    }
    QLabel* label = window != nullptr ? window->findChild<QLabel*>() : nullptr;
    std::string text;
    if (label != nullptr && waitFor([&] { return !label->text().isEmpty(); })) text = label->text().toStdString();
    if (window != nullptr) window->close();
    QCoreApplication::processEvents();
    return text;
  };
  ASSERT_TRUE(waitFor([] { return runningTaskCount() == 3u; }));
  EXPECT_EQ(taskCountShown(), "task count 3");
  ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, "Receive Error: connection closed"); }));
  // The poll task waits for an outcome for the rest of the run; the receive task has ended.
  ASSERT_TRUE(waitFor([] { return runningTaskCount() == 2u; }));
  EXPECT_EQ(taskCountShown(), "task count 2");
}

TEST(EndToEnd, NameSendSeeItComeBackAndSaveTheLog) {
  peer::Options options;
  options.seed = 2;
  options.seedPattern = "bob: hello %";
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  StartupScope& scope = startClient(*server);

  // Entries polled while the username page is up are there when the message page opens.
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 2; }));

  auto find = [&](const char* name) { return scope.mainWindow->centralWidget()->findChild<QWidget*>(name); };
  auto* nameEntry = qobject_cast<QLineEdit*>(find("usernameEntry"));
  ASSERT_NE(nameEntry, nullptr);
  nameEntry->setText("alice");
  qobject_cast<QPushButton*>(find("submitButton"))->click();
  ASSERT_EQ(scope.mainWindow->centralWidget()->objectName(), "totalContent");

  auto* messageEntry = qobject_cast<QLineEdit*>(find("messageEntry"));
  ASSERT_NE(messageEntry, nullptr);
  messageEntry->setText("hi from alice");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(messageEntry, &enter);
  EXPECT_TRUE(messageEntry->text().isEmpty());

  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 3; }));
  EXPECT_EQ(storeLines(scope.messageContainer),
            (std::vector<std::string>{"bob: hello 1", "bob: hello 2", "alice: hi from alice"}));
  EXPECT_EQ(server->entries().back(), "alice: hi from alice");

  // The log page, then a save into a folder of the test's own.
  for (QPushButton* button : find("sidebarVBox")->findChildren<QPushButton*>()) {
    if (button->text() == "Logs") button->click();
  }
  ASSERT_EQ(scope.mainWindow->centralWidget()->objectName(), "logContent");
  char folder[] = "/tmp/quorvel-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(folder), 0);
  const std::size_t linesAtSave = logSlice().size();
  for (QPushButton* button : find("sidebarVBox")->findChildren<QPushButton*>()) {
    if (button->text() == "Download Logs") button->click();
  }
  // The one file the save made, named by the second it started in.
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(".")) saved.push_back(entry.path().filename());
  ASSERT_EQ(saved.size(), 1u);
  const std::string fileName = saved.front();
  EXPECT_EQ(fileName.size(), 35u);
  EXPECT_TRUE(fileName.ends_with("-quorvel-log.txt")) << fileName;
  std::ifstream file(fileName, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  ASSERT_EQ(::chdir(previous), 0);
  std::remove((std::string(folder) + "/" + fileName).c_str());
  ::rmdir(folder);

  // Every line logged up to the save, each with its line feed, and among them
  // the SEND of this test with its exact bytes.
  std::string expected;
  for (std::size_t i = 0; i < linesAtSave; ++i) {
    expected += logSlice().at(i);
    expected += '\n';
  }
  EXPECT_EQ(content.str(), expected);
  EXPECT_NE(expected.find("SEND Wrote: [1 5 29 0 1 0 2 97 108 105 99 101 58 32 104 105 32 102 114 111 109 32 97 108 "
                          "105 99 101 3 4]\n"),
            std::string::npos);
  EXPECT_NE(expected.find(" FETCH Valid\n"), std::string::npos);
  EXPECT_NE(expected.find(" SEND Status: 500\n"), std::string::npos);
  EXPECT_EQ(server->framingError(), std::nullopt);
}

// --- A client that a hostile or broken server cannot make lose messages,
// freeze or loop. Each runs the real start-up against the local server.

TEST(EndToEnd, MessagesNoAnswerCouldCarryBackStayInTheEntryAndReachNoServer) {
  auto server = tlstest::startPeer();
  ASSERT_TRUE(server);
  StartupScope& scope = startClient(*server);
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  const std::size_t linesBefore = logSlice().size();

  const QString pasted = QString("pasted ") + QChar(4) + " text";
  submitText(scope, pasted);
  EXPECT_EQ(entry->text(), pasted);
  // "alice: " and the text: one byte more than the largest item an answer holds.
  const QString tooLong(65523 - 7, QChar('y'));
  submitText(scope, tooLong);
  EXPECT_EQ(entry->text(), tooLong);

  // The largest that can come back does go out, and comes back whole, in an
  // answer of 65535 bytes.
  submitText(scope, QString(65522 - 7, QChar('z')));
  EXPECT_TRUE(entry->text().isEmpty());
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 1; }));
  EXPECT_EQ(scope.messageContainer.at(0), "alice: " + std::string(65522 - 7, 'z'));
  EXPECT_EQ(server->sendCount(), 1u);
  EXPECT_TRUE(logHas(linesBefore,
                     "SEND Error: message holds the byte 4 (EOT) at byte offset 14 of the SEND data, which no "
                     "FETCH answer can carry back"));
  EXPECT_TRUE(logHas(linesBefore, "SEND Error: message of 65523 bytes exceeds the limit of 65522 bytes"));
}

// A server that, from the first SEND on, reads nothing until the test releases
// its gate. Meanwhile it answers one of the SENDs already accepted every half
// second, so that the client's read deadline never passes, and never one that
// the client has yet to queue (the test counts them in `accepted`). Once
// released it reads on, without answering again the SENDs it answered ahead,
// or, with `resetWhenReleased`, drops the connection with a TCP reset. The
// gate's safety limit lets it go by itself should a Submit block the test.
struct HeldServer {
  std::shared_ptr<peer::ReadGate> gate = std::make_shared<peer::ReadGate>(90s);
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<peer::PeerServer> server;

  explicit HeldServer(bool resetWhenReleased) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto read = std::make_shared<std::atomic<int>>(0);
    peer::Options options;
    options.script = [gate = gate, accepted = accepted, answered, read, resetWhenReleased](const peer::Bytes& request,
                                                                                           peer::Reply& reply) {
      if (request[1] == 6) {
        reply.write(frames::fetchResponse({.status = 500, .items = {""}}));  // nothing new
        return;
      }
      const int sendsRead = ++*read;
      if (*answered >= sendsRead) return;  // answered ahead while held
      if (!reply.write(frames::sendResponse(500))) return;
      ++*answered;
      if (sendsRead > 1) return;
      while (reply.hold(*gate, 500ms)) {
        if (*answered < *accepted) {
          if (!reply.write(frames::sendResponse(500))) return;
          ++*answered;
        }
      }
      if (resetWhenReleased) reply.resetConnection();
    };
    server = tlstest::startPeer(options);
  }
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;
  // The server reads again before it is destroyed, whatever the test did.
  ~HeldServer() { gate->release(); }
};

// Returns once the UI thread has run every step that the connection's thread
// had queued for it: a task spawned there now runs after what that thread is
// doing, and its own step on the UI thread comes after theirs.
bool runConnectionThreadsQueueOut(StartupScope& scope) {
  auto reached = std::make_shared<std::atomic<bool>>(false);
  scope.conn->spawn([](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
    runOnUiThread([flag] { *flag = true; });
    co_return;
  }(reached));
  return waitFor([&] { return reached->load(); }, 30s);
}

// Submits messages of 60 KB until one is refused: the sockets' buffers are
// full and the queue has reached its bound. Counts the accepted ones in
// `accepted` as they leave the entry; returns them as the server would store
// them, and the refused text in `refusedText` (empty when none was refused).
std::vector<std::string> submitUntilRefused(StartupScope& scope, QLineEdit* entry, std::atomic<int>& accepted,
                                            QString& refusedText) {
  std::vector<std::string> sent;
  refusedText.clear();
  for (int i = 0; i < 1000 && refusedText.isEmpty(); ++i) {
    const QString text = QString::number(i) + QString(60000, QChar('m'));
    submitText(scope, text);
    if (entry->text() == text) {
      refusedText = text;
    } else {
      sent.push_back("alice: " + text.toStdString());
      ++accepted;
    }
  }
  return sent;
}

TEST(EndToEnd, SubmitNeverWaitsForAServerThatStopsReading) {
  HeldServer held(false);
  ASSERT_TRUE(held.server);
  peer::PeerServer& server = *held.server;
  StartupScope& scope = startClient(server);
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  const std::size_t linesBefore = logSlice().size();

  QString refusedText;
  const std::vector<std::string> sent = submitUntilRefused(scope, entry, *held.accepted, refusedText);
  // Every Submit returned while the server still held its reading after the
  // first SEND: one that had waited for the network would have waited for the
  // test's release, which comes only below. An order, not a duration, so a
  // slow machine cannot fail it.
  EXPECT_EQ(server.sendCount(), 1u) << "the server read on while the client was still submitting";
  EXPECT_FALSE(held.gate->released()) << "a Submit waited for the server until the safety limit released it";
  ASSERT_FALSE(refusedText.isEmpty()) << "the queue's bound was never reached";
  auto* notice = qobject_cast<QLabel*>(findIn(scope, "entryNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->text().startsWith("Not sent: the server has not taken the ")) << notice->text().toStdString();
  ASSERT_TRUE(waitFor([&] {
    const auto texts = logTextsFrom(linesBefore);
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("SEND Error: the server has not taken the ") &&
             t.ends_with(" bytes already waiting to be written");
    });
  }));

  // Once the server reads again, everything queued arrives whole and in order.
  held.gate->release();
  ASSERT_TRUE(waitFor([&] { return server.sendCount() == sent.size(); }, 90s));
  EXPECT_EQ(server.framingError(), std::nullopt);
  EXPECT_TRUE(server.entries() == sent) << "the messages reached the store out of order or changed";
}

// The server stops reading, the user pastes on until the queue is full, then
// the server resets the connection: the messages still queued fail, and come
// back to the entry, oldest first, ahead of the text the queue had refused.
TEST(EndToEnd, MessagesAServerDroppedUnwrittenComeBackToTheEntryInOrder) {
  HeldServer held(true);
  ASSERT_TRUE(held.server);
  StartupScope& scope = startClient(*held.server);
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  auto* notice = qobject_cast<QLabel*>(findIn(scope, "entryNotice"));
  ASSERT_NE(notice, nullptr);
  const std::size_t linesBefore = logSlice().size();

  QString refusedText;
  const std::vector<std::string> sent = submitUntilRefused(scope, entry, *held.accepted, refusedText);
  ASSERT_FALSE(refusedText.isEmpty()) << "the queue's bound was never reached";
  held.gate->release();  // the server resets the connection
  // The receive task meets the reset and closes the connection, which fails
  // what is still queued; then every failure has reached the UI thread.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto texts = logTextsFrom(linesBefore);
        return std::any_of(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.starts_with("Receive Error: "); });
      },
      30s));
  ASSERT_TRUE(runConnectionThreadsQueueOut(scope));

  // The oldest unwritten message has taken the refused text's place.
  EXPECT_NE(entry->text(), refusedText);
  EXPECT_TRUE(notice->text().startsWith("Not sent: connection ")) << notice->text().toStdString();
  EXPECT_TRUE(notice->text().contains("The message is back in the entry; ")) << notice->text().toStdString();
  // The rest, one each time the user empties the entry.
  std::vector<std::string> cameBack;
  for (std::size_t i = 0; i <= sent.size() + 1 && !entry->text().isEmpty(); ++i) {
    cameBack.push_back("alice: " + entry->text().toStdString());
    userInput::pressKey(entry, Qt::Key_A, Qt::ControlModifier);
    userInput::pressKey(entry, Qt::Key_Delete);
  }
  EXPECT_TRUE(notice->isHidden()) << notice->text().toStdString();

  // The failed ones are the newest sent, whole and in order, then the refused text.
  ASSERT_GE(cameBack.size(), 3u) << "fewer than two messages failed at once";
  EXPECT_TRUE(cameBack.back() == "alice: " + refusedText.toStdString()) << "the text typed since is not last";
  cameBack.pop_back();
  ASSERT_LE(cameBack.size(), sent.size());
  EXPECT_TRUE(std::equal(cameBack.begin(), cameBack.end(), sent.end() - static_cast<std::ptrdiff_t>(cameBack.size())))
      << "the texts came back out of order or changed";

  // Each of them was logged as it failed, as every later failure is.
  const auto texts = logTextsFrom(linesBefore);
  const auto failedLines = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("SEND Error: ") && !t.starts_with("SEND Error: the server has not taken");
  });
  EXPECT_EQ(static_cast<std::size_t>(failedLines), cameBack.size());
}

// A client on the message page whose connection it has ended itself, on the
// server's fatal answer to its first FETCH: every message is refused. The
// entry is null when that could not be set up.
struct EndedConnection {
  std::unique_ptr<peer::PeerServer> server;
  StartupScope* scope = nullptr;
  QLineEdit* entry = nullptr;
  std::size_t linesBefore = 0;  // the log's size before the client started
};

EndedConnection openMessagePageOnAnEndedConnection() {
  EndedConnection ended;
  peer::Options options;
  options.seed = 1;
  options.fetchStatus = 700;  // fatal: the client ends the connection
  ended.server = tlstest::startPeer(options);
  if (!ended.server) {
    ADD_FAILURE() << "the local server did not start";
    return ended;
  }
  ended.linesBefore = logSlice().size();
  ended.scope = &startClient(*ended.server);
  QLineEdit* entry = openMessagePage(*ended.scope);
  if (!waitFor([&] { return logHas(ended.linesBefore, "Receive Error: connection closed"); })) {
    ADD_FAILURE() << testing::PrintToString(logTextsFrom(ended.linesBefore));
    return ended;
  }
  ended.entry = entry;
  return ended;
}

// --- Large pastes, as a user makes them: click the entry, select all, paste,
// press Return.

using userInput::click;
using userInput::pasteOverAndSend;
using userInput::pressKey;

// The C library's heap in use now, after the UI thread's queued steps.
double heapMegabytes() {
  QCoreApplication::processEvents();
  return static_cast<double>(platform::heapBytesInUse()) / 1e6;
}

// The growth that 60 pastes of 60 KB may cost at most, queued and sent
// messages, the message list and the event log included.
constexpr double flatMegabytes = 20;

// Last in a test, after its other checks: where the heap's figures cannot see
// the allocator, the test says it skipped the measure instead of passing it.
void expectFlat(double grownMegabytes) {
  if (sanitizerAllocator)
    GTEST_SKIP() << "the heap is not measured: the sanitizer's blocks are not in the C library's figures";
  std::printf("heap grown by %.1f MB\n", grownMegabytes);
  EXPECT_LE(grownMegabytes, flatMegabytes) << "heap grown by " << grownMegabytes << " MB";
}

TEST(EndToEnd, SixtyLargePastesSentKeepTheClientsMemoryFlat) {
  peer::Options options;
  options.keepRequests = false;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  StartupScope& scope = startClient(*server);
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  // One paste first, so that what a first paste sets up once (the
  // clipboard's and the text layout's own buffers) is not counted as growth.
  pasteOverAndSend(entry, QString(60000, QChar('w')));
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 1; }));

  const double before = heapMegabytes();
  for (int i = 0; i < 60; ++i) pasteOverAndSend(entry, QString::number(i) + QString(60000, QChar('m')));
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 61; }, 30s));
  const double grown = heapMegabytes() - before;
  EXPECT_TRUE(entry->text().isEmpty());
  EXPECT_FALSE(entry->isUndoAvailable()) << "the sends' emptying of the entry stays in its undo history";
  EXPECT_EQ(server->sendCount(), 61u);
  expectFlat(grown);
}

TEST(EndToEnd, SixtyLargePastesOverARefusedTextKeepTheClientsMemoryFlat) {
  // The connection has ended: every message is refused and stays in the
  // entry, and the user pastes over it again.
  EndedConnection ended = openMessagePageOnAnEndedConnection();
  ASSERT_NE(ended.entry, nullptr);
  StartupScope& scope = *ended.scope;
  QLineEdit* entry = ended.entry;
  pasteOverAndSend(entry, QString(60000, QChar('w')));

  const double before = heapMegabytes();
  for (int i = 0; i < 60; ++i) pasteOverAndSend(entry, QString::number(i) + QString(60000, QChar('m')));
  const double grown = heapMegabytes() - before;
  EXPECT_TRUE(entry->text() == QString::number(59) + QString(60000, QChar('m')));
  auto* notice = qobject_cast<QLabel*>(findIn(scope, "entryNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Not sent: connection closed");
  // Only the latest paste can be undone.
  entry->undo();
  EXPECT_TRUE(entry->text() == QString::number(58) + QString(60000, QChar('m')));
  EXPECT_FALSE(entry->isUndoAvailable());
  EXPECT_EQ(ended.server->sendCount(), 0u);
  expectFlat(grown);
}

TEST(EndToEnd, APasteOfTenMegabytesIsRefusedWholeAndThePageSaysWhy) {
  auto server = tlstest::startPeer();
  ASSERT_TRUE(server);
  StartupScope& scope = startClient(*server);
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  auto* notice = qobject_cast<QLabel*>(findIn(scope, "entryNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isHidden());

  const QString tenMegabytes(10 * 1024 * 1024, QChar('x'));
  QGuiApplication::clipboard()->setText(tenMegabytes);
  click(entry);
  pressKey(entry, Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(entry->text().isEmpty()) << "the paste went in, " << entry->text().size() << " characters";
  EXPECT_FALSE(notice->isHidden());
  // "alice: " and the paste.
  EXPECT_EQ(notice->text(), "Not pasted: the message would be 10485767 bytes, over the limit of 65522.");
  EXPECT_EQ(QGuiApplication::clipboard()->text().size(), tenMegabytes.size()) << "the clipboard keeps the text";

  // The largest text that fits is taken and goes out.
  pasteOverAndSend(entry, QString(65522 - 7, QChar('z')));
  EXPECT_TRUE(entry->text().isEmpty());
  EXPECT_TRUE(notice->isHidden());
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 1; }));
  EXPECT_TRUE(scope.messageContainer.at(0) == "alice: " + std::string(65522 - 7, 'z'));
}

TEST(EndToEnd, ANameThatLeavesNoRoomForAMessageIsRefusedOnTheUsernamePage) {
  auto server = tlstest::startPeer();
  ASSERT_TRUE(server);
  StartupScope& scope = startClient(*server);
  auto* nameEntry = qobject_cast<QLineEdit*>(findIn(scope, "usernameEntry"));
  ASSERT_NE(nameEntry, nullptr);
  nameEntry->setText(QString(1024 * 1024, QChar('n')));
  qobject_cast<QPushButton*>(findIn(scope, "submitButton"))->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(scope.mainWindow->centralWidget()->objectName(), "usernameContainer") << "the name was accepted";
  auto* notice = qobject_cast<QLabel*>(findIn(scope, "usernameNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Too long: the name is 1048576 bytes; a message has room for a name of at most 65520.");
  EXPECT_TRUE(scope.username.empty());

  // A name that fits, and a message with it.
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  submitText(scope, "hi");
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() == 1; }));
  EXPECT_EQ(scope.messageContainer.at(0), "alice: hi");
}

TEST(EndToEnd, SubmitAfterTheConnectionEndedKeepsTheTextAndSaysWhy) {
  EndedConnection ended = openMessagePageOnAnEndedConnection();
  ASSERT_NE(ended.entry, nullptr);
  StartupScope& scope = *ended.scope;
  QLineEdit* entry = ended.entry;
  const std::size_t linesBefore = ended.linesBefore;
  const auto& server = ended.server;

  submitText(scope, "still here");
  EXPECT_EQ(entry->text(), "still here");
  ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, "SEND Error: connection closed"); }));
  EXPECT_FALSE(logHas(linesBefore, "SEND Wrote: " + peer::renderBytes(frames::sendRequest(1, "alice: still here"))));
  EXPECT_EQ(server->sendCount(), 0u);
}

// A reset is not a clean close: the line names what happened to the connection.
TEST(EndToEnd, AResetByTheServerIsLoggedAsAReset) {
  struct Case {
    const char* name;
    bool reset;
    std::string line;
  };
  const Case cases[] = {
      {"reset", true, "Receive Error: connection reset by the server"},
      {"clean close", false, "Receive Error: connection closed by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::Options options;
    options.script = [reset = c.reset](const peer::Bytes&, peer::Reply& reply) {
      if (reset) {
        reply.resetConnection();
      } else {
        reply.closeConnection();
      }
    };
    auto server = tlstest::startPeer(options);
    ASSERT_TRUE(server);
    const std::size_t linesBefore = logSlice().size();
    startClient(*server);
    ASSERT_TRUE(waitFor([&] {
      const auto texts = logTextsFrom(linesBefore);
      return std::any_of(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.starts_with("Receive Error"); });
    })) << testing::PrintToString(logTextsFrom(linesBefore));
    const auto texts = logTextsFrom(linesBefore);
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), c.line) != texts.end()) << testing::PrintToString(texts);
  }
}

TEST(EndToEnd, AnswersNobodyAskedForEndTheConnection) {
  struct Case {
    const char* name;
    peer::Script script;
    std::string line;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"every FETCH answered twice",
       [](const peer::Bytes& request, peer::Reply& reply) {
         if (request[1] != 6) return;
         peer::Bytes twice = frames::fetchResponse({.status = 500, .items = {"only once"}});
         const peer::Bytes one = twice;
         twice.insert(twice.end(), one.begin(), one.end());
         reply.write(twice);
       },
       "Receive Error: FETCH response with no FETCH request outstanding",
       {"only once"}},
      {"a stream of SEND answers",
       [](const peer::Bytes& request, peer::Reply& reply) {
         if (request[1] != 6) return;
         peer::Bytes stream;
         for (int i = 0; i < 1000; ++i) {
           const peer::Bytes one = frames::sendResponse(500);
           stream.insert(stream.end(), one.begin(), one.end());
         }
         reply.write(stream);
       },
       "Receive Error: SEND response with no SEND request outstanding",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::Options options;
    options.script = c.script;
    auto server = tlstest::startPeer(options);
    ASSERT_TRUE(server);
    const std::size_t linesBefore = logSlice().size();
    StartupScope& scope = startClient(*server);
    ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, c.line); }));
    // One line says why; nothing of the unasked answers is logged or shown.
    const auto texts = logTextsFrom(linesBefore);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c.line), 1);
    EXPECT_TRUE(
        std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("SEND Status"); }));
    EXPECT_EQ(storeLines(scope.messageContainer), c.entries);
  }
}

TEST(EndToEnd, PollingStopsAtTheStoresIndexLimitAndSendingGoesOn) {
  // A store of 70,000 entries, more than the 16-bit index can name. To get
  // there in good time the server answers 1000 entries at once below index
  // 65000, and one at a time from there on, as asked.
  peer::Options options;
  options.script = [](const peer::Bytes& request, peer::Reply& reply) {
    if (request[1] == 5) {
      reply.write(frames::sendResponse(500));
      return;
    }
    const unsigned after = request[4] | (request[5] << 8);
    const unsigned count = after < 65000 ? 1000 : 1;
    std::vector<std::string> items;
    for (unsigned i = after; i < after + count; ++i) items.push_back("e" + std::to_string(i));
    reply.write(frames::fetchResponse({.status = 500, .items = items}));
  };
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  StartupScope& scope = startClient(*server);
  const std::string limitLine =
      "FETCH Stopped: message store index limit reached: no index after 65535 can be asked "
      "for, so no further FETCH is written";
  ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, limitLine); }, 60s));
  ASSERT_TRUE(waitFor([&] { return scope.messageContainer.size() >= 65536u; }));
  // Every entry once, in order, up to the 65,536th: no wrap to index 0.
  ASSERT_EQ(scope.messageContainer.size(), 65536u);
  for (std::size_t i = 0; i < 65536; i += 4099) EXPECT_EQ(scope.messageContainer.at(i), "e" + std::to_string(i));
  EXPECT_EQ(scope.messageContainer.at(65535), "e65535");
  const std::size_t fetches = server->fetchCount();
  EXPECT_EQ(fetches, 65u + 536u);

  // Past the receive task's 3-second deadline the connection still stands,
  // and a message still goes out and is answered.
  std::this_thread::sleep_for(3500ms);
  QCoreApplication::processEvents();
  QLineEdit* entry = openMessagePage(scope);
  ASSERT_NE(entry, nullptr);
  submitText(scope, "after the limit");
  EXPECT_TRUE(entry->text().isEmpty());
  ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, "SEND Status: 500"); }));
  EXPECT_EQ(server->fetchCount(), fetches);
  const auto texts = logTextsFrom(linesBefore);
  EXPECT_TRUE(
      std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Receive Error"); }));
  // Every "FETCH Error: " is a server's error answer with its status line; the
  // limit is not one of them.
  EXPECT_TRUE(
      std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("FETCH Error"); }));
}

}  // namespace
