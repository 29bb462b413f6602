/*
 * Runs the test server as a child process over two pipes: commands go to its standard input,
 * answers come back line by line from its standard output. start_server forks, execs and waits up
 * to 5 s for a "port N" line; server_command writes one command and expects it back with "d"
 * appended; stop_server closes both pipes, then waits for the child to exit.
 */
#include "server.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* Reads one line of the server's answers, waiting at most `timeout_ms`; 0 when none came. */
static int read_line(test_server* server, char* line, size_t size, int timeout_ms) {
  /* One byte per read, so nothing past the newline is taken from the pipe; a line that fills the
     buffer returns 0. */
  size_t used = 0;
  while (used + 1 < size) {
    struct pollfd watch = {server->output, POLLIN, 0};
    if (poll(&watch, 1, timeout_ms) <= 0 || read(server->output, line + used, 1) != 1)
      return 0;
    if (line[used] == '\n') {
      line[used] = '\0';
      return 1;
    }
    ++used;
  }
  return 0;
}

test_server start_server(int max_peers) {
  /* pid -1 makes stop_server return at once. */
  test_server server = {-1, -1, -1, 0};
  int commands[2];
  int answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0)
    return server;
  char peers[16];
  snprintf(peers, sizeof peers, "%d", max_peers);
  server.pid = fork();
  if (server.pid == 0) {
    dup2(commands[0], STDIN_FILENO);
    dup2(answers[1], STDOUT_FILENO);
    /* Leaves the child only descriptors 0 to 2. */
    close_range(3, ~0u, 0);
    /* The child is killed if the test process dies. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (max_peers > 0)
      execl(OSTAVIN_TEST_SERVER, OSTAVIN_TEST_SERVER, "--max-peers", peers, (char*)NULL);
    else
      execl(OSTAVIN_TEST_SERVER, OSTAVIN_TEST_SERVER, (char*)NULL);
    _exit(127);
  }
  /* Closing the child's ends here lets reads see end of file once the child exits. */
  close(commands[0]);
  close(answers[1]);
  server.input = commands[1];
  server.output = answers[0];
  char line[64];
  unsigned port = 0;
  if (read_line(&server, line, sizeof line, 5000) && sscanf(line, "port %u", &port) == 1)
    server.port = (uint16_t)port;
  else
    fprintf(stderr, "the test server did not start\n");
  return server;
}

int server_command(test_server* server, const char* command) {
  char line[64];
  char expected[64];
  snprintf(expected, sizeof expected, "%sd", command); /* "paused", "resumed" */
  const size_t length = strlen(command);
  if (write(server->input, command, length) != (ssize_t)length || write(server->input, "\n", 1) != 1)
    return 0;
  return read_line(server, line, sizeof line, 5000) && strcmp(line, expected) == 0;
}

void stop_server(test_server* server) {
  if (server->pid <= 0)
    return;
  close(server->input); /* the launcher stops its server and exits */
  close(server->output);
  /* 500 waits of 10 ms: about 5 s before SIGKILL. */
  for (int waited = 0; waited < 500; ++waited) {
    if (waitpid(server->pid, NULL, WNOHANG) == server->pid)
      return;
    usleep(10000);
  }
  kill(server->pid, SIGKILL);
  waitpid(server->pid, NULL, 0);
}
