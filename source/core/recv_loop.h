#pragma once
// The receive task: the only reader of the connection, a coroutine on the
// connection's thread.

#include <asio/awaitable.hpp>

#include "core/fetch_channel.h"
#include "protocol/pending_requests.h"

class Connection;
class LineStore;

// What the receive task needs of the message list's scroll view; the view
// implements it, tests fake it. Called on the UI thread only.
class BottomScroller {
 public:
  virtual void scrollToBottom() = 0;

 protected:
  ~BottomScroller() = default;
};

// Reads and dispatches one response after another until a header read fails
// or an answer comes that no outstanding request of `pending` asked for; then
// it has closed the connection and returns. Entries of successful FETCH
// answers are added to `container` on the UI thread.
asio::awaitable<void> recvLoop(Connection& conn, LineStore& container, BottomScroller& scrollContainer,
                               FetchChannel& fetchChan, PendingRequests& pending);
