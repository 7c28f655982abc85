#pragma once

// TLS client settings loaded from PEM files.
//
// The settings keep the validated file paths next to the parsed material:
// some TLS users (the MQTT client library) can only be handed files, others
// (gRPC, OpenSSL contexts) take PEM text.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "agentkit/result.h"

namespace agentkit {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::shared_ptr<X509>;

struct TLSClientCertificate {
  std::string cert_file;        // PEM certificate chain
  std::string key_file;         // PEM private key
  std::string cert_chain_pem;   // contents of cert_file
  std::string private_key_pem;  // contents of key_file (never logged)
  X509Ptr leaf;                 // the first certificate of the chain, parsed
};

struct TLSSettings {
  std::string ca_file;         // file of the trusted roots
  std::string ca_pem;          // the PEM certificates of ca_file that were added
  std::vector<X509Ptr> roots;  // the trusted roots, parsed
  std::vector<TLSClientCertificate> certificates;  // at most one client pair
  int min_version = 0;                             // TLS1_2_VERSION
  int max_version = 0;                             // TLS1_3_VERSION
};

// Loads the trusted roots from `ca_file` and, when both paths are given, the
// client certificate pair. Fails with ErrMissingCA without a CA path and with
// ErrAppendingCertificate when the CA file holds no usable PEM certificate;
// file and parse errors are returned as they come.
Result<TLSSettings> LoadTLSFiles(const std::string& ca_file, const std::string& cert_file,
                                 const std::string& key_file);

}  // namespace agentkit
