// Native asynchronous I/O from user space, as /init: a context of 8 events, whose mapped ring
// header is printed; a write and then a read of a tmpfs file and a poll of a pipe's read end,
// each signalling one eventfd; a write to the pipe completes the poll.  The three events are
// reaped from the mapped ring without a system call (data, obj and res checked), the eventfd
// reads 3, and a destroyed handle is refused.  Then the console powers off.
// With the arguments "aio N" or "pread N" it is the benchmark instead: N rounds of io_submit of
// one 4 KiB read of a ramfs file and its io_getevents, or of a pread of the same, for a warm-up
// and then N and 4N rounds, each loop counted in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "bench_count.h"

namespace {

aio_iocb_record make_rw(unsigned short opcode, int fd, void *buf, unsigned long len, long long offset,
                        unsigned long long data, int resfd)
{
    aio_iocb_record r;
    memset(&r, 0, sizeof r);
    r.data = data;
    r.opcode = opcode;
    r.fd = unsigned(fd);
    r.buf = (unsigned long)buf;
    r.nbytes = len;
    r.offset = offset;
    if (resfd >= 0) {
        r.flags = AIO_FLAG_RESFD;
        r.resfd = unsigned(resfd);
    }
    return r;
}

// Prints a sysctl's text without its newline.
void show_sysctl(const char *what, const char *path)
{
    char text[32] = {};
    long fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(int(fd), text, sizeof text - 1) : fd;
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    printf("aio: %s=%s (read %ld)\n", what, text, n);
    if (fd >= 0)
        close(int(fd));
}

long rounds_of(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    return rounds;
}

int bench(const char *what, const char *arg)
{
    long rounds = rounds_of(arg);
    long failed = 0;
    mkdir("/ram", 0755);
    failed += mount("ram", "/ram", "ramfs", 0, nullptr) != 0;
    long fd = open("/ram/f", O_RDWR | O_CREAT, 0644);
    static char page[4096];
    memset(page, 'b', sizeof page);
    failed += pwrite64(int(fd), page, sizeof page, 0) != long(sizeof page);
    unsigned long ctx = 0;
    if (what[0] == 'a')
        failed += io_setup(4, &ctx) != 0;
    aio_iocb_record r = make_rw(AIO_OP_PREAD, int(fd), page, sizeof page, 0, 1, -1);
    aio_iocb_record *list[1] = {&r};
    if (!failed)
        failed = bench_count::run("aio_bench", what, rounds, [&](long k, bench_count::span &s) {
            long bad = 0;
            aio_event_record ev;
            s.start();
            if (what[0] == 'a') {
                for (long i = 0; i < k; i++) {
                    bad += io_submit(ctx, 1, list) != 1;
                    bad += io_getevents(ctx, 1, 1, &ev, nullptr) != 1;
                    bad += ev.res != long(sizeof page);
                }
            } else {
                for (long i = 0; i < k; i++)
                    bad += pread64(int(fd), page, sizeof page, 0) != long(sizeof page);
            }
            s.stop();
            return bad;
        });
    printf("aio_bench: %s %ld rounds, %ld failed\n", what, rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2)
        return bench(argv[1], argv[2]);

    mkdir("/tmp", 01777);
    CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0l);
    long fd = open("/tmp/data", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    long efd = eventfd2(0, 0);
    CHECK(efd >= 0);
    int pipefd[2] = {-1, -1};
    CHECK_EQ(pipe2(pipefd, 0), 0l);

    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    unsigned long ctx = 0;
    CHECK_EQ(io_setup(8, &ctx), 0l);
    show_sysctl("fs.aio-nr with the context", "/proc/sys/fs/aio-nr");
    show_sysctl("fs.aio-max-nr", "/proc/sys/fs/aio-max-nr");
    const aio_ring_header *ring = reinterpret_cast<const aio_ring_header *>(ctx);
    printf("aio: ring nr=%u head=%u tail=%u magic=0x%x compat=%u incompat=%u header=%u\n", ring->nr, ring->head,
           ring->tail, ring->magic, ring->compat_features, ring->incompat_features, ring->header_length);

    // The write first, so that the read finds its bytes.
    static const char text[] = "asynchronous bytes";
    const unsigned long len = sizeof text - 1;
    aio_iocb_record wr = make_rw(AIO_OP_PWRITE, int(fd), const_cast<char *>(text), len, 0, 0x1111, int(efd));
    wr.key = 77;
    aio_iocb_record *first[1] = {&wr};
    CHECK_EQ(io_submit(ctx, 1, first), 1l);
    printf("aio: write submitted, key now %u\n", wr.key);

    static char back[64];
    aio_iocb_record rd = make_rw(AIO_OP_PREAD, int(fd), back, sizeof back, 0, 0x2222, int(efd));
    aio_iocb_record pl = make_rw(AIO_OP_POLL, pipefd[0], nullptr, 0, 0, 0x3333, int(efd));
    pl.buf = POLLIN;
    aio_iocb_record *second[2] = {&rd, &pl};
    CHECK_EQ(io_submit(ctx, 2, second), 2l);
    // Only the two file requests have completed: the poll is armed on the empty pipe.
    printf("aio: before the pipe write tail=%u\n", ring->tail);
    CHECK_EQ(write(pipefd[1], "x", 1), 1l);

    // Reaping from the mapped ring: the events follow the header.  The poll's result is the
    // mask of the pipe's wake-up (readable, normal data), not only the event asked for.
    const aio_event_record *events = reinterpret_cast<const aio_event_record *>(ring + 1);
    struct expected {
        unsigned long long data;
        const aio_iocb_record *obj;
        long long res;
    } want[3] = {{0x1111, &wr, (long long)len}, {0x2222, &rd, (long long)len}, {0x3333, &pl, POLLIN | POLLRDNORM}};
    auto *mring = const_cast<aio_ring_header *>(ring);
    int reaped = 0;
    while (mring->head != mring->tail && reaped < 3) {
        const aio_event_record &e = events[mring->head];
        printf("aio: event data=0x%lx obj_matches=%d res=%ld\n", (unsigned long)e.data,
               e.obj == (unsigned long)want[reaped].obj ? 1 : 0, (long)e.res);
        CHECK_EQ(e.data, want[reaped].data);
        CHECK_EQ(e.obj, (unsigned long long)(unsigned long)want[reaped].obj);
        CHECK_EQ(e.res, want[reaped].res);
        CHECK_EQ(e.res2, 0ll);
        mring->head = (mring->head + 1) % mring->nr;
        reaped++;
    }
    printf("aio: reaped %d events from the ring\n", reaped);
    printf("aio: read back \"%s\"\n", back);
    CHECK_EQ(memcmp(back, text, len), 0);

    unsigned long long count = 0;
    CHECK_EQ(read(int(efd), &count, 8), 8l);
    printf("aio: eventfd count %lu\n", (unsigned long)count);

    // Nothing left: a zero timeout returns at once.
    old_timespec32 zero = {0, 0};
    aio_event_record spare;
    printf("aio: io_getevents with nothing left=%ld\n", io_getevents(ctx, 1, 1, &spare, &zero));

    CHECK_EQ(io_destroy(ctx), 0l);
    show_sysctl("fs.aio-nr after io_destroy", "/proc/sys/fs/aio-nr");
    printf("aio: io_submit on a destroyed handle=%ld\n", io_submit(ctx, 1, first));
    printf("aio: io_destroy again=%ld\n", io_destroy(ctx));
    check_summary("aio");
    rt_power_off();
    return 1;
}
