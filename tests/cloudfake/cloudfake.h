// A fake cloud platform on loopback for tests: an HTTPS (or plain HTTP) server whose
// certificate comes from a test CA made at run time, with routes a test fills in and a
// record of every request it got.
//
//   cloudfake::TestCa ca;                       // writes ca.pem into a temp dir
//   setenv("CEA_EXTRA_CA_FILE", ca.caFile().c_str(), 1);
//   cloudfake::FakeCloud cloud(ca);             // https://localhost:<port>
//   cloud.Handle("/ceasvc/register", [](auto& w, auto& r) { w.Write("{}"); });
//   ASSERT_EQ(cloud.Start(), "");
//   ... util::PostData(cloud.BaseUrl() + "/ceasvc/register", ...)
//   cloud.Requests();                           // what arrived
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http.h"
#include "common/server.h"

namespace cloudfake {

struct Cert {
  std::string certPem;
  std::string keyPem;
};

// A throw-away certificate authority; its certificate is written to caFile().
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "Corvane Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for the given DNS names and IP addresses.
  Cert Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const;
  const std::string& caPem() const { return caPem_; }
  const std::string& caFile() const { return caFile_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string caPem_;
  std::string dir_;
  std::string caFile_;
};

// One request as the fake saw it.
struct Seen {
  std::string method, path, rawQuery, body, remoteAddr;
  common::Header header;
};

struct FakeOptions {
  bool tls = true;
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  uint16_t port = 0;
  // Names the certificate is issued for.
  std::vector<std::string> dnsNames = {"localhost", "cloud.test"};
  std::vector<std::string> ips = {"127.0.0.1", "127.0.0.2", "::1"};
};

class FakeCloud {
 public:
  // ca may be null for a plain-HTTP fake.
  explicit FakeCloud(const TestCa* ca, FakeOptions opts = {});
  ~FakeCloud();

  // Exact path, any method. Unhandled paths answer 404.
  void Handle(const std::string& path, common::HandlerFunc h);
  std::string Start();
  void Stop();
  uint16_t port() const;
  // "https://localhost:<port>" (or http).
  std::string BaseUrl(const std::string& host = "localhost") const;
  std::vector<Seen> Requests() const;
  size_t Count(const std::string& path) const;

 private:
  const TestCa* ca_;
  FakeOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, common::HandlerFunc> routes_;
  std::vector<Seen> seen_;
  std::unique_ptr<common::Server> srv_;
};

}  // namespace cloudfake
