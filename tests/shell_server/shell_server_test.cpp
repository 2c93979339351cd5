// The shell server in this process on a free loopback port, driven by the test client: a
// table of hostile inputs after each of which the next call is still answered, replies that
// overtake each other on one connection, the bounds on connections, and the rules of the
// commands that need no root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "dplaneshell/server.h"
#include "shell_client.h"
#include "util/log.h"
#include "util/testutil.h"

namespace {

using dplaneshell::FieldDef;
using dplaneshell::Kind;
using dplaneshell::Type;
using dplaneshell::Value;
using shellclient::Reply;
using shellclient::ShellClient;
using namespace std::chrono_literals;
// What a test waits for an answer or a state; the limit only ends a test that would hang.
constexpr std::chrono::milliseconds kWait = util::testing::kWaitLimit;

Type Rec(std::string name, std::vector<FieldDef> fields) {
  Type t{Kind::Record, std::move(name)};
  t.fields = std::move(fields);
  return t;
}
Type ListOf(const Type& elem) {
  Type t{Kind::List, "[]" + elem.name};
  t.elem = &elem;
  return t;
}

const Type kNames = ListOf(dplaneshell::kStringType);
const Type kSlowReq = Rec("SlowRequest", {{"Ms", &dplaneshell::kInt64Type}});
const Type kSlowRep = Rec("SlowResponse", {{"Done", &dplaneshell::kStringType}, {"Ok", &dplaneshell::kBoolType}});
const Type kListsReq = Rec("ListsRequest", {{"Names", &kNames}});
const Type kListsRep = Rec("ListsResponse", {{"Count", &dplaneshell::kInt64Type}});

unsigned FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::atomic<int> g_busyNow{0}, g_busyMax{0};
// Ends every Test.Busy call at once: a test that needs calls running throughout gives them a
// long time and lets them go when it is done, however slowly the machine runs it.
std::atomic<bool> g_releaseBusy{false};

// The shell's commands plus the test's own: a slow one, one with a list, one that throws, a big one.
dplaneshell::Registry TestRegistry() {
  dplaneshell::Registry r = dplaneshell::ShellRegistry();
  dplaneshell::Register(r, "Test.Slow", {&kSlowReq, &kSlowRep, [](const Value& req, Value& rep) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(req.Int("Ms")));
                                           rep.Set("Done", "slept").Set("Ok", true);
                                           return std::string();
                                         }});
  dplaneshell::Register(r, "Test.Lists", {&kListsReq, &kListsRep, [](const Value& req, Value& rep) {
                                            rep.Set("Count", static_cast<int64_t>(req["Names"].items.size()));
                                            return std::string();
                                          }});
  dplaneshell::Register(r, "Test.Boom", {&kSlowReq, &kSlowRep, [](const Value&, Value&) -> std::string {
                                           throw std::runtime_error("boom");
                                         }});
  // A reply of Ms bytes.
  dplaneshell::Register(r, "Test.Big", {&kSlowReq, &kSlowRep, [](const Value& req, Value& rep) {
                                          rep.Set("Done", std::string(static_cast<size_t>(req.Int("Ms")), 'x'));
                                          return std::string();
                                        }});
  // Like Slow (or until g_releaseBusy), and keeps the largest number of its calls that ran at once.
  dplaneshell::Register(r, "Test.Busy", {&kSlowReq, &kSlowRep, [](const Value& req, Value& rep) {
                                           int now = ++g_busyNow;
                                           for (int m = g_busyMax.load(); now > m && !g_busyMax.compare_exchange_weak(m, now);) {
                                           }
                                           auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.Int("Ms"));
                                           while (!g_releaseBusy.load() && std::chrono::steady_clock::now() < end) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                           }
                                           --g_busyNow;
                                           rep.Set("Ok", true);
                                           return std::string();
                                         }});
  return r;
}

class ShellServer : public ::testing::Test {
 protected:
  void StartServer(dplaneshell::ServerLimits limits) {
    util::log::SetLevel(util::LogLevel::Error);
    server_ = std::make_unique<dplaneshell::Server>(TestRegistry(), limits);
    port_ = FreePort();
    server_->Port = port_;
    thread_ = std::thread([this] { startErr_ = server_->Start(); });
    ASSERT_TRUE(server_->WaitListening(kWait)) << startErr_;
  }
  void SetUp() override {
    g_releaseBusy = false;
    StartServer(Limits());
  }
  // Four slots; the time-outs as shipped, which a loaded machine never reaches here.
  virtual dplaneshell::ServerLimits Limits() const {
    dplaneshell::ServerLimits l;
    l.maxConnections = 4;
    return l;
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  std::unique_ptr<ShellClient> Connect() {
    auto c = std::make_unique<ShellClient>();
    std::string err;
    EXPECT_TRUE(c->Connect("127.0.0.1", port_, &err)) << err;
    c->ExpectReply("Test.Slow", &kSlowRep);
    c->ExpectReply("Test.Lists", &kListsRep);
    return c;
  }
  // A ping on c is answered.
  void ExpectPingAnswered(ShellClient& c) {
    Value req = Value::Zero(*dplaneshell::FindCommand("PingHandler.PingExecute")->request);
    req.Set("Name", "x");
    Reply r;
    std::string err;
    ASSERT_TRUE(c.Call("PingHandler.PingExecute", req, &r, &err, kWait)) << err;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body.Str("Message"), "CEA acknowledged");
  }

