#pragma once
// libcurl, loaded on the first request. libcurl brings some thirty shared libraries
// (TLS, Kerberos, LDAP, SSH, ...) whose loading would otherwise dominate the start
// of every run, including the many runs that send nothing (help, tool list, guides).

#include <curl/curl.h>

#include <expected>
#include <string>

namespace orvel::cli::http {

struct CurlLibrary {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// The loaded library, or the loader's error text. Loaded once per process.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace orvel::cli::http
