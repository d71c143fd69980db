#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/io_error.hpp"
#include "platform/platform.hpp"

namespace nebu::net {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

void install_crypto_provider() {
  // OpenSSL 3 loads its default provider on first use; initialising here
  // only makes that happen up front. OPENSSL_init_ssl runs its set-up once
  // per process and is safe to race.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

namespace {

// Reads a whole file; on failure returns false with the errno value.
bool read_whole_file(const fs::path& path, std::string& out, int& err) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = errno ? errno : EIO;
    return false;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  int read_errno = errno;
  std::fclose(f);
  if (failed) {
    err = read_errno ? read_errno : EIO;
    return false;
  }
  return true;
}

std::string openssl_error_text(unsigned long e) {
  if (e == 0) return "malformed PEM section";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_certificate_label(std::string_view name) {
  return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

// The roots gathered by one configuration build.
struct RootSink {
  X509_STORE* store = nullptr;
  std::size_t added = 0;
  // DER encodings seen already: a system folder holds each root again beside
  // the bundle file, and decoding a certificate is the expensive part.
  std::set<std::string> seen;
};

// Reads the PEM sections of `text` in order and adds each certificate to the
// store. Sections of other kinds are skipped, and so are certificates that
// do not parse or that the store refuses. Returns false at a malformed
// section (with the reader's error in `error`); what came before it stays
// added.
bool add_pem_certificates(std::string_view text, RootSink& sink, std::string& error) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    error = "file too large";
    return false;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) {
    error = openssl_error_text(ERR_get_error());
    ERR_clear_error();
    return false;
  }
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (!(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        error = openssl_error_text(e);
        ok = false;
      }
      break;
    }
    std::string_view label(name ? name : "");
    if (is_certificate_label(label) &&
        sink.seen.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)).second) {
      const unsigned char* p = data;
      X509* cert = label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      if (cert) {
        if (X509_STORE_add_cert(sink.store, cert) == 1) ++sink.added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

std::vector<fs::path> split_dirs(const char* value) {
  std::vector<fs::path> out;
  std::string_view v(value);
  const char sep = platform::path_list_separator();
  while (true) {
    auto pos = v.find(sep);
    auto part = v.substr(0, pos);
    if (!part.empty()) out.emplace_back(std::string(part));
    if (pos == std::string_view::npos) break;
    v.remove_prefix(pos + 1);
  }
  return out;
}

// The system's trusted roots. Unreadable files and folders are skipped
// silently; a file is read once even when several names lead to it (the
// hash links of a certificate folder).
void load_os_roots(RootSink& sink) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  const char* file_env = std::getenv("SSL_CERT_FILE");
  const char* dir_env = std::getenv("SSL_CERT_DIR");
  if (file_env || dir_env) {
    if (file_env) files.emplace_back(file_env);
    if (dir_env) dirs = split_dirs(dir_env);
  } else {
    files.emplace_back(X509_get_default_cert_file());
    dirs = split_dirs(X509_get_default_cert_dir());
  }

  std::set<fs::path> seen;
  auto read_one = [&](const fs::path& p) {
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    if (ec || !seen.insert(canon).second) return;
    if (!fs::is_regular_file(canon, ec)) return;
    std::string text;
    int err = 0;
    if (!read_whole_file(canon, text, err)) return;
    std::string ignored;
    add_pem_certificates(text, sink, ignored);
  };

  for (const auto& f : files) read_one(f);
  for (const auto& d : dirs) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) read_one(e);
  }
}

}  // namespace

TlsConfigResult tls_client_config(const std::optional<fs::path>& extra_ca) {
  install_crypto_provider();

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  RootSink sink;
  sink.store = SSL_CTX_get_cert_store(native);
  load_os_roots(sink);

  if (extra_ca) {
    std::string text;
    int err = 0;
    if (!read_whole_file(*extra_ca, text, err))
      return rt::Err(TlsConfigError{"cannot read extra CA bundle " + extra_ca->string(), errno_text(err)});
    std::string pem_error;
    if (!add_pem_certificates(text, sink, pem_error))
      return rt::Err(TlsConfigError{"invalid certificate in extra CA bundle", pem_error});
  }

  if (sink.added == 0) return rt::Err(TlsConfigError{kNoRootsMessage, std::nullopt});

  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace nebu::net
