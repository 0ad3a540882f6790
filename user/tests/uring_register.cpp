// io_uring_register from user space, as /init: the dispatch's refusals, the opcode probe,
// restrictions on a disabled ring and enabling it, personalities, worker limits and affinity,
// the wait clock, ring resizing, the query chain, the eventfd and its signals, registered ring
// descriptors and submission filters (on a ring, then on a task: inherited by its later rings
// and by a forked child's).  Each check prints one line; then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>

#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

// Waits for a child and gives its exit code (negative: the wait's error or a signal).
long wait_child(long pid)
{
    int status = 0;
    long ret;
    do
        ret = wait4(int(pid), &status, 0, nullptr);
    while (ret == -EINTR);
    if (ret < 0)
        return ret;
    return (status & 0x7f) ? -1000 - (status & 0x7f) : (status >> 8) & 0xff;
}

constexpr unsigned char OP_OPENAT = 18;

// Submits one entry of this opcode and returns its result (or the enter's error).
long run_one(ring *r, unsigned char op, unsigned short personality = 0, unsigned long long data = 6)
{
    io_uring_sqe *sqe = get_sqe(r, op, data);
    sqe->personality = personality;
    // No descriptor: a READ that gets through fails with -EBADF instead of reading the console.
    sqe->fd = -1;
    long n = uring::enter(r->fd, 1, 1, ENTER_GETEVENTS);
    if (n < 0)
        return n;
    io_uring_cqe cqe;
    if (!reap(r, &cqe))
        return -1000;
    return cqe.res;
}

struct filter_reg {
    unsigned short cmd_type, cmd_flags;
    unsigned reserved;
    unsigned opcode, flags, filter_len;
    unsigned char pdu_size, reserved1[3];
    unsigned long long filter_ptr;
    unsigned long long reserved2[5];
};
static_assert(sizeof(filter_reg) == 72);

struct classic {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};

constexpr unsigned FILTER_DENY_REST = 1, FILTER_STRICT_SIZE = 2;

long add_filter(int fd, unsigned op, unsigned flags, const classic *insns, unsigned n, unsigned char *pdu_size)
{
    filter_reg reg;
    memset(&reg, 0, sizeof reg);
    reg.cmd_type = 1;
    reg.opcode = op;
    reg.flags = flags;
    reg.filter_len = n;
    reg.pdu_size = pdu_size ? *pdu_size : 0;
    reg.filter_ptr = reinterpret_cast<unsigned long>(insns);
    long ret = uring::register_op(fd, REGISTER_BPF_FILTER, &reg, 1);
    if (pdu_size)
        *pdu_size = reg.pdu_size;
    return ret;
}

const classic ret0[] = {{0x06, 0, 0, 0}};
const classic ret1[] = {{0x06, 0, 0, 1}};

void dispatch_and_probe()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    printf("register: opcode 38: %ld\n", uring::register_op(r.fd, 38, nullptr, 0));
    printf("register: opcode 36: %ld\n", uring::register_op(r.fd, 36, nullptr, 0));
    printf("register: opcode 9 with fd -1: %ld\n", uring::register_op(-1, REGISTER_PERSONALITY, nullptr, 0));
    printf("register: enable with nr 1: %ld\n", uring::register_op(r.fd, REGISTER_ENABLE_RINGS, nullptr, 1));

    static unsigned char probe_buf[16 + 8 * 10];
    memset(probe_buf, 0, sizeof probe_buf);
    auto *probe = reinterpret_cast<ring_probe *>(probe_buf);
    long ret = uring::register_op(r.fd, REGISTER_PROBE, probe, 10);
    char supported[64] = "";
    for (unsigned i = 0; i < probe->ops_len && i < 10; i++)
        if (probe->ops[i].flags & PROBE_OP_SUPPORTED)
            snprintf(supported + strlen(supported), sizeof supported - strlen(supported), " %u", probe->ops[i].op);
    printf("register: probe 10: %ld last %u entries %u supported:%s\n", ret, probe->last_op, probe->ops_len, supported);
    probe_buf[3] = 1;
    printf("register: probe with a non-zero reserved byte: %ld\n", uring::register_op(r.fd, REGISTER_PROBE, probe, 10));
    uring::close(&r);
}

