#pragma once
// The one hand-over into the UI thread. Functions queued here run on the UI
// thread one at a time, in the order they were queued, never inside the call
// that queued them (also when called on the UI thread itself). Never waits.
// Needs the application object to exist.

#include <functional>

void runOnUiThread(std::function<void()> fn);
