#include "orvel-cli/curl_library.h"

#include <dlfcn.h>

namespace orvel::cli::http {

namespace {

std::expected<CurlLibrary, std::string> load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return std::unexpected(std::string(::dlerror()));
  CurlLibrary c{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  bind(c.url, "curl_url");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.url_set, "curl_url_set");
  bind(c.url_get, "curl_url_get");
  bind(c.free, "curl_free");
  if (!missing.empty()) return std::unexpected("libcurl.so.4 lacks " + missing);
  return c;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
  static const std::expected<CurlLibrary, std::string> library = load();
  return library;
}

}  // namespace orvel::cli::http
