/*
 * Runs TLS over a socket while OpenSSL itself touches only two memory BIOs. The handshake, Read
 * and Write each hand one OpenSSL call to drive(), which repeats it, sending what OpenSSL has
 * produced and feeding it what the socket delivers, until the call succeeds, the stream ends or an
 * error is thrown.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/files.h"

namespace orvane::http {
namespace {

constexpr size_t kRecordBytes = 16 * KiB;
// ALPN puts a length byte before each name: \x08 counts the eight characters of "http/1.1". The
// escape ends there because "h" is no hex digit.
constexpr std::string_view kOfferedProtocols = "\x08http/1.1";

// The executable is copied between systems, so the place that OpenSSL was built with says nothing.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The verification verdict goes first, as it says more than the queued error. `ssl` is null where
// no session exists yet.
Error tlsError(const SSL* ssl) {
  if (const long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK; verdict != X509_V_OK) {
    return Error("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verdict));
  }
  const char* reason = ERR_reason_error_string(ERR_get_error());
  return Error("tls: {}", reason ? reason : "protocol error");
}

}  // namespace

TlsConfig ClientTlsConfig(const Env& env) {
  TlsConfig config(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!config) throw tlsError(nullptr);
  SSL_CTX_set_min_proto_version(config.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(config.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_protos(config.get(), reinterpret_cast<const unsigned char*>(kOfferedProtocols.data()),
                          kOfferedProtocols.size());

  // An empty SSL_CERT_FILE counts as unset. The first bundle that exists fills `file`, which stops
  // the later ones from replacing it.
  std::string file = LookupEnv(env, "SSL_CERT_FILE").value_or("");
  for (const char* bundle : kSystemBundles) {
    if (file.empty() && Exists(bundle)) file = bundle;
  }
  const std::string folder = FirstNonEmpty({LookupEnv(env, "SSL_CERT_DIR").value_or(""), "/etc/ssl/certs"});
  // What cannot be loaded is simply not trusted, and the handshake says so.
  SSL_CTX_load_verify_file(config.get(), file.c_str());
  SSL_CTX_load_verify_dir(config.get(), folder.c_str());
  return config;
}

// OpenSSL works on memory, and all waiting is done here, under the context. Returns 0 at the end of the stream.
template <class Operation>
int TlsSession::drive(const Context& ctx, Operation operation) {
  while (true) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a good
    // result look like a failure.
    ERR_clear_error();
    const int result = operation();
    const int state = SSL_get_error(ssl_.get(), result);
    if (state == SSL_ERROR_ZERO_RETURN) return 0;
    if (state != SSL_ERROR_NONE && state != SSL_ERROR_WANT_READ) throw tlsError(ssl_.get());
    // This must come before waiting for input: during a handshake the peer answers only once it
    // has our message, and both sides would wait for ever.
    sendPending(ctx);
    if (state == SSL_ERROR_NONE) return result;
    if (!receiveMore(ctx)) return 0;
  }
}

TlsSession::TlsSession(const Context& ctx, Socket& socket, const TlsConfig& config, const std::string& server_name)
    : socket_(socket), ssl_(SSL_new(config.get()), SSL_free) {
  SSL* const ssl = ssl_.get();
  if (!ssl) throw tlsError(nullptr);
  // The session takes ownership of both BIOs, the first for input and the second for output, and
  // SSL_free releases them.
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (server_name.empty()) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    const bool is_address = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    if (!is_address &&
        !(SSL_set1_host(ssl, server_name.c_str()) && SSL_set_tlsext_host_name(ssl, server_name.c_str()))) {
      throw tlsError(nullptr);
    }
  }
  if (!drive(ctx, [&] { return SSL_do_handshake(ssl); })) throw Error(ErrUnexpectedEof).Wrap("tls");
}

size_t TlsSession::Read(const Context& ctx, std::span<char> buffer) {
  return drive(ctx, [&] { return SSL_read(ssl_.get(), buffer.data(), std::min(buffer.size(), kRecordBytes)); });
}

// Sends at most one record's worth per turn: 40 KiB goes as 16, 16 and 8. `bytes` shrinks only
// after drive() returns, so a repeated SSL_write gets the same arguments, as OpenSSL demands.
void TlsSession::Write(const Context& ctx, std::string_view bytes) {
  while (!bytes.empty()) {
    const int count =
        drive(ctx, [&] { return SSL_write(ssl_.get(), bytes.data(), std::min(bytes.size(), kRecordBytes)); });
    if (count == 0) throw Error::System(EPIPE, "write");
    bytes.remove_prefix(count);
  }
}

void TlsSession::sendPending(const Context& ctx) {
  char buffer[kRecordBytes + KiB];
  // An empty memory BIO gives a result below 1, which ends the loop.
  for (int count; (count = BIO_read(SSL_get_wbio(ssl_.get()), buffer, sizeof buffer)) > 0;) {
    socket_.Write(ctx, std::string_view(buffer, count));
  }
}

bool TlsSession::receiveMore(const Context& ctx) {
  char buffer[kRecordBytes];
  const size_t count = socket_.Read(ctx, buffer);
  return count > 0 && BIO_write(SSL_get_rbio(ssl_.get()), buffer, count) > 0;
}

}  // namespace orvane::http