void restrictions()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    ring_restriction res[1];
    memset(res, 0, sizeof res);
    res[0].type = RESTRICTION_SQE_OP;
    res[0].value = OP_READ;
    printf("restrict: enabled ring: %ld\n", uring::register_op(r.fd, REGISTER_RESTRICTIONS, res, 1));
    uring::close(&r);

    CHECK(uring::opened(&r, 4, SETUP_START_DISABLED));
    printf("restrict: enter on a disabled ring: %ld\n", uring::enter(r.fd, 0, 0, 0));
    printf("restrict: allow READ on a disabled ring: %ld\n", uring::register_op(r.fd, REGISTER_RESTRICTIONS, res, 1));
    printf("restrict: again: %ld\n", uring::register_op(r.fd, REGISTER_RESTRICTIONS, res, 1));
    long first = uring::register_op(r.fd, REGISTER_ENABLE_RINGS, nullptr, 0);
    long second = uring::register_op(r.fd, REGISTER_ENABLE_RINGS, nullptr, 0);
    printf("restrict: enable: %ld, again %ld\n", first, second);
    printf("restrict: nop: res %ld\n", run_one(&r, OP_NOP));
    printf("restrict: read: res %ld\n", run_one(&r, OP_READ));
    uring::close(&r);

    // Registration opcodes: only probe allowed.
    CHECK(uring::opened(&r, 4, SETUP_START_DISABLED));
    res[0].type = RESTRICTION_REGISTER_OP;
    res[0].value = REGISTER_PROBE;
    CHECK_EQ(uring::register_op(r.fd, REGISTER_RESTRICTIONS, res, 1), 0l);
    CHECK_EQ(uring::register_op(r.fd, REGISTER_ENABLE_RINGS, nullptr, 0), 0l);
    printf("restrict: personality on a probe-only ring: %ld\n", uring::register_op(r.fd, REGISTER_PERSONALITY, nullptr, 0));
    uring::close(&r);
}

void personalities_and_workers()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    long id = uring::register_op(r.fd, REGISTER_PERSONALITY, nullptr, 0);
    printf("personality: register: %ld\n", id);
    printf("personality: nop with it: res %ld\n", run_one(&r, OP_NOP, (unsigned short)id));
    printf("personality: nop with id 7: res %ld\n", run_one(&r, OP_NOP, 7));
    printf("personality: unregister 0: %ld\n", uring::register_op(r.fd, UNREGISTER_PERSONALITY, nullptr, 0));
    long first = uring::register_op(r.fd, UNREGISTER_PERSONALITY, nullptr, unsigned(id));
    long second = uring::register_op(r.fd, UNREGISTER_PERSONALITY, nullptr, unsigned(id));
    printf("personality: unregister %ld: %ld, again %ld\n", id, first, second);

    unsigned counts[2] = {3, 0};
    long ret = uring::register_op(r.fd, REGISTER_IOWQ_MAX_WORKERS, counts, 2);
    unsigned prev0 = counts[0];
    counts[0] = counts[1] = 0;
    long ret2 = uring::register_op(r.fd, REGISTER_IOWQ_MAX_WORKERS, counts, 2);
    printf("workers: max 3: %ld, then reads back %ld: bounded %u\n", ret, ret2, counts[0]);
    (void)prev0;
    counts[0] = 0x80000000u;
    printf("workers: count 2^31: %ld\n", uring::register_op(r.fd, REGISTER_IOWQ_MAX_WORKERS, counts, 2));
    unsigned long mask = 1;
    printf("workers: affinity cpu 0: %ld\n", uring::register_op(r.fd, REGISTER_IOWQ_AFF, &mask, sizeof mask));
    mask = 2;
    printf("workers: affinity cpu 1: %ld\n", uring::register_op(r.fd, REGISTER_IOWQ_AFF, &mask, sizeof mask));
    printf("workers: affinity cleared: %ld\n", uring::register_op(r.fd, UNREGISTER_IOWQ_AFF, nullptr, 0));

    ring_clock_register clk;
    memset(&clk, 0, sizeof clk);
    printf("clock: id 0: %ld\n", uring::register_op(r.fd, REGISTER_CLOCK, &clk, 0));
    clk.clockid = 7;
    printf("clock: boot time: %ld\n", uring::register_op(r.fd, REGISTER_CLOCK, &clk, 0));
    printf("clock: nop after: res %ld\n", run_one(&r, OP_NOP));
    printf("resize: ring without deferred work: %ld\n", uring::register_op(r.fd, REGISTER_RESIZE_RINGS, &r.p, 1));
    uring::close(&r);
}

