#include "orvel-cli/http1.h"

#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "orvel-cli/text.h"
#include "os/fd.h"

namespace orvel::cli::http {

namespace {

constexpr std::size_t kMaxHead = 1 << 20;  // status line and headers of one answer

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

// ---- the connection

struct Connection {
  os::Fd fd;
  std::string host, port;  // what it is connected to
  std::string pending;     // bytes read past the last answer
};

Connection& connection() {
  static Connection c;
  return c;
}

std::expected<os::Fd, Http1Error> connect_to(const SimpleUrl& url) {
  std::string host = url.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), url.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(Http1Error{fmt::format("Could not resolve host: {}", host)});
  }
  int error = 0;
  os::Fd fd;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    os::Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      error = errno;
      continue;
    }
    int rc = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINTR) {
      // The attempt goes on: wait until it has an outcome.
      pollfd p{s.get(), POLLOUT, 0};
      (void)os::poll(std::span(&p, 1), -1);
      socklen_t len = sizeof error;
      rc = ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? 0 : -1;
      if (rc != 0 && error != 0) errno = error;
    }
    if (rc == 0) {
      fd = std::move(s);
      break;
    }
    error = errno;
  }
  ::freeaddrinfo(found);
  if (!fd) {
    return std::unexpected(Http1Error{fmt::format("Failed to connect to {} port {}: {}", host, url.port,
                                                  std::strerror(error != 0 ? error : ECONNREFUSED))});
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- reading an answer

class Reader {
 public:
  explicit Reader(Connection& c) : c_(c) {}

  // More bytes into the buffer; false at end of stream, an error text on failure.
  std::expected<bool, Http1Error> fill() {
    char chunk[65536];
    auto n = os::read_some(c_.fd.get(), chunk);
    if (!n) return std::unexpected(Http1Error{fmt::format("Recv failure: {}", n.error().text())});
    if (*n == 0) return false;
    c_.pending.append(chunk, *n);
    received_ = true;
    return true;
  }
  bool received_any() const { return received_ || !c_.pending.empty(); }

  // One line ending in "\n" (its "\r\n" or "\n" removed).
  std::expected<std::string, Http1Error> line(std::size_t limit) {
    for (;;) {
      if (auto nl = c_.pending.find('\n'); nl != std::string::npos) {
        std::string out = c_.pending.substr(0, nl);
        c_.pending.erase(0, nl + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      if (c_.pending.size() > limit) return std::unexpected(Http1Error{"response head too large"});
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Http1Error{"connection closed before the answer was complete"});
    }
  }

  // Exactly n bytes appended to out.
  std::expected<void, Http1Error> exactly(std::size_t n, std::string& out) {
    while (c_.pending.size() < n) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Http1Error{"connection closed before the answer was complete"});
    }
    out.append(c_.pending, 0, n);
    c_.pending.erase(0, n);
    return {};
  }

  // Everything until the server closes the connection.
  std::expected<void, Http1Error> to_end(std::string& out) {
    for (;;) {
      out += c_.pending;
      c_.pending.clear();
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
  }

 private:
  Connection& c_;
  bool received_ = false;
};

struct Head {
  long status = 0;
  bool http11 = false;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  bool close = false;
  std::string content_type;
};

std::expected<Head, Http1Error> read_head(Reader& r) {
  for (;;) {
    auto status_line = r.line(kMaxHead);
    if (!status_line) return std::unexpected(status_line.error());
    Head head;
    std::string_view s = *status_line;
    if (!s.starts_with("HTTP/1.") || s.size() < 12 || s[8] != ' ') {
      return std::unexpected(Http1Error{"invalid HTTP response status line"});
    }
    head.http11 = s[7] != '0';
    long status = 0;
    auto [end, ec] = std::from_chars(s.data() + 9, s.data() + 12, status);
    if (ec != std::errc() || end != s.data() + 12 || (s.size() > 12 && s[12] != ' ')) {
      return std::unexpected(Http1Error{"invalid HTTP response status line"});
    }
    head.status = status;
    std::size_t head_bytes = s.size();
    for (;;) {
      auto line = r.line(kMaxHead);
      if (!line) return std::unexpected(line.error());
      head_bytes += line->size();
      if (head_bytes > kMaxHead) return std::unexpected(Http1Error{"response head too large"});
      if (line->empty()) break;
      std::string_view h = *line;
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) return std::unexpected(Http1Error{"invalid HTTP response header"});
      const std::string_view name = h.substr(0, colon);
      const std::string_view value = trim_blanks(h.substr(colon + 1));
      if (equals_ignoring_case(name, "content-length")) {
        std::size_t n = 0;
        auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (e != std::errc() || p != value.data() + value.size() ||
            (head.content_length && *head.content_length != n)) {
          return std::unexpected(Http1Error{"invalid content-length in HTTP response"});
        }
        head.content_length = n;
      } else if (equals_ignoring_case(name, "transfer-encoding")) {
        head.chunked = ascii_lower(value).ends_with("chunked");
      } else if (equals_ignoring_case(name, "connection")) {
        head.close = ascii_lower(value).find("close") != std::string::npos;
      } else if (equals_ignoring_case(name, "content-type")) {
        head.content_type = std::string(value);
      }
    }
    // Interim answers (100 Continue and the like) are followed by the real one.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    return head;
  }
}

