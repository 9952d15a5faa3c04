/*
 * Runs a real server on a loopback port that the system picks, and records each request before the
 * test's handler sees it. For https it first makes a self-signed certificate in a temporary
 * directory; an empty certificate_dir_ is what marks plain http everywhere else. The handler and
 * the options given to the server rely on requests_ and certificate_dir_, so both must be ready
 * before server_ is built.
 */
#include "http/testing/test_server.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.h"

namespace orvane::http {
namespace {

constexpr long kValiditySeconds = 24 * 3600;
constexpr const char* kCertificateName = "certificate.pem";

template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// Makes a self-signed certificate and leaves it in `file`.
TlsConfig selfSigned(const Path& file) {
  const Owned<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const Owned<X509> owned(X509_new(), X509_free);
  X509* const certificate = owned.get();
  X509_set_version(certificate, X509_VERSION_3);
  // Valid from a day (86400 seconds) before now until a day after.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -kValiditySeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvane.test"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_set_pubkey(certificate, key.get());
  // Clients match the host they dialled against these names, and an IP address only against an IP
  // entry, which the URLs from url() need.
  const Owned<X509_EXTENSION> names(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1,DNS:orvane.test"), X509_EXTENSION_free);
  X509_add_ext(certificate, names.get(), -1);
  // Signs last, since the signature covers all the fields set above.
  X509_sign(certificate, key.get(), EVP_sha256());

  const Owned<BIO> out(BIO_new_file(file.c_str(), "w"), BIO_free_all);
  TlsConfig config(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!PEM_write_bio_X509(out.get(), certificate) || !SSL_CTX_use_certificate(config.get(), certificate) ||
      !SSL_CTX_use_PrivateKey(config.get(), key.get())) {
    throw Error("cannot make a test certificate");
  }
  return config;
}

ServerOptions optionsFor(const Path& certificate_dir) {
  if (certificate_dir.empty()) return {};
  // The certificate is made once, as the options are built, and each call of `prepare` uses that
  // same config.
  return {.prepare = [config = selfSigned(certificate_dir / kCertificateName)](
                         const Context& ctx, Connection& connection) { connection.StartTls(ctx, config, ""); }};
}

Handler recording(Guarded<std::vector<TestServer::Received>>& requests, Handler handler) {
  return [&requests, handler = std::move(handler)](const Context& ctx, Request& request, ResponseWriter& response) {
    // Reads the body to its end, so the handler starts only after the client has finished sending,
    // and a body that fails to arrive leaves no record.
    const std::string body = ReadAll(ctx, *request.body);
    requests.Lock()->push_back({request.method, request.path, request.query, request.peer, request.headers, body});
    StringReader again(body);
    // The original reader is used up by now, so the handler gets the same bytes from a fresh one
    // that lives as long as this call.
    request.body = &again;
    handler(ctx, request, response);
  };
}

}  // namespace

TestServer::TestServer(Handler handler, Scheme scheme)
    : certificate_dir_(scheme == Scheme::kHttps ? MakeTempDir("orvane-tls-") : Path()),
      server_(Listener::Tcp("127.0.0.1:0"), recording(requests_, std::move(handler)), optionsFor(certificate_dir_)) {}

TestServer::~TestServer() {
  if (!certificate_dir_.empty()) TryRemoveAll(certificate_dir_);
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://{}{}", certificate_dir_.empty() ? "http" : "https", address(), path);
}

// OpenSSL takes its default trusted certificates from the file that this variable names; the
// self-signed certificate is its own issuer, so it suffices there.
Env TestServer::TrustEnv() const { return {fmt::format("SSL_CERT_FILE={}", certificate_dir_ / kCertificateName)}; }

Handler Answering(int status, std::string body, std::string content_type) {
  return
      [=](const Context& ctx, Request&, ResponseWriter& response) { response.Send(ctx, status, content_type, body); };
}

}  // namespace orvane::http
