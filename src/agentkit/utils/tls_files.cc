#include "agentkit/utils/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace agentkit {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

X509Ptr MakeX509Ptr(X509* cert) { return X509Ptr(cert, X509Deleter{}); }

// Reads a whole file. Errors read like "open <path>: No such file or
// directory", naming the file and the operating system's reason.
Result<std::string> ReadWholeFile(const std::string& path) {
  errno = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Errorf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return Errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
  }
  return data;
}

// The text of OpenSSL's most recent error (and clears its queue), for
// messages about material that does not parse.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int)
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r != nullptr ? r : fmt::format("error {}", code);
  }
  ERR_clear_error();
  return reason;
}

// Walks the PEM blocks of `pem` and returns the certificates among them,
// skipping blocks of other types. A certificate that does not parse is
// skipped too when `strict` is false (as a pool of trusted roots built from a
// bundle does); when `strict` is true it fails the whole input with `*err`.
std::vector<X509Ptr> ParsePEMCertificates(const std::string& pem, bool strict = false,
                                          Error* err = nullptr) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;  // NOLINT(runtime/int)
    if (PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len) != 1) break;
    std::unique_ptr<char, OpenSSLFree> name(name_raw);
    std::unique_ptr<char, OpenSSLFree> header(header_raw);
    std::unique_ptr<unsigned char, OpenSSLFree> data(data_raw);
    if (std::strcmp(name.get(), PEM_STRING_X509) != 0 || len <= 0) continue;
    const unsigned char* p = data.get();
    X509* cert = d2i_X509(nullptr, &p, len);
    if (cert != nullptr) {
      certs.push_back(MakeX509Ptr(cert));
    } else if (strict) {
      std::string reason = OpenSSLReason();
      if (err != nullptr) {
        *err = Errorf("x509: malformed certificate{}{}", reason.empty() ? "" : ": ", reason);
      }
      return {};
    }
  }
  // The loop ends on "no start line" at the end of the input: not an error.
  ERR_clear_error();
  return certs;
}

std::string ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);  // NOLINT(runtime/int)
  return std::string(data, static_cast<size_t>(len));
}

Result<TLSClientCertificate> LoadKeyPair(const std::string& cert_file,
                                         const std::string& key_file) {
  auto cert_pem = ReadWholeFile(cert_file);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadWholeFile(key_file);
  if (!key_pem) return key_pem.error();

  Error parse_err;
  std::vector<X509Ptr> chain = ParsePEMCertificates(*cert_pem, /*strict=*/true, &parse_err);
  if (parse_err) return parse_err;
  if (chain.empty()) return Errorf("tls: failed to find any PEM data in certificate input");

  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  // No passphrase callback: an encrypted key fails here instead of prompting
  // on a terminal that an unattended daemon does not have.
  PkeyPtr key(key_bio
                  ? PEM_read_bio_PrivateKey(
                        key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                  : nullptr);
  if (!key) {
    std::string reason = OpenSSLReason();
    return Errorf("tls: failed to parse private key from {}{}{}", key_file,
                  reason.empty() ? "" : ": ", reason);
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Errorf("tls: private key does not match public key");
  }

  TLSClientCertificate pair;
  pair.cert_file = cert_file;
  pair.key_file = key_file;
  pair.cert_chain_pem = std::move(*cert_pem);
  pair.private_key_pem = std::move(*key_pem);
  pair.leaf = chain.front();
  return pair;
}

}  // namespace

Result<TLSSettings> LoadTLSFiles(const std::string& ca_file, const std::string& cert_file,
                                 const std::string& key_file) {
  if (ca_file.empty()) return ErrMissingCA;

  TLSSettings settings;
  settings.min_version = TLS1_2_VERSION;
  settings.max_version = TLS1_3_VERSION;

  auto ca_pem = ReadWholeFile(ca_file);
  if (!ca_pem) return ca_pem.error();
  settings.roots = ParsePEMCertificates(*ca_pem);
  if (settings.roots.empty()) return ErrAppendingCertificate;
  settings.ca_file = ca_file;
  for (const auto& root : settings.roots) settings.ca_pem += ToPEM(root.get());

  // A client pair is used only when both halves are named; one path alone is
  // ignored rather than refused, so a half-finished setting still connects to
  // brokers that do not ask for a client certificate.
  if (!cert_file.empty() && !key_file.empty()) {
    auto pair = LoadKeyPair(cert_file, key_file);
    if (!pair) return pair.error();
    settings.certificates.push_back(std::move(*pair));
  }
  return settings;
}

}  // namespace agentkit
