#pragma once
// The HTTP transport of orvel-cli: GET, POST and PATCH, no redirects followed, no
// time-out of its own, connections reused between the requests of a run. Plain
// http:// goes through our own HTTP/1.1 client (http1.h); https, a proxy from the
// environment (never for loopback addresses) and unusual URLs through libcurl,
// loaded on first use, with SSL_CERT_FILE and SSL_CERT_DIR honoured for https.
// Every request carries x-orvel-client and "accept: */*", and no user agent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli::http {

enum class Method { Get, Post, Patch };
std::string_view method_name(Method m);  // "GET", "POST", "PATCH"

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
};

// A failed send: the client's description of the failure, and the URL it was for.
struct SendError {
  std::string url;
  std::string detail;
  // "error sending request for url ({url}): {detail}"
  std::string text() const;
};

// Sends one request on the shared handle. A body goes with "content-type:
// application/json".
std::expected<Response, SendError> send(Method method, const std::string& url, const std::vector<Header>& headers = {},
                                        const std::optional<std::string>& json_body = std::nullopt);

// The x-orvel-client value of this run (fixed at first use).
const std::string& client_header_value();

// "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
std::string status_text(long status);

// The body as text, decoded by the charset its content type names (UTF-8 when it
// names none or one this system does not know), undecodable bytes replaced.
std::string body_text(const Response& response);

// Scheme, host and port of a URL as the transport would connect to them; nullopt when
// the text does not parse as a URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(const std::string& url);

}  // namespace orvel::cli::http