  std::unique_ptr<dplaneshell::Server> server_;
  std::thread thread_;
  std::string startErr_;
  unsigned port_ = 0;
};

// Short time-outs, for the tests that wait for them.
class ShellServerTimeouts : public ShellServer {
 protected:
  dplaneshell::ServerLimits Limits() const override {
    dplaneshell::ServerLimits l = ShellServer::Limits();
    l.messageTimeout = 300ms;
    l.firstCallTimeout = 1s;
    l.idleTimeout = 3s;
    return l;
  }
};

// ---- building hostile bytes ----

std::string U(uint64_t v) {
  std::string s;
  dplaneshell::PutUint(s, v);
  return s;
}
std::string I(int64_t v) {
  std::string s;
  dplaneshell::PutInt(s, v);
  return s;
}
std::string Msg(const std::string& body) { return U(body.size()) + body; }

// The definition messages of t as a peer numbering its types from 1000 sends them.
std::string Defs(const Type& t) {
  dplaneshell::TypeNumbers nums(1000);
  dplaneshell::Encoder enc(&nums);
  std::string out, err;
  enc.Encode(Value::Zero(t), out, &err);
  std::string value = Msg(I(nums.Number(t)) + std::string(1, '\0'));
  return out.substr(0, out.size() - value.size());
}

std::string Header(ShellClient& c, const std::string& method, uint64_t seq) {
  Value h = Value::Zero(dplaneshell::kRequestType);
  h.Set("ServiceMethod", method).Set("Seq", seq);
  std::string out, err;
  c.encoder().Encode(h, out, &err);
  return out;
}

// A request whose unknown field X holds a record holding a record ... depth deep: records
// are always sent, so the value is nested as deep as its type.
std::string Deep(int depth) {
  static std::vector<std::unique_ptr<Type>> chain;
  chain.clear();
  chain.push_back(std::make_unique<Type>(Rec("R", {})));
  for (int i = 1; i < depth; ++i) chain.push_back(std::make_unique<Type>(Rec("R", {{"X", chain.back().get()}})));
  chain.push_back(std::make_unique<Type>(Rec("ListsRequest", {{"Names", &kNames}, {"X", chain.back().get()}})));
  dplaneshell::TypeNumbers nums(1000);
  dplaneshell::Encoder enc(&nums);
  std::string out, err;
  enc.Encode(Value::Zero(*chain.back()), out, &err);
  return out;
}

