// Client of the local virus-scanning daemon over its Unix socket. Every request opens its
// own connection and sends one command in the daemon's null-terminated form ("zPING\0",
// "zVERSION\0", "zSCAN <path>\0"), so a path with a line break cannot split a command.
// The daemon's identity is checked before a reply is trusted: any local user can create a
// socket in /tmp, so the peer must run as root or as the daemon's own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dplane {

inline constexpr const char* kClamdSocketDefault = "/tmp/clamd.socket";
inline constexpr const char* kClamdUserDefault = "clamav";
// A SCAN reply holds one record per finding (an archive may hold thousands), each at most a
// path and a name.
inline constexpr size_t kClamdMaxReply = 4 * 1024 * 1024;

// One result record: "<path>: <description> <status>" (status "OK", "FOUND" or "ERROR").
struct ClamdResult {
  std::string path;
  std::string description;
  std::string status;
};

// Splits a reply into records at sep ('\0' for the null-terminated form, '\n' otherwise) and
// each record into path, description and status. sentPath, when the record starts with it
// followed by ": ", fixes where the path ends (a path may itself hold ": ").
std::vector<ClamdResult> ParseClamdReply(std::string_view reply, char sep, std::string_view sentPath = {});

class ClamdClient {
 public:
  struct Options {
    std::string socketPath = kClamdSocketDefault;
    uid_t daemonUid = 0;  // besides root, the uid the daemon may run as
    std::chrono::milliseconds timeout{5000};        // PING, VERSION
    std::chrono::milliseconds scanTimeout{120000};  // one file
  };
  explicit ClamdClient(Options opts) : opts_(std::move(opts)) {}

  // Each returns an error text, empty on success.
  std::string Ping();
  std::string Version(std::string* version);
  std::string Scan(const std::string& absPath, std::vector<ClamdResult>* results);

  const Options& options() const { return opts_; }

 private:
  // untilClose: the reply may hold many records and ends when the daemon closes; otherwise it
  // is one record and ends at its null.
  std::string Request(const std::string& command, std::chrono::milliseconds timeout, bool untilClose,
                      std::string* reply);
  Options opts_;
};

// The settings: CEA_CLAMD_SOCKET (socket path) and CEA_CLAMD_USER (the daemon's user name,
// looked up in the user database; root is always trusted).
ClamdClient::Options ClamdOptionsFromEnvironment();

}  // namespace dplane
