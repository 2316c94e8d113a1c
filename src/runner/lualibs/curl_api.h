#pragma once
// libcurl, loaded when the HTTP client is first used rather than when the program starts: curl
// brings some thirty libraries with it (TLS, compression, IDN, LDAP, SSH ...), and resolving
// them took most of a short script's start-up. The table holds the few functions the client
// calls; the types and constants come from curl's own header.
#include <curl/curl.h>

#include <string>

namespace lualibs {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// The table, loaded on the first call (thread-safe); null when libcurl cannot be loaded, with
// the reason in *why.
const CurlApi* LoadCurl(std::string* why = nullptr);

}  // namespace lualibs
