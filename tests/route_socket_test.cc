// Routes end to end: a session sending through scripted proxies (HTTP forwarding, CONNECT
// tunnels, SOCKS5, TLS to the proxy) and over a Unix socket, with the proxies' refusals
// and misbehaviour.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvo/client_session.h"
#include "korvo/error.h"
#include "korvo/request_builder.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace korvo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::ScriptedConnection;
using test::ScriptedServer;

constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

std::shared_ptr<Request> Get(const std::string& url) {
  return RequestBuilder().Url(url)();
}

Error SendError(ClientSession& session, std::shared_ptr<Request> request) {
  try {
    session.Send(std::move(request));
  } catch (const Error& error) {
    return error;
  }
  return Error();
}

// A CONNECT proxy: answers the tunnel's request with `answer`, then relays to the
// origin on `origin_port`.
ScriptedServer::Behaviour Tunnel(unsigned short origin_port,
                                 std::string answer = kEstablished) {
  return [origin_port, answer](ScriptedConnection& connection) {
    if (connection.ReadHead() && connection.Send(answer)) connection.Bridge(origin_port);
  };
}

// The records of WARN level or worse: a route that works writes none, also none for a
// socket option its transport does not have.
std::vector<std::string> Complaints(const test::LogCapture& log) {
  std::vector<std::string> complaints;
  for (const std::string& record : log.Records()) {
    test::LogRecord parsed;
    if (test::ParseLogRecord(record, parsed) && (parsed.level == "WARN" || parsed.level == "ERRO")) {
      complaints.push_back(record);
    }
  }
  return complaints;
}

// Reads exactly `count` bytes of a SOCKS5 exchange, keeping what follows in `pending`.
bool ReadBytes(ScriptedConnection& connection, std::string& pending, std::size_t count,
               std::string* bytes) {
  while (pending.size() < count) {
    std::string more;
    if (!connection.ReadSome(&more)) return false;
    pending += more;
  }
  *bytes = pending.substr(0, count);
  pending.erase(0, count);
  return true;
}

// The server's side of SOCKS5: `method` is the method chosen (0 none, 2 user and
// password, 0xff none acceptable); `reply` the CONNECT reply's code. The target asked
// for ("name:port" or "address:port") goes to `target`. Returns whether the tunnel
// is open.
bool AcceptSocks(ScriptedConnection& connection, unsigned char method, unsigned char reply,
                 std::string* target, std::string* credentials) {
  std::string pending;
  std::string bytes;
  if (!ReadBytes(connection, pending, 2, &bytes)) return false;
  std::string offered;
  if (!ReadBytes(connection, pending, static_cast<unsigned char>(bytes[1]), &offered)) return false;
  if (!connection.Send(std::string("\x05", 1) + static_cast<char>(method))) return false;
  if (method == 0xff) return false;
  if (method == 2) {
    std::string length;
    std::string user;
    std::string password;
    if (!ReadBytes(connection, pending, 2, &length) ||
        !ReadBytes(connection, pending, static_cast<unsigned char>(length[1]), &user) ||
        !ReadBytes(connection, pending, 1, &length) ||
        !ReadBytes(connection, pending, static_cast<unsigned char>(length[0]), &password)) {
      return false;
    }
    *credentials = user + ":" + password;
    if (!connection.Send(std::string("\x01\x00", 2))) return false;
  }
  std::string head;
  if (!ReadBytes(connection, pending, 4, &head)) return false;
  std::string address;
  switch (head[3]) {
    case 1: {
      std::string raw;
      if (!ReadBytes(connection, pending, 4, &raw)) return false;
      for (int i = 0; i < 4; ++i) {
        address += (i ? "." : "") + std::to_string(static_cast<unsigned char>(raw[i]));
      }
      break;
    }
    case 3: {
      std::string length;
      if (!ReadBytes(connection, pending, 1, &length) ||
          !ReadBytes(connection, pending, static_cast<unsigned char>(length[0]), &address)) {
        return false;
      }
      break;
    }
    default:
      return false;
  }
  std::string port;
  if (!ReadBytes(connection, pending, 2, &port)) return false;
  *target = address + ":" +
            std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                           static_cast<unsigned char>(port[1]));
  std::string answer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  answer[1] = static_cast<char>(reply);
  return connection.Send(answer) && reply == 0;
}

class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    // The environment's proxies must not take part.
    session_.SetProxyFromEnvironment(false);
  }

  test::ScratchDir dir_{"korvo_route_"};
  std::string ca_file_ = dir_.Write("ca.pem", test::TestPki::Get().ca_pem()).string();
  ClientSession session_;
};

