#pragma once
// The TLS client configuration of a wss:// relay connection: TLS 1.3 and 1.2
// only, the relay's chain verified against the trusted roots (the system's,
// plus an optional extra PEM bundle), no client certificate.
//
// The trusted roots are loaded by this module, not by OpenSSL's lookup:
// when SSL_CERT_FILE or SSL_CERT_DIR is set, the file and/or folder they name
// are read instead of the system's; otherwise OpenSSL's default bundle file
// and folder (/etc/ssl/certs on Debian). Each distinct certificate found is
// added to the context's store and counted; files and certificates that
// cannot be read are skipped. Nothing is cached: each call reads again.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rt/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nebu::net {

// An error with a message and an optional cause.
struct TlsConfigError {
  std::string message;
  std::optional<std::string> cause;

  // The message, then ": " and the cause when there is one.
  std::string chain() const { return cause ? message + ": " + *cause : message; }
};

inline constexpr const char* kNoRootsMessage =
    "no trusted TLS roots available (looked at the OS store and --extra-ca)";

// Initialises the TLS library process-wide (its default crypto provider).
// Idempotent and safe to call from several threads at once.
void install_crypto_provider();

using TlsConfigResult = rt::Result<std::shared_ptr<boost::asio::ssl::context>, TlsConfigError>;

// Builds the client configuration. `extra_ca`: a file of PEM CA certificates
// trusted in addition to the system's.
TlsConfigResult tls_client_config(const std::optional<std::filesystem::path>& extra_ca);

}  // namespace nebu::net
