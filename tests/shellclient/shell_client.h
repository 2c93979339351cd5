// A client of the agent's diagnostic shell for tests: one TCP connection, calls sent in the
// shell encoding, replies read back and matched by sequence number by the caller.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "dplaneshell/records.h"
#include "dplaneshell/wire.h"

namespace shellclient {

using dplaneshell::Type;
using dplaneshell::Value;

struct Reply {
  std::string method;
  uint64_t seq = 0;
  std::string error;
  Value body;  // the command's reply record, or the empty record when error is set
};

class ShellClient {
 public:
  ShellClient();
  ~ShellClient();
  ShellClient(const ShellClient&) = delete;
  ShellClient& operator=(const ShellClient&) = delete;

  // host: an IPv4 or IPv6 address.
  bool Connect(const std::string& host, unsigned port, std::string* err);
  // Takes over a connected socket.
  void Adopt(int fd) {
    Close();
    fd_ = fd;
  }
  void Close();
  int fd() const { return fd_; }

  // Sends one call (definitions first as needed) without waiting for its reply.
  bool Send(const std::string& method, uint64_t seq, const Value& request, std::string* err);
  // Sends bytes as they are (hostile input).
  bool SendRaw(const std::string& bytes);
  // The encoder of this connection, for building a call by hand.
  dplaneshell::Encoder& encoder() { return enc_; }

  // Reads the next reply; its body is decoded with the reply type of its command (the 26
  // commands, or one named by ExpectReply). False on time-out, end of stream or bad input.
  bool Receive(Reply* r, std::string* err, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Send, then Receive.
  bool Call(const std::string& method, const Value& request, Reply* r, std::string* err,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void ExpectReply(const std::string& method, const Type* reply) { replies_[method] = reply; }
  // Whether the peer has closed the connection (waits up to timeout for the end).
  bool PeerClosed(std::chrono::milliseconds timeout);

 private:
  bool readValue(const Type* want, Value* out, std::string* err, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  uint64_t nextSeq_ = 0;
  dplaneshell::TypeNumbers numbers_;
  dplaneshell::Encoder enc_{&numbers_};
  dplaneshell::Decoder dec_{dplaneshell::DecodeLimits{uint64_t(1) << 30, size_t(1) << 26, 64}};
  std::string buf_;
  std::map<std::string, const Type*> replies_;
};

// A request record from "Field=value" words: integers, true/false, text; a list of records
// takes comma-separated values of its first field, a list of strings comma-separated texts.
bool BuildRequest(const Type& t, const std::vector<std::string>& words, Value* out, std::string* err);
// A value as JSON text (records as objects in field order, times as Unix seconds with
// fraction, the never-set time as null).
std::string ToJson(const Value& v);

}  // namespace shellclient
