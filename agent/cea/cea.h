// The agent's entry: package start-up in its fixed order, the command line, the choice of
// log level and cloud base URL, the manual TUN test and the start of every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cea/flags.h"

namespace cea {

inline constexpr int64_t kDefaultLogLevel = 4;

// Values of the command line, written only on the main thread during start-up.
extern int64_t loglevel;     // requested log level 0-6 (option loglevel)
extern bool malwareEnabled;  // option virusscan: start folder scanning

// Initialises the packages in their fixed order (core services first). Ends the process
// with status 1 when the agent runs without root or another instance holds the lock.
void PackageInit();

// The agent's ten options, with program as the name the usage shows.
FlagSet NewFlagSet(const std::string& program);

// Defines and parses the options of argv (argv[0] is the program), applies them (log
// level, cloud base URL, heartbeat interval, dplane::TlsAddr and dplane::ClusterName,
// scale-test mode) and returns (utunmanual, utunip). Ends the process for -version, -h/-help (status 0), a bad
// option (status 2) and a bad cloud base URL (status 1).
std::pair<int64_t, std::string> parseCmdLineOptions(int argc, char** argv);

// Applies loglevel, or the stored "logLevel" when loglevel lies outside 0-6.
void validateAndSetLogLevel();
// Chooses, checks and stores the cloud base URL ("NONE" forgets the stored one).
void validateAndSetCcpBaseUrl(const std::string& argBaseUrl);
// Manual TUN test mode: the TUN interface with address utunIP and the binding-request
// client (servers dplane::TlsAddr, cluster dplane::ClusterName, node id 99, source utunIP).
// Ends the process with status 3 when utunIP is not an address.
void utunTest(int64_t utunManual, const std::string& utunIP);

// Raises the soft limit of open descriptors to the hard limit (every tunnel, local
// connection and scan holds descriptors). Returns the line to log: both limits before and
// the soft limit after, or why it could not be raised.
std::string RaiseDescriptorLimit();

// The allocator's bounds, set before any thread starts: at most kMallocArenas arenas shared
// by all threads, and blocks from kMallocMapThreshold bytes on mapped on their own and free
// space above kMallocTrimThreshold at an arena's end given back at once. (Left alone, every
// thread that allocates gets an arena, up to eight per core, each keeping the free space at
// its end, and both thresholds grow with the largest block freed: after a large
// configuration a hundred tunnel threads left tens of megabytes resident that no trim
// returns.) A bound the environment sets (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES) is left to it. Returns the line to log.
inline constexpr int kMallocArenas = 4;
inline constexpr int kMallocTrimThreshold = 128 * 1024;
inline constexpr int kMallocMapThreshold = 128 * 1024;
std::string BoundAllocator();

// The entry point: package start-up, then the entry steps; waits while the local
// services run, so it ends only through a signal, a fatal entry or a start-up refusal.
int Main(int argc, char** argv);

}  // namespace cea
