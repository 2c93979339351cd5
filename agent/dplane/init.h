// Start-up of the data plane package, run once on the main thread after the core
// services' start-up and before the entry point: announces the packet infrastructure.
#pragma once

namespace dplane {

void Init();

}  // namespace dplane
