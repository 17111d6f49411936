// Browser sign-in: the token requests against a loopback token endpoint, the result pages,
// and the listener on port 28653 driven by libcurl and raw sockets. Tests that bind port
// 28653 are in the OAuthLoopbackPort suite, which ctest runs under one resource lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/http_client.h"
#include "infra/text.h"
#include "runtime/oauth_loopback/oauth_loopback.h"
#include "runtime/oauth_loopback/oauth_pages.h"
#include "runtime/service_env.h"
#include "runtime/session/oauth_token.h"
#include "support/browser_harness.h"
#include "support/event_inbox.h"
#include "support/http_peer.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// The client id and secret come back in the expected Basic header, which encodes "id:secret", and
// the id again as the first form field of the token requests.
constexpr std::string_view kClientId = "00112233445566ff";
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// The "extra" field is there to be dropped: the result event compared further down carries the
// other four fields and gains "refresh_token_expires_in":0, which this body does not send.
constexpr std::string_view kTokenBody =
    R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600,"extra":1})";

// The us region's sign-in server on a loopback peer, selected for the test's scope.
class SignInRegion {
 public:
  // The member initializers note the selected environment and set the three variables before the
  // body runs. The reload must come after them, since it picks up the new values, and the us
  // region is selected last.
  explicit SignInRegion(const std::string& origin)
      : before_(selected_environment_index()),
        domain_("HALVET_ENV_US_AUTH_SERVER_DOMAIN", origin),
        client_("HALVET_ENV_US_AUTH_CLIENT_ID", std::string(kClientId)),
        secret_("HALVET_ENV_US_AUTH_CLIENT_SECRET", std::string(kSecret)) {
    reload_service_environments_for_tests();
    select_environment(AuthEnv::us);
  }
  ~SignInRegion() {
    select_environment(before_);
    reload_after_.reset();
  }

 private:
  struct Reload {
    ~Reload() { reload_service_environments_for_tests(); }
  };
  std::optional<Reload> reload_after_{std::in_place};
  AuthEnv before_;
  ScopedEnv domain_, client_, secret_;
};

// The response may be an object or an array read by position. In this array the second slot lands
// in access_key and the fifth in expires_in; the null slots are left out when the token is written
// back, and refresh_token_expires_in, which the array does not reach, comes out as 0.
TEST(OAuthTokenResponse, ReaderTakesArraysAndRefusesNullsWhereAValueIsRequired) {
  auto positional = parse_oauth_token_response(R"(["", "ak", null, null, 5])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(serialize_oauth_token_response(*positional),
            R"({"access_key":"ak","expires_in":5,"refresh_token_expires_in":0})");
  // An absent refresh_token_expires_in reads as 0, but an explicit null or a negative number there
  // is refused. The last input is an array that stops before the expires_in slot.
  for (std::string_view bad : {R"({"access_token":"a","expires_in":null})", R"({"access_token":null,"expires_in":1})",
                               R"({"access_token":"a","expires_in":1,"refresh_token_expires_in":null})",
                               R"({"access_token":"a","expires_in":1,"refresh_token_expires_in":-3})",
                               R"(["a", null, null])"}) {
    EXPECT_FALSE(parse_oauth_token_response(bad)) << bad;
  }
}

// Runs a refresh against the peer and checks what went over the wire: the path, the Basic header,
// the content type and the whole form body.
TEST(OAuthTokenRequests, RefreshSendsBasicAuthAndTheFormInOrder) {
  HttpPeer peer;
  peer.route("POST", "/mcp-auth/oauth2/token", HttpPeer::text(200, std::string(kTokenBody), "application/json"));
  peer.start();
  SignInRegion region(peer.url("//"));  // trailing slashes make no difference
  auto token = refresh_oauth_tokens("  rt 0/1:x  ", http::Options{});
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->access_token, "at-1");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/mcp-auth/oauth2/token");
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode(concat(kClientId, ":", kSecret)));
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // Comparing the whole body pins the order of the fields as well as their values. The token is
  // trimmed first and then form-encoded, so "  rt 0/1:x  " is sent as rt+0%2F1%3Ax, with the inner
  // space as a plus sign.
  EXPECT_EQ(requests[0].body, concat("client_id=", kClientId, "&grant_type=refresh_token&refresh_token=rt+0%2F1%3Ax"));
}

