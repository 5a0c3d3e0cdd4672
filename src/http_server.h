// The HTTP endpoint's server: libmicrohttpd on one thread of its own, with
// the limits that keep a slow or hostile client from stalling anything,
// and the bearer token every request must carry when one is set.
//
// Threads: the server's thread accepts, reads, calls the handler and
// writes; nothing else touches the libmicrohttpd daemon. The handler runs
// on that thread, one request at a time, and must not wait on the
// scheduler's loop for long. The constructor binds (so that a bad address
// fails at start) and starts the thread; the destructor stops and joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Where to listen: "PORT" (on 127.0.0.1), "ADDRESS:PORT" or
/// "[IPv6]:PORT"; "localhost" stands for 127.0.0.1. Port 0 takes any free
/// one.
struct HttpAddress {
  std::string host;  // numeric, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1

  /// Throws std::invalid_argument "Invalid value for --http: TEXT".
  static HttpAddress parse(std::string_view text);
  /// "127.0.0.1:9100", "[::1]:9100".
  std::string text() const;
};

struct HttpRequest {
  std::string_view method;
  std::string_view path;  // without the query
  /// The query's arguments, decoded, in order.
  std::vector<std::pair<std::string, std::string>> args;

  /// The first argument named `name`, or nothing.
  std::optional<std::string_view> arg(std::string_view name) const {
    for (const auto& [key, value] : args) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  HttpAddress address;
  /// Every request must carry "Authorization: Bearer TOKEN" when set.
  std::optional<std::string> token;
  std::size_t maxConnections = 2048;
  /// A request's line and headers must arrive within this time of the
  /// connection or of the previous request, whatever the pace of bytes.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds idleTimeout{30};  // no byte either way
  /// Request line and headers together; more gets an error status.
  std::size_t maxRequestBytes = 16 * 1024;
};

class HttpServer {
 public:
  /// Binds and starts serving. Throws std::runtime_error "Cannot serve HTTP
  /// on ADDRESS: REASON".
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The port bound, which port 0 chose.
  std::uint16_t port() const;
  /// "http://ADDRESS:PORT/" with the port bound.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Whether `given` equals `expected`, in a time that depends on the length
/// of `expected` only.
bool tokensEqual(std::string_view given, std::string_view expected);

/// The token from the first line of `path`, checked like the jobs file:
/// a regular file that other users cannot write. Throws std::runtime_error
/// with the message; the token itself is never part of one.
std::string readTokenFile(const std::string& path, bool insecureFiles);
