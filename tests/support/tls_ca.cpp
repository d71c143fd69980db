/*
 * Makes EC P-256 certificate authorities and server certificates with OpenSSL, writes them as PEM
 * files into a random temporary folder and loads TLS server contexts from there. The constructor
 * makes two unrelated CAs, each with a server certificate for the same names; later calls issue
 * one more certificate each, for other names or with a chosen flaw, under a mutex that guards the
 * number in the file name. A certificate gets its public key before its extensions, since the key
 * identifier is computed from it, and its signature last, since that covers the rest. Failures
 * while issuing end in fail(), which throws.
 */
#include "support/tls_ca.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace nebu::testing {

namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;

// Reports the earliest error in OpenSSL's per-thread queue, the one closest to the cause, and
// drops the rest so that a later failure is not explained by a stale entry. With an empty queue
// the message is only the prefix and `what`.
[[noreturn]] void fail(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test CA: " + what + (e != 0 ? std::string(": ") + buf : std::string()));
}

// Stateless deleters: the unique_ptr aliases below release their OpenSSL objects even when fail()
// throws halfway through a certificate.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// Freeing a file BIO closes the file and so writes out what is still buffered: a PEM file is
// complete only once its Bio has gone out of scope.
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

Pkey make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("cannot make an EC key");
  return key;
}

void set_random_serial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random serial");
  // Clears the top bit, so 0xFF becomes 0x7F. 127 random bits remain, and the encoded number needs
  // no extra zero byte in front.
  bytes[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) fail("BN_bin2bn");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial || X509_set_serialNumber(x, serial) != 1) {
    ASN1_INTEGER_free(serial);
    fail("cannot set the serial");
  }
  // X509_set_serialNumber stored its own copy, so this one is freed on success too.
  ASN1_INTEGER_free(serial);
}

// A length of -1 reads the value up to its terminating zero; the last two arguments append each
// entry as a separate component, O before CN. OpenSSL accepts a common name of 1 to 64 characters,
// which also limits the first name given to make_server.
void set_common_name(X509_NAME* name, const std::string& cn) {
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("nebu tests"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1)
    fail("cannot set the subject");
}

// The context names the certificates a value may refer to: "hash" is computed from the public key
// of `cert`, and "keyid:always" takes the subject key identifier of `issuer`. Both must be in
// place before the call. For a self-signed certificate the two pointers are the same.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(std::string("cannot make extension ") + OBJ_nid2sn(nid));
  // Appends a duplicate, so `ext` is freed whatever the outcome, and before fail() can throw.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail(std::string("cannot add extension ") + OBJ_nid2sn(nid));
}

// subjectAltName built entry by entry (no configuration-string parsing of the
// names): IP literals become iPAddress entries, everything else dNSName.
void add_subject_alt_names(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (!gens) fail("sk_GENERAL_NAME_new_null");
  for (const auto& n : names) {
    GENERAL_NAME* gen = nullptr;
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str())) {
      gen = GENERAL_NAME_new();
      if (gen) GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
      else ASN1_OCTET_STRING_free(ip);
    } else {
      // The failed address parse may have queued an error, which fail() would otherwise report for
      // an unrelated problem.
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns && ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size())) == 1) {
        gen = GENERAL_NAME_new();
        if (gen) GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
        else ASN1_IA5STRING_free(dns);
      } else {
        ASN1_IA5STRING_free(dns);
      }
    }
    // The list owns an entry only after a successful push, so on failure the entry and the list
    // are freed separately. Freeing a null `gen` does nothing.
    if (!gen || sk_GENERAL_NAME_push(gens, gen) <= 0) {
      GENERAL_NAME_free(gen);
      GENERAL_NAMES_free(gens);
      fail("cannot add the name " + n);
    }
  }
  // Stores an encoded form of the list, which is why `gens` is still freed here. The default mode
  // refuses a second subjectAltName instead of replacing the first.
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  if (ok != 1) fail("cannot add subjectAltName");
}

// Valid from an hour ago (clock skew between the two ends does not matter
// here, but a certificate that starts "now" is fragile) for one day, unless
// the caller moves the window.
struct Validity {
  long from = -3600, to = 24 * 3600;  // seconds from now
};

// Offsets count from the current time, and a negative one lies in the past. The defaults, -3600
// and 86400, give a window of 25 hours.
void set_validity(X509* x, Validity v = {}) {
  if (!X509_gmtime_adj(X509_getm_notBefore(x), v.from) || !X509_gmtime_adj(X509_getm_notAfter(x), v.to))
    fail("cannot set the validity");
}

