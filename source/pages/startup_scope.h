#pragma once
// The start-up scope: what main creates once and the page functions and the
// two tasks share, by reference, for the whole run.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/fetch_channel.h"
#include "core/stats.h"
#include "eventlog/line_store.h"
#include "protocol/pending_requests.h"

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

  // Texts of the message entry whose SEND left it, joined the write queue and
  // then could not be written (the server stopped reading, then dropped the
  // connection). UI thread only. They come back into the entry one at a time,
  // so each fits it as it did when it was sent: the oldest first, the next
  // each time the entry is emptied; what the user had typed when the first
  // came back waits behind them.
  struct Unsent {
    std::deque<std::string> failed;      // oldest first
    std::deque<std::string> typedSince;  // moved out of the entry to make room
    std::string why;                     // why the first of them was not written
    bool entryHoldsOne = false;          // the shown entry's text came back from here
    bool showsTypedSince = false;        // ... and was one of typedSince
    std::function<void()> arrived;       // the shown message page takes them in
  } unsent;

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
