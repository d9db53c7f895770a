/* Runs a command and writes its peak memory and exit status to a file.
 *
 *   peak_rss OUTFILE LIMIT_MB COMMAND [ARG ...]
 *
 * The peak is the maximum resident set size of the command (and of any child
 * it waited for). A script that forks the command itself would count its own
 * size too, since the child's peak includes the time before exec; this small
 * process is the one forked instead. LIMIT_MB bounds the command's address
 * space so a parser that balloons cannot take the machine. OUTFILE gets
 * "peak_kb N", "exit N" (128 + N after signal N) and "end_monotonic T" (when
 * the command was reaped, in CLOCK_MONOTONIC seconds, so a command that stops
 * abruptly can still be timed from a start it printed); the exit status is the
 * command's. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: peak_rss OUTFILE LIMIT_MB COMMAND [ARG ...]\n", stderr);
    return 2;
  }
  rlim_t limit = (rlim_t)strtoull(argv[2], NULL, 10) * 1024 * 1024;
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    struct rlimit bound = {limit, limit};
    if (limit > 0) setrlimit(RLIMIT_AS, &bound);
    execvp(argv[3], argv + 3);
    fprintf(stderr, "%s: %s\n", argv[3], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return 2;
    }
  }
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror(argv[1]);
    return 2;
  }
  fprintf(out, "peak_kb %ld\nexit %d\nend_monotonic %.6f\n", usage.ru_maxrss, code,
          (double)end.tv_sec + (double)end.tv_nsec / 1e9);
  fclose(out);
  return code;
}
