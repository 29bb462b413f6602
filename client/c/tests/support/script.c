/*
 * Opens a loopback listener on a port the system chooses, accepts one connection at a time and
 * moves raw bytes over it, with every wait bounded by poll. script_listen comes first; script_read
 * and script_send act on the last accepted connection; script_stop closes both descriptors.
 */
#include "script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

script_server script_listen(void) {
  script_server server = {socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1, 0};
  /* Port zero lets bind pick a free port, which getsockname then reads back; if any step fails,
     port stays 0. */
  struct sockaddr_in where = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof where;
  if (bind(server.listener, (struct sockaddr*)&where, sizeof where) == 0 && listen(server.listener, 4) == 0 &&
      getsockname(server.listener, (struct sockaddr*)&where, &length) == 0)
    server.port = ntohs(where.sin_port);
  return server;
}

int script_accept(script_server* server, int timeout_ms) {
  struct pollfd watch = {server->listener, POLLIN, 0};
  if (poll(&watch, 1, timeout_ms) <= 0)
    return 0;
  /* Any earlier connection is closed first, so only the newest is held. */
  script_close_connection(server);
  server->connection = accept4(server->listener, NULL, NULL, SOCK_CLOEXEC);
  return server->connection >= 0;
}

int script_read(script_server* server, uint8_t* into, size_t length, int timeout_ms) {
  size_t got = 0;
  while (got < length) {
    struct pollfd watch = {server->connection, POLLIN, 0};
    /* The time-out applies to each wait separately, so a read in several pieces may take longer in
       all; a receive of 0 (peer closed) fails too. */
    if (poll(&watch, 1, timeout_ms) <= 0)
      return 0;
    const ssize_t n = recv(server->connection, into + got, length - got, 0);
    if (n <= 0)
      return 0;
    got += (size_t)n;
  }
  return 1;
}

void script_send(script_server* server, const void* bytes, size_t length) {
  send(server->connection, bytes, length, MSG_NOSIGNAL); /* a few bytes on loopback: taken whole */
}

void script_close_connection(script_server* server) {
  if (server->connection >= 0)
    close(server->connection);
  server->connection = -1;
}

void script_stop(script_server* server) {
  script_close_connection(server);
  close(server->listener);
}
