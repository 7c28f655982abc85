/*
 * Tests LoadTLSFiles against real certificates made by the openssl command. A CA file is required
 * and may hold several certificates, and a client pair is loaded only when both of its paths are
 * given. Failures come back as catalogue errors or as messages that name the path and the system
 * reason. SetUpTestSuite builds the files once in a fresh temporary directory, the helpers read
 * and write files there, and TearDownTestSuite deletes the directory.
 */
#include "agentkit/utils/tls_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace agentkit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Certificates made once per run by the openssl command in a temporary
// directory: a CA, a client pair signed by it, a second CA.
class TLSFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tls-files-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the name of the created
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Held as a static heap pointer so every test in the suite shares the one directory until
    // TearDownTestSuite.
    dir_ = new fs::path(tmpl);
    const std::string d = dir_->string();
    // Each key is a P-256 EC key written unencrypted, so the loader needs no passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // ca.pem and ca2.pem are self-signed, while client.pem is issued from client.csr by ca.pem, so
    // only the first CA verifies it.
    const std::string cmd =
        "cd '" + d + "' && " + "openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && " + "openssl req -x509 " + ec +
        " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=other-ca && " + "openssl req " + ec +
        " -keyout client.key -out client.csr -subj /CN=test-client && " +
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2";
    // Output from the whole chain goes to openssl.log, which is shown only if a step fails; the &&
    // chain stops at the first failing command.
    const int rc = std::system(("(" + cmd + ") >'" + d + "/openssl.log' 2>&1").c_str());
    ASSERT_EQ(rc, 0) << "openssl failed:\n" << Read("openssl.log");
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so cleanup cannot abort the
    // run.
    fs::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }

  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }

  static std::string CommonName(X509* cert) {
    // The buffer is zero-filled, so a certificate without a common name yields an empty string.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
  }

  static fs::path* dir_;
};

fs::path* TLSFilesTest::dir_ = nullptr;

