// Preloaded into wine when its COM port is a Linux pty. A pty has no modem lines, so the kernel
// refuses TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC there, and wine's WaitCommEvent, which reads the
// lines on every poll, gives up each time and wakes with an empty mask every few milliseconds.
// Here those four requests succeed on a pty, against a modem-line word kept per descriptor; every
// other request, and every descriptor that is not a pty, goes to the real ioctl.
// Build: gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o ptymodem_shim.so ptymodem_shim.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

// The lines a present peer shows: ours raised, and the far end's ready and carrier.
#define LINES_AT_OPEN (TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR)
// The lines a program may set; the rest belong to the far end.
#define SETTABLE_LINES (TIOCM_DTR | TIOCM_RTS)
#define TRACKED_FDS 4096

typedef int (*ioctl_fn)(int, unsigned long, ...);

// A descriptor's word, with the device it was made for: a reused descriptor number that names
// another file starts again from LINES_AT_OPEN.
struct modem_word {
    dev_t rdev;
    ino_t ino;
    int lines;
    int in_use;
};

static struct modem_word words[TRACKED_FDS];
static pthread_mutex_t words_lock = PTHREAD_MUTEX_INITIALIZER;

// Pty slaves (Unix 98 majors 136..143) and the multiplexer /dev/ptmx (5, 2).
static int is_pty(int fd, struct stat* st) {
    if (fstat(fd, st) != 0 || !S_ISCHR(st->st_mode)) {
        return 0;
    }
    const unsigned int ma = major(st->st_rdev);
    return (ma >= 136 && ma <= 143) || (ma == 5 && minor(st->st_rdev) == 2);
}

static int modem_request(int fd, unsigned long request, int* arg, const struct stat* st) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (fd >= TRACKED_FDS) {
        // Beyond the table nothing is remembered: reads show the lines at open, writes are taken.
        if (request == TIOCMGET) {
            *arg = LINES_AT_OPEN;
        }
        return 0;
    }
    pthread_mutex_lock(&words_lock);
    struct modem_word* w = &words[fd];
    if (!w->in_use || w->rdev != st->st_rdev || w->ino != st->st_ino) {
        w->rdev = st->st_rdev;
        w->ino = st->st_ino;
        w->lines = LINES_AT_OPEN;
        w->in_use = 1;
    }
    switch (request) {
        case TIOCMGET:
            *arg = w->lines;
            break;
        case TIOCMSET:
            w->lines = (w->lines & ~SETTABLE_LINES) | (*arg & SETTABLE_LINES);
            break;
        case TIOCMBIS:
            w->lines |= *arg & SETTABLE_LINES;
            break;
        default:  // TIOCMBIC
            w->lines &= ~(*arg & SETTABLE_LINES);
            break;
    }
    pthread_mutex_unlock(&words_lock);
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn resolved;
    ioctl_fn real_ioctl = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
    if (!real_ioctl) {
        real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
        if (!real_ioctl) {
            errno = ENOSYS;
            return -1;
        }
        __atomic_store_n(&resolved, real_ioctl, __ATOMIC_RELEASE);
    }
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        struct stat st;
        if (is_pty(fd, &st)) {
            return modem_request(fd, request, (int*)arg, &st);
        }
    }
    return real_ioctl(fd, request, arg);
}
