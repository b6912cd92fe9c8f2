/* A FUSE file system for tests that mounts a local folder (the "server's"
 * folder) the way a network file system client shows it, so that the updater
 * can be run with its client folder on a real mount made by the test itself.
 *
 *   loopfs [--links=lie|fail|real] [--lose-writes=TEXT] [--log=FILE] BACKING MOUNTPOINT [fuse options]
 *
 * Every name gets an inode number of its own (the node number the kernel gave
 * the name), and the link count is always 1, as an SFTP client reports them.
 * Hard links:
 *   lie  (default) the link is made on the backing folder and reported made,
 *        but the two names still show different inode numbers and a link count
 *        of 1: what an sshfs mount does;
 *   fail the link is refused with EPERM (a server without hard links);
 *   real the link is made and the names show the backing folder's inode
 *        numbers and link counts (an honest file system).
 * --lose-writes=TEXT reports every write to a file whose path holds TEXT done
 * and stores nothing (a client that loses its write-back).
 * flock is not served, so the kernel keeps each mount's locks to that mount,
 * as a lock taken on one machine does not reach another. --log appends one
 * line "<operation> <path>" per request, for counting round trips. */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

enum links_mode { LINKS_LIE, LINKS_FAIL, LINKS_REAL };

static int g_root = -1;
static enum links_mode g_links = LINKS_LIE;
static FILE* g_log;
static const char* g_lose_writes;
static pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

