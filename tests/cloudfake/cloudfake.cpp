/*
 * Builds the loopback test PKI and server with OpenSSL. TestCa makes a self-signed P-256 CA and
 * writes its PEM into a fresh temp directory; Issue signs leaf certificates carrying SAN entries.
 * FakeCloud::Start issues a certificate when TLS is on and runs a common::Server whose single
 * handler records each request under mu_, then dispatches by exact path. Routes are looked up on
 * each request, so Handle works before or after Start. The port and BaseUrl mean something only
 * after Start.
 */
#include "cloudfake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace cloudfake {

namespace {

// BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied into the
// string before BIO_free.
std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The context carries issuer and subject, which values such as "hash" and "keyid:always" are
// computed from. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn) {
  X509* c = X509_new();
  // The version is zero-based, so 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 12-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from an hour ago to seven days ahead, which tolerates small clock skew. The issuer and
  // signature are left to the caller.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  impl_->cert = NewCert(impl_->key, commonName);
  // Issuer equals subject and the certificate is its own issuer for the extensions: self-signed.
  // Signing comes last so that it covers the extensions.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  caPem_ = Pem(impl_->cert);
  char tmpl[] = "/tmp/cea-cloudfake-XXXXXX";
  dir_ = mkdtemp(tmpl);
  caFile_ = dir_ + "/ca.pem";
  std::ofstream(caFile_) << caPem_;
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ec);
}

Cert TestCa::Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // With dnsNames empty the CN becomes "fake"; otherwise it is the first name, e.g. "localhost".
  X509* c = NewCert(key, dnsNames.empty() ? "fake" : dnsNames.front());
  X509_set_issuer_name(c, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  AddExt(c, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(c, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(c, impl_->cert, NID_subject_alt_name, san);
  X509_sign(c, impl_->key, EVP_sha256());
  Cert out{Pem(c), Pem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

FakeCloud::FakeCloud(const TestCa* ca, FakeOptions opts) : ca_(ca), opts_(std::move(opts)) {
  // With no CA the fake is forced to plain HTTP, so Start never dereferences ca_.
  if (!ca_) opts_.tls = false;
}

FakeCloud::~FakeCloud() { Stop(); }

void FakeCloud::Handle(const std::string& path, common::HandlerFunc h) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_[path] = std::move(h);
}

std::string FakeCloud::Start() {
  common::ServerOptions so;
  so.addresses = opts_.addresses;
  so.port = opts_.port;
  if (opts_.tls) {
    Cert c = ca_->Issue(opts_.dnsNames, opts_.ips);
    so.certPem = c.certPem;
    so.keyPem = c.keyPem;
  }
  srv_ = std::make_unique<common::Server>(so, [this](common::ResponseWriter& w, common::Request& r) {
    // The handler is copied out under the lock and run after it is released, so a slow handler
    // does not block recording or Handle. Every request is recorded, including those answered 404.
    common::HandlerFunc h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(Seen{r.method, r.path, r.rawQuery, r.body, r.remoteAddr, r.header});
      auto it = routes_.find(r.path);
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(w, r);
    } else {
      common::NotFound(w, r);
    }
  });
  return srv_->Start();
}

void FakeCloud::Stop() {
  if (srv_) srv_->Stop();
}

// Returns 0 before Start.
uint16_t FakeCloud::port() const { return srv_ ? srv_->port() : 0; }

std::string FakeCloud::BaseUrl(const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(opts_.tls ? "https://" : "http://") + h + ":" + std::to_string(port());
}

std::vector<Seen> FakeCloud::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return seen_;
}

size_t FakeCloud::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& s : seen_) n += s.path == path ? 1 : 0;
  return n;
}

}  // namespace cloudfake
