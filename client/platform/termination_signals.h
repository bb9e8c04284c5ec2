#pragma once

#include <functional>

namespace velmira {

// The system's requests to end the program (SIGTERM from a service manager
// or `kill`, SIGINT from a terminal) as calls on the event loop, so the
// program closes as when the user closes its window: the acceptance bridge
// removes its discovery file, stores finish their writes. Without this the
// default action ends the process on the spot.
//
// `onRequest` runs on the thread that installed it, once per signal; the
// handler itself only writes a byte to a pipe. Installing again replaces the
// callback. Where the platform has no such signals nothing is installed.
void installTerminationHandler(std::function<void()> onRequest);

} // namespace velmira
