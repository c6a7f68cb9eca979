/* A canned HTTP reply served by libh2o-evloop, for comparing HTTP libraries
 * (bench/canned): THREADS event loops, each with its own listening socket on
 * PORT (SO_REUSEPORT), answering every request with BODY as JSON.
 *   canned_h2o PORT THREADS BODY */
#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* main fills these globals before it starts a thread, and the threads then share them without a
   lock. Each thread builds its own loop, context and listener in run; a connection passes from
   on_accept through h2o_accept to on_req on that same thread. */
static h2o_globalconf_t config;
static const char *body;
static int port;

static int on_req(h2o_handler_t *self, h2o_req_t *req) {
  (void)self;
  req->res.status = 200;
  req->res.reason = "OK";
  req->res.content_length = strlen(body);
  h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, NULL,
                 H2O_STRLIT("application/json"));
  h2o_send_inline(req, body, strlen(body));
  /* Zero tells h2o that this handler took the request; another value would offer it to the next
     handler. */
  return 0;
}

static void on_accept(h2o_socket_t *listener, const char *err) {
  if (err != NULL) return;
  h2o_socket_t *sock = h2o_evloop_socket_accept(listener);
  if (sock != NULL) h2o_accept(listener->data, sock);
}

static void *run(void *unused) {
  (void)unused;
  /* Both contexts can live on this stack, though the listener keeps a pointer to accept_ctx,
     because the loop below never ends. */
  h2o_context_t ctx;
  h2o_accept_ctx_t accept_ctx;
  memset(&accept_ctx, 0, sizeof accept_ctx);
  h2o_context_init(&ctx, h2o_evloop_create(), &config);
  accept_ctx.ctx = &ctx;
  accept_ctx.hosts = config.hosts;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  /* Must come before bind: without it the second thread's bind to the same port fails, and exit
     ends the whole process. */
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)port);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("listen");
    exit(1);
  }
  h2o_socket_t *listener = h2o_evloop_socket_create(ctx.loop, fd, H2O_SOCKET_FLAG_DONT_READ);
  listener->data = &accept_ctx;
  h2o_socket_read_start(listener, on_accept);
  for (;;) h2o_evloop_run(ctx.loop, INT32_MAX);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: canned_h2o PORT THREADS BODY\n");
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  body = argv[3];
  h2o_config_init(&config);
  h2o_hostconf_t *host = h2o_config_register_host(&config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  /* Paths match by prefix, so "/" takes every request. */
  h2o_pathconf_t *path = h2o_config_register_path(host, "/", 0);
  h2o_create_handler(path, sizeof(h2o_handler_t))->on_req = on_req;
  pthread_t ids[64];
  /* The second bound keeps i inside ids: THREADS of 100 starts 64. */
  for (int i = 0; i < threads && i < 64; ++i) pthread_create(&ids[i], NULL, run, NULL);
  for (int i = 0; i < threads && i < 64; ++i) pthread_join(ids[i], NULL);
  return 0;
}