/* The backing path of a mount path: relative to the backing folder's handle. */
static const char* rel(const char* path) {
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static void note(const char* op, const char* path) {
    if (!g_log)
        return;
    pthread_mutex_lock(&g_log_mutex);
    fprintf(g_log, "%s %s\n", op, path);
    fflush(g_log);
    pthread_mutex_unlock(&g_log_mutex);
}

static void shape(struct stat* st) {
    if (g_links != LINKS_REAL)
        st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
}

static int lfs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    note("getattr", path);
    int r = fi ? fstat((int)fi->fh, st) : fstatat(g_root, rel(path), st, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        return -errno;
    shape(st);
    return 0;
}

static int lfs_readlink(const char* path, char* buf, size_t size) {
    note("readlink", path);
    ssize_t n = readlinkat(g_root, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return 0;
}

static int lfs_mkdir(const char* path, mode_t mode) {
    note("mkdir", path);
    return mkdirat(g_root, rel(path), mode) == 0 ? 0 : -errno;
}

static int lfs_unlink(const char* path) {
    note("unlink", path);
    return unlinkat(g_root, rel(path), 0) == 0 ? 0 : -errno;
}

static int lfs_rmdir(const char* path) {
    note("rmdir", path);
    return unlinkat(g_root, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int lfs_symlink(const char* target, const char* path) {
    note("symlink", path);
    return symlinkat(target, g_root, rel(path)) == 0 ? 0 : -errno;
}

static int lfs_rename(const char* from, const char* to, unsigned int flags) {
    note("rename", from);
    return renameat2(g_root, rel(from), g_root, rel(to), flags) == 0 ? 0 : -errno;
}

static int lfs_link(const char* from, const char* to) {
    note("link", from);
    if (g_links == LINKS_FAIL)
        return -EPERM;
    return linkat(g_root, rel(from), g_root, rel(to), 0) == 0 ? 0 : -errno;
}

static int lfs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    note("chmod", path);
    int r = fi ? fchmod((int)fi->fh, mode) : fchmodat(g_root, rel(path), mode, 0);
    return r == 0 ? 0 : -errno;
}

static int lfs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    note("chown", path);
    int r = fi ? fchown((int)fi->fh, uid, gid) : fchownat(g_root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int lfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    note("truncate", path);
    if (fi)
        return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    int fd = openat(g_root, rel(path), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    int r = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

static int lfs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    note("utimens", path);
    int r = fi ? futimens((int)fi->fh, tv) : utimensat(g_root, rel(path), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int lfs_open(const char* path, struct fuse_file_info* fi) {
    note("open", path);
    int fd = openat(g_root, rel(path), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int lfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    note("create", path);
    int fd = openat(g_root, rel(path), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int lfs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)path;
    ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int lfs_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    if (g_lose_writes && path && strstr(path, g_lose_writes))
        return (int)size; /* reported written, never stored */
    ssize_t n = pwrite((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int lfs_statfs(const char* path, struct statvfs* out) {
    (void)path;
    return fstatvfs(g_root, out) == 0 ? 0 : -errno;
}

static int lfs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int lfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    note("fsync", path);
    int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : -errno;
}

static int lfs_opendir(const char* path, struct fuse_file_info* fi) {
    note("opendir", path);
    int fd = openat(g_root, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -errno;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int lfs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                       enum fuse_readdir_flags flags) {
    (void)off;
    (void)flags;
    note("readdir", path);
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    rewinddir(dir);
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, 0, 0))
            break;
    }
    return 0;
}

static int lfs_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int lfs_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)datasync;
    note("fsyncdir", path);
    return fsync(dirfd((DIR*)(uintptr_t)fi->fh)) == 0 ? 0 : -errno;
}

static int lfs_access(const char* path, int mask) {
    note("access", path);
    return faccessat(g_root, rel(path), mask, 0) == 0 ? 0 : -errno;
}

static void* lfs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    /* Node numbers stand for inode numbers (one per name), unless links are honest. */
    cfg->use_ino = g_links == LINKS_REAL;
    /* Nothing is taken from the kernel's caches that a network client would not keep. */
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations g_ops = {
    .init = lfs_init,
    .getattr = lfs_getattr,
    .readlink = lfs_readlink,
    .mkdir = lfs_mkdir,
    .unlink = lfs_unlink,
    .rmdir = lfs_rmdir,
    .symlink = lfs_symlink,
    .rename = lfs_rename,
    .link = lfs_link,
    .chmod = lfs_chmod,
    .chown = lfs_chown,
    .truncate = lfs_truncate,
    .utimens = lfs_utimens,
    .open = lfs_open,
    .create = lfs_create,
    .read = lfs_read,
    .write = lfs_write,
    .statfs = lfs_statfs,
    .release = lfs_release,
    .fsync = lfs_fsync,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
    .fsyncdir = lfs_fsyncdir,
    .access = lfs_access,
};

int main(int argc, char** argv) {
    char* args[64];
    int n = 0;
    const char* backing = NULL;
    args[n++] = argv[0];
    for (int i = 1; i < argc && n < 60; ++i) {
        if (strncmp(argv[i], "--links=", 8) == 0) {
            const char* m = argv[i] + 8;
            g_links = strcmp(m, "fail") == 0 ? LINKS_FAIL : strcmp(m, "real") == 0 ? LINKS_REAL : LINKS_LIE;
        } else if (strncmp(argv[i], "--lose-writes=", 14) == 0) {
            g_lose_writes = argv[i] + 14;
        } else if (strncmp(argv[i], "--log=", 6) == 0) {
            g_log = fopen(argv[i] + 6, "a");
        } else if (!backing && argv[i][0] != '-') {
            backing = argv[i];
        } else {
            args[n++] = argv[i];
        }
    }
    if (!backing) {
        fprintf(stderr, "usage: loopfs [--links=lie|fail|real] [--lose-writes=TEXT] [--log=FILE] BACKING MOUNTPOINT [options]\n");
        return 2;
    }
    g_root = open(backing, O_RDONLY | O_DIRECTORY);
    if (g_root < 0) {
        perror(backing);
        return 2;
    }
    umask(0);
    args[n++] = "-o";
    args[n++] = "fsname=loopfs,subtype=loopfs";
    return fuse_main(n, args, &g_ops, NULL);
}
