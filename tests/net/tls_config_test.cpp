// The TLS client configuration: where the trusted roots come from, how they
// are counted, the extra bundle and the three error texts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <thread>

#include "net/tls.hpp"
#include "support/tls_ca.hpp"

namespace fs = std::filesystem;
using nebu::net::tls_client_config;
using nebu::testing::ScopedEnv;
using nebu::testing::TestCa;

namespace {

// Counts the objects in the context's X509_STORE. The get0 call lends the store's own list, so
// nothing is freed here. r must hold a value because it is dereferenced without a check, which is
// why the tests assert success before they call this.
int store_objects(const nebu::net::TlsConfigResult& r) {
  X509_STORE* st = SSL_CTX_get_cert_store(r.value()->native_handle());
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(st));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is returned. That lets a call stand directly as an argument, as in
// RootsFrom roots(write_text(...)).
fs::path write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Fails at the PEM level, since '!' is outside the base64 alphabet.
const std::string kBrokenBase64 = "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
// Well-formed base64 in a proper PEM frame, but 16 characters stand for at most 12 bytes, too few
// for an X.509 certificate.
const std::string kNotACertificate = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";

// The system's roots replaced by one file (the dir variable unset).
struct RootsFrom {
  ScopedEnv file, dir;
  // Clearing SSL_CERT_DIR matters as much as setting the file: a value inherited from the
  // developer's shell could bring in further roots and upset the exact counts.
  explicit RootsFrom(const fs::path& p) : file("SSL_CERT_FILE", p.c_str()), dir("SSL_CERT_DIR", nullptr) {}
};

}  // namespace

TEST(TlsConfig, SystemStoreGivesRootsAndTheClientSettings) {
  ScopedEnv file("SSL_CERT_FILE", nullptr), dir("SSL_CERT_DIR", nullptr);
  auto r = tls_client_config(std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  // The number of roots depends on the machine, so only "more than none" can be expected; the
  // machine must have a root store installed.
  EXPECT_GT(store_objects(r), 0);
  SSL_CTX* ctx = r.value()->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  // The verify mode is a bit mask, so only the peer bit is compared and further flags do not fail
  // the test.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);  // no client certificate
}

TEST(TlsConfig, CertFileAndDirVariablesReplaceTheSystemStore) {
  TestCa ca;
  {
    RootsFrom roots(ca.ca_file());
    auto r = tls_client_config(std::nullopt);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(store_objects(r), 1);
  }
  {
    // A folder: every file in it is read once, whatever links lead to it.
    fs::path d = ca.dir() / "certdir";
    fs::create_directory(d);
    fs::copy_file(ca.ca_file(), d / "ca.pem");
    // The link has the hash-and-number form of an OpenSSL certificate folder and leads to the same
    // ca.pem. Two names for one certificate must still count as 1, and the subfolder must not make
    // the load fail.
    fs::create_symlink(d / "ca.pem", d / "0123abcd.0");
    fs::create_directory(d / "subfolder");
    ScopedEnv file("SSL_CERT_FILE", nullptr), dir("SSL_CERT_DIR", d.c_str());
    auto r = tls_client_config(std::nullopt);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(store_objects(r), 1);
  }
  {
    fs::path empty_dir = ca.dir() / "emptydir";
    fs::create_directory(empty_dir);
    ScopedEnv file("SSL_CERT_FILE", nullptr), dir("SSL_CERT_DIR", empty_dir.c_str());
    auto r = tls_client_config(std::nullopt);
    // A folder without certificates is an error, not a context with an empty store.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, nebu::net::kNoRootsMessage);
  }
}

TEST(TlsConfig, FileWithoutCertificatesGivesTheNoRootsError) {
  TestCa ca;
  RootsFrom roots(write_text(ca.dir() / "empty.pem", ""));
  auto r = tls_client_config(std::nullopt);
  ASSERT_FALSE(r);
  // The text is written out here instead of using kNoRootsMessage, so a change of wording is
  // noticed.
  EXPECT_EQ(r.error().message, "no trusted TLS roots available (looked at the OS store and --extra-ca)");
  EXPECT_FALSE(r.error().cause);
  EXPECT_EQ(r.error().chain(), r.error().message);
}

TEST(TlsConfig, UnusableSystemCertificateIsSkippedAndTheOthersCount) {
  TestCa ca;
  // The unusable block comes first, so a loader that stopped at it would never reach the good CA
  // and would find no roots.
  RootsFrom roots(write_text(ca.dir() / "mixed.pem", kNotACertificate + read_text(ca.ca_file())));
  auto r = tls_client_config(std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(store_objects(r), 1);
}

TEST(TlsConfig, ExtraBundle) {
  TestCa ca;
  const fs::path empty = write_text(ca.dir() / "empty.pem", "");
  const fs::path system_roots = ca.ca_file();
  const fs::path missing = ca.dir() / "missing" / "extra.pem";
  const fs::path key_only = ca.server_key_file();
  // The good certificate precedes the damage, yet the whole bundle is refused. This is stricter
  // than the system roots, where an unusable entry is skipped.
  const fs::path good_then_broken = write_text(ca.dir() / "broken.pem", read_text(ca.ca_file()) + kBrokenBase64);

  // An empty message selects the success branch, where objects is compared. Otherwise cause
  // decides: empty means no cause may be set, "?" means some non-empty text, and anything else
  // must match exactly.
  struct Case {
    const char* name;
    fs::path roots;
    fs::path extra;
    std::string message;  // empty: success
    std::string cause;
    int objects;
  };
  const Case cases[] = {
      {"missing file", system_roots, missing, "cannot read extra CA bundle " + missing.string(),
       "No such file or directory (os error 2)", 0},
      {"a folder", system_roots, ca.dir(), "cannot read extra CA bundle " + ca.dir().string(),
       "Is a directory (os error 21)", 0},
      {"only a key, system roots", system_roots, key_only, "", "", 1},
      {"only a key, no system roots", empty, key_only, nebu::net::kNoRootsMessage, "", 0},
      {"extra roots alone suffice", empty, ca.ca_file(), "", "", 1},
      {"good then broken base64", system_roots, good_then_broken, "invalid certificate in extra CA bundle", "?", 0},
  };
  for (const auto& c : cases) {
    RootsFrom roots(c.roots);
    auto r = tls_client_config(c.extra);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
      EXPECT_EQ(store_objects(r), c.objects) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    if (c.cause.empty()) {
      EXPECT_FALSE(r.error().cause) << c.name;
    } else if (c.cause == "?") {
      ASSERT_TRUE(r.error().cause) << c.name;
      EXPECT_FALSE(r.error().cause->empty());
    } else {
      EXPECT_EQ(r.error().cause, c.cause) << c.name;
      EXPECT_EQ(r.error().chain(), c.message + ": " + c.cause);
    }
  }
}

TEST(TlsConfig, ConcurrentBuildsShareOnlyTheProvider) {
  TestCa ca;
  // The environment is set before the threads start and stays until they are joined, because
  // changing it while other threads read it would be a data race.
  RootsFrom roots(ca.ca_file());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // All six threads make this call, so repeated and simultaneous installs must be harmless.
      nebu::net::install_crypto_provider();
      if (tls_client_config(std::nullopt)) ok.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}