TEST(OAuthTokenRequests, FailuresGiveTheirTextsWithoutSecrets) {
  HttpPeer peer;
  // The route's handler holds status and body by reference, so the test changes the next answer by
  // assigning to them between calls.
  int status = 401;
  // The error body repeats the client secret. The exact comparisons below hold only if the error
  // text gives the status and nothing from the body.
  std::string body = "{\"error\":\"bad secret " + std::string(kSecret) + "\"}";
  peer.route("POST", "/mcp-auth/oauth2/token", [&](const PeerRequest&, PeerResponse& res) {
    res.status = status;
    res.body = body;
  });
  peer.start();
  SignInRegion region(peer.url("/"));
  EXPECT_EQ(refresh_oauth_tokens("rt", {}).error(), "OAuth refresh failed with HTTP 401");
  EXPECT_EQ(exchange_oauth_code_for_tokens("c", kOAuthRedirectUri, {}).error(),
            "OAuth code exchange failed with HTTP 401");
  status = 200;
  // An access token of blanks alone counts as missing, although the JSON itself parses.
  body = R"({"access_token":"   ","expires_in":1})";
  EXPECT_EQ(refresh_oauth_tokens("rt", {}).error(), "OAuth refresh response missing access_key/access_token");
  // Here expires_in is absent, which is a parse failure and not a missing token, so the text has a
  // different prefix.
  body = R"({"access_token":"x"})";
  const std::string parse_error = refresh_oauth_tokens("rt", {}).error();
  EXPECT_TRUE(parse_error.starts_with("OAuth refresh response parse failed: ")) << parse_error;
  // A response with only an access_key is accepted. Its surrounding blanks decide nothing and are
  // kept as they came, both in the key to store and in the serialized form.
  body = R"({"access_key":"  ak  ","expires_in":1})";
  auto key_only = refresh_oauth_tokens("rt", {});
  ASSERT_TRUE(key_only);
  EXPECT_EQ(access_key_to_store(*key_only).value_or(""), "  ak  ");
  EXPECT_EQ(serialize_oauth_token_response(*key_only), R"({"access_key":"  ak  ","expires_in":1,"refresh_token_expires_in":0})");

  // Blank arguments are refused before a request is made, so the peer's count must stay where it
  // was.
  const std::size_t sent = peer.request_count();
  EXPECT_EQ(refresh_oauth_tokens(" \t ", {}).error(), "OAuth refresh token is empty");
  EXPECT_EQ(exchange_oauth_code_for_tokens("  ", kOAuthRedirectUri, {}).error(), "OAuth code is empty");
  EXPECT_EQ(exchange_oauth_code_for_tokens("c", " ", {}).error(), "OAuth redirect URI is empty");
  EXPECT_EQ(peer.request_count(), sent);
  // With the peer stopped the request fails in transport instead of with a status. That text comes
  // from a different path, so it is searched for the secret separately.
  peer.stop();
  const std::string transport = refresh_oauth_tokens("rt", {}).error();
  EXPECT_TRUE(transport.starts_with("OAuth refresh request failed: ")) << transport;
  EXPECT_EQ(transport.find(kSecret), std::string::npos);
}

