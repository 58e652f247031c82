#pragma once
// The requests written and not yet answered, so that the receive task can tell
// an answer from bytes nobody asked for. The protocol carries no request id:
// answers come one per request, in the order asked. So an answer counts only
// when a request of its kind waits for one, and only when its first byte came
// in after that request was queued: a doubled answer that arrived ahead of the
// next request is not taken for that request's answer. (A duplicate that
// arrives after the next request was written looks exactly like its answer;
// nothing on the wire tells them apart.)
//
// The connection's thread only: requests are counted as their frames join the
// write queue there (a SEND through its write's queued hook), and the receive
// task reads them there.

#include <cstdint>
#include <deque>
#include <functional>

class PendingRequests {
 public:
  enum class Kind { send, fetch };

  // A request of `kind` is joining the write queue; `receivedBefore` is the
  // connection's count of bytes received at that moment.
  void add(Kind kind, std::uint64_t receivedBefore);
  // An answer of `kind` begins at byte `answerStart` of the inbound stream:
  // true, and the oldest request of that kind is answered, when it may answer
  // one; false when no request of that kind could have caused it.
  bool take(Kind kind, std::uint64_t answerStart);

  // The poll task has asked for the last index the protocol can name and
  // writes no more FETCH requests.
  void endPolling() { pollingEnded_ = true; }
  // Nothing is outstanding and nothing will be polled: the receive task may
  // wait for the next answer without a deadline.
  bool idle() const { return pollingEnded_ && sends_.empty() && fetches_.empty(); }
  // Called when a request is added while idle(): a receive task that began its
  // turn without a deadline arms one then.
  void onLeavingIdle(std::function<void()> hook) { leavingIdle_ = std::move(hook); }

 private:
  std::deque<std::uint64_t>& queueOf(Kind kind) { return kind == Kind::send ? sends_ : fetches_; }

  std::deque<std::uint64_t> sends_;
  std::deque<std::uint64_t> fetches_;
  bool pollingEnded_ = false;
  std::function<void()> leavingIdle_;
};
