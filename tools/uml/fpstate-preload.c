/*
 * fpstate-preload.so: LD_PRELOAD library for Debian's User-mode Linux 6.1
 * kernel binary (/usr/bin/linux.uml), used by tools/vcan-run.
 *
 * Why: UML keeps the registers of each guest thread in its own memory and
 * moves them in and out of the host process that runs the guest code with
 * ptrace. For the vector registers it either uses PTRACE_GETREGSET/SETREGSET
 * with NT_X86_XSTATE and a fixed-size buffer, or, when that probe fails,
 * PTRACE_GETFPREGS/SETFPREGS (the 512-byte FXSAVE area: x87 + XMM only).
 *  - On hosts whose XSAVE area is bigger than UML's buffer (AVX-512, AMX)
 *    the host kernel refuses the SETREGSET (EFAULT: it wants the whole
 *    area), and the guest's init dies with "ptrace set fp regs failed".
 *  - On the 512-byte path the upper halves of YMM/ZMM and ZMM16-31 are not
 *    saved: they are lost whenever the host runs a signal handler in the
 *    guest's host process (UML's page fault stub) or another guest thread
 *    of the same address space runs there. glibc's AVX2/EVEX string and
 *    memory functions then compute garbage.
 *
 * What: this library makes UML's XSTATE probe fail, so that UML uses the
 * 512-byte requests, and then
 *  - on PTRACE_GETFPREGS(pid, buf): reads the thread's whole XSAVE area with
 *    PTRACE_GETREGSET into a shadow buffer keyed by `buf`, and hands UML the
 *    first 512 bytes (the FXSAVE layout, identical to what GETFPREGS gives);
 *  - on PTRACE_SETFPREGS(pid, buf): when `buf` has a shadow, writes the
 *    shadow back with PTRACE_SETREGSET, with UML's 512 bytes laid on top
 *    (UML may have changed them: signal frames, exec). Otherwise, or if that
 *    fails, it does the plain SETFPREGS.
 * `buf` works as a key because UML always passes the register buffer that
 * lives in the guest thread's own kernel structures (or a buffer of its
 * fault path, saved and restored around the fault): one buffer, one thread.
 *
 * Limits: it relies on that usage of ptrace by UML 6.1, hence the self-test
 * in tools/vcan-run (a vector-heavy Python probe in the guest must give the
 * host's answer) before UML is used. A buffer reused by a new guest thread
 * starts with the upper vector state of the thread that had it before (both
 * are garbage as far as the ABI goes: it only matters across a system call,
 * and the thread has just been created or exec'd). Across a guest signal
 * handler the upper halves are those the handler left (the signal frame of
 * UML only holds the 512 bytes).
 *
 * Threads: UML calls ptrace from its single kernel thread; the shadow table
 * is not locked. Shadows are mmap'ed (never malloc'ed: no reentrancy issue)
 * and live until the process exits.
 *
 * Build: cc -O2 -shared -fPIC -o fpstate-preload.so fpstate-preload.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef NT_X86_XSTATE
#define NT_X86_XSTATE 0x202
#endif

enum {
    kFxsaveBytes = 512,      /* legacy area, FXSAVE layout */
    kXstateBvOffset = 512,   /* XSAVE header: XSTATE_BV (u64) */
    kFeaturesFpSse = 0x3,    /* XSTATE_BV bits of x87 and SSE */
    kProbeBytes = 64 * 1024, /* more than any XSAVE area so far */
    kSlots = 4096,           /* power of two */
};

typedef long (*ptrace_fn)(int request, pid_t pid, void *addr, void *data);

struct shadow {
    const void *key;      /* UML's buffer, NULL: free slot */
    unsigned char *state; /* xstate_bytes, the thread's last XSAVE area */
    int valid;            /* 0: the last read failed, state is stale */
};

static ptrace_fn real_ptrace;
static size_t xstate_bytes; /* host's XSAVE area size; 0: not known yet */
static int disabled;        /* 1: behave as plain 512-byte requests */
static struct shadow table[kSlots];