TEST(OAuthPages, EscapeAndPickTheLanguage) {
  // An ampersand is escaped even where it already begins an entity, so "&amp;" becomes "&amp;amp;"
  // and the browser shows the text exactly as it was given.
  EXPECT_EQ(escape_page_text(R"(<a href="x">&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;&#39;&lt;/a&gt;");
  const std::string failure = render_oauth_failure_page(std::string_view("en"), "<script>&lt;");
  EXPECT_NE(failure.find("<p>&lt;script&gt;&amp;lt;</p>"), std::string::npos);
  EXPECT_NE(failure.find("<title>Sign-in failed</title>"), std::string::npos);
  EXPECT_NE(failure.find("<h1>Sign-in failed</h1>"), std::string::npos);
  // The rendered page is a single line, so the template's own line breaks must not reach it.
  EXPECT_EQ(failure.find('\n'), std::string::npos);
  // The language is trimmed and matched without regard to case, so " ZH " selects the Chinese
  // page.
  EXPECT_NE(render_oauth_failure_page(std::string_view(" ZH "), "x").find("<h1>登录失败</h1>"), std::string::npos);

  const std::string chinese = render_oauth_success_page(std::string_view(" zh "));
  EXPECT_NE(chinese.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(chinese.find("请<a class=\"desktop-link\" href=\"halvet-desktop://auth/complete\">回到桌面端</a>确认。"),
            std::string::npos);
  // Only the bare language code matches: "zh-CN" falls back to English just as the unsupported
  // "fr" does.
  for (std::string_view lang : {"zh-CN", "fr"}) {
    const std::string english = render_oauth_success_page(lang);
    EXPECT_NE(english.find("<html lang=\"en-US\">"), std::string::npos) << lang;
    EXPECT_NE(english.find("Please <a class=\"desktop-link\""), std::string::npos) << lang;
  }
  // The Japanese sentence begins with the link, so the anchor follows directly on the opening
  // paragraph tag, where English has "Please" before it.
  const std::string japanese = render_oauth_success_page(std::string_view("ja"));
  EXPECT_NE(japanese.find("<p class=\"return-copy\"><a class=\"desktop-link\""), std::string::npos);
  EXPECT_NE(japanese.find("<svg class=\"brand-mark\" viewBox=\"0 0 32 32\" aria-hidden=\"true\""), std::string::npos);
}

TEST(OAuthPieces, TargetsAndMessages) {
  // An absolute request target is reduced to its path and query. The scheme, host and port are not
  // part of the result, and the fragment is cut off the query.
  auto absolute = resolve_oauth_callback_url("http://localhost:9/auth/start?state=s#frag");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/auth/start");
  EXPECT_EQ(absolute->query, "state=s");
  // A target that is neither absolute nor begins with a slash is an error, not a path.
  EXPECT_EQ(resolve_oauth_callback_url("auth").error(), "OAuth callback request target is invalid");
  // The first of two equal names wins, and its value is form-decoded: %20 and + both give a space
  // and %2F gives a slash, while the second code=2 is ignored.
  EXPECT_EQ(oauth_query_param("a=1&code=%20x+y%2F&code=2", "code"), " x y/");
  EXPECT_FALSE(oauth_query_param("a=1", "code"));

  EXPECT_EQ(oauth_user_message("  \n "), "Authorization failed. Please try again.");
  // Blanks are trimmed before the text is cut to 240 characters; the other way round, the two
  // leading spaces would use up part of the limit.
  const std::string long_text(300, 'e');
  EXPECT_EQ(oauth_user_message("  " + long_text), std::string(240, 'e'));
  // Trimming leaves 251 Unicode scalars, 250 x and one é, and the cut brings them down to 240.
  // Were the 300 leading spaces counted, nothing but blanks would be left.
  EXPECT_EQ(scalar_count(oauth_user_message(std::string(300 * 1, ' ') + std::string(250, 'x') + "é")), 240u);
}

// ---- the listener on port 28653 ---------------------------------------------------------

class ResultEvents {
 public:
  // The returned sink captures this object by pointer, so the object must stay in place and
  // outlive a sign-in that can still emit.
  OAuthEventSink sink() {
    return [this](std::string_view name, std::string payload) {
      EXPECT_EQ(name, kOAuthResultEvent);
      inbox_.add(std::move(payload));
    };
  }
  // The first payload as sent (compact JSON text).
  std::optional<std::string> wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // The predicate accepts whatever arrives first. Waiting does not take the payload out of the
    // inbox, so count() still includes it afterwards; an empty result means that the time ran out.
    return inbox_.wait_for([](const std::string&) { return true; }, timeout);
  }
  std::size_t count() { return inbox_.count(); }

 private:
  testing::EventInbox inbox_;
};

// Leaves redirects unfollowed, so a test can look at the 302 and its Location header. A transport
// failure is recorded as a test failure and gives a default response, so the caller needs no null
// check.
http::Response get_no_redirect(const std::string& url) {
  http::Request request;
  request.url = url;
  request.options.follow_redirects = false;
  request.options.total_timeout = std::chrono::seconds(20);
  auto response = http::fetch(request);
  EXPECT_TRUE(response) << response.error();
  return response ? *response : http::Response{};
}

// A socket bound to 127.0.0.1:28653 (SO_REUSEADDR, as the listener binds), or -1.
int bind_sign_in_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // On Linux this option lets the bind succeed while old connections are still in TIME_WAIT, yet
  // it still fails while another socket listens on the port. That makes the bind a usable test for
  // a running listener.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kOAuthLoopbackPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds the port and lets it go at once, so the answer holds only for that moment. Callers that
// expect a listener to be winding down ask repeatedly.
bool port_is_free() {
  const int fd = bind_sign_in_port();
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Takes everything after "state=", whose length is the 6, up to the end of the string. The URL
// must contain the parameter and have it last, as the start URL does.
std::string state_of(const std::string& start_url) {
  return start_url.substr(start_url.find("state=") + 6);
}

// One sign-in with its surroundings: a token endpoint, the region that points at it, the shared
// loopback state and an inbox for the result events. It uses the fixed port, so two fixtures must
// not have a sign-in running at the same time.
struct ListenerFixture {
  HttpPeer token_server;
  // Optional for two reasons: it can be made only once the peer has a URL, and a test can replace
  // it to point the sign-in at another origin.
  std::optional<SignInRegion> region;
  std::shared_ptr<OAuthLoopbackState> state = std::make_shared<OAuthLoopbackState>();
  ResultEvents events;
  ListenerFixture() {
    token_server.route("POST", "/mcp-auth/oauth2/token",
                       HttpPeer::text(200, std::string(kTokenBody), "application/json"));
    // This route holds its request without answering. It is reached only when the region's origin
    // ends in /stall, since the token path is appended to the origin.
    token_server.route("POST", "/stall/mcp-auth/oauth2/token", token_server.hang());
    token_server.start();
    region.emplace(token_server.url("/"));
  }
  // The sign-in is cancelled before the members go, because the listener's sink points into
  // events. The outcome is ignored, as the test may already have ended the sign-in.
  ~ListenerFixture() {
    (void)cancel_oauth_loopback_login(*state, {});
    token_server.stop();
  }
  Result<OAuthLoopbackStart> start(std::optional<std::string_view> language = std::nullopt) {
    return start_oauth_loopback_login(state, language, http::Options{}, events.sink());
  }
};

TEST(OAuthLoopbackPort, SignInRedirectsWithPkceAndExchangesTheCode) {
  ListenerFixture f;
  // The odd spelling is deliberate: " JA " must still lead to the Japanese result page checked
  // below.
  auto start = f.start(std::string_view(" JA "));
  ASSERT_TRUE(start) << start.error();
  EXPECT_TRUE(start->start_url.starts_with("http://127.0.0.1:28653/auth/start?state="));
  EXPECT_EQ(start->redirect_uri, "http://127.0.0.1:28653/auth/callback");
  const std::string state = state_of(start->start_url);
  EXPECT_EQ(state.size(), 36u);
  // A second start within the lifetime answers the same sign-in.
  auto again = f.start();
  ASSERT_TRUE(again);
  EXPECT_EQ(oauth_loopback_start_json(*again), oauth_loopback_start_json(*start));

  // The start page is fetched twice, as a reloading browser would do. Both answers must carry the
  // same Location, because a new challenge on the second visit would no longer fit the verifier
  // being kept.
  const auto first = get_no_redirect(start->start_url);
  const auto second = get_no_redirect(start->start_url);
  ASSERT_EQ(first.status, 302);
  const std::string location(first.header("location").value_or(""));
  EXPECT_EQ(second.header("location").value_or(""), location);
  EXPECT_EQ(first.header("content-type").value_or(""), "text/html; charset=utf-8");
  const std::string prefix = concat(f.token_server.url("/"), "mcp-auth/oauth2/authorize?client_id=", kClientId,
                                    "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A28653%2Fauth%2Fcallback"
                                    "&scope=mcp%3Aread+mcp%3Awrite&state=",
                                    state, "&code_challenge=");
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  EXPECT_TRUE(location.ends_with("&code_challenge_method=S256")) << location;
  // The parameter reader wants a bare query, hence the cut after the question mark. The prefix
  // asserted above ends in "&code_challenge=", so the value is there to dereference.
  const std::string challenge = *oauth_query_param(location.substr(location.find('?') + 1), "code_challenge");
  // A SHA-256 digest has 32 bytes, or 256 bits, and base64url carries 6 bits per character, which
  // gives 43 characters without padding.
  EXPECT_EQ(challenge.size(), 43u);

  // The code arrives as " abc " once decoded; the form compared below shows that it is trimmed to
  // "abc" before the exchange.
  const auto page = get_no_redirect(concat("http://127.0.0.1:28653/auth/callback?state=", state, "&code=%20abc%20"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("ログイン完了"), std::string::npos);
  const auto result = f.events.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            R"({"status":"succeeded","token":{"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600,"refresh_token_expires_in":0}})");

  const auto requests = f.token_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode(concat(kClientId, ":", kSecret)));
  const std::string form_prefix = concat("client_id=", kClientId,
                                         "&grant_type=authorization_code&code=abc&redirect_uri="
                                         "http%3A%2F%2F127.0.0.1%3A28653%2Fauth%2Fcallback&code_verifier=");
  ASSERT_TRUE(requests[0].body.starts_with(form_prefix)) << requests[0].body;
  // The verifier is the last field, so whatever follows the known prefix is its value.
  const std::string verifier = requests[0].body.substr(form_prefix.size());
  EXPECT_EQ(verifier.size(), 43u);
  // This ties the two halves of PKCE together: hashing the verifier sent to the token endpoint
  // must give the challenge that the browser was sent off with.
  EXPECT_EQ(base64url_encode(sha256_bytes(verifier), false), challenge);

  // The listener has ended and let the port go.
  for (int i = 0; i < 100 && !port_is_free(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(port_is_free());
  EXPECT_FALSE(read_pending_oauth_login(*f.state, 0));
}

// A code exchanged through the command rather than the listener: the pending sign-in hands
// over the verifier of its challenge and ends; with none pending, no verifier is sent.
TEST(OAuthLoopbackPort, ACodeExchangedOutsideTheListenerSendsThePendingVerifier) {
  ListenerFixture f;
  auto start = f.start();
  ASSERT_TRUE(start) << start.error();
  const auto redirect = get_no_redirect(start->start_url);
  ASSERT_EQ(redirect.status, 302);
  const std::string location(redirect.header("location").value_or(""));
  const std::string challenge = *oauth_query_param(location.substr(location.find('?') + 1), "code_challenge");

  // Taking the verifier also ends the sign-in, so the pending record is gone right after the call
  // and the listener gives up the port.
  const std::optional<std::string> verifier = take_pending_oauth_verifier(*f.state);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(base64url_encode(sha256_bytes(*verifier), false), challenge);
  EXPECT_FALSE(read_pending_oauth_login(*f.state, 0));
  // The port is let go a little after the call returns, so this polls for up to 100 rounds of 30
  // ms, about 3 seconds.
  for (int i = 0; i < 100 && !port_is_free(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(port_is_free());

  ASSERT_TRUE(exchange_oauth_code_for_tokens("abc", kOAuthRedirectUri, http::Options{}, verifier));
  // The verifier was handed out above, so this second take finds nothing, and the form must then
  // leave the field out altogether.
  ASSERT_TRUE(exchange_oauth_code_for_tokens("abc", kOAuthRedirectUri, http::Options{}, take_pending_oauth_verifier(*f.state)));
  const auto requests = f.token_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].body.ends_with("&code_verifier=" + *verifier)) << requests[0].body;
  EXPECT_EQ(requests[1].body.find("code_verifier"), std::string::npos) << requests[1].body;
}

TEST(OAuthLoopbackPort, WrongStatesAndOddRequestsAreRefused) {
  ListenerFixture f;
  // Kept short because the last row below sends nothing and has to wait this long for its 408.
  f.state->request_read_timeout = std::chrono::milliseconds(300);
  auto start = f.start();
  ASSERT_TRUE(start) << start.error();
  const std::string state = state_of(start->start_url);

  const auto wrong_start = get_no_redirect("http://127.0.0.1:28653/auth/start?state=nope");
  EXPECT_EQ(wrong_start.status, 400);
  // A wrong state is answered in plain text, not with the HTML result page.
  EXPECT_EQ(wrong_start.body, "Invalid sign-in state");
  EXPECT_EQ(wrong_start.header("content-type").value_or(""), "text/plain; charset=utf-8");

  struct Raw {
    std::string request;
    std::string response_start;
    std::string body;
    bool then_half_close = false;  // the client ends its side after the request
  };
  // A whole head of `bytes` bytes, the blank line included.
  const auto head_of = [](std::size_t bytes) {
    const std::string start = "GET /x HTTP/1.1\r\nX-Pad: ";
    // The 4 is the closing blank line. The start has 24 bytes, so a head of 16384 gets 16356
    // padding bytes. A size under 28 would wrap the unsigned subtraction.
    return start + std::string(bytes - start.size() - 4, 'p') + "\r\n\r\n";
  };
  ASSERT_EQ(head_of(16385).size(), 16385u);
  // The rows also show the order of the checks. A head may have 16384 bytes and no more. A
  // malformed target gives 400 even with a wrong method, and a wrong method on the callback path
  // gives 405. Methods are case-sensitive, and a trailing slash makes a different path. An endless
  // head is refused for its size, since waiting for its end would give 408.
  const Raw raws[] = {
      {head_of(16384), "HTTP/1.1 404 Not Found\r\n", "Not found"},
      {head_of(16385), "HTTP/1.1 400 Bad Request\r\n", "Bad request"},
      {"GET /x HTTP/1.1\r\nHost: a\r\n", "HTTP/1.1 400 Bad Request\r\n", "Bad request", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Not found"},
      {"GET /auth/start/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Not found"},
      {"POST /auth/callback HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Method not allowed"},
      {"get /auth/callback HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Method not allowed"},
      {"POST nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Bad request"},
      {"GET /auth/callback\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Bad request"},
      {"GET /x HTTP/1.1\r\n\r\n\xff\xfe", "HTTP/1.1 400 Bad Request\r\n", "Bad request"},
      {"GET /x HTTP/1.1\r\nX: " + std::string(17000, 'a'), "HTTP/1.1 400 Bad Request\r\n", "Bad request"},
      {"GET http://localhost/nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Not found"},
      {"", "HTTP/1.1 408 Request Timeout\r\n", "OAuth callback request timed out"},  // sends nothing
  };
  for (const auto& raw : raws) {
    testing::RawConnection conn(kOAuthLoopbackPort);
    ASSERT_TRUE(conn.connected());
    if (!raw.request.empty()) conn.send(raw.request);
    // Ends only the sending side, so the answer can still be read. Without it the listener would
    // go on waiting for the rest of the head and answer 408 instead of 400.
    if (raw.then_half_close) ::shutdown(conn.fd(), SHUT_WR);
    const std::string response = conn.read_response();
    EXPECT_TRUE(response.starts_with(raw.response_start)) << raw.request.substr(0, 40) << " -> " << response.substr(0, 80);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    // The body must follow the blank line directly and be the last thing sent, so trailing bytes
    // fail the check as well.
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + raw.body)) << response.substr(0, 200);
  }
  EXPECT_EQ(f.events.count(), 0u);  // none of them ended the sign-in
  EXPECT_TRUE(read_pending_oauth_login(*f.state, 0));

  EXPECT_EQ(f.token_server.request_count(), 0u);
  (void)state;
}

