#pragma once
// A throw-away certificate authority for TLS tests: a CA and server
// certificates made at run time with OpenSSL, written as PEM files into a
// temporary folder that is removed with the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rt/asio.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nebu::testing {

class TestCa {
 public:
  // Makes the CA and a server certificate for `names` (DNS names and IP
  // addresses, e.g. {"localhost", "127.0.0.1", "::1"}).
  explicit TestCa(std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"});
  ~TestCa();

  // The CA certificate as a PEM file: point SSL_CERT_FILE here to trust it.
  std::filesystem::path ca_file() const;
  // The server's certificate chain and key as PEM files.
  std::filesystem::path server_cert_file() const;
  std::filesystem::path server_key_file() const;
  std::filesystem::path dir() const;

  // A TLS server context serving the certificate for `names`.
  std::shared_ptr<asio::ssl::context> server_context() const;

  // A second, unrelated CA's server certificate for the same names (a
  // certificate the client must not trust), and a certificate of this CA for
  // other names (a name mismatch).
  std::shared_ptr<asio::ssl::context> untrusted_server_context() const;
  std::shared_ptr<asio::ssl::context> server_context_for(std::vector<std::string> names) const;

  // A certificate for the same names that fails on its own: one of this CA
  // that expired a day ago, one of this CA that is valid only from tomorrow,
  // one signed by its own key, or one of the unrelated CA served without
  // that CA's certificate (so its issuer is nowhere to be found).
  enum class Flaw { Expired, NotYetValid, SelfSigned, UnknownIssuer };
  std::shared_ptr<asio::ssl::context> flawed_server_context(Flaw flaw) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets an environment variable for the life of the object, restoring the
// previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // null value unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace nebu::testing
