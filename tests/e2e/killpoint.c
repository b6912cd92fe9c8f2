/* A preloaded library for crash tests: it numbers every call that changes a
 * file below QUB_KILL_DIR (creating, writing, renaming, linking, deleting,
 * flushing, truncating, changing times or modes, making folders) and, at the
 * call numbered QUB_KILL_AT, sends QUB_KILL_SIGNAL (default SIGKILL) to its
 * own process before the call runs. QUB_KILL_MATCH, when set, counts only
 * calls whose file name contains it. QUB_KILL_LOG, when set, gets one line per
 * counted call ("<number> <call> <path>"), so a first run can learn how many
 * points there are. QUB_KILL_SIGNAL=STOP stops the process there instead, for a
 * test that looks at the folder meanwhile and then lets it go on.
 * QUB_FAIL_UNLINK, when set, makes every deletion of a file whose name
 * contains it fail with EPERM. QUB_FAIL_LINK, when set, makes every hard link
 * whose new name contains it fail with EPERM, as on a file system without
 * hard links. Children do not inherit the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static char g_dir[PATH_MAX];
static size_t g_dir_len;
static char g_match[256];
static char g_fail_unlink[256];
static char g_fail_link[256];
static long g_kill_at;
static int g_signal = SIGKILL;
static int g_log = -1;
static atomic_long g_count;
static __thread int t_busy;

__attribute__((constructor)) static void killpoint_init(void) {
    const char* dir = getenv("QUB_KILL_DIR");
    if (dir && realpath(dir, g_dir))
        g_dir_len = strlen(g_dir);
    const char* at = getenv("QUB_KILL_AT");
    g_kill_at = at ? atol(at) : 0;
    const char* sig = getenv("QUB_KILL_SIGNAL");
    if (sig && strcmp(sig, "TERM") == 0)
        g_signal = SIGTERM;
    if (sig && strcmp(sig, "STOP") == 0)
        g_signal = SIGSTOP;
    const char* fail = getenv("QUB_FAIL_UNLINK");
    if (fail)
        snprintf(g_fail_unlink, sizeof g_fail_unlink, "%s", fail);
    const char* fail_link = getenv("QUB_FAIL_LINK");
    if (fail_link)
        snprintf(g_fail_link, sizeof g_fail_link, "%s", fail_link);
    const char* match = getenv("QUB_KILL_MATCH");
    if (match)
        snprintf(g_match, sizeof g_match, "%s", match);
    const char* log = getenv("QUB_KILL_LOG");
    if (log)
        g_log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    /* The client started again by the updater runs without the library. */
    unsetenv("LD_PRELOAD");
}

static int inside(const char* path) {
    return g_dir_len && strncmp(path, g_dir, g_dir_len) == 0 &&
           (path[g_dir_len] == '/' || path[g_dir_len] == 0);
}

/* The absolute form of path as seen from dirfd (no link resolution of the last name). */
static void full_path(int dirfd, const char* path, char* out) { /* out holds PATH_MAX + NAME_MAX */
    out[0] = 0;
    if (!path)
        return;
    if (path[0] == '/') {
        snprintf(out, PATH_MAX, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0)
            return;
        base[n] = 0;
    }
    snprintf(out, PATH_MAX + NAME_MAX + 2, "%s/%s", base, path);
}

static void fd_path(int fd, char* out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, PATH_MAX - 1);
    out[n < 0 ? 0 : n] = 0;
}

static void point(const char* call, const char* path) {
    if (t_busy || !inside(path) || (g_match[0] && !strstr(path, g_match)))
        return;
    t_busy = 1;
    const long n = atomic_fetch_add(&g_count, 1) + 1;
    if (g_log >= 0) {
        char line[PATH_MAX + 64];
        const int len = snprintf(line, sizeof line, "%ld %s %s\n", n, call, path);
        if (len > 0)
            (void)!write(g_log, line, (size_t)len);
    }
    if (n == g_kill_at)
        kill(getpid(), g_signal);
    t_busy = 0;
}

static void point_at(const char* call, int dirfd, const char* path) {
    if (!g_dir_len || t_busy)
        return;
    char full[PATH_MAX + NAME_MAX + 2];
    full_path(dirfd, path, full);
    point(call, full);
}

static void point_fd(const char* call, int fd) {
    if (!g_dir_len || t_busy)
        return;
    char full[PATH_MAX];
    fd_path(fd, full);
    point(call, full);
}

#define NEXT(name) static __typeof__(name)* next_##name; if (!next_##name) next_##name = dlsym(RTLD_NEXT, #name)

static int changes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

