/*
 * Holds the data-source name table and builds the "host:port" string from the compiled-in
 * endpoint.
 */
#include "protocol/config.h"

namespace config {

const std::map<std::int64_t, std::string> TableNameIdTranslator{
    {1, "source_1"},
    {2, "source_2"},
};

std::string addressPortCombo() { return std::string(NetworkValues.Address) + ":" + std::to_string(NetworkValues.Port); }

}  // namespace config
