#include "orvel-cli/http.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "orvel-cli/curl_library.h"
#include "orvel-cli/http1.h"
#include "orvel-cli/text.h"
#include "orvel-tool-catalog/request.h"

namespace orvel::cli::http {

namespace {

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Only visible ASCII, bytes of 128 and above, blanks and tabs may travel in a header.
bool header_safe(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

// The x-orvel-client value of the run, fixed at first use, and whether it may travel.
struct Identity {
  std::string value;
  bool as_header = false;
};

const Identity& identity() {
  static const Identity id = [] {
    Identity out;
    out.value = tool_catalog::client_identity("orvel_cli", "0.0.0");
    out.as_header = header_safe(out.value);
    return out;
  }();
  return id;
}

struct Shared {
  const CurlLibrary* curl = nullptr;
  std::string load_error;
  CURL* handle = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// The shared libcurl client: built on first use, kept for the run.
Shared& shared() {
  static Shared s = [] {
    Shared out;
    const auto& lib = curl_library();
    if (!lib) {
      out.load_error = lib.error();
      return out;
    }
    out.curl = &*lib;
    out.curl->global_init(CURL_GLOBAL_DEFAULT);
    out.handle = out.curl->easy_init();
    return out;
  }();
  return s;
}

// The charset parameter of a content type, unquoted and in lower case.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::string ct = ascii_lower(content_type);
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view v = std::string_view(ct).substr(at + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string storage;
  std::string_view valid = os::valid_utf8(bytes, storage);
  return std::string(valid);
}

// Converts with iconv, each undecodable byte becoming U+FFFD; nullopt for a charset
// iconv does not know.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == iconv_t(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, size_t(o - buf));
    if (r != size_t(-1)) continue;
    if (errno == E2BIG) continue;
    out.append("\xEF\xBF\xBD");  // EILSEQ or a truncated sequence at the end
    if (errno == EINVAL) break;
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

// Whether libcurl would send a request to this http host through a proxy named by
// the environment (never for loopback addresses).
bool proxied(std::string_view host) {
  if (is_loopback_host(host)) return false;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::expected<Response, SendError> send_plain(Method method, const std::string& url, const SimpleUrl& target,
                                              const std::vector<Header>& headers,
                                              const std::optional<std::string>& json_body) {
  const Identity& id = identity();
  std::vector<std::pair<std::string, std::string>> all;
  all.reserve(headers.size() + 3);
  all.emplace_back("accept", "*/*");
  if (id.as_header) all.emplace_back("x-orvel-client", id.value);
  for (const Header& h : headers) all.emplace_back(h.name, h.value);
  if (json_body) all.emplace_back("content-type", "application/json");
  auto answer = http1_send(method_name(method), target, all, json_body);
  if (!answer) return std::unexpected(SendError{url, std::move(answer.error().detail)});
  return Response{answer->status, std::move(answer->body), std::move(answer->content_type)};
}

struct CurlUrl {
  explicit CurlUrl(const CurlLibrary& c) : curl(c), u(c.url()) {}
  ~CurlUrl() { curl.url_cleanup(u); }
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl.url_get(u, what, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string out(v);
    curl.free(v);
    return out;
  }
  const CurlLibrary& curl;
  CURLU* u;
};

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

std::string SendError::text() const {
  return detail.empty() ? fmt::format("error sending request for url ({})", url)
                        : fmt::format("error sending request for url ({}): {}", url, detail);
}

const std::string& client_header_value() { return identity().value; }

std::optional<Origin> origin_of(const std::string& url) {
  if (auto simple = parse_simple_url(url)) return Origin{simple->scheme, simple->host, simple->port};
  // Other shapes (user information and the like) as libcurl, which sends them, reads them.
  const auto& lib = curl_library();
  if (!lib) return std::nullopt;
  CurlUrl u(*lib);
  if (lib->url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), port.value_or("")};
}

std::expected<Response, SendError> send(Method method, const std::string& url, const std::vector<Header>& headers,
                                        const std::optional<std::string>& json_body) {
  if (auto simple = parse_simple_url(url); simple && simple->scheme == "http" && !proxied(simple->host)) {
    return send_plain(method, url, *simple, headers, json_body);
  }
  Shared& s = shared();
  if (s.curl == nullptr) return std::unexpected(SendError{url, "the HTTP client could not be loaded: " + s.load_error});
  const CurlLibrary& c = *s.curl;
  CURL* h = s.handle;
  if (h == nullptr) return std::unexpected(SendError{url, "the HTTP client could not be created"});
  c.easy_reset(h);
  Response response;
  s.error[0] = '\0';
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, s.error);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No time-out of our own: callers bound their waits. 0 would mean libcurl's built-in
  // 300 s connect limit, so the longest one it takes stands for none.
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(UINT_MAX));
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  // The environment's certificate locations, as OpenSSL's default verify paths read them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    c.easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    c.easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  if (auto origin = origin_of(url); origin && is_loopback_host(origin->host)) {
    c.easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  curl_slist* list = nullptr;
  if (identity().as_header) list = c.slist_append(list, ("x-orvel-client: " + identity().value).c_str());
  for (const Header& hd : headers) list = c.slist_append(list, (hd.name + ": " + hd.value).c_str());
  if (json_body) {
    list = c.slist_append(list, "content-type: application/json");
    list = c.slist_append(list, "Expect:");
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, list);

  switch (method) {
    case Method::Get: c.easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case Method::Post: c.easy_setopt(h, CURLOPT_POST, 1L); break;
    case Method::Patch:
      c.easy_setopt(h, CURLOPT_POST, 1L);
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  if (method != Method::Get) {
    std::string_view body = json_body ? std::string_view(*json_body) : std::string_view();
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    c.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.data());
  }

  CURLcode rc = c.easy_perform(h);
  c.slist_free_all(list);
  if (rc != CURLE_OK) {
    std::string detail = s.error[0] != '\0' ? std::string(s.error) : std::string(c.easy_strerror(rc));
    return std::unexpected(SendError{url, std::move(detail)});
  }
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  if (c.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) response.content_type = ct;
  return response;
}

std::string status_text(long status) {
  static const std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::string body_text(const Response& response) {
  auto charset = charset_of(response.content_type);
  if (charset && *charset != "utf-8" && *charset != "utf8") {
    if (auto converted = convert(response.body, *charset)) return std::move(*converted);
  }
  return lossy_utf8(response.body);
}

}  // namespace orvel::cli::http
