#pragma once
// The username page: asks for the name put in front of every message sent.
// Its first build also switches the event log on.

#include <QString>

#include "pages/startup_scope.h"

// The page function usernameFunc.
PageFunction makeUsernameFunc(StartupScope& scope);

// True when the text is empty or holds white space only: the characters with
// Unicode's White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), no other.
bool isBlankUsername(const QString& text);