// An http origin goes through an HTTP proxy (plain or TLS) in absolute form; the
// proxy URL's credentials go as Basic, and replace a caller's own field.
TEST_F(RouteTest, HttpProxyForwardsInAbsoluteForm) {
  struct Row {
    bool tls_proxy;
    const char* credentials;  // in the proxy URL
    const char* own_field;    // set by the caller
    const char* expected;     // the field the proxy gets, or "" for none
  };
  const Row rows[] = {
      {false, "", "", ""},
      {false, "us%65r:p%40ss@", "", "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"},
      {false, "", "Bearer own", "Proxy-Authorization: Bearer own\r\n"},
      {true, "user:p%40ss@", "Bearer own", "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.credentials) + " tls " + std::to_string(row.tls_proxy));
    ScriptedServer::Options options;
    if (row.tls_proxy) options.certificate = &test::TestPki::Get().good();
    ScriptedServer proxy(options, ScriptedServer::Respond(test::HttpResponse(200, "proxied")));
    ClientSession session;
    session.SetProxyFromEnvironment(false).SetCaFile(ca_file_);
    session.SetProxy(std::string(row.tls_proxy ? "https://" : "http://") + row.credentials +
                     "localhost:" + std::to_string(proxy.port()));
    RequestBuilder builder;
    builder.Url("http://origin.invalid:8080/a/b?c=d");
    if (*row.own_field) builder.Header("Proxy-Authorization", row.own_field);
    EXPECT_EQ(session.Send(builder())->GetData(), "proxied");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const std::string head = proxy.Requests()[0];
    EXPECT_EQ(head.rfind("GET http://origin.invalid:8080/a/b?c=d HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_THAT(head, HasSubstr("Host: origin.invalid:8080\r\n"));
    if (*row.expected) {
      EXPECT_THAT(head, HasSubstr(row.expected));
      EXPECT_EQ(head.find("Proxy-Authorization"), head.rfind("Proxy-Authorization"));
    } else {
      EXPECT_THAT(head, Not(HasSubstr("Proxy-Authorization")));
    }
  }
}

// "Proxy-Authorization" is for a proxy only: a request that goes direct (no proxy, or
// bypassing it) or through a tunnel does not carry a caller's field to the origin.
TEST_F(RouteTest, ProxyAuthorizationNeverReachesTheOrigin) {
  ScriptedServer origin;
  ScriptedServer::Options tls;
  tls.certificate = &test::TestPki::Get().good();
  ScriptedServer tls_origin(tls);
  ScriptedServer proxy(Tunnel(tls_origin.port()));
  auto request = [](const std::string& url) {
    return RequestBuilder().Url(url).Header("Proxy-Authorization", "Basic c2VjcmV0")();
  };
  session_.SetCaFile(ca_file_);
  EXPECT_EQ(session_.Send(request(origin.Url("/direct")))->GetStatus(), 200);
  session_.SetProxy("http://user:pw@127.0.0.1:" + std::to_string(proxy.port()))
      .SetNoProxy("localhost, 127.0.0.0/8");
  EXPECT_EQ(session_.Send(request(origin.Url("/bypassed")))->GetStatus(), 200);
  session_.SetNoProxy("");
  EXPECT_EQ(session_.Send(request(tls_origin.Url("/tunnelled")))->GetStatus(), 200);

  ASSERT_EQ(origin.Requests().size(), 2u);
  ASSERT_EQ(tls_origin.Requests().size(), 1u);
  for (const std::string& head : {origin.Requests()[0], origin.Requests()[1],
                                  tls_origin.Requests()[0]}) {
    EXPECT_THAT(head, Not(HasSubstr("Proxy-Authorization"))) << head;
  }
  // The tunnel's request carries the proxy URL's credentials, and only those.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const std::string connect = proxy.Requests()[0];
  EXPECT_EQ(connect.rfind("CONNECT 127.0.0.1:" + std::to_string(tls_origin.port()) +
                              " HTTP/1.1\r\n", 0), 0u) << connect;
  EXPECT_THAT(connect, HasSubstr("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"));
}

// TLS to the origin runs through the tunnel, inside TLS to the proxy for an https
// proxy; the tunnel is pooled for its origin and reused.
TEST_F(RouteTest, TunnelsCarryTlsAndAreReused) {
  for (bool tls_proxy : {false, true}) {
    SCOPED_TRACE(tls_proxy ? "https proxy" : "http proxy");
    test::LogCapture log;
    ScriptedServer::Options tls;
    tls.certificate = &test::TestPki::Get().good();
    ScriptedServer origin(tls, ScriptedServer::Respond(test::HttpResponse(200, "secret")));
    ScriptedServer::Options proxy_options;
    if (tls_proxy) proxy_options.certificate = &test::TestPki::Get().good();
    ScriptedServer proxy(proxy_options, Tunnel(origin.port()));
    ClientSession session;
    session.SetProxyFromEnvironment(false).SetCaFile(ca_file_);
    session.SetProxy((tls_proxy ? "https://localhost:" : "http://127.0.0.1:") +
                     std::to_string(proxy.port()));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(session.Send(Get(origin.Url("/" + std::to_string(i))))->GetData(), "secret");
    }
    EXPECT_EQ(proxy.Accepted(), 1u);
    EXPECT_EQ(origin.RequestCount(), 3u);
    if (tls_proxy) {
      EXPECT_THAT(proxy.ServerNames(), ::testing::ElementsAre("localhost"));
    }
    EXPECT_THAT(Complaints(log), IsEmpty());
  }
}

// A proxy that refuses, misbehaves or is not there fails the connect, named as the
// proxy, never as the origin's response, and never quoting the credentials.
TEST_F(RouteTest, ProxyFailuresNameTheProxy) {
  struct Row {
    const char* name;
    ScriptedServer::Behaviour proxy;
    const char* detail;  // before " (127.0.0.1:<port>)"
  };
  const Row rows[] = {
      {"407",
       [](ScriptedConnection& connection) {
         connection.ReadHead();
         connection.Send(
             "HTTP/1.1 407 Proxy Authentication Required\r\n"
             "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
       },
       "Proxy answered 407 Proxy Authentication Required"},
      {"forged response after the tunnel's answer",
       [](ScriptedConnection& connection) {
         connection.ReadHead();
         connection.Send(std::string(kEstablished) + test::HttpResponse(200, "forged"));
         connection.WaitForClose();
       },
       "the proxy sent bytes after its CONNECT answer"},
      {"closed", [](ScriptedConnection& connection) { connection.ReadHead(); },
       "Proxy closed the connection"},
      {"socks reply: refused",
       [](ScriptedConnection& connection) {
         std::string target, credentials;
         AcceptSocks(connection, 0, 5, &target, &credentials);
       },
       "SOCKS5 negotiation failed: refused: connection refused by the destination host"},
      {"socks method not offered",
       [](ScriptedConnection& connection) {
         std::string pending, bytes;
         ReadBytes(connection, pending, 4, &bytes);  // offers none and user/password
         connection.Send(std::string("\x05\x01", 2));  // GSSAPI
         connection.WaitForClose();
       },
       "SOCKS5 negotiation failed: the proxy chose an authentication method korvo did not "
       "offer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer proxy(row.proxy);
    bool socks = std::string(row.name).rfind("socks", 0) == 0;
    session_.SetProxy(std::string(socks ? "socks5h://" : "http://") + "user:secret@127.0.0.1:" +
                      std::to_string(proxy.port()));
    Error error = SendError(session_, Get("https://origin.invalid/"));
    EXPECT_EQ(error.code(), kConnectError);
    EXPECT_EQ(error.detail(),
              std::string(row.detail) + " (127.0.0.1:" + std::to_string(proxy.port()) + ")");
    EXPECT_THAT(error.detail(), Not(HasSubstr("secret")));
  }
  // Nobody listening: the proxy's connect fails, said to be the proxy's.
  session_.SetProxy("http://127.0.0.1:9");
  Error refused = SendError(session_, Get("http://127.0.0.1:8080/"));
  EXPECT_EQ(refused.code(), kConnectError);
  EXPECT_EQ(refused.detail(), "Connection refused (proxy 127.0.0.1:9)");
}

// SOCKS5: socks5h hands the name to the proxy (nothing is looked up here); socks5 hands
// an address, looking the name up first; user and password go as RFC 1929 says.
TEST_F(RouteTest, Socks5ReachesTheOrigin) {
  struct Row {
    const char* scheme;
    const char* url_host;
    const char* expected_target;  // without the port
    bool credentials;
  };
  const Row rows[] = {
      {"socks5h", "origin.invalid", "origin.invalid", false},
      {"socks5", "127.0.0.1", "127.0.0.1", true},
      {"socks5h", "localhost", "localhost", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.scheme) + " " + row.url_host);
    std::string target;
    std::string credentials;
    ScriptedServer proxy([&](ScriptedConnection& connection) {
      if (!AcceptSocks(connection, row.credentials ? 2 : 0, 0, &target, &credentials)) return;
      std::string request;
      while (connection.ReadRequest(&request)) {
        connection.Send(test::HttpResponse(200, "via socks"));
      }
    });
    session_.SetProxy(std::string(row.scheme) + "://" + (row.credentials ? "u%3A1:p@" : "") +
                      "127.0.0.1:" + std::to_string(proxy.port()));
    const std::string url = std::string("http://") + row.url_host + ":8080/";
    EXPECT_EQ(session_.Send(Get(url))->GetData(), "via socks");
    EXPECT_EQ(session_.Send(Get(url))->GetData(), "via socks");  // the same tunnel
    EXPECT_EQ(proxy.Accepted(), 1u);
    EXPECT_EQ(target, std::string(row.expected_target) + ":8080");
    EXPECT_EQ(credentials, row.credentials ? "u:1:p" : "");
  }
  // socks5 looks the name up here: a name that does not resolve fails before the proxy
  // hears of it.
  ScriptedServer silent;
  session_.SetProxy("socks5://127.0.0.1:" + std::to_string(silent.port()));
  Error error = SendError(session_, Get("http://origin.invalid/"));
  EXPECT_EQ(error.code(), kConnectError);
  EXPECT_THAT(error.detail(), HasSubstr("Cannot resolve the host for the SOCKS5 proxy"));
}

// The connect limit covers the whole route, the tunnel's negotiation included.
TEST_F(RouteTest, ConnectLimitCoversTheTunnel) {
  ScriptedServer proxy([](ScriptedConnection& connection) {
    connection.ReadHead();
    connection.WaitForClose();
  });
  session_.SetProxy("http://127.0.0.1:" + std::to_string(proxy.port()))
      .SetConnectTimeout(std::chrono::milliseconds(200));
  Error error = SendError(session_, Get("https://127.0.0.1:1/"));
  EXPECT_EQ(error.code(), kConnectError);
  EXPECT_TRUE(error.timeout());
  EXPECT_EQ(error.detail(), "Timed out connecting (proxy 127.0.0.1:" +
                                std::to_string(proxy.port()) + ")");
}

// A cancel ends the route's setup at the step it has reached, and the session goes on.
TEST_F(RouteTest, CancelEndsTheTunnelSetup) {
  ScriptedServer proxy([](ScriptedConnection& connection) {
    connection.ReadHead();
    connection.WaitForClose();
  });
  ScriptedServer socks([](ScriptedConnection& connection) { connection.WaitForClose(); });
  for (unsigned short port : {proxy.port(), socks.port()}) {
    session_.SetProxy((port == proxy.port() ? "http://127.0.0.1:" : "socks5h://127.0.0.1:") +
                      std::to_string(port));
    std::thread canceller([&] {
      (port == proxy.port() ? proxy : socks).WaitForAccepted(1);
      if (port == proxy.port()) proxy.WaitForRequests(1);
      while (!session_.Cancel()) std::this_thread::yield();
    });
    Error error = SendError(session_, Get("https://origin.invalid/"));
    canceller.join();
    EXPECT_EQ(error.code(), kConnectError);
    EXPECT_TRUE(error.cancelled());
  }
}

// The environment's proxy serves names, never loopback addresses; SetProxy replaces
// it; a text that is no proxy URL is refused without quoting its credentials.
TEST_F(RouteTest, EnvironmentAndExplicitProxies) {
  ScriptedServer origin;
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ClientSession session;
  ::unsetenv("http_proxy");
  EXPECT_EQ(session.Send(Get(origin.Url("/")))->GetStatus(), 200);
  Error error = SendError(session, Get("http://origin.invalid/"));
  EXPECT_EQ(error.detail(), "Connection refused (proxy 127.0.0.1:9)");
  session.SetProxyFromEnvironment(false);
  EXPECT_EQ(SendError(session, Get("http://origin.invalid/")).code(), kResolveError);

  try {
    session.SetProxy("ftp://user:secret@127.0.0.1:21");
    FAIL() << "no error";
  } catch (const Error& invalid) {
    EXPECT_EQ(invalid.code(), kRequestError);
    EXPECT_EQ(invalid.message(), "Invalid proxy");
    EXPECT_THAT(invalid.detail(), Not(HasSubstr("secret")));
  }
}

// A Unix-domain socket carries the exchange; the URL still names the host.
TEST_F(RouteTest, UnixSocketCarriesTheExchange) {
  const std::string path = (dir_.path() / "server.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string head;
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char data[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t count = ::recv(connection, data, sizeof(data), 0);
      if (count <= 0) break;
      head.append(data, static_cast<std::size_t>(count));
    }
    std::string response = test::HttpResponse(200, "over unix", "Connection: close\r\n");
    ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(connection);
  });
  session_.SetUnixSocket(path).SetProxy("http://127.0.0.1:9");  // the socket wins
  {
    test::LogCapture log;
    EXPECT_EQ(session_.Send(Get("http://api.invalid/v1/info"))->GetData(), "over unix");
    EXPECT_THAT(Complaints(log), IsEmpty());
  }
  server.join();
  ::close(listener);
  EXPECT_EQ(head.rfind("GET /v1/info HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_THAT(head, HasSubstr("Host: api.invalid\r\n"));

  session_.SetUnixSocket((dir_.path() / "missing.sock").string());
  Error error = SendError(session_, Get("http://api.invalid/"));
  EXPECT_EQ(error.code(), kConnectError);
  EXPECT_THAT(error.detail(), HasSubstr("(" + (dir_.path() / "missing.sock").string() + ")"));
}

}  // namespace
}  // namespace korvo
