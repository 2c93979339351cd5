// SIGINT and SIGTERM: one signal thread cleans the data plane up and ends the agent with
// status 0. Until it is armed, the signals keep their default action.
#pragma once

namespace cea {

// Installs the handlers and starts the signal thread; later calls do nothing.
void StartSignalHandling();

// What the signal thread does before the process ends: internet redirection off, the data
// plane cleared, the TUN interface removed, the time stored as "signalHdlrTime".
void CleanupOnSignal();

}  // namespace cea
