#pragma once
// Plain http:// for orvel-cli: URLs of the simple form a base URL takes, and an
// HTTP/1.1 client over one kept-alive TCP connection. The local API is plain http
// on the loopback address; this road needs no library beyond libc, so a request
// does not load libcurl and the thirty libraries behind it (TLS, Kerberos, LDAP
// ...). Everything else (https, a proxy, URLs of other shapes) goes through libcurl.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli::http {

// "scheme://host[:port][/path][?query][#fragment]" with a scheme of letters, digits,
// "+", "-" and ".", a host that is a name, an IPv4 address or a bracketed IPv6
// address, and a decimal port of at most 65535. Scheme and host in lower case; the
// port is the scheme's default (http 80, https 443) when the URL gives none. Anything
// else (user information, blanks or control characters, an empty host) is not
// parsed here.
struct SimpleUrl {
  std::string scheme;
  std::string host;      // IPv6 addresses keep their brackets
  std::string port;      // decimal; empty when neither given nor known for the scheme
  std::string target;    // path and query as sent in the request line ("/" when empty)
  std::string host_header;
};
std::optional<SimpleUrl> parse_simple_url(std::string_view url);

// A received answer.
struct Http1Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// A failure: the description shown after "error sending request for url (...)".
struct Http1Error {
  std::string detail;
};

// Sends one request to a plain http:// URL and reads the whole answer. The
// connection stays open for the next request to the same host and port (an idle
// connection the server has closed is reopened once). Headers go as given, then
// content-length and the body when there is one.
std::expected<Http1Response, Http1Error> http1_send(std::string_view method, const SimpleUrl& url,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::optional<std::string>& body);

}  // namespace orvel::cli::http