void resize()
{
    ring r;
    CHECK(uring::opened(&r, 4, SETUP_DEFERRED_WORK | SETUP_ONE_SUBMITTER));
    for (int i = 0; i < 4; i++)
        get_sqe(&r, OP_NOP, 100 + i);
    CHECK_EQ(uring::enter(r.fd, 4, 0, 0), 4l);
    ring_params np;
    memset(&np, 0, sizeof np);
    np.flags = SETUP_CQ_SIZE;
    np.cq_size = 2;
    np.sq_size = 1;
    printf("resize: cq 2 with 4 unread: %ld\n", uring::register_op(r.fd, REGISTER_RESIZE_RINGS, &np, 1));
    io_uring_cqe cqe;
    int seen = 0;
    while (reap(&r, &cqe))
        seen++;
    get_sqe(&r, OP_NOP, 9);
    long n = uring::enter(r.fd, 1, 1, ENTER_GETEVENTS);
    bool got = reap(&r, &cqe);
    printf("resize: after the refusal: %d read, enter %ld, nop %s res %d\n", seen, n, got ? "done" : "missing", got ? cqe.res : 0);

    // Two unread CQEs cross into a bigger ring, in order.
    for (int i = 0; i < 2; i++)
        get_sqe(&r, OP_NOP, 200 + i);
    CHECK_EQ(uring::enter(r.fd, 2, 0, 0), 2l);
    memset(&np, 0, sizeof np);
    np.flags = SETUP_CQ_SIZE;
    np.sq_size = 8;
    np.cq_size = 32;
    long ret = uring::register_op(r.fd, REGISTER_RESIZE_RINGS, &np, 1);
    uring::unmap(&r);
    r.p = np;
    CHECK(uring::map(&r));
    char order[32] = "";
    while (reap(&r, &cqe))
        snprintf(order + strlen(order), sizeof order - strlen(order), " %llu", cqe.user_data);
    printf("resize: to sq %u cq %u: %ld, unread:%s\n", np.sq_size, np.cq_size, ret, order);
    get_sqe(&r, OP_NOP, 300);
    n = uring::enter(r.fd, 1, 1, ENTER_GETEVENTS);
    got = reap(&r, &cqe);
    printf("resize: nop in the new ring: %ld %s\n", n, got && cqe.user_data == 300 ? "done" : "missing");
    uring::close(&r);
}

void query()
{
    static unsigned char data[64];
    memset(data, 0xaa, sizeof data);
    query_hdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.query_data = reinterpret_cast<unsigned long>(data);
    hdr.query_op = QUERY_OPCODES;
    hdr.size = 64;
    long ret = uring::register_op(-1, REGISTER_QUERY, &hdr, 0);
    auto *q = reinterpret_cast<query_opcode *>(data);
    bool zeroed = true;
    for (int i = 48; i < 64; i++)
        zeroed &= data[i] == 0;
    printf("query: opcode 0 size 64: %ld result %d size %u: sqe ops %u register ops %u features 0x%llx tail %s\n", ret,
           hdr.result, hdr.size, q->nr_request_opcodes, q->nr_register_opcodes, q->feature_flags,
           zeroed ? "zeroed" : "kept");
    hdr.query_op = 3;
    hdr.size = 16;
    hdr.result = 0;
    ret = uring::register_op(-1, REGISTER_QUERY, &hdr, 0);
    printf("query: opcode 3: %ld result %d\n", ret, hdr.result);
    printf("query: nr 1: %ld\n", uring::register_op(-1, REGISTER_QUERY, &hdr, 1));
}

