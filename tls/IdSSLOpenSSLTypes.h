// The OpenSSL objects that pass through our interfaces, declared opaque in
// our namespace so that no header of ours needs OpenSSL's (and a file that
// does include OpenSSL's headers can still include the TLS handler's).
#pragma once

namespace qx {

// Opaque OpenSSL objects; only pointers to them ever pass.
struct SSL;
struct SSL_CTX;
struct SSL_METHOD;
struct SSL_CIPHER;
struct SSL_SESSION;
struct X509;
struct X509_NAME;
struct X509_STORE_CTX;
struct X509_CRL;
struct GENERAL_NAME;
struct EVP_MD;
struct EVP_PKEY;
struct EVP_CIPHER;
struct BIO;
struct RSA;
struct BIGNUM;
struct ASN1_STRING;
using ASN1_INTEGER = ASN1_STRING;
using ASN1_TIME = ASN1_STRING;
struct STACK;  // a STACK_OF(anything); STACK_OF(X509_NAME) for the CA lists

}  // namespace qx
