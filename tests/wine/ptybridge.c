// Null-modem pairs of ptys for the serial tests under wine: K pairs of ptys, the two of each
// pair joined back to back, so that what one slave writes the other slave reads, both ways.
// wine maps a COM port to each slave (scripts/wine-env map-com); a test opens both ports of a
// pair, one as the port under test and the other as the device at the far end of the cable.
//   ptybridge K     prints one line "SLAVE_A SLAVE_B" per pair, then copies until SIGTERM/SIGINT
// The bridge keeps a slave of each pty open itself: a pty master whose slave no one holds reads
// EIO and polls as hung up, which would make a port that a test closes and opens again lose
// bytes or spin the bridge. Bytes that reach a port nobody has open wait in its queue, as on a
// real port; a test purges them when it takes the pair.
// Build: gcc -O2 -Wall -Wextra -Werror -o ptybridge ptybridge.c
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define MAX_PAIRS 32
#define BUFFER_SIZE 65536

// One direction of a pair: bytes read from one master wait here for the other master.
struct lane {
    int from;
    int to;
    char bytes[BUFFER_SIZE];
    size_t start;
    size_t end;
};

static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static int fail(const char* what) {
    fprintf(stderr, "ptybridge: %s: %s\n", what, strerror(errno));
    return 1;
}

// A pty whose master is non-blocking, its slave raw at 115,200 baud, 8 data bits, no parity,
// one stop bit: the state a port is expected in when a test opens it.
static int open_pty(int* master, int* slave, char* path, size_t size) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        return -1;
    }
    if (ptsname_r(*master, path, size) != 0) {
        return -1;
    }
    *slave = open(path, O_RDWR | O_NOCTTY);
    if (*slave < 0) {
        return -1;
    }
    struct termios t;
    if (tcgetattr(*slave, &t) != 0) {
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(*slave, TCSANOW, &t);
}

// Moves what can move now: reads while there is room, writes while the other side takes it.
// Returns -1 on an error that ends the bridge.
static int pump(struct lane* l) {
    if (l->start == l->end) {
        l->start = l->end = 0;
    }
    if (l->end < BUFFER_SIZE) {
        const ssize_t n = read(l->from, l->bytes + l->end, BUFFER_SIZE - l->end);
        if (n > 0) {
            l->end += (size_t)n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            return -1;
        }
    }
    while (l->start < l->end) {
        const ssize_t n = write(l->to, l->bytes + l->start, l->end - l->start);
        if (n > 0) {
            l->start += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) {
            break;
        } else {
            return -1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    const int pairs = argc == 2 ? atoi(argv[1]) : 0;
    if (pairs < 1 || pairs > MAX_PAIRS) {
        fprintf(stderr, "usage: ptybridge K   (1 <= K <= %d pairs)\n", MAX_PAIRS);
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    static struct lane lanes[2 * MAX_PAIRS];
    int slaves[2 * MAX_PAIRS];
    for (int p = 0; p < pairs; ++p) {
        int master[2];
        char path[2][64];
        for (int side = 0; side < 2; ++side) {
            if (open_pty(&master[side], &slaves[2 * p + side], path[side], sizeof path[side]) !=
                0) {
                return fail("cannot make a pty");
            }
        }
        lanes[2 * p].from = master[0];
        lanes[2 * p].to = master[1];
        lanes[2 * p + 1].from = master[1];
        lanes[2 * p + 1].to = master[0];
        printf("%s %s\n", path[0], path[1]);
    }
    fflush(stdout);

    struct pollfd fds[2 * MAX_PAIRS];
    const int count = 2 * pairs;
    while (!stopping) {
        // Each lane waits for bytes to read when it has room, and for room when it holds bytes.
        for (int i = 0; i < count; ++i) {
            fds[i].fd = lanes[i].end < BUFFER_SIZE ? lanes[i].from : -1;
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        struct pollfd out[2 * MAX_PAIRS];
        for (int i = 0; i < count; ++i) {
            out[i].fd = lanes[i].start < lanes[i].end ? lanes[i].to : -1;
            out[i].events = POLLOUT;
            out[i].revents = 0;
        }
        struct pollfd all[4 * MAX_PAIRS];
        memcpy(all, fds, sizeof(struct pollfd) * (size_t)count);
        memcpy(all + count, out, sizeof(struct pollfd) * (size_t)count);
        if (poll(all, (nfds_t)(2 * count), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("poll");
        }
        for (int i = 0; i < count; ++i) {
            if ((all[i].revents | all[count + i].revents) != 0 && pump(&lanes[i]) != 0) {
                return fail("copy");
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        close(lanes[i].from);
        close(slaves[i]);
    }
    return 0;
}
