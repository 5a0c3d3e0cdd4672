// The HTTP server on its own: addresses, tokens and the limits that keep
// slow or oversized clients from holding anything up.
#include "http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testutil::expectThrowMessage;
using testutil::httpGet;

TEST(HttpAddress, ParsesPortsAndAddresses) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    bool ipv6;
    bool loopback;
  };
  const Case cases[] = {
      {"9100", "127.0.0.1", 9100, false, true},
      {"0", "127.0.0.1", 0, false, true},
      {"127.0.0.1:80", "127.0.0.1", 80, false, true},
      {"127.9.8.7:65535", "127.9.8.7", 65535, false, true},
      {"localhost:9100", "127.0.0.1", 9100, false, true},
      {"0.0.0.0:9100", "0.0.0.0", 9100, false, false},
      {"192.168.1.5:9100", "192.168.1.5", 9100, false, false},
      {"[::1]:9100", "::1", 9100, true, true},
      {"[::]:9100", "::", 9100, true, false},
      {"[fe80::1]:1", "fe80::1", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HttpAddress address = HttpAddress::parse(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.ipv6, c.ipv6);
    EXPECT_EQ(address.loopback, c.loopback);
  }
  // text() puts the brackets back around an IPv6 host, because in "::1:9" the port could not be
  // told from the address.
  EXPECT_EQ(HttpAddress::parse("[::1]:9").text(), "[::1]:9");
  EXPECT_EQ(HttpAddress::parse("9").text(), "127.0.0.1:9");
}

TEST(HttpAddress, RejectsWhatIsNoAddress) {
  // 65536 is one past what the 16-bit port can hold. Names other than localhost are refused, an
  // IPv6 address needs both its brackets and a port, and a sign before the port is refused as
  // well.
  for (const char* text :
       {"", ":", "65536", "-1", "9100x", "host:", "example.com:80", "1.2.3:80",
        "::1:9100", "[::1]", "[::1]9100", "[nope]:80", "127.0.0.1:+80"}) {
    SCOPED_TRACE(text);
    expectThrowMessage<std::invalid_argument>(
        [&] { HttpAddress::parse(text); },
        std::string("Invalid value for --http: ") + text);
  }
}

