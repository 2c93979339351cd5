// The TLS service's identity: a self-signed localhost certificate created at first start.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/service.h"
#include "util/log.h"
#include "util/props.h"

namespace common {

namespace {

// Binds an OpenSSL free function into unique_ptr, so every early return frees the key, certificate
// and BIOs.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies what a memory BIO holds; an empty or failed BIO gives an empty string.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Builds an extension from its text form, with cert as both issuer and subject as a self-signed
// certificate needs. It is appended last, and ext is freed because X509_add_ext stores a copy.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// False only when the file cannot be opened; an empty file gives true and an empty out, which
// CheckPair then rejects.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Writes atomically: a temporary file of the given mode, then rename.
std::string WriteFileMode(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return "open " + tmp + ": " + std::strerror(errno);
  ::fchmod(fd, mode);
  ssize_t n = ::write(fd, data.data(), data.size());
  bool ok = n == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary is removed and the file at path is left as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "write " + path + " failed";
  }
  return "";
}

// "" when certPem and keyPem form a usable, unexpired pair.
std::string CheckPair(const std::string& certPem, const std::string& keyPem) {
  BioPtr cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return "certificate cannot be read";
  BioPtr kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return "private key cannot be read";
  if (X509_check_private_key(cert.get(), key.get()) != 1) return "certificate and key do not match";
  // X509_cmp_current_time returns -1 for a notAfter in the past and 0 on error, so both count as
  // expired.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return "certificate has expired";
  return "";
}

}  // namespace

TlsIdentity MakeSelfSignedLocalhost() {
  TlsIdentity id;
  PKeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    id.error = "cannot create key";
    return id;
  }
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16 random bytes a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore one hour back allows for a clock running slightly behind; notAfter is 10*365*24*3600
  // = 315,360,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Endpoint Agent"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  // The && chain stops at the first failure, so a missing extension also skips signing.
  bool ok = AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    id.error = "cannot sign certificate";
    return id;
  }
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  // The key is written unencrypted, so its file mode is its only protection.
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  id.certPem = BioText(cb.get());
  id.keyPem = BioText(kb.get());
  return id;
}

TlsIdentity LoadIdpIdentity(const std::string& dir) {
  TlsIdentity id;
  std::string certFile = util::GetAppProperty("idpCertFile");
  std::string keyFile = util::GetAppProperty("idpKeyFile");
  // When either property is set, both files are read and none is created; an unset name fails to
  // read and gives an error.
  if (!certFile.empty() || !keyFile.empty()) {
    if (!ReadFile(certFile, id.certPem) || !ReadFile(keyFile, id.keyPem)) {
      id.error = "cannot read TLS identity " + certFile + " / " + keyFile;
    } else {
      id.error = CheckPair(id.certPem, id.keyPem);
    }
    return id;
  }
  certFile = dir + "/localhost-cert.pem";
  keyFile = dir + "/localhost-key.pem";
  // An existing valid pair is reused. A pair that is present but invalid is logged and replaced; a
  // missing file is replaced without a log.
  if (ReadFile(certFile, id.certPem) && ReadFile(keyFile, id.keyPem)) {
    std::string why = CheckPair(id.certPem, id.keyPem);
    if (why.empty()) return id;
    LOG_WARN("TLS identity in ", dir, " not usable (", why, "); creating a new one");
  }
  id = MakeSelfSignedLocalhost();
  if (!id.error.empty()) return id;
  // The key is written first. If the certificate write then fails, the next start finds a
  // mismatched pair and creates a new one.
  std::string err = WriteFileMode(keyFile, id.keyPem, 0600);
  if (err.empty()) err = WriteFileMode(certFile, id.certPem, 0644);
  if (!err.empty()) {
    id.error = err;
    return id;
  }
  LOG_INFO("Created a self-signed TLS certificate for localhost in ", certFile);
  return id;
}

}  // namespace common
