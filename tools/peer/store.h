#pragma once
// The local server's message store: the entries per data id, the record of
// the requests received, and the answers the store gives, bent by the fault
// modes that change what an answer holds. Shared by every connection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peer/peer_server.h"

namespace peer {

class Store {
 public:
  // Data ids 1 and 2, with the options' seed entries in data id 1.
  explicit Store(const Options& options);

  // Counts and keeps a well-formed request; the data of a SEND to a data id
  // that exists joins its entries.
  void record(const Bytes& request);
  // The answer to a well-formed request, fault modes applied.
  Bytes answer(const Bytes& request) const;

  std::vector<Bytes> requests() const;
  std::size_t fetchCount() const;
  std::size_t sendCount() const;
  std::vector<std::string> entries(std::uint16_t dataId) const;

 private:
  Bytes fetchAnswer(const Bytes& request) const;

  const Options& options_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::vector<std::string>> entries_;
  std::vector<Bytes> received_;
  std::size_t fetches_ = 0;
  std::size_t sends_ = 0;
};

}  // namespace peer
