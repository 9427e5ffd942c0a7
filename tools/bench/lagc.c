/* lagc: the sender and the floor consumer of tools/bench/lag_bench.py.
 *   lagc send N BURST INTERVAL_US   prints "ready", waits for a line on stdin,
 *       writes N frames (BURST per INTERVAL_US, absolute CLOCK_MONOTONIC
 *       deadlines), prints "sent N T_FIRST T_LAST RETRIES REBASED".
 *   lagc recv N IDLE_MS             prints "ready", takes frames with
 *       recvmmsg until sequence N-1 came or none came for IDLE_MS, prints
 *       "result TAKEN DUPS FOREIGN DROPPED LAG_END MAX_LAG CPU_NS".
 *   lagc soak FILE                  at SCHED_IDLE, counts loops of fixed work
 *       into the first 8 bytes of FILE (shared), until killed.
 * Frames: id 0x101 (PRESSURE_READ of node 1), CAN FD, 5 bytes: 0, seq u32 LE. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif
/* The shifts bind before the OR: kId is 8 << 5 | 1 = 256 + 1 = 0x101, and kRcvbuf is 8 MiB. */
enum { kBatch = 64, kRcvbuf = 8 << 20, kId = 8 << 5 | 1 };

/* Nanoseconds of clock `c`; the cast comes before the multiplication so that the product is
   computed in 64 bits. */
static int64_t Now(clockid_t c) {
    struct timespec t;
    clock_gettime(c, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* On failure returns -1 and leaves errno from the failed call for the caller's perror.
   CAN_RAW_FD_FRAMES must be on, or the socket refuses to write a canfd_frame. */
static int Open(void) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW), on = 1;
    struct ifreq ifr;
    struct sockaddr_can addr;
    if (fd < 0) return -1;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0) return -1;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "can0");
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) return -1;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return -1;
    return fd;
}

/* The flush matters when stdout is a pipe: the parent would otherwise wait for "ready" while this
   side waits for its line. End of input exits with 1. */
static void WaitGo(void) {
    char line[64];
    printf("ready\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin)) exit(1);
}

static int Send(long n, long burst, long interval_us) {
    int fd = Open();
    long i = 0, retries = 0, rebased = 0;
    int64_t step = (int64_t)interval_us * 1000, next, first = 0, last = 0;
    struct canfd_frame f;
    if (fd < 0) return perror("lagc send"), 1;
    /* no filter: this socket takes nothing in */
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, NULL, 0);
    memset(&f, 0, sizeof f);
    f.can_id = kId;
    f.len = 5;
    WaitGo();
    /* The first deadline is now, so the first burst goes out without a wait. */
    next = Now(CLOCK_MONOTONIC);
    while (i < n) {
        struct timespec t = {next / 1000000000, next % 1000000000};
        long k;
        /* The deadline is absolute, so sleeping again after a signal doesn't lengthen the wait,
           and a deadline already past returns at once. The error is the return value, not errno. */
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
        }
        /* `i` runs on across bursts and ends the last one early: N 25 with BURST 10 writes 10, 10
           and 5 frames. */
        for (k = 0; k < burst && i < n; ++k, ++i) {
            /* Recv puts the number together from the same bytes: 300 (0x12C) goes out as 2C 01 00
               00. data[0] stays 0 from the memset. */
            f.data[1] = (uint8_t)i;
            f.data[2] = (uint8_t)(i >> 8);
            f.data[3] = (uint8_t)(i >> 16);
            f.data[4] = (uint8_t)(i >> 24);
            /* A full queue is waited out and the same frame written again, so no sequence number
               is skipped. RETRIES counts failed attempts, not frames; other errors end the run. */
            while (write(fd, &f, sizeof f) != (ssize_t)sizeof f) {
                struct pollfd p = {fd, POLLOUT, 0};
                if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                    return perror("lagc send: write"), 1;
                ++retries;
                poll(&p, 1, 10);
            }
            if (i == 0) first = Now(CLOCK_MONOTONIC);
        }
        last = Now(CLOCK_MONOTONIC);
        /* Stepping from the deadline rather than from the clock keeps the average rate: a burst
           that ran late is made up by shorter sleeps after it. */
        next += step;
        /* more than 20 bursts behind (a stalled guest): start the schedule
         * again from now rather than write them all at once */
        if (last - next > 20 * step) {
            /* With a 1 ms step, a burst due at 0 that ends at 21.5 ms is 20.5 ms past the next
               deadline (1 ms), so the schedule restarts at 21.5 ms. */
            next = last;
            ++rebased;
        }
    }
    printf("sent %ld %lld %lld %ld %ld\n", n, (long long)first, (long long)last, retries,
           rebased);
    return 0;
}

/* User plus system time of the whole process, in nanoseconds but with the microsecond resolution
   of rusage. */
