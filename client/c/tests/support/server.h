/* A real server for a C test: ostavin-test-server in a child process, on a free loopback port. */
#ifndef OSTAVIN_C_TESTS_SERVER_H
#define OSTAVIN_C_TESTS_SERVER_H

#include <stdint.h>
#include <sys/types.h>

typedef struct test_server {
  pid_t pid;
  int input;  /* its commands */
  int output; /* its answers */
  uint16_t port;
} test_server;

/* Starts a server; `max_peers` 0 keeps the server's own limit. The port is 0 when it failed. */
test_server start_server(int max_peers);
/* "pause" or "resume", and waits for the server's acknowledgement; 0 when it did not come. */
int server_command(test_server* server, const char* command);
void stop_server(test_server* server);

#endif
