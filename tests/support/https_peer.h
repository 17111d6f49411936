#pragma once
// An HTTPS server on 127.0.0.1 for tests: cpp-httplib's TLS server with a self-signed
// certificate made at start (names "localhost" and 127.0.0.1, made with libcrypto), whose
// PEM file clients pass as their CA file so that verification stays on. Routes answer at
// once; every request is recorded.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_peer.h"
#include "support/test_support.h"

namespace halvet::testing {

class HttpsPeer {
 public:
  HttpsPeer();  // binds and serves at once; throws when it cannot
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  // GET routes by exact path; a path without a route answers 404.
  HttpsPeer& get(std::string path, PeerHandler handler);

  int port() const;
  // "https://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/") const;
  // The certificate's PEM file.
  std::string ca_file() const;
  std::vector<PeerRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvet::testing
