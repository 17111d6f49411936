/*
 * Serves GET requests over TLS with a certificate it makes for itself. The constructor does
 * everything in order: generate a P-256 key, build and sign the certificate, write it as PEM for
 * clients to trust, then bind and serve. A single catch-all route logs each request and looks its
 * path up in a map under the mutex, so get() can add routes while the server is already running.
 * State owns the key, certificate, server and thread, and its destructor takes them down.
 */
#include "support/https_peer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace halvet::testing {
namespace {

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores its own copy, so the extension is freed here; -1 appends it after the others.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

struct HttpsPeer::State {
  TempDir dir;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, PeerHandler> routes;
  std::vector<PeerRequest> log;

  // The server must stop before the join, or the join would never return. This also runs when the
  // constructor throws partway: a missing server or thread is skipped, and the OpenSSL free
  // functions accept null.
  ~State() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

HttpsPeer::HttpsPeer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.key = EVP_EC_gen("P-256");
  s.cert = X509_new();
  if (s.key == nullptr || s.cert == nullptr) throw std::runtime_error("certificate key");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(s.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 1);
  // Valid from an hour ago until a day from now, in seconds, so a small clock difference does not
  // reject it.
  X509_gmtime_adj(X509_getm_notBefore(s.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(s.cert), 86400);
  X509_set_pubkey(s.cert, s.key);
  X509_NAME* name = X509_get_subject_name(s.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(s.cert, name);
  // CA:TRUE lets the same PEM act as the trust anchor that clients load.
  add_extension(s.cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(s.cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(s.cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes after every field and extension is set, since the signature covers them all.
  if (X509_sign(s.cert, s.key, EVP_sha256()) == 0) throw std::runtime_error("certificate signature");
  FILE* pem = std::fopen(ca_file().c_str(), "w");
  if (pem == nullptr) throw std::runtime_error("certificate file");
  PEM_write_X509(pem, s.cert);
  std::fclose(pem);

  s.server = std::make_unique<httplib::SSLServer>(s.cert, s.key);
  if (!s.server->is_valid()) throw std::runtime_error("TLS server");
  // One request per connection, so stopping never waits out a kept-alive connection.
  s.server->set_keep_alive_max_count(1);
  s.server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    State& st = *state_;
    PeerRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    PeerHandler handler;
    {
      // The handler is copied out under the lock and run after it is released, so a slow handler
      // does not block other requests, and it may call requests() or get() itself.
      std::lock_guard lock(st.mu);
      st.log.push_back(r);
      if (auto it = st.routes.find(req.path); it != st.routes.end()) handler = it->second;
    }
    PeerResponse out;
    if (handler) {
      handler(r, out);
    } else {
      out.status = 404;
      out.body = "not found";
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  });
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("TLS server bind");
  // Waiting for the accept loop means the constructor returns with a live server, and a prompt
  // destruction finds a running loop to stop.
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsPeer::~HttpsPeer() = default;

HttpsPeer& HttpsPeer::get(std::string path, PeerHandler handler) {
  std::lock_guard lock(state_->mu);
  // A second get() for the same path replaces the earlier handler.
  state_->routes[std::move(path)] = std::move(handler);
  return *this;
}

int HttpsPeer::port() const { return state_->port; }

std::string HttpsPeer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::string HttpsPeer::ca_file() const { return (state_->dir.path() / "peer-ca.pem").string(); }

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

}  // namespace halvet::testing
