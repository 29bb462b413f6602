/* A stand-in server on a loopback port that sends exactly the bytes a test gives it: for the
 * moments of revision 4 that a real server brings only rarely (a session taken back, a Closing). */
#ifndef OSTAVIN_C_TESTS_SCRIPT_H
#define OSTAVIN_C_TESTS_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

typedef struct script_server {
  int listener;
  int connection; /* the last one accepted, or -1 */
  uint16_t port;  /* 0 when it could not listen */
} script_server;

script_server script_listen(void);
/* Accepts the next connection; 0 when none came within `timeout_ms`. */
int script_accept(script_server* server, int timeout_ms);
/* Reads exactly `length` bytes; 0 when they did not all come within `timeout_ms`. */
int script_read(script_server* server, uint8_t* into, size_t length, int timeout_ms);
void script_send(script_server* server, const void* bytes, size_t length);
void script_close_connection(script_server* server);
void script_stop(script_server* server);

#endif
