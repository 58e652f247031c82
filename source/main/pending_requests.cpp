/*
 * Keeps, per request kind, the received-byte count at which each request went out, all under one
 * mutex. add appends at the back, withdraw drops the newest, and take pops the oldest only if the
 * answer starts at or after its count. idle holds once endPolling has run and sends_ and fetches_
 * are both empty.
 */
#include "main/pending_requests.h"

void PendingRequests::add(Kind kind, std::uint64_t receivedBefore) {
  std::lock_guard lock(mutex_);
  queueOf(kind).push_back(receivedBefore);
}

void PendingRequests::withdraw(Kind kind) {
  std::lock_guard lock(mutex_);
  auto& queue = queueOf(kind);
  if (!queue.empty()) queue.pop_back();
}

bool PendingRequests::take(Kind kind, std::uint64_t answerStart) {
  std::lock_guard lock(mutex_);
  auto& queue = queueOf(kind);
  // An answer starting at byte 100 cannot belong to a request queued when 120 bytes had arrived,
  // so that request stays queued.
  if (queue.empty() || answerStart < queue.front()) return false;
  queue.pop_front();
  return true;
}

void PendingRequests::endPolling() {
  std::lock_guard lock(mutex_);
  pollingEnded_ = true;
}

bool PendingRequests::idle() const {
  std::lock_guard lock(mutex_);
  return pollingEnded_ && sends_.empty() && fetches_.empty();
}
