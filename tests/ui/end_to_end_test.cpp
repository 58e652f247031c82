// The whole client against the local server over real TLS: give a name, send
// a line, see it come back in the message list, save the log and read the file.

#include <fcntl.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QMainWindow>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "page_fixture.h"
#include "peer/tls_test_support.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> listTexts(const LineStore& store) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < store.size(); ++i) texts.emplace_back(store.at(i));
  return texts;
}

TEST(EndToEnd, NameSendSeeItComeBackAndSaveTheLog) {
  peer::Options options;
  options.seed = 2;
  options.seedPattern = "bob: hello %";
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);

  // Start-up as main does it, with the connection to the local server. The
  // scope outlives the test: the poll task keeps waiting on it.
  auto& scope = *new StartupScope;
  scope.application = qobject_cast<QApplication*>(QCoreApplication::instance());
  scope.mainWindow = new QMainWindow;
  scope.conn = tlstest::connectTo(*server).release();
  ASSERT_NE(scope.conn, nullptr);
  createLogContainer(scope);
  createMessageList(scope);
  fillPageFunctions(scope);
  startTasks(scope);
  scope.usernameFunc();
  scope.mainWindow->show();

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
  EXPECT_EQ(listTexts(scope.messageContainer),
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

}  // namespace
