// Start-up of the core services, run once on the main thread before the entry point:
// prints "init utils - 1", refuses to run without root (status 1), takes the
// single-instance lock (status 1 when another instance holds it), sets up logging,
// creates the properties file, empties the message list and creates the device UUID
// on the first start.
#pragma once

namespace util {

void Init();

}  // namespace util