TEST(OAuthLoopbackPort, OnlyACallbackWithTheSignInsStateEndsIt) {
  struct Case {
    // The text {state} stands for the running sign-in's own state, which is known only after the
    // start and is filled in for each case.
    std::string query;
    std::optional<std::string> ends;  // the result's error text, "" for a sign-in; none: stays pending
  };
  // In the rows with the right state, error_description is preferred to error when both are given,
  // and a code of "+" decodes to a blank and counts as missing.
  const Case cases[] = {
      // Any local page or process can reach the port: without the state it changes nothing.
      {"error=access_denied&error_description=Your%20account%20is%20locked.%20Call%20%2B1-555-0100", std::nullopt},
      {"state=other&code=abc", std::nullopt},
      {"state=other&error=access_denied", std::nullopt},
      {"state=&code=abc", std::nullopt},
      {"state={state}&error=access_denied", "OAuth authorization failed: access_denied"},
      {"state={state}&error=x&error_description=%3Cb%3E+no", "OAuth authorization failed: <b> no"},
      {"state={state}&code=+", "OAuth code is missing"},
      {"state={state}&code=abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case gets its own fixture, since a matching callback uses the sign-in up. Its
    // destructor cancels what is left and so frees the port for the next round.
    ListenerFixture f;
    auto start = f.start();
    ASSERT_TRUE(start) << start.error();
    const std::string q = replace_all_text(c.query, "{state}", state_of(start->start_url));
    const auto page = get_no_redirect("http://127.0.0.1:28653/auth/callback?" + q);
    if (!c.ends) {
      EXPECT_EQ(page.status, 400);
      EXPECT_EQ(page.body, "Invalid sign-in state");
      EXPECT_EQ(f.events.count(), 0u);
      EXPECT_TRUE(read_pending_oauth_login(*f.state, 0));
      EXPECT_EQ(f.token_server.request_count(), 0u);
      // The genuine callback still signs in afterwards.
      const auto real = get_no_redirect(
          concat("http://127.0.0.1:28653/auth/callback?state=", state_of(start->start_url), "&code=abc"));
      EXPECT_EQ(real.status, 200);
      const auto result = f.events.wait();
      ASSERT_TRUE(result);
      EXPECT_EQ(nlohmann::json::parse(*result)["status"], "succeeded");
      continue;
    }
    const auto result = f.events.wait();
    ASSERT_TRUE(result);
    const auto payload = nlohmann::json::parse(*result);
    if (c.ends->empty()) {
      EXPECT_EQ(page.status, 200);
      EXPECT_EQ(payload["status"], "succeeded");
    } else {
      EXPECT_EQ(page.status, 400);
      // The page carries the escaped text and the event the raw one: "<b> no" appears as
      // "&lt;b&gt; no" in the HTML but unchanged in the payload.
      EXPECT_NE(page.body.find(escape_page_text(*c.ends)), std::string::npos) << page.body;
      EXPECT_EQ(payload["status"], "failed");
      EXPECT_EQ(payload["error"], *c.ends);
    }
  }
}

TEST(OAuthLoopbackPort, ASilentConnectionHoldsUpNobodyAndIsAnsweredWhenItsTimeIsUp) {
  ListenerFixture f;
  // Longer than the callback's own timeout: a listener held by the silent connection fails
  // the callback instead of racing it.
  f.state->request_read_timeout = std::chrono::seconds(120);
  auto start = f.start();
  ASSERT_TRUE(start) << start.error();
  // The silent connection is opened first, so a listener that served its connections strictly one
  // after another would be stuck on it when the next two arrive.
  testing::RawConnection silent(kOAuthLoopbackPort);
  ASSERT_TRUE(silent.connected());
  testing::RawConnection other(kOAuthLoopbackPort);
  ASSERT_TRUE(other.connected());
  other.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(other.read_response().starts_with("HTTP/1.1 404 Not Found\r\n"));
  const auto real =
      get_no_redirect(concat("http://127.0.0.1:28653/auth/callback?state=", state_of(start->start_url), "&code=abc"));
  EXPECT_EQ(real.status, 200);
  const auto result = f.events.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(nlohmann::json::parse(*result)["status"], "succeeded");
  // The sign-in is over; the connection that never sent its request is let go with a 408.
  const std::string answer = silent.read_response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer.substr(0, 80);
}

TEST(OAuthLoopbackPort, HeldPortFailsAndExpiryEndsTheSignIn) {
  {
    const int fd = bind_sign_in_port();
    ASSERT_GE(fd, 0);
    // Listening matters here: on Linux two sockets with SO_REUSEADDR can both bind the same
    // address as long as neither listens, and the start would then not fail at its bind.
    ASSERT_EQ(::listen(fd, 1), 0);
    ListenerFixture f;
    // The holding socket is closed before the first assertion, so a failing assertion cannot leave
    // the port taken for the tests that follow.
    auto start = f.start();
    ::close(fd);
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().starts_with("Unable to start local OAuth callback on http://127.0.0.1:28653: ")) << start.error();
    EXPECT_FALSE(f.state->pending);
  }
  ListenerFixture f;
  // The lifetime is set before the start, so that this sign-in runs out by itself without a
  // callback.
  f.state->lifetime = std::chrono::milliseconds(200);
  auto start = f.start();
  ASSERT_TRUE(start) << start.error();
  const auto result = f.events.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"status":"expired","error":"Authorization timed out. Please try again."})");

  // A record past its time whose listener still runs is stopped without an event.
  f.state->lifetime = std::chrono::milliseconds(300'000);
  auto fresh = f.start();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->start_url, start->start_url);
  {
    // The listener is running and shares the record, so its expiry time is changed under the slot
    // mutex. A time of 1 ms after the epoch is long past.
    std::lock_guard lock(f.state->slot_mutex);
    f.state->pending->expires_at_ms = 1;
  }
  auto replaced = f.start();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->start_url, fresh->start_url);
  // The single event is the expiry from before; replacing the outdated record added none.
  EXPECT_EQ(f.events.count(), 1u);
}