TEST(TokensEqual, OnlyTheWholeTokenMatches) {
  struct Case {
    const char* given;
    bool equal;
  };
  // The wrong guesses differ in the last byte, in the first byte, or only in length, so a
  // comparison that stops at the shorter text would fail here.
  const Case cases[] = {{"secret", true}, {"secreT", false},
                        {"secre", false}, {"secrets", false},
                        {"", false},      {"xecret", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(tokensEqual(c.given, "secret"), c.equal);
  }
  // A NUL in a guess is a byte like any other.
  EXPECT_FALSE(tokensEqual(std::string_view("secret\0", 7), "secret"));
}

TEST(ReadTokenFile, TakesTheFirstLineAndRefusesFilesOthersCouldUse) {
  testutil::TempDir dir;
  struct Case {
    const char* what;
    const char* content;
    fs::perms perms;
    const char* token;    // nullptr: refused with `message`
    const char* message;  // after the path's directory
  };
  const Case cases[] = {
      {"a line", "abc123\n", fs::perms(0600), "abc123", nullptr},
      {"CR LF and spaces", "abc 123 \r\nrest\n", fs::perms(0400), "abc 123",
       nullptr},
      {"no line feed", "abc", fs::perms(0600), "abc", nullptr},
      {"empty", "", fs::perms(0600), nullptr, "Token file is empty: "},
      {"blank first line", "\nabc\n", fs::perms(0600), nullptr,
       "Token file is empty: "},
      {"group may write", "abc\n", fs::perms(0620), nullptr,
       "Token file is writable by other users: "},
      {"others may read", "abc\n", fs::perms(0604), nullptr,
       "Token file is readable by other users: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The permissions are set after writing, since the 0400 row could otherwise not be filled by
    // an ordinary user.
    const fs::path path = dir.writeFile("token", c.content);
    fs::permissions(path, c.perms);
    if (c.token != nullptr) {
      EXPECT_EQ(readTokenFile(path.string(), false), c.token);
    } else {
      expectThrowMessage<std::runtime_error>(
          [&] { readTokenFile(path.string(), false); },
          c.message + path.string());
    }
    // Each row uses the same path, and a file left at 0400 could refuse the next row's write.
    fs::remove(path);
  }
  // --insecure-files lets others' files through, never an empty one.
  const fs::path shared = dir.writeFile("shared", "abc\n");
  fs::permissions(shared, fs::perms(0666));
  EXPECT_EQ(readTokenFile(shared.string(), true), "abc");
  EXPECT_THROW(readTokenFile((dir.path() / "missing").string(), false),
               std::runtime_error);
}

HttpServerOptions loopbackOptions() {
  HttpServerOptions options;
  // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
  // real number comes from server.port().
  options.address = HttpAddress::parse("0");
  return options;
}

// Echoes the decoded path and the "name" argument, so a reply's body shows what the server made of
// the request line.
HttpResponse hello(const HttpRequest& request) {
  std::string body = "hello " + std::string(request.path);
  if (const auto name = request.arg("name")) body += " " + std::string(*name);
  return {200, "text/plain", body, {}};
}

TEST(HttpServer, AnswersRequestsAndRefusesOtherMethods) {
  HttpServer server(loopbackOptions(), hello);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.url(),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  // The query is split before it is decoded: %26 becomes an & inside the value, giving "x&y", and
  // does not start another argument.
  const auto reply = httpGet(server.port(), "/a%20b?name=x%26y&other=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello /a b x&y");
  EXPECT_THAT(reply->headers, HasSubstr("Cache-Control: no-store"));

  const int fd = testutil::connectLoopback(server.port());
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would end the
  // whole test program.
  ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(post.size()));
  char buffer[512] = {};
  // One byte is held back so that the zeroed buffer stays a terminated string for the matchers
  // below.
  ASSERT_GT(::recv(fd, buffer, sizeof buffer - 1, 0), 0);
  ::close(fd);
  EXPECT_THAT(buffer, HasSubstr("HTTP/1.1 405"));
  EXPECT_THAT(buffer, HasSubstr("Allow: GET, HEAD"));
}

TEST(HttpServer, AHandlerThatThrowsGivesA500) {
  // The return type must be spelled out, because a lambda that only throws would be deduced to
  // return void.
  HttpServer server(loopbackOptions(), [](const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("the ledger is gone");
  });
  const auto reply = httpGet(server.port(), "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "the ledger is gone\n");
}

TEST(HttpServer, AnAddressInUseIsAClearError) {
  // The first server must stay alive while the second is built, since it is what holds the port.
  HttpServer first(loopbackOptions(), hello);
  HttpServerOptions again = loopbackOptions();
  again.address.port = first.port();
  const std::string where = "127.0.0.1:" + std::to_string(first.port());
  expectThrowMessage<std::runtime_error>(
      [&] { HttpServer second(again, hello); },
      "Cannot serve HTTP on " + where + ": Address already in use");
}

TEST(HttpServer, OversizedHeadersAreRefused) {
  HttpServer server(loopbackOptions(), hello);
  const auto reply =
      httpGet(server.port(), "/", {"X-Big: " + std::string(64 * 1024, 'a')});
  // The library answers with an error status, or closes the connection.
  if (reply) {
    EXPECT_GE(reply->status, 400);
  }
  // A second, ordinary request shows that refusing the first did not stop the server.
  const auto after = httpGet(server.port(), "/ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HttpServer, AClientTooSlowWithItsHeadersIsCutOffWhileOthersAreServed) {
  HttpServerOptions options = loopbackOptions();
  options.headerTimeout = 1s;
  HttpServer server(options, hello);
  const int fd = testutil::connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // A byte every 100 ms keeps the library's own idle time-out from ever
  // running out; only the header time-out ends it.
  std::atomic<bool> closed{false};
  std::thread slow([&] {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    // The header block is never finished: after the 32 bytes of the request come only more 'a's
    // for X-Pad. At most 600 bytes at 100 ms make about 60 s, longer than the 30 s poll below, yet
    // the thread ends by itself even if the server never hangs up.
    for (std::size_t i = 0; i < 600 && !closed.load(); ++i) {
      const char byte = i < request.size() ? request[i] : 'a';
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);  // the client's pace
    }
  });
  int served = 0;
  // Each pass sends a normal request and then looks at the slow connection without blocking, so
  // both are watched during the same period.
  EXPECT_TRUE(testutil::pollUntil(
      [&] {
        const auto reply = httpGet(server.port(), "/other");
        if (reply && reply->status == 200) ++served;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        // Zero means the server closed in order. An error other than "nothing to read yet" means
        // the connection was reset, which counts as closed too.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed.store(true);
        }
        return closed.load();
      },
      30s, 50ms));
  // The thread still uses fd, so it must end before the descriptor is closed and its number can be
  // reused.
  slow.join();
  ::close(fd);
  EXPECT_GT(served, 0);
}

TEST(HttpServer, TheTokenIsNeededOnEveryRequest) {
  HttpServerOptions options = loopbackOptions();
  options.token = "tok";
  HttpServer server(options, hello);
  EXPECT_EQ(httpGet(server.port(), "/")->status, 401);
  // "tok2" starts with the right token and is still refused, while spaces around the right one are
  // accepted below.
  EXPECT_EQ(httpGet(server.port(), "/", {"Authorization: Bearer tok2"})->status,
            401);
  EXPECT_EQ(
      httpGet(server.port(), "/", {"Authorization: Bearer  tok "})->status,
      200);
}

}  // namespace