TEST_F(ShellServerTimeouts, HostileInputLeavesTheShellServing) {
  const Type names = Rec("ListsRequest", {{"Names", &kNames}});
  const Type namesAsInt = Rec("ListsRequest", {{"Names", &dplaneshell::kInt64Type}});
  const Type noMatch = Rec("ListsRequest", {{"Other", &dplaneshell::kStringType}});
  const Type bogusHeader = Rec("Request", {{"Method", &dplaneshell::kStringType}});
  struct Case {
    const char* name;
    std::function<std::string(ShellClient&)> bytes;
    const char* wantError;  // nullptr: the connection is closed without a reply
  } cases[] = {
      {"list count far beyond the message",
       [&](ShellClient& c) {
         return Header(c, "Test.Lists", 1) + Defs(names) + Msg(I(1000) + U(1) + U(uint64_t(1) << 62) + U(0));
       },
       "count larger than the message"},
      {"string length beyond the message",
       [&](ShellClient& c) {
         return Header(c, "Test.Lists", 1) + Defs(names) + Msg(I(1000) + U(1) + U(1) + U(1000000) + "ab" + U(0));
       },
       "count larger than the message"},
      {"integer of nine bytes",
       [&](ShellClient& c) { return Header(c, "Test.Slow", 1) + Defs(kSlowReq) + Msg(I(1000) + U(1) + "\xF7"); },
       "more than 8 bytes"},
      {"truncated value inside its message",
       [&](ShellClient& c) { return Header(c, "Test.Slow", 1) + Defs(kSlowReq) + Msg(I(1000) + U(1) + "\xFE\x01"); },
       "unexpected end"},
      // A definition that fails is the end of its call: the next message starts the next call.
      {"type defined twice",
       [&](ShellClient& c) { return Header(c, "Test.Slow", 1) + Defs(kSlowReq) + Defs(kSlowReq); }, "defined twice"},
      {"type number below 64", [&](ShellClient& c) { return Header(c, "Test.Slow", 1) + Msg(I(-10) + U(0)); },
       "below 64"},
      {"value of a type never defined",
       [&](ShellClient& c) { return Header(c, "Test.Slow", 1) + Msg(I(4242) + U(0)); }, "type mismatch"},
      {"extra bytes after a definition",
       [&](ShellClient& c) {
         std::string d = Defs(kSlowReq);
         std::string body = d.substr(1) + "x";  // one definition message, one byte longer
         return Header(c, "Test.Slow", 1) + Msg(body);
       },
       "extra bytes"},
      {"field declared with another type",
       [&](ShellClient& c) { return Header(c, "Test.Lists", 1) + Defs(namesAsInt) + Msg(I(1000) + U(0)); },
       "type mismatch"},
      {"no field in common",
       [&](ShellClient& c) { return Header(c, "Test.Lists", 1) + Defs(noMatch) + Msg(I(1000) + U(0)); },
       "no field in common"},
      {"unknown field nested 200 deep",
       [&](ShellClient& c) { return Header(c, "Test.Lists", 1) + Deep(200); },
       "nested too deeply"},
      {"ill-formed command name",
       [&](ShellClient& c) { return Header(c, "ShowStatusHandler", 1) + Defs(kSlowReq) + Msg(I(1000) + U(0)); },
       "rpc: service/method request ill-formed: ShowStatusHandler"},
      {"unknown service",
       [&](ShellClient& c) { return Header(c, "Nope.Method", 1) + Defs(kSlowReq) + Msg(I(1000) + U(0)); },
       "rpc: can't find service Nope.Method"},
      {"unknown method",
       [&](ShellClient& c) { return Header(c, "ShowStatusHandler.Nope", 1) + Defs(kSlowReq) + Msg(I(1000) + U(0)); },
       "rpc: can't find method ShowStatusHandler.Nope"},
      // The body of a call that names no command is read and dropped whatever it holds.
      {"unknown method, body of a type never defined",
       [&](ShellClient& c) { return Header(c, "ShowStatusHandler.Nope", 1) + Msg(I(4242) + U(0)); },
       "rpc: can't find method ShowStatusHandler.Nope"},
      {"unknown service, body a bad definition",
       [&](ShellClient& c) { return Header(c, "Nope.Method", 1) + Msg(I(-10) + U(0)); },
       "rpc: can't find service Nope.Method"},
      {"ill-formed command name, body cut inside its message",
       [&](ShellClient& c) { return Header(c, "ShowStatusHandler", 1) + Defs(kSlowReq) + Msg(I(1000) + U(1) + "\xFE\x01"); },
       "rpc: service/method request ill-formed: ShowStatusHandler"},
      {"a command that throws", [&](ShellClient& c) { return Header(c, "Test.Boom", 1) + Defs(kSlowReq) + Msg(I(1000) + U(0)); },
       "command failed: boom"},
      {"message longer than 1 MiB", [](ShellClient&) { return std::string("\xFD\x10\x00\x01", 4); }, nullptr},
      {"message length of nine bytes", [](ShellClient&) { return std::string("\xF7\x01", 2); }, nullptr},
      {"header of the wrong record", [&](ShellClient&) { return Defs(bogusHeader) + Msg(I(1000) + U(0)); }, nullptr},
      {"header cut off, then silence", [](ShellClient&) { return std::string("\x10\xFF\x82", 3); }, nullptr},
      {"nothing at all", [](ShellClient&) { return std::string(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(c.bytes(*client)));
    if (c.wantError) {
      Reply r;
      std::string err;
      ASSERT_TRUE(client->Receive(&r, &err, kWait)) << err;
      EXPECT_EQ(r.seq, 1u);
      EXPECT_NE(r.error.find(c.wantError), std::string::npos) << r.error;
      EXPECT_TRUE(r.body.items.empty());
      ExpectPingAnswered(*client);
    } else {
      EXPECT_TRUE(client->PeerClosed(kWait));
      auto next = Connect();
      ExpectPingAnswered(*next);
    }
  }
}

// A record definition numbered id with a name and `fields` empty field definitions, as a
// message.
std::string RecordDef(int64_t id, const std::string& name, int fields) {
  std::string fl = fields ? "\x01" + U(static_cast<uint64_t>(fields)) + std::string(static_cast<size_t>(fields), '\0') : "";
  const std::string end(1, '\0');
  return Msg(I(-id) + "\x03\x01\x01" + U(name.size()) + name + end + fl + end + end);
}

// What a peer can make the server hold is bounded even when every byte is real: the type
// definitions stored for a connection, and the values built for one request (an empty record
// in a list is one byte on the wire but a whole record in memory).
TEST_F(ShellServer, StoredDefinitionsAndBuiltValuesAreBounded) {
  struct {
    const char* name;
    int defs, nameBytes, fields;
  } floods[] = {
      {"600 definitions with 2000-byte names", 600, 2000, 0},
      {"20 definitions of 500 fields each", 20, 1, 500},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    auto c = Connect();
    ExpectPingAnswered(*c);  // the ping's own types are defined before the flood
    std::string flood = Header(*c, "Test.Slow", 1);
    for (int i = 0; i < f.defs; ++i) flood += RecordDef(2000 + i, std::string(static_cast<size_t>(f.nameBytes), 'n'), f.fields);
    flood += Msg(I(2000) + U(0));
    ASSERT_TRUE(c->SendRaw(flood));
    Reply r;
    std::string err;
    ASSERT_TRUE(c->Receive(&r, &err, kWait)) << err;
    EXPECT_NE(r.error.find("too many type definitions"), std::string::npos) << r.error;
    // The rest of the flood is read as the next call, whose header cannot be decoded.
    EXPECT_TRUE(c->PeerClosed(kWait));
    ExpectPingAnswered(*Connect());
  }

  const dplaneshell::Command& dirs = *dplaneshell::FindCommand("SetClamDRequestHandler.ClamdWork");
  auto c = Connect();
  for (auto [n, ok] : {std::pair<size_t, bool>{1000, true}, {6000, false}}) {
    SCOPED_TRACE(n);
    Value req = Value::Zero(*dirs.request);  // no operation: the folders are only listed
    req["Dirs"].items.assign(n, Value::Zero(dplaneshell::kDirStatType));
    Reply r;
    std::string err;
    ASSERT_TRUE(c->Call(dirs.name, req, &r, &err, kWait)) << err;
    EXPECT_EQ(r.error.empty(), ok) << r.error;
    if (!ok) {
      EXPECT_NE(r.error.find("value too large"), std::string::npos) << r.error;
    }
  }
  ExpectPingAnswered(*c);
}

TEST_F(ShellServer, RepliesLeaveAsCallsFinish) {
  auto c = Connect();
  std::string err;
  Value slow = Value::Zero(kSlowReq);
  slow.Set("Ms", 400);
  Value ping = Value::Zero(*dplaneshell::FindCommand("PingHandler.PingExecute")->request);
  ping.Set("Name", "x");
  ASSERT_TRUE(c->Send("Test.Slow", 7, slow, &err));
  ASSERT_TRUE(c->Send("PingHandler.PingExecute", 8, ping, &err));
  Reply first, second;
  ASSERT_TRUE(c->Receive(&first, &err, kWait)) << err;
  ASSERT_TRUE(c->Receive(&second, &err, kWait)) << err;
  EXPECT_EQ(first.seq, 8u);
  EXPECT_EQ(first.body.Str("Message"), "CEA acknowledged");
  EXPECT_EQ(second.seq, 7u);
  EXPECT_EQ(second.body.Str("Done"), "slept");

  // A peer that leaves while its calls run does not disturb the server.
  ASSERT_TRUE(c->Send("Test.Slow", 9, slow, &err));
  c->Close();
  ExpectPingAnswered(*Connect());
}

// A reply must be taken within the message time-out plus its size at the floor rate. Before,
// each write had the time-out to itself, so a peer that read a little now and then held the
// call's thread and its connection for as long as the reply lasted at its pace.
class ShellSlowReader : public ShellServer {
 protected:
  static constexpr size_t kReply = 16 << 20;  // 2 s at the floor rate below, 3 s with the time-out
  dplaneshell::ServerLimits Limits() const override {
    dplaneshell::ServerLimits l = ShellServer::Limits();
    l.messageTimeout = 1s;
    l.minReplyRate = 8 << 20;
    return l;
  }
  std::unique_ptr<ShellClient> ConnectBig(int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A fixed receive buffer keeps the reader's pace its own, not the kernel's.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto c = std::make_unique<ShellClient>();
    c->Adopt(fd);
    c->ExpectReply("Test.Big", &kSlowRep);
    Value big = Value::Zero(kSlowReq);
    big.Set("Ms", static_cast<int64_t>(kReply));
    std::string err;
    EXPECT_TRUE(c->Send("Test.Big", 1, big, &err)) << err;
    return c;
  }
};

TEST_F(ShellSlowReader, ReplyMustBeTakenAtTheFloorRate) {
  auto slow = ConnectBig(64 << 10);
  // 128 KiB every 200 ms, a dozenth of the floor rate, for longer than the reply may take.
  size_t got = 0;
  bool closed = false;
  std::vector<char> buf(128 << 10);
  auto recvSome = [&](int flags) {
    ssize_t n = ::recv(slow->fd(), buf.data(), buf.size(), flags);
    if (n > 0) got += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    return n;
  };
  // From the reply's first bytes: building and encoding it may take long on a slow machine.
  pollfd first{slow->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, static_cast<int>(kWait.count())), 1);
  for (auto end = std::chrono::steady_clock::now() + 5s; !closed && std::chrono::steady_clock::now() < end;) {
    recvSome(MSG_DONTWAIT);
    std::this_thread::sleep_for(200ms);
  }
  // Then as fast as it can: a connection still served would now get the whole reply.
  while (!closed) {
    pollfd p{slow->fd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    recvSome(0);
  }
  EXPECT_TRUE(closed) << "the slow reader kept its connection";
  EXPECT_LT(got, kReply);

  // A reader at full speed has its reply whole.
  auto fast = ConnectBig(0);
  Reply r;
  std::string err;
  ASSERT_TRUE(fast->Receive(&r, &err, kWait)) << err;
  EXPECT_EQ(r.body.Str("Done").size(), kReply);
  ExpectPingAnswered(*fast);
}

// Calls of one connection run side by side, but no more of them than the bound: the server
// stops reading until one has finished.
TEST_F(ShellServer, CallsInFlightAreBounded) {
  auto c = Connect();
  c->ExpectReply("Test.Busy", &kSlowRep);
  Value busy = Value::Zero(kSlowReq);
  busy.Set("Ms", 150);
  std::string err;
  g_busyMax = 0;
  for (uint64_t seq = 0; seq < 20; ++seq) ASSERT_TRUE(c->Send("Test.Busy", seq, busy, &err)) << err;
  for (int i = 0; i < 20; ++i) {
    Reply r;
    ASSERT_TRUE(c->Receive(&r, &err, kWait)) << err;
    EXPECT_TRUE(r.body.Bool("Ok"));
  }
  EXPECT_LE(g_busyMax.load(), 8);
  EXPECT_GE(g_busyMax.load(), 2);
}

// A call whose body fails in a definition is answered with that error at once; a call sent
// right behind it in the same write is read from its own first message and answered after it.
TEST_F(ShellServer, FailedDefinitionEndsOnlyItsOwnCall) {
  const std::string longer = Defs(kSlowReq).substr(1) + "x";  // one definition message, one byte longer
  struct {
    const char* what;
    std::string defs;
    const char* wantError;
  } cases[] = {
      {"type defined twice", Defs(kSlowReq) + Defs(kSlowReq), "defined twice"},
      {"type number below 64", Msg(I(-10) + U(0)), "below 64"},
      {"extra bytes after a definition", Msg(longer), "extra bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    Value ping = Value::Zero(*dplaneshell::FindCommand("PingHandler.PingExecute")->request);
    ping.Set("Name", "x");
    std::string bytes = Header(*client, "Test.Slow", 1) + c.defs;
    bytes += Header(*client, "PingHandler.PingExecute", 2);  // after the first: it defines nothing more
    std::string err;
    ASSERT_TRUE(client->encoder().Encode(ping, bytes, &err)) << err;
    ASSERT_TRUE(client->SendRaw(bytes));
    Reply first, second;
    ASSERT_TRUE(client->Receive(&first, &err, kWait)) << err;
    EXPECT_EQ(first.seq, 1u);
    EXPECT_NE(first.error.find(c.wantError), std::string::npos) << first.error;
    ASSERT_TRUE(client->Receive(&second, &err, kWait)) << err;
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.body.Str("Message"), "CEA acknowledged");
  }
}

// A connection has a fixed time for its first call, however it spends it; once it has made
// one, it may wait the idle time-out between calls.
TEST_F(ShellServerTimeouts, FirstCallHasAFixedTime) {
  auto silent = Connect();
  auto dribbler = Connect();  // whole definition messages, one every 100 ms, never a call
  auto caller = Connect();
  ExpectPingAnswered(*caller);
  auto start = std::chrono::steady_clock::now();
  // However long the machine keeps the server from its timer, the dribbler goes on sending.
  bool dribblerClosed = false;
  for (int i = 0; !dribblerClosed && std::chrono::steady_clock::now() - start < kWait; ++i) {
    dribbler->SendRaw(RecordDef(2000 + i, "n", 0));
    dribblerClosed = dribbler->PeerClosed(100ms);
  }
  EXPECT_TRUE(dribblerClosed) << "a peer that keeps sending definitions kept its connection";
  EXPECT_TRUE(silent->PeerClosed(kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ExpectPingAnswered(*caller);
}

// The slots for connections, at their real number.
class ShellSlots : public ShellServer {
 protected:
  void SetUp() override {
    g_releaseBusy = false;
    dplaneshell::ServerLimits l;
    l.firstCallTimeout = 30s;  // here only making room frees a slot
    StartServer(l);
  }
  static int ConnectSilently(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Peers that connect and say nothing cannot keep a caller out, however many they are: each
// new connection closes the one that has waited longest without a call.
TEST_F(ShellSlots, SilentPeersCannotKeepACallerOut) {
  constexpr int kSilent = 1000;
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit more = old;
  more.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &more);
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ConnectSilently(port_);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    silent.push_back(fd);
  }
  auto c = Connect();
  ExpectPingAnswered(*c);
  EXPECT_GE(server_->EvictedConnections(), static_cast<uint64_t>(kSilent + 1 - 16));
  EXPECT_EQ(server_->RefusedConnections(), 0u);
  for (int fd : silent) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// The connection closed to make room is the one that has waited longest since its last call
// (or its accept), and never one with a call running.
TEST_F(ShellSlots, MakesRoomFromTheLongestWaiting) {
  auto busy = Connect();  // the oldest connection, with a call running throughout
  busy->ExpectReply("Test.Busy", &kSlowRep);
  std::string err;
  Value slow = Value::Zero(kSlowReq);
  slow.Set("Ms", 60000);  // until released below
  g_busyNow = 0;
  ASSERT_TRUE(busy->Send("Test.Busy", 1, slow, &err)) << err;
  ASSERT_TRUE(util::testing::WaitUntil([] { return g_busyNow.load() == 1; }));
  auto old = Connect();
  ExpectPingAnswered(*old);
  std::vector<std::unique_ptr<ShellClient>> quiet;
  for (int i = 0; i < 14; ++i) quiet.push_back(Connect());
  ExpectPingAnswered(*quiet.back());  // all 16 are in
  EXPECT_EQ(server_->EvictedConnections(), 0u);

  auto first = Connect();
  ExpectPingAnswered(*first);
  EXPECT_TRUE(old->PeerClosed(kWait));
  auto second = Connect();
  ExpectPingAnswered(*second);
  EXPECT_TRUE(quiet[0]->PeerClosed(kWait));
  EXPECT_FALSE(quiet[1]->PeerClosed(100ms));
  EXPECT_EQ(g_busyNow.load(), 1) << "the call ran throughout";
  g_releaseBusy = true;
  Reply r;
  ASSERT_TRUE(busy->Receive(&r, &err, kWait)) << err;
  EXPECT_TRUE(r.body.Bool("Ok"));
}

// With a call running on every connection there is nothing to close: a new connection is
// refused until a slot frees.
TEST_F(ShellServer, ConnectionsWithRunningCallsAreKept) {
  std::vector<std::unique_ptr<ShellClient>> held;
  Value slow = Value::Zero(kSlowReq);
  slow.Set("Ms", 60000);  // until released below
  std::string err;
  g_busyNow = 0;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect());
    held.back()->ExpectReply("Test.Busy", &kSlowRep);
    ASSERT_TRUE(held.back()->Send("Test.Busy", 1, slow, &err)) << err;
  }
  ASSERT_TRUE(util::testing::WaitUntil([] { return g_busyNow.load() == 4; }));
  auto extra = Connect();
  EXPECT_TRUE(extra->PeerClosed(kWait)) << "a fifth connection was served";
  EXPECT_GE(server_->RefusedConnections(), 1u);
  EXPECT_EQ(server_->EvictedConnections(), 0u);
  EXPECT_EQ(g_busyNow.load(), 4) << "the calls ran throughout";
  g_releaseBusy = true;
  for (auto& h : held) {
    Reply r;
    ASSERT_TRUE(h->Receive(&r, &err, kWait)) << err;
  }
  // The calls have ended: a new connection makes room.
  auto next = Connect();
  ExpectPingAnswered(*next);
}

// Out of descriptors, accept fails; the server waits and serves the connection later.
TEST_F(ShellServer, AcceptSurvivesRunningOutOfDescriptors) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // The lowest free descriptor number: with the limit there, no descriptor can be opened.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  util::testing::WaitUntil([&] { return server_->TransientAcceptErrors() > 0; });
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(rc, 0) << std::strerror(errno);
  EXPECT_GT(server_->TransientAcceptErrors(), 0u);
  ShellClient c;
  c.Adopt(s);
  ExpectPingAnswered(c);
}

// Several peers, each with calls in flight at once, over commands that read and change shared
// state (counters, log level, keepalive settings, location, the data plane's views): every
// call is answered once, with its own sequence number.
TEST_F(ShellServer, ConcurrentCallsAreAnsweredOnce) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
      {"ShowCountersHandler.CounterList", {"CounterType=0"}},
      {"ClearCountersHandler.Clear", {}},
      {"ShowCountersHandler.CounterList", {"CounterType=1"}},
      {"SetLogLevelHandler.SetLogLevel", {"PresentLogLevel=2"}},
      {"ShowLogLevelHandler.ShowLogLevel", {}},
      {"TunnelKeepaliveHandler.TunnelKeepaliveExecute", {"Disable=0", "Interval=10"}},
      {"ShowCovxlanTunnelHandler.CovxlanTunnelList", {"TunnelId=0"}},
      {"ShowTlsHandler.ShowTls", {}},
      {"ShowCovxlanOverlayHandler.OverlayRouteList", {}},
      {"ShowCoflowtableHandler.FlowList", {}},
      {"ClearCoflowtableHandler.ClearList", {}},
      {"ShowUnderlayRequestHandler.RouteList", {}},
      {"ShowStatusHandler.ShowStatus", {}},
      {"ShowVersionHandler.ShowVersion", {}},
      {"ShowHealthpingStatusHandler.ShowHealthpingStatus", {}},
      {"ShowHealthpingRecordHandler.ShowHealthpingRecord", {}},
      {"ShowLocationHandler.ShowLocation", {}},
  };
  constexpr int kPeers = 4, kRounds = 3;
  std::vector<std::thread> peers;
  std::atomic<int> answered{0};
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&] {
      auto c = Connect();
      std::string err;
      uint64_t seq = 0;
      std::map<uint64_t, std::string> pending;
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& [method, words] : calls) {
          Value req;
          ASSERT_TRUE(shellclient::BuildRequest(*dplaneshell::FindCommand(method)->request, words, &req, &err));
          ASSERT_TRUE(c->Send(method, seq, req, &err)) << err;
          pending[seq++] = method;
        }
        while (!pending.empty()) {
          Reply rep;
          ASSERT_TRUE(c->Receive(&rep, &err, kWait)) << err;
          auto it = pending.find(rep.seq);
          ASSERT_NE(it, pending.end()) << "reply for seq " << rep.seq << " twice or never asked";
          EXPECT_EQ(rep.method, it->second);
          EXPECT_EQ(rep.error, "");
          pending.erase(it);
          ++answered;
        }
      }
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(answered.load(), kPeers * kRounds * static_cast<int>(calls.size()));
  util::log::SetLevel(util::LogLevel::Error);
}