TEST(OAuthLoopbackPort, CancelFreesThePortWhileTheTokenServerStalls) {
  ListenerFixture f;
  f.region.reset();
  // The origin now carries a path, so the exchange goes to /stall/mcp-auth/oauth2/token and hangs
  // there.
  f.region.emplace(f.token_server.url("/stall"));
  auto start = f.start();
  ASSERT_TRUE(start) << start.error();
  // The callback is not answered while the exchange hangs, so it needs a thread of its own. The
  // jthread is declared after the fixture and the start result, so it is joined before either is
  // destroyed, and the 20 second limit bounds that join.
  std::jthread browser([&] {
    http::Request request;
    request.url = concat("http://127.0.0.1:28653/auth/callback?state=", state_of(start->start_url), "&code=c");
    request.options.total_timeout = std::chrono::seconds(20);
    (void)http::fetch(request);
  });
  // The cancel has to fall in the middle of the exchange, so the test waits until the token
  // request has reached the peer.
  ASSERT_TRUE(f.token_server.wait_for_requests(1, std::chrono::seconds(20)));
  const auto before = std::chrono::steady_clock::now();
  Status cancelled = cancel_oauth_loopback_login(*f.state, f.events.sink());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(cancelled) << cancelled.error();
  EXPECT_LT(took, std::chrono::seconds(3));
  // There is no polling here: the port must already be free when the cancel returns, so that a new
  // sign-in can start at once.
  EXPECT_TRUE(port_is_free());
  const auto result = f.events.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"status":"cancelled"})");
  // The interrupted exchange must not report a failure of its own next to the cancellation.
  EXPECT_EQ(f.events.count(), 1u);
  // Nothing pending: a second cancel is no error and emits nothing.
  EXPECT_TRUE(cancel_oauth_loopback_login(*f.state, f.events.sink()));
  EXPECT_EQ(f.events.count(), 1u);
  f.token_server.stop();
}


