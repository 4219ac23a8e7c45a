/* The least a server can do for one test, as a yardstick for qxtest-server:
 * TLS 1.2 on 127.0.0.1 with the given certificate and key, a thread per
 * connection; reads the greeting byte 6, sends the status byte 1 and the
 * reply as a short string, then waits for the client to close. OpenSSL is
 * linked. Prints "listening on 127.0.0.1:PORT" and serves until killed.
 *   minimal_server CERT KEY REPLY */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static SSL_CTX* ctx;
static unsigned char answer[257];
static int answer_size;

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  unsigned char request, drop[512];
  if (SSL_accept(ssl) == 1 && SSL_read(ssl, &request, 1) == 1 && request == 6 &&
      SSL_write(ssl, answer, answer_size) == answer_size) {
    while (SSL_read(ssl, drop, sizeof drop) > 0) {
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4 || strlen(argv[3]) > 255) {
    fprintf(stderr, "usage: minimal_server CERT KEY REPLY\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_file(ctx, argv[1], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1)
    return 2;
  answer[0] = 1;
  answer[1] = (unsigned char)strlen(argv[3]);
  memcpy(answer + 2, argv[3], answer[1]);
  answer_size = 2 + answer[1];

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &size) != 0)
    return 1;
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void*)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}
