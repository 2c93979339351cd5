// What the local HTTP services hand a route handler: the request and a response writer.
//
// Both are plain values so that packages above common can write handlers without seeing
// the server. A ResponseWriter built without a server behind it records the answer
// (status, headers, body), which is how unit tests of handlers look at what they wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// Header fields: names compared without regard to case, order and repeats kept.
class Header {
 public:
  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decoded query or form values: every key with its values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=x+y" form encoding: "+" is a blank, %XX is decoded; a pair holding ";"
// or a bad escape is skipped.
Values ParseQuery(std::string_view rawQuery);
// The first value of key, "" when absent.
std::string FirstValue(const Values& v, std::string_view key);

struct Request {
  std::string method;    // as sent, any token ("GET", "POST", "PROPFIND", ...)
  std::string target;    // the request target as sent
  std::string path;      // percent-decoded path
  std::string rawQuery;  // text after "?", not decoded
  int version = 11;      // 10 or 11
  Header header;
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:53122" or "[::1]:53122"
  uint16_t localPort = 0;  // the port the connection came in on; 0 when not from a socket
  // The connection's socket, open while the handler runs (to tell whose the peer is:
  // util::LocalPeerUid); -1 when not from a socket. A handler neither closes nor keeps it.
  int fd = -1;
  bool tls = false;

  Values Query() const { return ParseQuery(rawQuery); }
  // The caller's address is a loopback address (an IPv4-mapped one included).
  bool RemoteIsLoopback() const;
};

class ResponseWriter {
 public:
  // Sends the head and the body written so far (final=false) or the rest (final=true).
  using Sender = std::function<bool(const ResponseWriter& w, std::string_view chunk, bool first, bool final)>;

  ResponseWriter() = default;
  explicit ResponseWriter(Sender sender) : sender_(std::move(sender)) {}

  Header& header() { return header_; }
  const Header& header() const { return header_; }
  // The first call fixes the status; later calls are ignored, as is any call after Flush.
  void WriteHeader(int status);
  // Appends to the body (status 200 unless WriteHeader came first).
  void Write(std::string_view data);
  // Sends what is written so far at once; later writes follow on the same answer.
  void Flush();

  int status() const { return status_ == 0 ? 200 : status_; }
  bool headerWritten() const { return status_ != 0; }
  bool flushed() const { return flushed_; }
  // The body written (and not yet sent, once flushed with a server behind it).
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

  // Completes the answer: called once by the server after the handler returns.
  bool Finish();
  // A Content-Type for body as a browser would guess it ("text/plain; charset=utf-8", ...).
  static std::string DetectContentType(std::string_view body);

 private:
  Sender sender_;
  Header header_;
  int status_ = 0;
  bool flushed_ = false;
  bool sendFailed_ = false;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;

// Answers 404 with "404 page not found" and a line feed.
void NotFound(ResponseWriter& w, const Request& r);

// The path in clean form: leading "/", no doubled "/", no "." or ".." segments, a trailing
// "/" kept when the path had one.
std::string CleanPath(std::string_view p);

// Percent-decodes a path; false on a bad escape.
bool UnescapePath(std::string_view in, std::string& out);

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace common