TEST(ShellServerStart, RefusesPortZeroAndATakenPort) {
  dplaneshell::Server s;
  s.Port = 0;
  EXPECT_EQ(s.Start(), "port must be specified");

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  dplaneshell::Server taken;
  taken.Port = ntohs(a.sin_port);
  EXPECT_NE(taken.Start().find("Address already in use"), std::string::npos);
  ::close(fd);
}

// The rules of commands that change nothing outside the process.
TEST_F(ShellServer, CommandRules) {
  auto c = Connect();
  auto call = [&](const std::string& method, std::vector<std::string> words) {
    Value req;
    std::string err;
    EXPECT_TRUE(shellclient::BuildRequest(*dplaneshell::FindCommand(method)->request, words, &req, &err)) << err;
    Reply r;
    EXPECT_TRUE(c->Call(method, req, &r, &err, kWait)) << err;
    return r;
  };
  EXPECT_EQ(call("PingHandler.PingExecute", {}).error, "A name must be specified");
  EXPECT_EQ(call("PgiHandler.PgiList", {}).error, "A name must be specified");
  EXPECT_EQ(shellclient::ToJson(call("PgiHandler.PgiList", {"Cidr=10.0.0.0/8"}).body),
            R"({"Pgis":[{"Cidr":"75.0.0.110","Pgi":100},{"Cidr":"80.0.0.110","Pgi":200}],"Ok":true})");

  // Log level: unchanged and out of range answer false; out of range falls back to Error.
  util::log::SetLevel(util::LogLevel::Info);
  struct {
    const char* level;
    const char* trace;
    bool ok;
    int64_t after;
    const char* name;
    int64_t packetLevel;
  } levels[] = {
      {"4", "true", false, 4, "Info", 1}, {"5", "false", true, 5, "Debug", 0}, {"7", "false", false, 2, "Error", 0},
      {"-1", "true", false, 2, "Error", 1}, {"6", "false", true, 6, "Trace", 0},
  };
  for (const auto& l : levels) {
    SCOPED_TRACE(l.level);
    Reply set = call("SetLogLevelHandler.SetLogLevel",
                     {std::string("PresentLogLevel=") + l.level, std::string("Packettrace=") + l.trace});
    EXPECT_EQ(set.body.Bool("Ok"), l.ok);
    Reply show = call("ShowLogLevelHandler.ShowLogLevel", {});
    EXPECT_EQ(show.body.Int("PresentLogLevel"), l.after);
    EXPECT_EQ(show.body.Str("PresentLogLevelStr"), l.name);
    EXPECT_EQ(show.body.Int("PacketLogLevel"), l.packetLevel);
  }
  util::log::SetLevel(util::LogLevel::Error);

  // Keepalive settings: a pause below one second is raised to one.
  call("StunKeepaliveHandler.StunKaExecute", {"Disable=1", "Interval=0"});
  Reply tls = call("ShowTlsHandler.ShowTls", {});
  EXPECT_EQ(tls.body.Int("StunKeepaliveDisable"), 1);
  EXPECT_EQ(tls.body.Int("StunKeepaliveIntvl"), 1);
  call("StunKeepaliveHandler.StunKaExecute", {"Disable=0", "Interval=10"});
  call("TunnelKeepaliveHandler.TunnelKeepaliveExecute", {"Disable=1", "Interval=3"});
  Reply tun = call("ShowCovxlanTunnelHandler.CovxlanTunnelList", {"TunnelId=-1"});
  EXPECT_EQ(tun.body.Int("TunnelKeepaliveDisable"), 1);
  EXPECT_EQ(tun.body.Int("TunnelKeepaliveIntvl"), 3);
  call("TunnelKeepaliveHandler.TunnelKeepaliveExecute", {"Disable=0", "Interval=10"});

  // Keys cannot be removed through the shell: any other operation changes nothing.
  EXPECT_TRUE(call("CreateCovxlanKeyHandler.CreateCovxlanKey", {"Oper=2", "TunnelInst=3"}).body.Bool("Ok"));
  // Only 1 switches on: a value whose low 32 bits are 1 switches off.
  EXPECT_TRUE(call("SetRedirectAllTrafficHandler.SetRedirectAllTraffic", {"Enable=4294967297", "ProximityTunIdx=1"})
                  .body.Bool("Ok"));  // off always succeeds; on would need tunnel 1
  EXPECT_TRUE(call("SetLocationHandler.SetLocation", {"Enable=4294967297", "Country=Germany"}).body.Bool("Ok"));
  Reply loc = call("ShowLocationHandler.ShowLocation", {});
  EXPECT_EQ(loc.body.Int("Enable"), 0);
  EXPECT_EQ(loc.body.Int("Cleared"), 1);
  // Counters of a type that does not exist: an empty list.
  Reply none = call("ShowCountersHandler.CounterList", {"CounterType=2"});
  EXPECT_TRUE(none.body["CntrInfo"].items.empty());
  EXPECT_TRUE(none.body.Bool("Ok"));
}