// Issuing needs both halves of the issuer: the name from its certificate and the key to sign with.
// Move-only, because both members are unique_ptr.
struct Issued {
  Pkey key;
  Cert cert;
};

// The CA is its own issuer: it is signed with its own key, and its issuer name is copied from its
// subject, which therefore has to be set first.
Issued make_ca(const std::string& cn) {
  Issued ca{make_key(), Cert(X509_new())};
  X509* x = ca.cert.get();
  if (!x || X509_set_version(x, X509_VERSION_3) != 1) fail("X509_new");
  set_random_serial(x);
  set_validity(x);
  set_common_name(X509_get_subject_name(x), cn);
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1 || X509_set_pubkey(x, ca.key.get()) != 1)
    fail("cannot fill the CA certificate");
  add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  // make_server depends on this extension: the authority key identifier of what this CA signs is
  // taken from it.
  add_ext(x, x, NID_subject_key_identifier, "hash");
  if (X509_sign(x, ca.key.get(), EVP_sha256()) <= 0) fail("cannot sign the CA certificate");
  return ca;
}

// A server certificate signed by `ca`, or by its own key when `ca` is null.
Issued make_server(const Issued* ca, const std::vector<std::string>& names, Validity validity = {}) {
  Issued s{make_key(), Cert(X509_new())};
  X509* x = s.cert.get();
  if (!x || X509_set_version(x, X509_VERSION_3) != 1) fail("X509_new");
  // Without a CA the certificate supplies its own issuer name and signing key, and the same steps
  // below then make a self-signed one.
  X509* issuer = ca ? ca->cert.get() : x;
  EVP_PKEY* signer = ca ? ca->key.get() : s.key.get();
  set_random_serial(x);
  set_validity(x, validity);
  // An empty list gives the fallback common name and, further down, no subjectAltName at all.
  set_common_name(X509_get_subject_name(x), names.empty() ? std::string("nebu test server") : names.front());
  if (X509_set_issuer_name(x, X509_get_subject_name(issuer)) != 1 || X509_set_pubkey(x, s.key.get()) != 1)
    fail("cannot fill the server certificate");
  add_ext(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(x, issuer, NID_key_usage, "critical,digitalSignature");
  add_ext(x, issuer, NID_ext_key_usage, "serverAuth");
  add_ext(x, issuer, NID_subject_key_identifier, "hash");
  if (ca) add_ext(x, issuer, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) add_subject_alt_names(x, names);
  if (X509_sign(x, signer, EVP_sha256()) <= 0) fail("cannot sign the server certificate");
  return s;
}

Bio open_for_writing(const fs::path& p) {
  Bio bio(BIO_new_file(p.c_str(), "w"));
  if (!bio) fail("cannot write " + p.string());
  return bio;
}

// Keeps the order of the list, which matters for chain files: the server's certificate has to come
// before its issuer's.
void write_certs(const fs::path& p, std::initializer_list<X509*> certs) {
  Bio bio = open_for_writing(p);
  for (X509* c : certs)
    if (PEM_write_bio_X509(bio.get(), c) != 1) fail("cannot write " + p.string());
}

void write_key(const fs::path& p, EVP_PKEY* key) {
  Bio bio = open_for_writing(p);
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write " + p.string());
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// The name ends in 8 random bytes as 16 hex digits; 0xA7 adds 'a' and then '7'. create_directory
// returns false for a folder that already exists, so such a folder is not adopted: the next
// attempt draws a new name, and after 16 attempts this throws.
fs::path make_temp_dir() {
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) fail("no random name");
    std::string name = "nebu-test-ca-";
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : r) {
      name += hex[b >> 4];
      name += hex[b & 15];
    }
    fs::path p = base / name;
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      return p;
    }
  }
  throw std::runtime_error("test CA: cannot make a temporary folder in " + base.string());
}

// Both files are read right away, so the context stays usable after the folder is gone. The
// certificate is loaded before the key so that OpenSSL can check that the two match. Clients below
// TLS 1.2 are refused.
std::shared_ptr<ssl::context> load_server_context(const fs::path& chain, const fs::path& key) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain_file(chain.string());
  ctx->use_private_key_file(key.string(), ssl::context::pem);
  return ctx;
}

}  // namespace

// `names` keeps the constructor's names for the flawed certificates. The two CAs stay unchanged
// after construction; `m` covers `issued` and the issuing done under each number.
struct TestCa::Impl {
  fs::path dir;
  Issued ca;
  Issued other;  // the CA nobody trusts
  std::vector<std::string> names;
  std::mutex m;
  int issued = 0;  // certificates written by server_context_for

