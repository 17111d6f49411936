// The address rule of both web_fetch modes, through the dispatcher as start-up wires it:
// local and private addresses are refused unless the user's setting lists the host, on the
// first hop and on every redirect.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/remote_config.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/web_fetch/web_fetch_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WebFetchAddressRule : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  testing::HttpPeer peer;  // both the download server and the reader stub
  LiveSessionRuntime runtime;
  std::set<std::string> enabled{"web_fetch"};

  void SetUp() override {
    peer.route("GET", "/file", testing::HttpPeer::text(200, "hello"));
    peer.route("GET", "/to-loopback", testing::HttpPeer::redirect(302, peer.url("/file")));
    peer.route("GET", "/to-file", testing::HttpPeer::redirect(302, "file:///etc/passwd"));
    peer.route("GET", "/to-ftp", testing::HttpPeer::redirect(302, "ftp://127.0.0.1/x"));
    peer.route("GET", "/https://page.example/(.*)", [this](const testing::PeerRequest& req, testing::PeerResponse& res) {
      if (req.matches.at(1) == "hop") {
        res.status = 302;
        res.headers.emplace_back("Location", peer.url("/file"));
      } else {
        res.body = "# page";
      }
    });
    peer.start();
    fs::create_directories(home.path() / "session");
    runtime.folder = fs::canonical(home.path() / "session");
  }

  ToolOutcome fetch(const std::string& url, bool download) {
    json args{{"url", url}};
    if (download) args["save_to_ref"] = "@session/out.bin";
    ToolDispatchRequest r;
    r.session_id = "s1";
    r.session_runtime = &runtime;
    r.tool_call = {"call_1", "web_fetch", std::move(args)};
    r.enabled_tools = &enabled;
    return execute_tool_call(r);
  }
};

TEST_F(WebFetchAddressRule, LocalAndPrivateAddressesAreRefusedInBothModes) {
  // The reader is the peer under the name localhost: its own host is allowed.
  ScopedEnv reader(std::string(kWebReaderBaseUrlSetting), peer.host_url("localhost", "/"));
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url;
    std::string host;  // as the refusal names it
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/file", "127.0.0.1"},
      {"http://2130706433:" + port + "/file", "127.0.0.1"},
      {"http://[::1]:" + port + "/file", "[::1]"},
      {"http://[::ffff:127.0.0.1]:" + port + "/file", "[::ffff:127.0.0.1]"},
      {"http://0.0.0.0:" + port + "/file", "0.0.0.0"},
      {"http://10.1.2.3/x", "10.1.2.3"},
      {"http://192.168.1.1/", "192.168.1.1"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://224.0.0.1/", "224.0.0.1"},
  };
  for (const bool download : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url + (download ? " (download)" : " (reading)"));
      EXPECT_EQ(fetch(c.url, download).error(), "web_fetch refused: " + c.host + " resolves to a local or private address");
    }
  }
  // Local names, a trailing dot included, in both modes; the reading mode judges them
  // before the reader is asked.
  for (const bool download : {true, false}) {
    for (const std::string host : {"localhost", "localhost.", "app.localhost."}) {
      SCOPED_TRACE(host + (download ? " (download)" : " (reading)"));
      EXPECT_EQ(fetch("http://" + host + ":" + port + "/file", download).error(),
                "web_fetch refused: " + host + " resolves to a local or private address");
    }
  }
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_FALSE(fs::exists(runtime.folder / "out.bin"));
}

TEST_F(WebFetchAddressRule, ListedHostsAreReachedAndTheirRedirectsAreStillChecked) {
  ScopedEnv reader(std::string(kWebReaderBaseUrlSetting), peer.host_url("localhost", "/"));
  ScopedEnv listed(std::string(kWebFetchAllowHostsSetting), " Example.org , LOCALHOST ");
  EXPECT_EQ(web_fetch_allowed_hosts(), (std::vector<std::string>{"Example.org", "LOCALHOST"}));

  auto fetched = fetch(peer.host_url("localhost", "/file"), true);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(testing::slurp(runtime.folder / "out.bin"), "hello");

  const std::string refused = "web_fetch refused: 127.0.0.1 resolves to a local or private address";
  EXPECT_EQ(fetch(peer.host_url("localhost", "/to-loopback"), true).error(), refused);
  // The reader's own redirect to an unlisted private host.
  EXPECT_EQ(fetch("https://page.example/hop", false).error(), refused);
  auto page = fetch("https://page.example/ok", false);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->at("preview"), "# page");

  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    auto r = fetch(peer.host_url("localhost", path), true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("unsupported URL scheme"), std::string::npos) << r.error();
  }
  // Only the two fetches that were allowed reached /file.
  std::size_t file_requests = 0;
  for (const auto& req : peer.requests()) file_requests += req.path == "/file";
  EXPECT_EQ(file_requests, 1u);
}

// Behind a proxy on the loopback address: the proxy carries downloads, the targets are
// judged by name and the refused ones never reach it.
TEST_F(WebFetchAddressRule, ALoopbackProxyCarriesDownloadsWhileTargetsAreJudgedByName) {
  testing::HttpPeer proxy;
  proxy.route("GET", ".*", [](const testing::PeerRequest& req, testing::PeerResponse& res) {
    res.body = "proxied " + req.target;
  });
  proxy.start();
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  ScopedEnv all_proxy("all_proxy", std::nullopt);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  auto fetched = fetch("http://files.example/x", true);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(testing::slurp(runtime.folder / "out.bin"), "proxied http://files.example/x");
  for (const std::string host : {"10.1.2.3", "localhost.", "192.168.0.1."}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(fetch("http://" + host + "/", true).error(),
              "web_fetch refused: " + host + " resolves to a local or private address");
  }
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(WebFetchAddressRule, TheRequestProfileCannotListHosts) {
  RequestProfile profile;
  profile.env_overrides[std::string(kWebFetchAllowHostsSetting)] = "127.0.0.1";
  ASSERT_TRUE(apply_remote_config(profile));
  EXPECT_TRUE(web_fetch_allowed_hosts().empty());
  EXPECT_EQ(fetch(peer.url("/file"), true).error(),
            "web_fetch refused: 127.0.0.1 resolves to a local or private address");
  reset_remote_config_for_testing();
}

}  // namespace
}  // namespace halvet