std::expected<void, Http1Error> read_chunked(Reader& r, std::string& out) {
  for (;;) {
    auto size_line = r.line(kMaxHead);
    if (!size_line) return std::unexpected(size_line.error());
    std::string_view s = *size_line;
    s = trim_blanks(s.substr(0, s.find(';')));
    std::size_t n = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), n, 16);
    if (s.empty() || e != std::errc() || p != s.data() + s.size()) {
      return std::unexpected(Http1Error{"invalid chunk size in HTTP response"});
    }
    if (n == 0) break;
    if (auto got = r.exactly(n, out); !got) return got;
    auto end = r.line(2);
    if (!end) return std::unexpected(end.error());
    if (!end->empty()) return std::unexpected(Http1Error{"invalid chunk end in HTTP response"});
  }
  for (;;) {  // trailers
    auto line = r.line(kMaxHead);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return {};
  }
}

enum class Attempt { Done, Retry };

std::expected<Attempt, Http1Error> exchange(Connection& c, std::string_view method, const std::string& request,
                                            bool reused, Http1Response& out) {
  if (auto sent = os::send_all(c.fd.get(), request); !sent) {
    if (reused) return Attempt::Retry;
    return std::unexpected(Http1Error{fmt::format("Send failure: {}", sent.error().text())});
  }
  Reader r(c);
  auto head = read_head(r);
  if (!head) {
    // A kept connection the server closed while idle: nothing of an answer came.
    if (reused && !r.received_any()) return Attempt::Retry;
    return std::unexpected(head.error());
  }
  out.status = head->status;
  out.content_type = std::move(head->content_type);
  bool keep = head->http11 && !head->close;
  if (method == "HEAD" || head->status == 204 || head->status == 304) {
    // No body.
  } else if (head->chunked) {
    if (auto got = read_chunked(r, out.body); !got) return std::unexpected(got.error());
  } else if (head->content_length) {
    if (auto got = r.exactly(*head->content_length, out.body); !got) return std::unexpected(got.error());
  } else {
    if (auto got = r.to_end(out.body); !got) return std::unexpected(got.error());
    keep = false;
  }
  if (!keep || !c.pending.empty()) c.fd = os::Fd();
  return Attempt::Done;
}

}  // namespace

std::optional<SimpleUrl> parse_simple_url(std::string_view url) {
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return std::nullopt;
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char ch : scheme) {
    if (!is_alnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  SimpleUrl out;
  out.scheme = ascii_lower(scheme);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char ch : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return std::nullopt;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char ch : host) {
      if (!is_alnum(ch) && ch != '-' && ch != '.' && ch != '_') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = ascii_lower(host);
  const bool explicit_port = !port.empty();
  if (explicit_port) {
    unsigned value = 0;
    auto [p, e] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (e != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = std::to_string(value);
  } else {
    out.port = std::string(default_port(out.scheme));
  }
  tail = tail.substr(0, tail.find('#'));
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  out.host_header = out.host;
  if (explicit_port && out.port != default_port(out.scheme)) out.host_header += ":" + out.port;
  return out;
}

std::expected<Http1Response, Http1Error> http1_send(std::string_view method, const SimpleUrl& url,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::optional<std::string>& body) {
  std::string request;
  request.reserve(256 + (body ? body->size() : 0));
  request.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.host_header);
  request.append("\r\n");
  for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  if (body || method != "GET") {
    request.append("content-length: ").append(std::to_string(body ? body->size() : 0)).append("\r\n");
  }
  request.append("\r\n");
  if (body) request.append(*body);

  Connection& c = connection();
  for (;;) {
    const bool reused = c.fd && c.host == url.host && c.port == url.port;
    if (!reused) {
      c.fd = os::Fd();
      c.pending.clear();
      auto fd = connect_to(url);
      if (!fd) return std::unexpected(fd.error());
      c.fd = std::move(*fd);
      c.host = url.host;
      c.port = url.port;
    }
    Http1Response out;
    auto done = exchange(c, method, request, reused, out);
    if (!done) {
      c.fd = os::Fd();
      return std::unexpected(done.error());
    }
    if (*done == Attempt::Retry) {
      c.fd = os::Fd();
      continue;
    }
    return out;
  }
}

}  // namespace orvel::cli::http