TEST(OAuthLoopbackPort, ChromiumSignsInThroughTheListener) {
  if (auto why = testing::browser_unavailable()) GTEST_SKIP() << *why;
  ListenerFixture f;
  // The stand-in sign-in server signs the user in at once and sends the browser back.
  HttpPeer authorize;
  // Sends the browser back to the redirect_uri it came with and returns the state unchanged,
  // without which the listener would refuse the callback. The code comes first in the query, which
  // the URL check below relies on.
  authorize.route("GET", "/mcp-auth/oauth2/authorize", [](const PeerRequest& req, PeerResponse& res) {
    res.status = 302;
    res.headers = {{"Location", concat(req.param("redirect_uri").value_or(""), "?code=browser-code&state=",
                                       req.param("state").value_or(""))}};
  });
  // The same peer serves the token path, because the region has one origin for both the authorize
  // page and the token endpoint.
  authorize.route("POST", "/mcp-auth/oauth2/token", HttpPeer::text(200, std::string(kTokenBody), "application/json"));
  authorize.start();
  f.region.reset();
  f.region.emplace(authorize.url("/"));
  auto start = f.start(std::string_view("en"));
  ASSERT_TRUE(start) << start.error();
  const auto run = testing::run_browser_script("signIn.mjs", {{"startUrl", start->start_url}});
  ASSERT_TRUE(run.ok) << run.diagnostics;
  EXPECT_EQ(run.result["status"], 200) << run.result.dump();
  EXPECT_TRUE(run.result["url"].get<std::string>().starts_with("http://127.0.0.1:28653/auth/callback?code=browser-code"));
  EXPECT_EQ(run.result["title"], "Sign-in complete");
  EXPECT_EQ(run.result["link"], "halvet-desktop://auth/complete");
  const auto result = f.events.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with(R"({"status":"succeeded","token":{"access_token":"at-1")")) << *result;
  const auto requests = authorize.requests();
  // The browser's authorize request comes first and the listener's token request second, so index
  // 1 is the form that must carry the code.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("&code=browser-code&"), std::string::npos);
}

}  // namespace
}  // namespace halvet
