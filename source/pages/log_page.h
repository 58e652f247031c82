#pragma once
// The log page: the event log in the main window, and saving it to a file.

#include <ctime>
#include <string>

#include "eventlog/line_store.h"
#include "pages/startup_scope.h"
#include "platform/error.h"

// The page function showLogs.
PageFunction makeShowLogs(StartupScope& scope);

// The saving action behind "Download Logs": writes every text of logSlice() to
// a file in the working folder named by the local time, and reports a failure
// in an error window.
void downloadLogs();

// What a save writes: each text's bytes, each followed by one line feed.
std::string logFileContent(const LineStore& lines);

// The file name for a save made at `now`: "YYYY-MM-DD-HH:MM:SS-quorvel-log.txt".
std::string logFileName(std::time_t now);

// Opens a new window titled "ERROR" whose one label reads "There has been an
// error: " and the error's text. It lives until the user closes it.
void showFileError(const Error& fileError);
