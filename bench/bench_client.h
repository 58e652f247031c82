#pragma once
// The client as start-up wires it (connection, receive task, poll task, event
// log, message list, pages), pointed at a benchmark server on loopback, with
// the message page shown in an offscreen main window.

#include <cstdint>
#include <string>

#include "pages/startup_scope.h"
#include "platform/error.h"

namespace bench {

// Opens the connection and builds everything but the two tasks; the main
// window shows the message page. The scope is never destroyed: the tasks of a
// finished run keep referring to it while the process goes on.
std::pair<StartupScope*, MaybeError> buildClient(std::uint16_t port, const std::string& caFile);

// The scope with only the event log and the pages, no connection: for the
// cases that measure the long lists alone.
StartupScope& buildPagesWithoutConnection();

}  // namespace bench
