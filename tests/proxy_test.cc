// Tests of the route choice: proxy URLs, no-proxy lists, the proxy environment and which
// of them wins for a request.
#include "korvo/internal/proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace korvo {
namespace {

using Kind = ProxyUrl::Kind;

TEST(ProxyUrlTest, ReadsWhatClientsAccept) {
  struct Case {
    const char* text;
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy.example:3128", Kind::kHttp, "proxy.example", 3128, "", ""},
      {"proxy.example:3128", Kind::kHttp, "proxy.example", 3128, "", ""},
      {" HTTP://Proxy.Example/ ", Kind::kHttp, "proxy.example", 80, "", ""},
      {"https://proxy.example", Kind::kHttps, "proxy.example", 443, "", ""},
      {"socks5://127.0.0.1", Kind::kSocks5, "127.0.0.1", 1080, "", ""},
      {"socks5h://[::1]:9050", Kind::kSocks5h, "::1", 9050, "", ""},
      {"http://u%40corp:p%3As%25@10.0.0.1:8080", Kind::kHttp, "10.0.0.1", 8080, "u@corp", "p:s%"},
      {"socks5://user@proxy:1", Kind::kSocks5, "proxy", 1, "user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ProxyUrl> proxy = ProxyUrl::Parse(c.text);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->kind, c.kind);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
  }
  EXPECT_EQ(ProxyUrl::Parse("socks5h://[::1]:9050")->Where(), "[::1]:9050");
}

TEST(ProxyUrlTest, RefusesWhatNoProxyIs) {
  const char* texts[] = {"",
                         "ftp://proxy:21",
                         "socks4://proxy:1080",
                         "http://",
                         "http://proxy:0",
                         "http://proxy:65536",
                         "http://proxy:port",
                         "http://proxy:3128/path",
                         "http://proxy?x=1",
                         "http://::1:3128",
                         "http://:secret@proxy:3128",
                         "http://[::1",
                         "http://pro\r\nxy:3128",
                         "http://pro xy"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_FALSE(ProxyUrl::Parse(text, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find("secret"), std::string::npos);
  }
}

TEST(NoProxyTest, NamesAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool direct;
  } cases[] = {
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "EXAMPLE.COM.", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {".example.com", "example.com", 80, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {" Example.COM , other", "other", 80, true},
      {"*", "anything.at.all", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"192.168.1.1", "192.168.1.1", 80, true},
      {"192.168.1.1", "192.168.1.2", 80, false},
      {"fd00::/8", "[fd12::1]", 80, true},
      {"fd00::/8", "[fe80::1]", 80, false},
      {"[::1]:8080", "[::1]", 8080, true},
      {"::1", "[::1]", 80, true},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"0.0.0.0/0", "[2001:db8::1]", 80, false},
      {"10.0.0.0/33, bad:port:x, , ", "10.0.0.1", 80, false},
      {"", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxy(c.list).Matches(c.host, c.port), c.direct);
  }
}

// A fake environment.
class Environment {
 public:
  using Values = std::map<std::string, std::string>;
  explicit Environment(Values values) : values_(std::move(values)) {}
  ProxyEnvironment Read() const {
    return ProxyEnvironment::Read([this](const char* name) -> const char* {
      auto it = values_.find(name);
      return it == values_.end() ? nullptr : it->second.c_str();
    });
  }

 private:
  std::map<std::string, std::string> values_;
};

// Where a request to `url` goes: the proxy's host:port, or "direct".
std::string Route(const ProxyChoice& choice, const std::string& url) {
  const ProxyUrl* proxy = choice.For(Url(url));
  return proxy == nullptr ? "direct" : proxy->Where();
}

TEST(ProxyEnvironmentTest, WhichVariablesCount) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* http;   // the route of http://example.com/
    const char* https;  // the route of https://example.com/
  } cases[] = {
      {{}, "direct", "direct"},
      {{{"http_proxy", "p1:1"}}, "p1:1", "direct"},
      // A CGI program's HTTP_PROXY is a request field, not the user's choice.
      {{{"HTTP_PROXY", "evil:1"}}, "direct", "direct"},
      {{{"https_proxy", "p2:2"}, {"HTTPS_PROXY", "p3:3"}}, "direct", "p2:2"},
      {{{"HTTPS_PROXY", "p3:3"}}, "direct", "p3:3"},
      {{{"ALL_PROXY", "socks5h://s:5"}, {"http_proxy", "p1:1"}}, "p1:1", "s:5"},
      {{{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}}, "a:1", "a:1"},
      {{{"http_proxy", "p1:1"}, {"no_proxy", "example.com"}}, "direct", "direct"},
      {{{"http_proxy", "p1:1"}, {"NO_PROXY", "*"}}, "direct", "direct"},
      // Unusable is as good as unset.
      {{{"http_proxy", "ftp://nope"}, {"all_proxy", "a:1"}}, "a:1", "a:1"},
  };
  for (const Case& c : cases) {
    ProxyChoice choice;
    choice.SetEnvironment(Environment(c.variables).Read());
    EXPECT_EQ(Route(choice, "http://example.com/"), c.http);
    EXPECT_EQ(Route(choice, "https://example.com/"), c.https);
  }
}

TEST(ProxyEnvironmentTest, AnUnusableVariableIsOneWarning) {
  test::LogCapture log;
  ProxyEnvironment environment =
      Environment(Environment::Values{{"https_proxy", "http://u:hunter2@proxy:99999"}}).Read();
  EXPECT_FALSE(environment.https);
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_NE(log.Records()[0].find("WARN"), std::string::npos);
  EXPECT_NE(log.Records()[0].find("https_proxy"), std::string::npos);
  EXPECT_EQ(log.Records()[0].find("hunter2"), std::string::npos);
}

// The session's own settings win over the environment's, each on its own; loopback
// never takes a proxy from the environment, but does take one the session names.
TEST(ProxyChoiceTest, SettingsAgainstTheEnvironment) {
  ProxyChoice choice;
  choice.SetEnvironment(
      Environment(Environment::Values{{"http_proxy", "env:1"}, {"no_proxy", "skip.example"}})
          .Read());
  EXPECT_EQ(Route(choice, "http://example.com/"), "env:1");
  EXPECT_EQ(Route(choice, "http://skip.example/"), "direct");
  for (const char* loopback : {"http://localhost:8080/", "http://127.3.4.5/", "http://[::1]/"}) {
    EXPECT_EQ(Route(choice, loopback), "direct") << loopback;
  }

  choice.SetNoProxy("example.com");  // replaces the environment's list, keeps its proxy
  EXPECT_EQ(Route(choice, "http://example.com/"), "direct");
  EXPECT_EQ(Route(choice, "http://skip.example/"), "env:1");

  choice.SetExplicit(ProxyUrl::Parse("http://mine:2"));
  EXPECT_EQ(Route(choice, "https://other.example/"), "mine:2");
  EXPECT_EQ(Route(choice, "http://localhost/"), "mine:2");
  EXPECT_EQ(Route(choice, "http://example.com/"), "direct");

  choice.SetExplicit(std::nullopt);  // off, the environment's too
  EXPECT_EQ(Route(choice, "http://skip.example/"), "direct");
}

}  // namespace
}  // namespace korvo