void eventfds()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    int efd = int(eventfd2(0, O_NONBLOCK));
    int bad = 0x7fff;
    CHECK(efd >= 0);
    printf("eventfd: unregister with none: %ld\n", uring::register_op(r.fd, UNREGISTER_EVENTFD, nullptr, 0));
    long first = uring::register_op(r.fd, REGISTER_EVENTFD, &efd, 1);
    long second = uring::register_op(r.fd, REGISTER_EVENTFD, &efd, 1);
    printf("eventfd: register: %ld, again %ld\n", first, second);
    unsigned long long count = 0;
    run_one(&r, OP_NOP);
    run_one(&r, OP_NOP);
    long got = read(efd, &count, sizeof count);
    printf("eventfd: two nops: read %ld count %llu\n", got, count);
    *r.cq_flags = CQ_EVENTFD_DISABLED;
    run_one(&r, OP_NOP);
    got = read(efd, &count, sizeof count);
    printf("eventfd: nop while disabled: read %ld\n", got);
    *r.cq_flags = 0;
    run_one(&r, OP_NOP);
    // A flush that posts nothing (a skipped success) does not signal.
    io_uring_sqe *sqe = get_sqe(&r, OP_NOP, 6);
    sqe->flags = SQE_SKIP_SUCCESS;
    CHECK_EQ(uring::enter(r.fd, 1, 0, 0), 1l);
    got = read(efd, &count, sizeof count);
    printf("eventfd: a nop then a flush without a cqe: read %ld count %llu\n", got, count);
    printf("eventfd: unregister: %ld\n", uring::register_op(r.fd, UNREGISTER_EVENTFD, nullptr, 0));
    printf("eventfd: register a bad descriptor: %ld\n", uring::register_op(r.fd, REGISTER_EVENTFD, &bad, 1));
    printf("eventfd: async-only register: %ld; nop: ", uring::register_op(r.fd, REGISTER_EVENTFD_ASYNC, &efd, 1));
    run_one(&r, OP_NOP);
    got = read(efd, &count, sizeof count);
    printf("read %ld\n", got);
    close(efd);
    uring::close(&r);
}

void ring_fds()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    static ring_fd_update upd[17];
    memset(upd, 0, sizeof upd);
    for (auto &u : upd) {
        u.offset = RING_FD_ANY_SLOT;
        u.data = unsigned(r.fd);
    }
    printf("ringfd: 17 at once: %ld\n", uring::register_op(r.fd, REGISTER_RING_FDS, upd, 17));
    int efd = int(eventfd2(0, 0));
    upd[0].data = unsigned(efd);
    printf("ringfd: an eventfd: %ld\n", uring::register_op(r.fd, REGISTER_RING_FDS, upd, 1));
    upd[0].data = unsigned(r.fd);
    long ret = uring::register_op(r.fd, REGISTER_RING_FDS, upd, 1);
    unsigned slot = upd[0].offset;
    printf("ringfd: the ring: %ld slot %u\n", ret, slot);
    static unsigned char probe_buf[16 + 8];
    memset(probe_buf, 0, sizeof probe_buf);
    printf("ringfd: probe through slot %u: %ld\n", slot,
           uring::register_op(int(slot), REGISTER_PROBE | REGISTER_USE_REGISTERED_RING, probe_buf, 1));
    memset(&upd[0], 0, sizeof upd[0]);
    upd[0].offset = slot;
    long unreg = uring::register_op(r.fd, UNREGISTER_RING_FDS, upd, 1);
    printf("ringfd: unregister: %ld; probe through it: %ld\n", unreg,
           uring::register_op(int(slot), REGISTER_PROBE | REGISTER_USE_REGISTERED_RING, probe_buf, 1));
    close(efd);
    uring::close(&r);
}

