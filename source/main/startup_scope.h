#pragma once
// The start-up scope: what main creates once and the page functions and the
// two tasks share, by reference, for the whole run.

#include <functional>
#include <optional>
#include <string>

#include "main/fetch_channel.h"
#include "main/line_store.h"
#include "main/pending_requests.h"
#include "main/stats.h"

class Connection;
class LineListView;
class QApplication;
class QMainWindow;

using PageFunction = std::function<void()>;

struct StartupScope {
  StatsRecord stats;
  QApplication* application = nullptr;
  QMainWindow* mainWindow = nullptr;

  // Each page looks the others up here when it runs, so they may be filled in
  // any order before the first page is built.
  PageFunction showMain;
  PageFunction showLogs;
  PageFunction usernameFunc;
  PageFunction showStats;
  PageFunction showCredits;

  std::string username;
  Connection* conn = nullptr;

  // The message list: its texts, and the one view that shows them on every
  // visit of the message page.
  LineStore messageContainer;
  LineListView* messageContainerScroll = nullptr;

  // The event log's view over logSlice(), placed by every visit of the log page.
  LineListView* logContainer = nullptr;

  // Both used only on the connection's thread, by the two tasks: the hand-over
  // between them (made on that thread's executor when the client is assembled
  // around the connection; none without one), and what the message page (its
  // SEND frames, counted as they join the write queue there) and the poll task
  // have asked and the receive task has yet to see answered.
  std::optional<FetchChannel> fetchChan;
  PendingRequests pending;
};
