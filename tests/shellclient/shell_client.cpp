/*
 * Implements the test client for the diagnostic shell. Connect opens a TCP socket to a numeric
 * address. Send writes a request header record followed by the request record, both in the
 * connection's encoding. Receive reads a response header, then a body whose type comes from
 * ExpectReply or the command table. Bytes received past one message stay in buf_ for the next
 * read. BuildRequest turns "Field=value" words into a request record, and ToJson prints any value.
 */
#include "shell_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace shellclient {

using dplaneshell::Kind;

ShellClient::ShellClient() = default;
ShellClient::~ShellClient() { Close(); }

// Closes any earlier socket first, then tries the text as IPv4 and then as IPv6, with no name
// lookup. The port is cut to 16 bits, so 65537 becomes 1.
bool ShellClient::Connect(const std::string& host, unsigned port, std::string* err) {
  Close();
  sockaddr_storage ss{};
  socklen_t len;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    *err = "not an address: " + host;
    return false;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The error text is built before Close, so errno still holds the socket or connect failure.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *err = std::string("connect: ") + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

void ShellClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops until every byte is written and retries EINTR. MSG_NOSIGNAL makes a closed peer show up as
// a false return with errno set, instead of a SIGPIPE.
bool ShellClient::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ShellClient::Send(const std::string& method, uint64_t seq, const Value& request, std::string* err) {
  Value hdr = Value::Zero(dplaneshell::kRequestType);
  hdr.Set("ServiceMethod", method).Set("Seq", seq);
  std::string out;
  // Both records go into one buffer and one SendRaw, so a failed encode sends nothing.
  if (!enc_.Encode(hdr, out, err) || !enc_.Encode(request, out, err)) return false;
  if (!SendRaw(out)) {
    *err = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Each pass first tries to take a whole message from buf_ and only reads the socket when none is
// complete. Each pass checks the same deadline.
bool ShellClient::readValue(const Type* want, Value* out, std::string* err,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    uint64_t len = 0;
    int used = dplaneshell::ReadMessageLength(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size(),
                                              dec_.limits().maxMessage, &len);
    // A negative count means the length prefix is malformed or above maxMessage. Zero means the
    // prefix is not fully buffered yet.
    if (used < 0) {
      *err = "bad message length";
      return false;
    }
    // With a 1-byte prefix and len 5, this needs at least 6 buffered bytes.
    if (used > 0 && buf_.size() - static_cast<size_t>(used) >= len) {
      std::string body = buf_.substr(static_cast<size_t>(used), static_cast<size_t>(len));
      buf_.erase(0, static_cast<size_t>(used) + static_cast<size_t>(len));
      auto r = dec_.Message(reinterpret_cast<const uint8_t*>(body.data()), body.size(), want, out, err);
      if (r == dplaneshell::Decoder::Result::Error) return false;
      if (r == dplaneshell::Decoder::Result::Value) return true;
      // A decoder result other than Value or Error yields no value, so the loop goes on to the
      // next message.
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      *err = "time-out";
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // The added millisecond keeps the timeout above zero when less than 1 ms remains (0.4 ms gives
    // 0 + 1 = 1), so poll does not spin.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    // A poll time-out or error goes back to the deadline check.
    if (::poll(&p, 1, ms) <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool ShellClient::Receive(Reply* r, std::string* err, std::chrono::milliseconds timeout) {
  // One deadline covers both the header read and the body read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Value hdr;
  if (!readValue(&dplaneshell::kResponseType, &hdr, err, deadline)) return false;
  r->method = hdr.Str("ServiceMethod");
  r->seq = hdr.Uint("Seq");
  r->error = hdr.Str("Error");
  // When the header carries an error, the body is read as the empty record. ExpectReply entries
  // take precedence over the command table, and an unknown method also decodes as empty.
  const Type* want = &dplaneshell::kEmptyType;
  if (r->error.empty()) {
    if (auto it = replies_.find(r->method); it != replies_.end()) {
      want = it->second;
    } else if (const auto* c = dplaneshell::FindCommand(r->method)) {
      want = c->reply;
    }
  }
  return readValue(want, &r->body, err, deadline);
}

bool ShellClient::Call(const std::string& method, const Value& request, Reply* r, std::string* err,
                       std::chrono::milliseconds timeout) {
  // The sequence number advances even when the send fails. On a mismatch, r is still filled with
  // the reply that came.
  uint64_t seq = nextSeq_++;
  if (!Send(method, seq, request, err)) return false;
  if (!Receive(r, err, timeout)) return false;
  if (r->seq != seq) {
    *err = "reply for another call";
    return false;
  }
  return true;
}

// Any data that arrives is read and dropped. The method returns true at end of stream or on a recv
// error, and false once the deadline passes.
bool ShellClient::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(&p, 1, ms) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return !(n < 0 && errno == EINTR);
  }
}

namespace {

// The empty check is needed because strtoll on "" leaves end at the terminator with no errno. Base
// 0 accepts "0x10" as 16 and "010" as 8. Trailing text or an out-of-range value is rejected.
bool ParseInt(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 0);
  if (*end || errno) return false;
  *v = x;
  return true;
}

// Empty pieces are dropped, so "a,,b" gives a and b, and "" gives nothing.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t c = s.find(',', at);
    if (c == std::string::npos) c = s.size();
    if (c > at) out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  return out;
}

// Bool accepts only lowercase true and false. Uint fields take the same signed parse as Int. Every
// other kind ends in the error.
bool SetScalar(Value& f, const std::string& text, std::string* err) {
  int64_t x;
  switch (f.type->kind) {
    case Kind::Bool:
      if (text != "true" && text != "false") break;
      f.b = text == "true";
      return true;
    case Kind::Int:
    case Kind::Uint:
      if (!ParseInt(text, &x)) break;
      f.SetInt(x);
      return true;
    case Kind::String:
    case Kind::Bytes:
      f.s = text;
      return true;
    default:
      break;
  }
  *err = "bad value " + text + " for a field of type " + f.type->name;
  return false;
}

}  // namespace

// Starts from a zero record, so fields that are not named stay zero. A repeated scalar field keeps
// its last value, and a repeated list field appends. The split happens at the first '=', so a
// value may contain '='.
bool BuildRequest(const Type& t, const std::vector<std::string>& words, Value* out, std::string* err) {
  *out = Value::Zero(t);
  for (const auto& w : words) {
    auto eq = w.find('=');
    if (eq == std::string::npos) {
      *err = "expected Field=value: " + w;
      return false;
    }
    std::string name = w.substr(0, eq), text = w.substr(eq + 1);
    int fi = t.FieldIndex(name);
    if (fi < 0) {
      *err = "no field " + name + " in " + t.name;
      return false;
    }
    Value& f = out->items[static_cast<size_t>(fi)];
    if (f.type->kind == Kind::List) {
      for (const auto& item : Split(text)) {
        Value e = Value::Zero(*f.type->elem);
        // For a list of records, only the first field of each element is set. items.at throws if
        // the record has no fields.
        Value& target = e.type->kind == Kind::Record ? e.items.at(0) : e;
        if (!SetScalar(target, item, err)) return false;
        f.items.push_back(std::move(e));
      }
    } else if (!SetScalar(f, text, err)) {
      return false;
    }
  }
  return true;
}

namespace {

nlohmann::ordered_json Json(const Value& v) {
  switch (v.type->kind) {
    case Kind::Bool:
      return v.b;
    case Kind::Int:
      return v.i;
    case Kind::Uint:
      return v.u;
    case Kind::String:
    case Kind::Bytes:
      return v.s;
    case Kind::Time:
      if (!v.t.set) return nullptr;
      // Shifts internal seconds to Unix seconds and adds nanoseconds as a fraction.
      return double(v.t.sec - dplaneshell::WireTime::kUnixToInternal) + v.t.nsec / 1e9;
    case Kind::List:
    case Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.items) a.push_back(Json(e));
      return a;
    }
    case Kind::Record: {
      auto o = nlohmann::ordered_json::object();
      for (size_t i = 0; i < v.items.size(); ++i) o[v.type->fields[i].name] = Json(v.items[i]);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

// The indent of -1 gives one line. Invalid UTF-8 is replaced with U+FFFD instead of throwing.
std::string ToJson(const Value& v) { return Json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace shellclient
