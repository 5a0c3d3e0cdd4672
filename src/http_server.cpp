/*
 * Parses a listen address, reads a bearer token from a file and serves HTTP requests from a single
 * thread. A request passes the token check, then the method check, then reaches the handler, whose
 * response is handed to the daemon together with ownership of its body. Start-up goes from loading
 * the library to binding, starting the daemon and, last, starting the thread; shutdown joins the
 * thread before the daemon and descriptors go. A Connection record per socket links the daemon's
 * callbacks to the sweep that enforces the header deadline.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <microhttpd.h>

#include "background_thread.h"
#include "file_trust.h"
#include "microhttpd_loader.h"

// libmicrohttpd runs in its "external polling" mode with epoll: our thread
// waits on the daemon's epoll descriptor and on an eventfd that stops it,
// then lets the daemon do its work (MHD_run). Every callback of the daemon
// (connections opened and closed, requests, response buffers freed) comes on
// that thread, so the connection table below needs no lock. The library is
// C: nothing may be thrown through it, so the handler's exceptions are
// caught in onRequest and turned into a 500.
//
// The daemon's own time-out counts silence only, which a client that sends
// a byte a second never lets run out. The header time-out is ours: each
// connection notes when it began waiting for a request's headers, and the
// sweep shuts down the socket of one that waits too long; the daemon then
// sees the end of the stream and closes it.

namespace {

using Clock = std::chrono::steady_clock;

// Also the slack of the header time-out: with a limit of 10 seconds, a silent connection is shut
// down roughly 10 to 10.25 seconds after its wait began.
constexpr std::chrono::milliseconds kSweepEvery{250};

[[noreturn]] void invalidAddress(std::string_view text) {
  throw std::invalid_argument("Invalid value for --http: " + std::string(text));
}

// Accepts decimal digits only and needs the whole text consumed, so "80x", "+80" and an empty text
// give nothing. The value is read as unsigned first so that 70000 is refused instead of wrapping
// to 4464.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// One per open socket, owned by the server's connection table. headersBy counts only while
// awaitingHeaders is true. The descriptor belongs to the daemon and must not be closed through
// this record.
struct Connection {
  int fd = -1;
  bool awaitingHeaders = true;
  Clock::time_point headersBy;
};

}  // namespace

HttpAddress HttpAddress::parse(std::string_view text) {
  HttpAddress address;
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  // For "[::1]:9100" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6. "[::1]" alone is refused, as a port is required.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      invalidAddress(text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.ipv6 = true;
  } else if (const std::size_t colon = text.rfind(':');
             colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host means an IPv6 address without
    // brackets, where the port could not be told from the address.
    if (host.find(':') != std::string_view::npos) invalidAddress(text);
  }
  if (host == "localhost") host = "127.0.0.1";
  const std::optional<std::uint16_t> number = parsePort(port);
  if (!number) invalidAddress(text);
  address.port = *number;
  address.host = std::string(host);
  // inet_pton takes numeric addresses only, so no name is ever looked up; an empty host, as in
  // ":80", fails here too.
  if (address.ipv6) {
    in6_addr binary{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &binary) != 1) {
      invalidAddress(text);
    }
    address.loopback = IN6_IS_ADDR_LOOPBACK(&binary);
  } else {
    in_addr binary{};
    if (::inet_pton(AF_INET, address.host.c_str(), &binary) != 1) {
      invalidAddress(text);
    }
    address.loopback = (ntohl(binary.s_addr) >> 24) == 127;
  }
  return address;
}

// Puts back the brackets that parse removed, so the result can be parsed again.
std::string HttpAddress::text() const {
  const std::string portText = std::to_string(port);
  return ipv6 ? "[" + host + "]:" + portText : host + ":" + portText;
}

bool tokensEqual(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is compared, whatever `given` holds, so the
  // time tells nothing of where a guess went wrong.
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  // Differences are gathered with OR and never end the loop early. A longer guess such as "abcd"
  // against "abc" matches in all three bytes compared, but fails because the unequal sizes already
  // set differ to 1.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    differ |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return differ == 0;
}

std::string readTokenFile(const std::string& path, bool insecureFiles) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the pipe is then
  // refused as not being a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("Cannot open token file: " + path + ": " +
                             std::strerror(errno));
  }
  struct stat info {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error("Cannot open token file: " + path);
  }
  // insecureFiles drops the ownership and permission checks only; the file must still be a regular
  // one.
  if (!insecureFiles) {
    std::optional<std::string> problem =
        filetrust::problem(info, "Token file", path);
    // A secret others can read is no secret.
    if (!problem && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      problem = "Token file is readable by other users: " + path;
    }
    if (problem) {
      ::close(fd);
      throw std::runtime_error(std::move(*problem));
    }
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > 64 * 1024) break;  // a token is a line, not a file
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  // Cutting at either character handles both line endings: "abc \r\n" becomes "abc " and then
  // "abc". A file whose first line is blank counts as empty, whatever follows.
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) throw std::runtime_error("Token file is empty: " + path);
  return text;
}

// Everything the daemon's callbacks need, reached through the cls pointer they are given. The
// object must therefore stay at one address, which the unique_ptr in HttpServer ensures.
struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;
  int listenFd = -1;
  int stopFd = -1;
  int pollFd = -1;
  std::uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  std::unordered_set<Connection*> connections;  // the server's thread only
  std::thread thread;

  // Also cleans up after a start that threw half-way, hence the tests for what was never opened.
  // The daemon is stopped first, while the table its close callbacks change still exists; records
  // left after that are deleted here.
  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    for (Connection* c : connections) delete c;
    for (const int fd : {listenFd, stopFd, pollFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw std::runtime_error("Cannot serve HTTP on " + options.address.text() +
                             ": " + reason);
  }

  // Relies on the host being numeric, as parse leaves it. The socket is non-blocking so that
  // accepting a connection that has already gone cannot stall the only thread.
  void bind() {
    const HttpAddress& address = options.address;
    listenFd = ::socket(address.ipv6 ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) fail(std::strerror(errno));
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(address.port);
      ::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
      ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(address.port);
      ::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
      length = sizeof *in4;
    }
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd, 1024) != 0) {
      fail(std::strerror(errno));
    }
    // The port is read back from the socket because a requested port of 0 is replaced by one the
    // system picks.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port =
        ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }

  void start() {
    // Loading comes before binding, so a library that cannot be loaded is reported before any port
    // is opened.
    try {
      microhttpd::load();
    } catch (const std::runtime_error& error) {
      fail(error.what());
    }
    bind();
    // The options are C variadic arguments, so each value must have the exact type the library
    // reads: unsigned int for the limit and the time-out, hence the casts, and size_t for the
    // memory limit. The port argument is 0 because a bound socket is supplied.
    daemon = MHD_start_daemon(
        MHD_USE_EPOLL | (options.address.ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr,
        nullptr, &Impl::onRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd,
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(options.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(options.idleTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.maxRequestBytes,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, this, MHD_OPTION_END);
    if (daemon == nullptr) fail("the HTTP library could not start");
    // The daemon closes this socket when it stops; keeping the number would make the destructor
    // close it a second time.
    listenFd = -1;  // the daemon's now
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const MHD_DaemonInfo* info =
        MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (stopFd < 0 || pollFd < 0 || info == nullptr) fail(std::strerror(errno));
    // An epoll descriptor can itself be polled, so one wait covers all the daemon's sockets and
    // the stop signal.
    for (const int fd : {info->epoll_fd, stopFd}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        fail(std::strerror(errno));
      }
    }
    // Started last: serve() uses the daemon and both descriptors, and a failure after this point
    // would destroy a std::thread that was not joined, which ends the process.
    thread = startBackgroundThread([this] {
      pthread_setname_np(pthread_self(), "http");
      serve();
    });
  }

  // The write makes stopFd readable and so wakes epoll_wait at once. Joining before Impl is
  // destroyed keeps the daemon from being stopped while MHD_run is using it.
  void stop() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
    thread.join();
  }

  void serve() {
    auto nextSweep = Clock::now() + kSweepEvery;
    for (;;) {
      MHD_UNSIGNED_LONG_LONG timeoutMs = 0;
      // Waits until the next sweep or the daemon's own deadline, whichever is nearer: 200 ms to
      // the sweep and 50 ms from the daemon give 50. An overdue sweep makes the value negative,
      // and epoll_wait would take -1 as no limit, so it is raised to 0.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextSweep - Clock::now());
      if (MHD_get_timeout(daemon, &timeoutMs) == MHD_YES) {
        wait = std::min(wait, std::chrono::milliseconds(timeoutMs));
      }
      epoll_event events[2];
      const int ready =
          ::epoll_wait(pollFd, events, 2,
                       static_cast<int>(std::max<long long>(wait.count(), 0)));
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == stopFd) return;
      }
      // Runs even when no descriptor was ready, because the daemon also has to act on time-outs
      // that have expired.
      MHD_run(daemon);
      if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + kSweepEvery;
      }
    }
  }

  void sweep() {
    const auto now = Clock::now();
    for (Connection* c : connections) {
      if (c->awaitingHeaders && now >= c->headersBy) {
        // Clearing the flag keeps later sweeps from shutting the same socket down again. The
        // record stays in the table, which is being iterated, until the daemon reports the
        // connection closed.
        c->awaitingHeaders = false;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }

  static void onConnection(void* cls, MHD_Connection* connection,
                           void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(
          connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      // The first deadline runs from the moment of connecting, so a client that never sends a byte
      // is covered too. The pointer is kept by the daemon as the socket's context, where
      // connectionOf finds it again.
      auto* c = new Connection{info != nullptr ? info->connect_fd : -1, true,
                               Clock::now() + self->options.headerTimeout};
      self->connections.insert(c);
      *socketContext = c;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* c = static_cast<Connection*>(*socketContext);
      self->connections.erase(c);
      delete c;
      *socketContext = nullptr;
    }
  }

  static Connection* connectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection*>(info->socket_context)
                           : nullptr;
  }

  // A keep-alive connection waits for its next request's headers as the
  // first one did.
  static void onCompleted(void* cls, MHD_Connection* connection, void**,
                          MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    // Starts a fresh deadline once a response is finished, so the time a handler or a slow
    // download took is not charged to the next request.
    if (Connection* c = connectionOf(connection)) {
      c->awaitingHeaders = true;
      c->headersBy = Clock::now() + self->options.headerTimeout;
    }
  }

  // Called once per query argument; MHD_YES asks for the next one. A key without "=" comes with a
  // null value and is stored as empty, so "?a&b=1" yields a with "" and b with "1".
  static MHD_Result addArg(void* cls, MHD_ValueKind, const char* key,
                           const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)
        ->emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
  }

  static void freeBody(void* body) { delete static_cast<std::string*>(body); }

  // The body moves into a string on the heap because the daemon may still be sending it after this
  // returns; freeBody deletes it when the response is released.
  static MHD_Result send(MHD_Connection* connection, HttpResponse response) {
    auto* body = new std::string(std::move(response.body));
    MHD_Response* reply =
        MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), &Impl::freeBody, body);
    // No response exists to call freeBody, so the body is deleted here. Returning MHD_NO makes the
    // daemon close the connection.
    if (reply == nullptr) {
      delete body;
      return MHD_NO;
    }
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE,
                            response.contentType.c_str());
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : response.headers) {
      MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    const MHD_Result result =
        MHD_queue_response(connection, response.status, reply);
    // Gives up only this function's reference; a queued response holds another until it has been
    // sent.
    MHD_destroy_response(reply);
    return result;
  }

  // Without a configured token every request passes. The scheme is matched without regard to case
  // and the spaces around the token are dropped, so "bearer  abc " is compared as "abc".
  bool authorized(MHD_Connection* connection) const {
    if (!options.token) return true;
    const char* header = MHD_lookup_connection_value(
        connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (header == nullptr) return false;
    std::string_view value = header;
    constexpr std::string_view kBearer = "Bearer ";
    // The length is tested first so that remove_prefix below never takes more than the header
    // holds.
    if (value.size() < kBearer.size() ||
        strncasecmp(value.data(), kBearer.data(), kBearer.size()) != 0) {
      return false;
    }
    value.remove_prefix(kBearer.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return tokensEqual(value, *options.token);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* /*version*/,
                              const char* /*uploadData*/,
                              std::size_t* /*uploadSize*/, void** /*state*/) {
    auto* self = static_cast<Impl*>(cls);
    // The daemon calls this once the headers are in, so the header deadline ends here and the
    // sweep leaves the connection alone while it is answered.
    if (Connection* c = connectionOf(connection)) c->awaitingHeaders = false;
    // Comes before the method check, so a client without the token gets 401 for a POST as well and
    // the handler never sees it.
    if (!self->authorized(connection)) {
      HttpResponse denied{401,
                          "text/plain; charset=utf-8",
                          "Unauthorized\n",
                          {{"WWW-Authenticate", "Bearer realm=\"tickwork\""}}};
      return send(connection, std::move(denied));
    }
    const std::string_view verb = method;
    // HEAD takes the same path as GET; the library sends the headers and leaves out the body.
    if (verb != "GET" && verb != "HEAD") {
      return send(connection, {405,
                               "text/plain; charset=utf-8",
                               "Method not allowed\n",
                               {{"Allow", "GET, HEAD"}}});
    }
    // The library has split the query off the path and decoded both.
    HttpRequest request{verb, url, {}};
    // The request's method and path are views of memory the daemon owns, so a handler that needs
    // them after it returns must copy them.
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Impl::addArg,
                              &request.args);
    HttpResponse response;
    try {
      response = self->handler(request);
    } catch (const std::exception& e) {
      response = {
          500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", {}};
    }
    return send(connection, std::move(response));
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  // If this throws, the destructor of HttpServer does not run, but impl_ is already built and its
  // own destructor releases what was opened.
  impl_->start();
}

HttpServer::~HttpServer() { impl_->stop(); }

// Set while binding, before the thread starts, and not changed afterwards, so it can be read from
// another thread without a lock.
std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  HttpAddress bound = impl_->options.address;
  bound.port = impl_->port;
  return "http://" + bound.text() + "/";
}
