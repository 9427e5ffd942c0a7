/* ack_responder: the least a node can do to answer a request, for the
 * request benchmark (tools/bench/request_bench.py).
 *
 *   ack_responder [INTERFACE]        (default can0)
 *
 * Binds a raw CAN FD socket and answers every GPIO_WRITE addressed to nodes
 * 1-16 with an ACKNOWLEDGE from that node: error 0 and the request's tag,
 * as a node that accepted the write does. Nothing else: no pins, no
 * heartbeat, no other command. Frames come in through recvmmsg and the
 * answers go out through sendmmsg, as many as are queued at a time.
 *
 * Plain C on purpose, without the project's libraries, so that the
 * benchmark's floor does not depend on them. The wire layout written out
 * here (protocol/can_id.h, protocol/command_table.h, protocol/payloads.h):
 *   identifier     command type << 5 | node, standard 11-bit
 *   GPIO_WRITE     type 11, payload 4 bytes (instance, gpio_idx u16, state),
 *                  then the tag: data length 5
 *   ACKNOWLEDGE    type 48, payload int32 error (little endian), then the
 *                  tag: data length 5
 *
 * Prints "ready" on stdout once bound. On SIGTERM or SIGINT it stops,
 * prints "answered N" on stdout and exits 0; on a socket error it exits 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum {
    kTypeShift = 5,
    kGpioWrite = 11,
    kAcknowledge = 48,
    kPayloadBytes = 4, /* both GPIO_WRITE and ACKNOWLEDGE */
    kFirstNode = 1,
    kLastNode = 16,
    kBatch = 64,
};

static volatile sig_atomic_t stop_requested = 0;

static void OnStop(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Without SA_RESTART a blocked recvmmsg returns EINTR at once; the receive
 * timeout bounds the wait of a signal that came just before the call. */
static void HandleStopSignals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
}

static int OpenSocket(const char* interface) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        perror("ack_responder: socket(PF_CAN)");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        perror("ack_responder: CAN_RAW_FD_FRAMES");
        close(fd);
        return -1;
    }
    /* Only GPIO_WRITE data frames with a standard identifier reach us. */
    struct can_filter filter;
    filter.can_id = (canid_t)kGpioWrite << kTypeShift;
    filter.can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG | (0x3Fu << kTypeShift);
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) < 0) {
        perror("ack_responder: CAN_RAW_FILTER");
        close(fd);
        return -1;
    }
    struct timeval timeout = {0, 200000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, interface, sizeof ifr.ifr_name - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        fprintf(stderr, "ack_responder: %s: %s\n", interface, strerror(errno));
        close(fd);
        return -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, (const struct sockaddr*)&addr, sizeof addr) < 0) {
        fprintf(stderr, "ack_responder: bind %s: %s\n", interface, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* Fills `ack` with the answer to `req`; 0 when `req` is not ours to answer. */
static int Answer(const struct canfd_frame* req, struct canfd_frame* ack) {
    const unsigned node = req->can_id & 0x1Fu;
    if (node < kFirstNode || node > kLastNode || req->len < kPayloadBytes + 1) {
        return 0;
    }
    memset(ack, 0, sizeof *ack);
    ack->can_id = (canid_t)kAcknowledge << kTypeShift | node;
    ack->len = kPayloadBytes + 1;
    /* data[0..3]: error 0; data[4]: the request's tag */
    ack->data[kPayloadBytes] = req->data[kPayloadBytes];
    return 1;
}

int main(int argc, char** argv) {
    const char* interface = argc > 1 ? argv[1] : "can0";
    HandleStopSignals();
    const int fd = OpenSocket(interface);
    if (fd < 0) {
        return 1;
    }
    static struct canfd_frame in[kBatch];
    static struct canfd_frame out[kBatch];
    struct iovec in_iov[kBatch];
    struct iovec out_iov[kBatch];
    struct mmsghdr in_msgs[kBatch];
    struct mmsghdr out_msgs[kBatch];
    memset(in_msgs, 0, sizeof in_msgs);
    memset(out_msgs, 0, sizeof out_msgs);
    for (int i = 0; i < kBatch; ++i) {
        in_iov[i].iov_base = &in[i];
        in_iov[i].iov_len = sizeof in[i];
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
        out_iov[i].iov_base = &out[i];
        out_iov[i].iov_len = sizeof out[i];
        out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
        out_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    printf("ready\n");
    fflush(stdout);

    unsigned long answered = 0;
    int status = 0;
    while (!stop_requested) {
        /* Waits for the first frame, then takes whatever else is queued. */
        const int got = recvmmsg(fd, in_msgs, kBatch, MSG_WAITFORONE, NULL);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            perror("ack_responder: recvmmsg");
            status = 1;
            break;
        }
        unsigned count = 0;
        for (int i = 0; i < got; ++i) {
            if (in_msgs[i].msg_len == sizeof in[i] && Answer(&in[i], &out[count])) {
                ++count;
            }
        }
        /* A full queue (ENOBUFS) empties within microseconds: retry what
         * it did not take yet, after a pause that leaves the CPU to the
         * readers. */
        for (unsigned sent = 0; sent < count && !stop_requested;) {
            const int n = sendmmsg(fd, out_msgs + sent, count - sent, 0);
            if (n > 0) {
                sent += (unsigned)n;
                answered += (unsigned long)n;
            } else if (errno == ENOBUFS || errno == EAGAIN) {
                usleep(50);
            } else if (errno != EINTR) {
                perror("ack_responder: sendmmsg");
                status = 1;
                stop_requested = 1;
            }
        }
    }
    close(fd);
    printf("answered %lu\n", answered);
    return status;
}
