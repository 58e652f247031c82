/*
 * Per-kind queues of byte counts taken at request time, matched oldest first against answers.
 */
#include "protocol/pending_requests.h"

void PendingRequests::add(Kind kind, std::uint64_t receivedBefore) {
  const bool wasIdle = idle();
  queueOf(kind).push_back(receivedBefore);
  if (wasIdle && leavingIdle_) leavingIdle_();
}

bool PendingRequests::take(Kind kind, std::uint64_t answerStart) {
  auto& queue = queueOf(kind);
  // An answer starting at byte 40 against an oldest entry of 50 began before that request:
  // refused.
  if (queue.empty() || answerStart < queue.front()) return false;
  queue.pop_front();
  return true;
}