__attribute__((constructor)) static void init(void) {
    real_ptrace = (ptrace_fn)dlsym(RTLD_NEXT, "ptrace");
    /* For showing that the self-test catches the broken state: only force
     * the 512-byte path, without the shadows. */
    const char *off = getenv("VCAN_RUN_FPSTATE_OFF");
    disabled = off != NULL && *off != '\0';
}

static long raw_ptrace(int request, pid_t pid, void *addr, void *data) {
    return real_ptrace(request, pid, addr, data);
}

/* Learns the XSAVE area size from the first traced thread: the kernel
 * shortens iov_len to what it has. */
static void learn_size(pid_t pid) {
    if (xstate_bytes || disabled) {
        return;
    }
    void *probe =
        mmap(NULL, kProbeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        disabled = 1;
        return;
    }
    struct iovec iov = {probe, kProbeBytes};
    if (raw_ptrace(PTRACE_GETREGSET, pid, (void *)NT_X86_XSTATE, &iov) == 0 &&
        iov.iov_len > kXstateBvOffset + 8 && iov.iov_len < kProbeBytes) {
        xstate_bytes = iov.iov_len;
    } else {
        disabled = 1;
    }
    munmap(probe, kProbeBytes);
}

static struct shadow *find(const void *key, int create) {
    uintptr_t h = ((uintptr_t)key >> 4) * 0x9E3779B97F4A7C15u;
    for (unsigned i = 0; i < kSlots; ++i) {
        struct shadow *s = &table[(h + i) & (kSlots - 1)];
        if (s->key == key) {
            return s;
        }
        if (s->key == NULL) {
            if (!create) {
                return NULL;
            }
            void *mem = mmap(NULL, xstate_bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mem == MAP_FAILED) {
                return NULL;
            }
            s->key = key;
            s->state = mem;
            return s;
        }
    }
    return NULL; /* table full: that thread gets the 512-byte behaviour */
}

static long get_fpregs(pid_t pid, void *buf) {
    learn_size(pid);
    struct shadow *s = disabled ? NULL : find(buf, 1);
    if (s) {
        struct iovec iov = {s->state, xstate_bytes};
        if (raw_ptrace(PTRACE_GETREGSET, pid, (void *)NT_X86_XSTATE, &iov) == 0 &&
            iov.iov_len == xstate_bytes) {
            memcpy(buf, s->state, kFxsaveBytes);
            s->valid = 1;
            return 0;
        }
        s->valid = 0;
    }
    return raw_ptrace(PTRACE_GETFPREGS, pid, NULL, buf);
}

static long set_fpregs(pid_t pid, void *buf) {
    struct shadow *s = disabled ? NULL : find(buf, 0);
    if (s && s->valid) {
        memcpy(s->state, buf, kFxsaveBytes);
        /* UML's x87/SSE state must be taken even if it was in its init
         * state when read (the kernel ignores the legacy area then). */
        uint64_t bv;
        memcpy(&bv, s->state + kXstateBvOffset, sizeof bv);
        bv |= kFeaturesFpSse;
        memcpy(s->state + kXstateBvOffset, &bv, sizeof bv);
        struct iovec iov = {s->state, xstate_bytes};
        if (raw_ptrace(PTRACE_SETREGSET, pid, (void *)NT_X86_XSTATE, &iov) == 0) {
            return 0;
        }
    }
    return raw_ptrace(PTRACE_SETFPREGS, pid, NULL, buf);
}

/* Same prototype as glibc's (request, then pid, addr, data). */
long ptrace(enum __ptrace_request request, ...) {
    va_list ap;
    va_start(ap, request);
    pid_t pid = va_arg(ap, pid_t);
    void *addr = va_arg(ap, void *);
    void *data = va_arg(ap, void *);
    va_end(ap);

    switch ((int)request) {
        case PTRACE_GETREGSET:
        case PTRACE_SETREGSET:
            if ((uintptr_t)addr == NT_X86_XSTATE) {
                /* UML's probe (and any later use): send it to the 512-byte path. */
                errno = EIO;
                return -1;
            }
            break;
        case PTRACE_GETFPREGS:
            return get_fpregs(pid, data);
        case PTRACE_SETFPREGS:
            return set_fpregs(pid, data);
        default:
            break;
    }
    return raw_ptrace((int)request, pid, addr, data);
}
