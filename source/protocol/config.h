#pragma once
// The compiled-in protocol and endpoint tables: the client's whole configuration.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace config {

struct networkValues {
  std::string_view Address;
  std::int64_t Port;
};

struct lengths {
  std::uint16_t FETCH_RESP_LEN;
  std::uint16_t FETCH_REQ_LEN;
  std::uint16_t SEND_REQ_LEN;
  std::uint16_t SEND_RESP_LEN;
  std::uint16_t MAX_LEN_SEND;
  std::uint16_t CHUNK_LEN_SEND;
};

struct status {
  std::uint16_t VALID_OK;
  std::uint16_t ERR_DATA_ID_NOT_FOUND;
  std::uint16_t ERR_RATE_LIMIT;
  std::uint16_t ERR_DATA_LENGTH_INVALID;
  std::uint16_t ERR_SERVER_STORAGE;
  std::uint16_t ERR_UNKNOWN;
  std::uint16_t FATAL_MAFORMED_REQ;  // spelt so on purpose: the system's own name for it
  std::uint16_t FATAL_INFORMATIONAL_MISMATCH;
  std::uint16_t FATAL_UNKNOWN;
};

struct requestList {
  std::uint8_t SEND;
  std::uint8_t FETCH;
};

struct delims {
  std::uint8_t SOH;
  std::uint8_t STX;
  std::uint8_t ETX;
  std::uint8_t EOT;
};

// The server's host name: its certificate must be issued for this name.
inline constexpr networkValues NetworkValues{"localhost", 8090};

inline constexpr lengths Lengths{11, 9, 9, 5, 65535, 1024};

inline constexpr status StatusCodes{500, 600, 601, 602, 603, 604, 700, 701, 702};

inline constexpr requestList RequestList{5, 6};

inline constexpr delims Delims{1, 2, 3, 4};

// Data id to the server's data-source name. The client only ever uses data id 1.
extern const std::map<std::int64_t, std::string> TableNameIdTranslator;

// The decoded header of one request or response. The FETCH decoder fills only
// Status, DataId and IndexCount; everything else stays zero.
struct RequestStruct {
  std::uint8_t RequestType = 0;
  std::uint16_t DataId = 0;
  std::uint16_t DataLength = 0;
  std::uint16_t IndexCount = 0;
  std::uint16_t After = 0;
  std::uint16_t Limit = 0;
  std::uint16_t Status = 0;
  std::string Data;
};

// The status bands the receive loop acts on. The bounds are fixed: every code
// inside a band counts, listed in StatusCodes or not.
constexpr bool isErrorStatus(std::uint16_t s) { return s >= 600 && s <= 699; }
constexpr bool isFatalStatus(std::uint16_t s) { return s >= 700 && s <= 799; }

// "host:port", the address start-up dials.
std::string addressPortCombo();

}  // namespace config
