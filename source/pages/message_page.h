#pragma once
// The message page: the message list, an entry with its "Submit" button, and
// the sidebar to the other pages.

#include <cstddef>
#include <string_view>

#include "pages/startup_scope.h"
#include "protocol/requests.h"

// What stands between the user name and the entry's text in every message.
inline constexpr std::string_view messagePrefixSeparator = ": ";

// The longest user name, in bytes of UTF-8, with which a message can still be
// sent: the name and ": " fill the largest message (maxSendDataLength), and
// the entry's text can only be empty.
inline constexpr std::size_t maxUsernameBytes = maxSendDataLength - messagePrefixSeparator.size();

// The page function showMain.
PageFunction makeShowMain(StartupScope& scope);