TEST_F(TLSFilesTest, CAOnly) {
  auto settings = LoadTLSFiles(Path("ca.pem"), "", "");
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  ASSERT_EQ(settings->roots.size(), 1u);
  EXPECT_EQ(CommonName(settings->roots[0].get()), "test-ca");
  EXPECT_EQ(settings->ca_file, Path("ca.pem"));
  EXPECT_THAT(settings->ca_pem, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(settings->certificates.empty());
  // The loaded settings span TLS 1.2 to TLS 1.3.
  EXPECT_EQ(settings->min_version, TLS1_2_VERSION);
  EXPECT_EQ(settings->max_version, TLS1_3_VERSION);
}

TEST_F(TLSFilesTest, BundleKeepsEveryCertificateAndSkipsOtherBlocks) {
  // Keys and text around the certificates are not certificates: skipped.
  std::string bundle = "comment line\n" + Read("ca.key") + Read("ca.pem") + "\n" + Read("ca2.pem");
  auto settings = LoadTLSFiles(Write("bundle.pem", bundle), "", "");
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  // Both certificates are kept in file order; the comment line, the key block and the blank line
  // in between are ignored.
  ASSERT_EQ(settings->roots.size(), 2u);
  EXPECT_EQ(CommonName(settings->roots[0].get()), "test-ca");
  EXPECT_EQ(CommonName(settings->roots[1].get()), "other-ca");
  // ca_pem holds only the certificate blocks, not the raw file.
  EXPECT_THAT(settings->ca_pem, ::testing::Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(TLSFilesTest, CAWithClientPair) {
  auto settings = LoadTLSFiles(Path("ca.pem"), Path("client.pem"), Path("client.key"));
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  ASSERT_EQ(settings->certificates.size(), 1u);
  const TLSClientCertificate& pair = settings->certificates[0];
  EXPECT_EQ(pair.cert_file, Path("client.pem"));
  EXPECT_EQ(pair.key_file, Path("client.key"));
  // The PEM texts are kept byte for byte as they were read from disk.
  EXPECT_EQ(pair.cert_chain_pem, Read("client.pem"));
  EXPECT_EQ(pair.private_key_pem, Read("client.key"));
  ASSERT_TRUE(pair.leaf);
  EXPECT_EQ(CommonName(pair.leaf.get()), "test-client");
  // The parsed leaf really is the client certificate the CA signed.
  EXPECT_EQ(X509_verify(pair.leaf.get(), X509_get0_pubkey(settings->roots[0].get())), 1);
}

TEST_F(TLSFilesTest, OnlyOneClientPathMeansNoClientCertificate) {
  // If either client path is empty, no pair is loaded and the other path is not read, so the
  // missing key file causes no error.
  for (auto [cert, key] : {std::pair<std::string, std::string>{Path("client.pem"), ""},
                           std::pair<std::string, std::string>{"", Path("client.key")},
                           std::pair<std::string, std::string>{"", Path("missing.key")}}) {
    auto settings = LoadTLSFiles(Path("ca.pem"), cert, key);
    ASSERT_TRUE(settings.ok()) << settings.error().Message();
    EXPECT_TRUE(settings->certificates.empty());
    EXPECT_EQ(settings->roots.size(), 1u);
  }
}

TEST_F(TLSFilesTest, EmptyCAPathIsMissingCAWhateverTheClientPaths) {
  for (auto [cert, key] :
       {std::pair<std::string, std::string>{"", ""},
        std::pair<std::string, std::string>{Path("client.pem"), ""},
        std::pair<std::string, std::string>{Path("client.pem"), Path("client.key")}}) {
    // The CA check decides the result, so even a full client pair does not change it.
    auto settings = LoadTLSFiles("", cert, key);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error(), ErrMissingCA);
    EXPECT_EQ(settings.error().Message(), "missing CA certificate");
  }
}

TEST_F(TLSFilesTest, CAFileWithoutCertificateCannotBeAppended) {
  // An empty file, plain text, a key on its own and a certificate block whose body does not parse
  // all leave no certificate to append.
  const std::string texts[] = {"", "not a certificate\n", Read("ca.key"),
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  for (const std::string& text : texts) {
    auto settings = LoadTLSFiles(Write("bad-ca.pem", text), "", "");
    ASSERT_FALSE(settings.ok()) << text;
    EXPECT_EQ(settings.error(), ErrAppendingCertificate);
    EXPECT_EQ(settings.error().Message(), "impossible to append the provided certificate");
  }
}

TEST_F(TLSFilesTest, FileErrorsCarryThePathAndTheSystemReason) {
  auto missing_ca = LoadTLSFiles(Path("nope.pem"), "", "");
  ASSERT_FALSE(missing_ca.ok());
  // A missing file fails at open, with the path and the system's reason text.
  EXPECT_EQ(missing_ca.error().Message(),
            "open " + Path("nope.pem") + ": No such file or directory");

  auto dir_ca = LoadTLSFiles(dir_->string(), "", "");
  ASSERT_FALSE(dir_ca.ok());
  // A directory opens but fails on read, so the message starts with read instead of open.
  EXPECT_EQ(dir_ca.error().Message(), "read " + dir_->string() + ": Is a directory");

  // Missing client certificate and key files report open failures in the same form.
  auto missing_cert = LoadTLSFiles(Path("ca.pem"), Path("nope.pem"), Path("client.key"));
  ASSERT_FALSE(missing_cert.ok());
  EXPECT_EQ(missing_cert.error().Message(),
            "open " + Path("nope.pem") + ": No such file or directory");

  auto missing_key = LoadTLSFiles(Path("ca.pem"), Path("client.pem"), Path("nope.key"));
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error().Message(),
            "open " + Path("nope.key") + ": No such file or directory");
}

TEST_F(TLSFilesTest, BadClientPairIsRefused) {
  struct Case {
    std::string cert, key, want;
  };
  // The malformed block that a CA file rejects as not appendable is reported, as a client
  // certificate, as a malformed certificate; ca.key is a valid key but belongs to another
  // certificate.
  const Case cases[] = {
      {Write("garbage.pem", "garbage"), Path("client.key"),
       "tls: failed to find any PEM data in certificate input"},
      {Path("client.pem"), Path("ca.key"), "tls: private key does not match public key"},
      {Write("corrupt.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       Path("client.key"), "x509: malformed certificate"},
      {Path("client.pem"), Write("garbage.key", "garbage"), "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    auto settings = LoadTLSFiles(Path("ca.pem"), c.cert, c.key);
    ASSERT_FALSE(settings.ok()) << c.want;
    // StartsWith leaves room for detail after the fixed prefix.
    EXPECT_THAT(settings.error().Message(), ::testing::StartsWith(c.want));
    // The key itself never appears in an error.
    EXPECT_THAT(settings.error().Message(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

}  // namespace
}  // namespace agentkit
