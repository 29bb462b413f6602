/* The C tests' own small harness: named cases in a table, checks that report the line and go on,
 * and waits for a client's next event that are bounded by a deadline. */
#ifndef OSTAVIN_C_TESTS_CHECK_H
#define OSTAVIN_C_TESTS_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ostavin/ostavin.h"

extern int check_failures;

void check_failed(const char* file, int line, const char* what);

#define CHECK(condition) ((condition) ? (void)0 : check_failed(__FILE__, __LINE__, #condition))
#define CHECK_EQ(actual, expected)                                                                                     \
  check_equal_int(__FILE__, __LINE__, #actual, (long long)(actual), (long long)(expected))
/* Text or data of an event against a NUL-terminated string, byte for byte. */
#define CHECK_TEXT(view, expected) check_equal_text(__FILE__, __LINE__, #view, (view).data, (view).length, (expected))
/* Ends the case when a check it depends on failed. */
#define REQUIRE(condition)                                                                                             \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      check_failed(__FILE__, __LINE__, #condition);                                                                    \
      return;                                                                                                          \
    }                                                                                                                  \
  } while (0)

void check_equal_int(const char* file, int line, const char* what, long long actual, long long expected);
void check_equal_text(const char* file, int line, const char* what, const void* data, size_t length,
                      const char* expected);

typedef struct test_case {
  const char* name;
  void (*run)(void);
} test_case;

/* Runs the case named by argv[1], or every case; the exit status says whether all checks held. */
int run_cases(const test_case* cases, size_t count, int argc, char** argv);

/* Settings for tests: time-outs short enough that a test waits for them without dragging. */
ostavin_settings quick_settings(void);
ostavin_client* make_client(const ostavin_settings* settings);

/* Polls `client` (waiting on its descriptors, never longer than `timeout_ms` in all) until an
 * event other than a heartbeat arrives; 0 when none came. The event's texts are valid until the
 * client is polled again. */
int next_event(ostavin_client* client, ostavin_event* event, int timeout_ms);
/* The same, skipping events of other kinds on the way. */
int wait_for(ostavin_client* client, ostavin_event_kind kind, ostavin_event* event, int timeout_ms);
/* Polls for `duration_ms` and says whether any event but a heartbeat came. */
int anything_within(ostavin_client* client, int duration_ms);

/* A client that connected, took `name` (unless NULL) and, with `channel`, joined it: every answer
 * checked on the way. */
ostavin_client* connect_as(uint16_t port, const char* name, const char* channel);

/* A loopback port that nothing listens on right now. */
uint16_t closed_port(void);

#endif