using util::testing::AsUser;
using util::testing::kNobody;

// Any local user reaches the port: one that is neither root nor the agent's user may look, but
// every call that changes the agent is refused before it runs.
TEST_F(ShellServer, OnlyRootChangesTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  std::unique_ptr<ShellClient> other;
  {
    AsUser as(kNobody);
    other = Connect();
  }
  auto root = Connect();
  auto call = [&](ShellClient& c, const std::string& method, std::vector<std::string> words) {
    Value req;
    std::string err;
    EXPECT_TRUE(shellclient::BuildRequest(*dplaneshell::FindCommand(method)->request, words, &req, &err)) << err;
    Reply r;
    EXPECT_TRUE(c.Call(method, req, &r, &err, kWait)) << err;
    return r;
  };
  util::log::SetLevel(util::LogLevel::Error);
  struct {
    const char* method;
    std::vector<std::string> words;
  } changing[] = {
      {"SetLogLevelHandler.SetLogLevel", {"PresentLogLevel=6"}},
      {"CreateCovxlanTunnelHandler.CreateCovxlanTunnel", {"Oper=2", "TunnelInst=77"}},
      {"CreateCovxlanKeyHandler.CreateCovxlanKey", {"Oper=2", "TunnelInst=77"}},
      {"CreateCovxlanRouteHandler.CreateCovxlanRoute", {"Oper=2", "Cidr=10.99.0.0/16"}},
      {"StunKeepaliveHandler.StunKaExecute", {"Disable=1", "Interval=1"}},
      {"TunnelKeepaliveHandler.TunnelKeepaliveExecute", {"Disable=1", "Interval=1"}},
      {"ClearCountersHandler.Clear", {}},
      {"SetRedirectAllTrafficHandler.SetRedirectAllTraffic", {"Enable=0"}},
      {"ClearCoflowtableHandler.ClearList", {}},
      {"SetClamDRequestHandler.ClamdWork", {"Oper=add", "Dirs=/nonexistent-scan-folder"}},
      {"SetClamDRequestHandler.ClamdWork", {"Oper=del", "Dirs=/nonexistent-scan-folder"}},
      {"SetLocationHandler.SetLocation", {"Enable=0"}},
  };
  for (const auto& k : changing) {
    SCOPED_TRACE(k.method);
    Reply r = call(*other, k.method, k.words);
    EXPECT_EQ(r.error, dplaneshell::kNotPermitted);
  }
  EXPECT_EQ(server_->RefusedCalls(), std::size(changing));
  // Nothing changed: the level is still Error, the keepalive settings as they were.
  Reply level = call(*other, "ShowLogLevelHandler.ShowLogLevel", {});
  EXPECT_EQ(level.error, "");
  EXPECT_EQ(level.body.Int("PresentLogLevel"), static_cast<int64_t>(util::LogLevel::Error));
  EXPECT_EQ(call(*other, "ShowTlsHandler.ShowTls", {}).body.Int("StunKeepaliveDisable"), 0);
  // What only shows is answered, the folder list included; the connection stays usable.
  for (const char* shows : {"ShowVersionHandler.ShowVersion", "ShowStatusHandler.ShowStatus",
                            "ShowCountersHandler.CounterList", "SetClamDRequestHandler.ClamdWork"}) {
    SCOPED_TRACE(shows);
    EXPECT_EQ(call(*other, shows, {}).error, "");
  }
  ExpectPingAnswered(*other);
  // Root changes it.
  Reply set = call(*root, "SetLogLevelHandler.SetLogLevel", {"PresentLogLevel=3"});
  EXPECT_EQ(set.error, "");
  EXPECT_TRUE(set.body.Bool("Ok"));
  EXPECT_EQ(call(*root, "ShowLogLevelHandler.ShowLogLevel", {}).body.Int("PresentLogLevel"), 3);
  util::log::SetLevel(util::LogLevel::Error);
  EXPECT_EQ(server_->RefusedCalls(), std::size(changing));
}

}  // namespace