/* The open family: a mode follows the flags only when a file may be created. */
#define TAKE_MODE(flags)                                                                                    \
    mode_t mode = 0;                                                                                        \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                  \
        va_list ap;                                                                                         \
        va_start(ap, flags);                                                                                \
        mode = va_arg(ap, mode_t);                                                                          \
        va_end(ap);                                                                                         \
    }

int open(const char* path, int flags, ...) {
    NEXT(open);
    TAKE_MODE(flags);
    if (changes(flags))
        point_at("open", AT_FDCWD, path);
    return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    NEXT(open64);
    TAKE_MODE(flags);
    if (changes(flags))
        point_at("open", AT_FDCWD, path);
    return next_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    NEXT(openat);
    TAKE_MODE(flags);
    if (changes(flags))
        point_at("openat", dirfd, path);
    return next_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    NEXT(openat64);
    TAKE_MODE(flags);
    if (changes(flags))
        point_at("openat", dirfd, path);
    return next_openat64(dirfd, path, flags, mode);
}

/* openat2 has no glibc wrapper: programs reach it through syscall(). */
long syscall(long number, ...) {
    NEXT(syscall);
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        const struct open_how* how = (const struct open_how*)a[2];
        if (how && changes((int)how->flags))
            point_at("openat2", (int)a[0], (const char*)a[1]);
    }
    return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t write(int fd, const void* buf, size_t count) {
    NEXT(write);
    point_fd("write", fd);
    return next_write(fd, buf, count);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    NEXT(pwrite64);
    point_fd("pwrite", fd);
    return next_pwrite64(fd, buf, count, offset);
}

ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t len, unsigned flags) {
    NEXT(copy_file_range);
    point_fd("copy_file_range", out);
    return next_copy_file_range(in, in_off, out, out_off, len, flags);
}

int ftruncate64(int fd, off_t length) {
    NEXT(ftruncate64);
    point_fd("ftruncate", fd);
    return next_ftruncate64(fd, length);
}

int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    point_fd("ftruncate", fd);
    return next_ftruncate(fd, length);
}

int fsync(int fd) {
    NEXT(fsync);
    point_fd("fsync", fd);
    return next_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    point_fd("fdatasync", fd);
    return next_fdatasync(fd);
}

int syncfs(int fd) {
    NEXT(syncfs);
    point_fd("syncfs", fd);
    return next_syncfs(fd);
}

int rename(const char* from, const char* to) {
    NEXT(rename);
    point_at("rename", AT_FDCWD, from);
    return next_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    NEXT(renameat);
    point_at("renameat", fromfd, from);
    return next_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    NEXT(renameat2);
    point_at("renameat2", fromfd, from);
    return next_renameat2(fromfd, from, tofd, to, flags);
}

static int fails_link(const char* path) {
    return g_fail_link[0] && path && strstr(path, g_fail_link);
}

int link(const char* from, const char* to) {
    NEXT(link);
    point_at("link", AT_FDCWD, to);
    if (fails_link(to)) {
        errno = EPERM;
        return -1;
    }
    return next_link(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    NEXT(linkat);
    point_at("linkat", tofd, to);
    if (fails_link(to)) {
        errno = EPERM;
        return -1;
    }
    return next_linkat(fromfd, from, tofd, to, flags);
}

static int fails_unlink(const char* path) {
    return g_fail_unlink[0] && path && strstr(path, g_fail_unlink);
}

int unlink(const char* path) {
    NEXT(unlink);
    point_at("unlink", AT_FDCWD, path);
    if (fails_unlink(path)) {
        errno = EPERM;
        return -1;
    }
    return next_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    point_at("unlinkat", dirfd, path);
    if (fails_unlink(path)) {
        errno = EPERM;
        return -1;
    }
    return next_unlinkat(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    point_at("mkdir", AT_FDCWD, path);
    return next_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    point_at("mkdirat", dirfd, path);
    return next_mkdirat(dirfd, path, mode);
}

int chmod(const char* path, mode_t mode) {
    NEXT(chmod);
    point_at("chmod", AT_FDCWD, path);
    return next_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    point_fd("fchmod", fd);
    return next_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    NEXT(fchmodat);
    point_at("fchmodat", dirfd, path);
    return next_fchmodat(dirfd, path, mode, flags);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    NEXT(utimensat);
    const char* volatile name = path; /* glibc calls it with a null path for futimens */
    if (name)
        point_at("utimensat", dirfd, name);
    else
        point_fd("utimensat", dirfd);
    return next_utimensat(dirfd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    NEXT(futimens);
    point_fd("futimens", fd);
    return next_futimens(fd, times);
}
