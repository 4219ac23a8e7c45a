/* The least a client can do for one test, as a yardstick for qxtest-cli:
 * TCP connect, TLS 1.2 handshake (no verification), the certificate's
 * subject, the greeting byte 6, the status byte and the short string.
 * OpenSSL is linked. Prints the reply; exit 0 on success, 4 on failure.
 *   minimal_client HOST PORT */
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_exact(SSL* ssl, unsigned char* buffer, int count) {
  int done = 0;
  while (done < count) {
    int n = SSL_read(ssl, buffer + done, count - done);
    if (n <= 0) return 0;
    done += n;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: minimal_client HOST PORT\n");
    return 2;
  }
  struct addrinfo hints = {0}, *addresses = NULL;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(argv[1], argv[2], &hints, &addresses) != 0) return 4;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, addresses->ai_addr, addresses->ai_addrlen) != 0) return 4;
  freeaddrinfo(addresses);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return 4;

  X509* cert = SSL_get1_peer_certificate(ssl);
  char subject[2048] = "";
  if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);

  unsigned char request = 6, status, length, text[256];
  if (SSL_write(ssl, &request, 1) != 1) return 4;
  if (!read_exact(ssl, &status, 1) || !read_exact(ssl, &length, 1) ||
      !read_exact(ssl, text, length))
    return 4;
  printf("%s\n%.*s\n", subject, (int)length, (const char*)text);

  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(cert);
  close(fd);
  return 0;
}
