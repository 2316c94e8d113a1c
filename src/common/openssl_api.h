#pragma once
// OpenSSL, loaded when first used rather than linked into the program. Linked in, its
// algorithm tables (some 330 KB of pointers) were relocated, a page copied at a time, at every
// start of the program, most of a short script's start-up, whether or not it hashed anything.
// The table holds the functions the program calls, typed by OpenSSL's own declarations; the
// types and constants come from its headers. The server loads it as it starts.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#define QUILLMIRE_OPENSSL_FUNCTIONS(X)                                                                    \
  X(CRYPTO_memcmp)                                                                                        \
  X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(ERR_peek_error)                             \
  X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex2) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)    \
  X(EVP_MD_fetch) X(EVP_MAC_CTX_free) X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_set_params) X(EVP_MAC_fetch)       \
  X(EVP_MAC_final) X(EVP_MAC_init) X(EVP_MAC_update)                                                      \
  X(OSSL_PARAM_construct_end) X(OSSL_PARAM_construct_utf8_string)                                         \
  X(RAND_bytes)                                                                                           \
  X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_load_verify_locations) X(SSL_CTX_new)                         \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) X(SSL_connect) X(SSL_ctrl) X(SSL_free)        \
  X(SSL_get0_param) X(SSL_get0_peer_certificate) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_new)     \
  X(SSL_read) X(SSL_set1_host) X(SSL_set_fd) X(SSL_shutdown) X(SSL_write) X(TLS_client_method)            \
  X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string)

namespace openssl {

struct Api {
#define QUILLMIRE_OPENSSL_MEMBER(name) decltype(&::name) name;
  QUILLMIRE_OPENSSL_FUNCTIONS(QUILLMIRE_OPENSSL_MEMBER)
#undef QUILLMIRE_OPENSSL_MEMBER
};

// The table, loaded on the first call (thread-safe); null when OpenSSL cannot be loaded, with
// the reason in *why.
const Api* Load(std::string* why = nullptr);

// The table, for code that runs only after a Load that succeeded.
inline const Api& Get() { return *Load(); }

}  // namespace openssl