static int64_t Cpu(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return ((int64_t)u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000 +
           ((int64_t)u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000;
}

/* `lag_end` is both a result and the loop's condition: it stays -1 until sequence N-1 arrives, and
   is printed as -1 when the idle timeout ends the run first. */
static int Recv(long n, long idle_ms) {
    static struct canfd_frame frames[kBatch];
    static char control[kBatch][CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(4)];
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    /* One counter per sequence number, zeroed, to tell a first arrival from a repeat. */
    unsigned char *seen = calloc((size_t)n, 1);
    int fd = Open(), on = 1, size = kRcvbuf, i;
    long taken = 0, dups = 0, foreign = 0;
    uint32_t dropped = 0;
    int64_t offset, lag_end = -1, max_lag = 0, cpu0;
    /* 2500 ms becomes 2 s and 500000 us. A zero SO_RCVTIMEO means no timeout, so IDLE_MS 0 waits
       without limit. */
    struct timeval tv = {idle_ms / 1000, (idle_ms % 1000) * 1000};
    if (fd < 0 || !seen) return perror("lagc recv"), 1;
    /* SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN; without it the
       plain option applies, capped at that limit. */
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (i = 0; i < kBatch; ++i) {
        iov[i].iov_base = &frames[i];
        iov[i].iov_len = sizeof frames[i];
    }
    /* kernel stamps are on the system clock: mapped once to the monotonic one */
    offset = Now(CLOCK_MONOTONIC) - Now(CLOCK_REALTIME);
    /* Taken after the setup, so CPU_NS covers only the receiving. */
    cpu0 = Cpu();
    printf("ready\n");
    fflush(stdout);
    while (lag_end < 0) {
        int got;
        int64_t now;
        /* The kernel overwrites msg_controllen and the flags on each receive; without a fresh
           start the next batch could lack room for its control messages. */
        memset(msgs, 0, sizeof msgs);
        for (i = 0; i < kBatch; ++i) {
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return perror("lagc recv: recvmmsg"), 1;
        }
        /* One reading serves the whole batch: lag runs from the kernel's stamp to the moment
           recvmmsg handed the batch over. */
        now = Now(CLOCK_MONOTONIC);
        for (i = 0; i < got; ++i) {
            struct canfd_frame *f = &frames[i];
            struct cmsghdr *c;
            int64_t arrival = -1;
            long seq;
            for (c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level != SOL_SOCKET) continue;
                if (c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec t;
                    memcpy(&t, CMSG_DATA(c), sizeof t);
                    arrival = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec + offset;
                } else if (c->cmsg_type == SO_RXQ_OVFL) {
                    /* The kernel's count is a running total for the socket, so the latest value
                       replaces the earlier one instead of being added. */
                    memcpy(&dropped, CMSG_DATA(c), 4);
                }
            }
            seq = (long)((uint32_t)f->data[1] | (uint32_t)f->data[2] << 8 |
                         (uint32_t)f->data[3] << 16 | (uint32_t)f->data[4] << 24);
            /* Must come before `seen[seq]`, which has only N entries. The identifier comparison
               also turns away extended and remote frames, whose flags are part of can_id. */
            if (f->can_id != kId || f->len < 5 || seq >= n) {
                ++foreign;
                continue;
            }
            if (seen[seq]++) ++dups;
            else ++taken;
            /* The queue is first in, first out, so the batch's first frame has waited longest and
               is enough for the maximum. */
            if (i == 0 && arrival >= 0 && now - arrival > max_lag) max_lag = now - arrival;
            /* Doesn't leave the batch: frames after N-1 in it are still counted. A frame without a
               stamp gives 0, which also ends the loop. */
            if (seq == n - 1) lag_end = arrival >= 0 ? now - arrival : 0;
        }
    }
    printf("result %ld %ld %ld %lu %lld %lld %lld\n", taken, dups, foreign,
           (unsigned long)dropped, (long long)lag_end, (long long)max_lag,
           (long long)(Cpu() - cpu0));
    return 0;
}

static int Soak(const char *path) {
    struct sched_param none = {0};
    volatile uint64_t *count;
    /* No O_CREAT: the file must exist already. Its size is set to 4096 bytes because touching a
       mapped page beyond the end of a file raises SIGBUS. */
    int fd = open(path, O_RDWR);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return perror("lagc soak"), 1;
    count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (count == MAP_FAILED) return perror("lagc soak: mmap"), 1;
    /* SCHED_IDLE runs only on CPU time that normal processes leave over, so the counter's growth
       shows how much was spare. */
    if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) return perror("lagc soak: SCHED_IDLE"), 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        /* volatile keeps the compiler from removing the empty loop, which is the fixed work behind
           each count. */
        volatile unsigned spin;
        for (spin = 0; spin < 1000; ++spin) {
        }
        *count = *count + 1;
    }
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "send") == 0)
        return Send(atol(argv[2]), atol(argv[3]), atol(argv[4]));
    if (argc == 4 && strcmp(argv[1], "recv") == 0) return Recv(atol(argv[2]), atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "soak") == 0) return Soak(argv[2]);
    fprintf(stderr, "usage: lagc send N BURST INTERVAL_US | recv N IDLE_MS | soak FILE\n");
    return 2;
}