  // Writes a server certificate of `issuer` (its own when null) for `names`
  // as stem.pem (chain, the issuer's certificate unless `leaf_only`) and
  // stem.key.
  void write_server(const Issued* issuer, const std::vector<std::string>& names, const std::string& stem,
                    Validity validity = {}, bool leaf_only = false) {
    Issued s = make_server(issuer, names, validity);
    // A self-signed certificate has no issuer to add. With `leaf_only` the issuer is held back, so
    // a client cannot learn it from the handshake.
    if (issuer && !leaf_only) write_certs(dir / (stem + ".pem"), {s.cert.get(), issuer->cert.get()});
    else write_certs(dir / (stem + ".pem"), {s.cert.get()});
    write_key(dir / (stem + ".key"), s.key.get());
  }
};

TestCa::TestCa(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  impl_->dir = make_temp_dir();
  impl_->names = names;
  // The destructor does not run for a constructor that throws, so the folder is removed here
  // before the exception goes on.
  try {
    impl_->ca = make_ca("nebu test CA");
    write_certs(impl_->dir / "ca.pem", {impl_->ca.cert.get()});
    impl_->write_server(&impl_->ca, names, "server");
    // A second CA that nobody trusts, with a certificate for the same names.
    impl_->other = make_ca("nebu untrusted test CA");
    write_certs(impl_->dir / "untrusted-ca.pem", {impl_->other.cert.get()});
    impl_->write_server(&impl_->other, names, "untrusted-server");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
    throw;
  }
}

// The error-code overload keeps a failed removal from throwing out of the destructor. Paths handed
// out by the accessors lead nowhere after this.
TestCa::~TestCa() {
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

std::filesystem::path TestCa::ca_file() const { return impl_->dir / "ca.pem"; }
std::filesystem::path TestCa::server_cert_file() const { return impl_->dir / "server.pem"; }
std::filesystem::path TestCa::server_key_file() const { return impl_->dir / "server.key"; }
std::filesystem::path TestCa::dir() const { return impl_->dir; }

std::shared_ptr<asio::ssl::context> TestCa::server_context() const {
  return load_server_context(server_cert_file(), server_key_file());
}

std::shared_ptr<asio::ssl::context> TestCa::untrusted_server_context() const {
  return load_server_context(impl_->dir / "untrusted-server.pem", impl_->dir / "untrusted-server.key");
}

std::shared_ptr<asio::ssl::context> TestCa::server_context_for(std::vector<std::string> names) const {
  std::string stem;
  {
    // Gives concurrent calls different numbers and files, starting with server-1.pem and
    // server-1.key. Loading can follow outside the lock because no other call writes under the
    // same stem.
    std::lock_guard lk(impl_->m);
    stem = "server-" + std::to_string(++impl_->issued);
    impl_->write_server(&impl_->ca, names, stem);
  }
  return load_server_context(impl_->dir / (stem + ".pem"), impl_->dir / (stem + ".key"));
}

std::shared_ptr<asio::ssl::context> TestCa::flawed_server_context(Flaw flaw) const {
  constexpr long day = 24 * 3600;
  std::string stem;
  {
    std::lock_guard lk(impl_->m);
    stem = "server-" + std::to_string(++impl_->issued);
    // The window for Expired runs from -172800 to -86400 seconds, the one for NotYetValid from
    // 86400 to 172800. The other two keep the default window: SelfSigned passes no issuer, and
    // UnknownIssuer signs with the second CA but leaves its certificate out of the file.
    switch (flaw) {
      case Flaw::Expired: impl_->write_server(&impl_->ca, impl_->names, stem, {-2 * day, -day}); break;
      case Flaw::NotYetValid: impl_->write_server(&impl_->ca, impl_->names, stem, {day, 2 * day}); break;
      case Flaw::SelfSigned: impl_->write_server(nullptr, impl_->names, stem); break;
      case Flaw::UnknownIssuer: impl_->write_server(&impl_->other, impl_->names, stem, {}, true); break;
    }
  }
  return load_server_context(impl_->dir / (stem + ".pem"), impl_->dir / (stem + ".key"));
}

// The old value is copied because setenv may invalidate the pointer from getenv. `had_` tells an
// empty variable from an absent one, so the destructor can restore either. Nested guards for one
// name must end in reverse order, and the change is visible to the whole process.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace nebu::testing