void filters()
{
    ring r;
    CHECK(uring::opened(&r, 4));
    unsigned char size = 0;
    long ret = add_filter(r.fd, OP_OPENAT, 0, ret1, 1, &size);
    printf("filter: openat size 0: %ld size %u\n", ret, size);
    size = 0;
    ret = add_filter(r.fd, OP_OPENAT, FILTER_STRICT_SIZE, ret1, 1, &size);
    printf("filter: openat size 0 strict: %ld size %u\n", ret, size);
    const classic mod[] = {{0x94, 0, 0, 3}, {0x16, 0, 0, 0}};
    printf("filter: modulo: %ld\n", add_filter(r.fd, OP_NOP, 0, mod, 2, nullptr));
    const classic ld40[] = {{0x20, 0, 0, 40}, {0x16, 0, 0, 0}};
    const classic ld36[] = {{0x20, 0, 0, 36}, {0x06, 0, 0, 1}};
    long at40 = add_filter(r.fd, OP_READ, 0, ld40, 2, nullptr);
    printf("filter: word load at 40: %ld, at 36: %ld\n", at40, add_filter(r.fd, OP_READ, 0, ld36, 2, nullptr));
    printf("filter: length 0: %ld, 4097: %ld\n", add_filter(r.fd, OP_NOP, 0, ret0, 0, nullptr),
           add_filter(r.fd, OP_NOP, 0, ret0, 4097, nullptr));
    const classic wild[] = {{0x15, 5, 0, 0}, {0x06, 0, 0, 1}};
    printf("filter: jump past the end: %ld\n", add_filter(r.fd, OP_NOP, 0, wild, 2, nullptr));
    printf("filter: nop before any nop filter: res %ld\n", run_one(&r, OP_NOP));
    // A filter on the record: refuse user_data 5 only (the word at offset 4 is its low half).
    const classic by_data[] = {{0x20, 0, 0, 4}, {0x15, 0, 1, 5}, {0x06, 0, 0, 0}, {0x06, 0, 0, 1}};
    CHECK_EQ(add_filter(r.fd, OP_NOP, 0, by_data, 4, nullptr), 0l);
    long five = run_one(&r, OP_NOP, 0, 5);
    printf("filter: refusing user_data 5: nop 5 res %ld, nop 6 res %ld\n", five, run_one(&r, OP_NOP, 0, 6));
    CHECK_EQ(add_filter(r.fd, OP_NOP, 0, ret0, 1, nullptr), 0l);
    long nop_res = run_one(&r, OP_NOP);
    printf("filter: returning 0 on nop: nop res %ld, read res %ld\n", nop_res, run_one(&r, OP_READ));
    uring::close(&r);

    CHECK(uring::opened(&r, 4));
    CHECK_EQ(add_filter(r.fd, OP_READ, FILTER_DENY_REST, ret1, 1, nullptr), 0l);
    long denied = run_one(&r, OP_NOP);
    printf("filter: deny rest on read: nop res %ld, read res %ld\n", denied, run_one(&r, OP_READ));
    uring::close(&r);

    // A task filter: the task's later rings and its child's carry it.
    flush_all();
    long pid = fork();
    if (pid == 0) {
        ring before;
        bool ok = uring::opened(&before, 4);
        long t = add_filter(-1, OP_NOP, 0, ret0, 1, nullptr);
        ring after;
        ok &= uring::opened(&after, 4);
        long early = run_one(&before, OP_NOP);
        printf("filter: task filter: %ld; nop on an earlier ring res %ld, on a later ring res %ld\n", t, early,
               run_one(&after, OP_NOP));
        flush_all();
        long child = fork();
        if (child == 0) {
            ring c;
            if (!uring::opened(&c, 4))
                exit(2);
            long res = run_one(&c, OP_NOP);
            exit(res == -EACCES ? 0 : 1);
        }
        long code = wait_child(child);
        printf("filter: forked child's ring: nop %s\n", code == 0 ? "refused" : code == 1 ? "ran" : "lost");
        exit(ok ? 0 : 1);
    }
    CHECK_EQ(wait_child(pid), 0l);
}

void task_restrictions()
{
    flush_all();
    long pid = fork();
    if (pid == 0) {
        static unsigned char buf[16 + 16];
        memset(buf, 0, sizeof buf);
        auto *hdr = reinterpret_cast<task_restriction *>(buf);
        hdr->nr_res = 1;
        hdr->restrictions[0].type = RESTRICTION_SQE_OP;
        hdr->restrictions[0].value = OP_READ;
        long ret = uring::register_op(-1, REGISTER_RESTRICTIONS, hdr, 1);
        long again = uring::register_op(-1, REGISTER_RESTRICTIONS, hdr, 1);
        ring r;
        bool ok = uring::opened(&r, 4);
        printf("restrict: task allows READ: %ld, again %ld; nop on a new ring res %ld\n", ret, again, run_one(&r, OP_NOP));
        exit(ok ? 0 : 1);
    }
    CHECK_EQ(wait_child(pid), 0l);
}

} // namespace

int main(int, char **, char **)
{
    dispatch_and_probe();
    restrictions();
    task_restrictions();
    personalities_and_workers();
    resize();
    query();
    eventfds();
    ring_fds();
    filters();
    check_summary("register");
    rt_power_off();
    return 1;
}
