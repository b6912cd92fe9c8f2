/* Runs a program and writes the peak resident memory it reached (kB, from
 * wait4) to a file: maxrss <out-file> <address-space cap in MB> <program> [args...].
 * The cap keeps a program that runs away from taking the whole machine with
 * it; the exit status is the program's (128 + signal when killed). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: maxrss OUT CAP_MB PROGRAM [ARGS...]\n");
        return 127;
    }
    const pid_t child = fork();
    if (child < 0)
        return 127;
    if (child == 0) {
        /* A test that gives up on the run kills this wrapper: the program goes with it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(127);
        const rlim_t cap = (rlim_t)strtoull(argv[2], NULL, 10) << 20;
        const struct rlimit limit = {cap, cap};
        if (cap > 0)
            setrlimit(RLIMIT_AS, &limit);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    FILE* out = fopen(argv[1], "w");
    if (out) {
        fprintf(out, "%ld\n", usage.ru_maxrss);
        fclose(out);
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
