// Task statistics from user space, as /init: the controller resolves "TASKSTATS"; a listener
// registered for CPU 0 receives the exit record of a child that burnt some CPU time (one pid
// aggregate, the last-thread flag, the child's pid and CPU time); a pid request returns the
// program's own record; bad CPU lists are refused; a legacy control group's directory gives its
// task-state counts; after deregistering, an exit sends nothing.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/taskstats.h>

namespace {

constexpr int CPUTIME_CLOCK = 2; // the calling process's CPU time

long sock;
unsigned next_seq = 1;
alignas(8) char rx[8192];

struct nlattr_hdr {
    unsigned short len, type;
};

// A message under construction: netlink and generic headers, then attributes.
struct message {
    alignas(8) char buf[256];
    unsigned len = NLMSG_HDRLEN + GENL_HDRLEN;
    message(unsigned short family, unsigned char cmd, unsigned short flags = NLM_F_REQUEST)
    {
        memset(buf, 0, sizeof(buf));
        auto *h = reinterpret_cast<nlmsghdr *>(buf);
        h->nlmsg_type = family;
        h->nlmsg_flags = flags;
        h->nlmsg_seq = next_seq++;
        reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN)->cmd = cmd;
        reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN)->version = 1;
    }
    message &add(unsigned short type, const void *data, unsigned n)
    {
        nlattr_hdr a = {(unsigned short)(4 + n), type};
        memcpy(buf + len, &a, 4);
        memcpy(buf + len + 4, data, n);
        len += (4 + n + 3) & ~3u;
        return *this;
    }
    message &add_u32(unsigned short type, unsigned v) { return add(type, &v, 4); }
    message &add_text(unsigned short type, const char *s) { return add(type, s, unsigned(strlen(s)) + 1); }
    long send()
    {
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = len;
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, sock, long(buf), len, 0, long(&kernel), sizeof(kernel));
    }
};

long receive(int flags = 0) { return syscall(__NR_recvfrom, sock, long(rx), sizeof(rx), flags, 0, 0); }

// The attribute of the type in [p, p + n), or null.
const nlattr_hdr *attr_in(const char *p, long n, unsigned short type)
{
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const nlattr_hdr *>(p + at);
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        if ((a->type & 0x3fff) == type)
            return a;
        at += (a->len + 3) & ~3;
    }
    return nullptr;
}
const char *body(const nlattr_hdr *a) { return reinterpret_cast<const char *>(a) + 4; }
long body_len(const nlattr_hdr *a) { return long(a->len) - 4; }

const nlmsghdr *answer() { return reinterpret_cast<const nlmsghdr *>(rx); }
const char *answer_attrs() { return rx + NLMSG_HDRLEN + GENL_HDRLEN; }
long answer_attrs_len() { return long(answer()->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN; }
int answer_error() { return answer()->nlmsg_type == NLMSG_ERROR ? reinterpret_cast<const nlmsgerr *>(rx + NLMSG_HDRLEN)->error : 1; }

// The acknowledgement of a request sent with NLM_F_ACK.
int ack_of(message &m)
{
    CHECK_EQ(m.send(), long(m.len));
    CHECK(receive() >= long(NLMSG_HDRLEN));
    return answer_error();
}

// The nest of the kind in the answer: its id and record (null when absent).
const taskstats *aggregate(unsigned short nest, unsigned short id_type, unsigned *id)
{
    const nlattr_hdr *n = attr_in(answer_attrs(), answer_attrs_len(), nest);
    if (!n)
        return nullptr;
    const nlattr_hdr *i = attr_in(body(n), body_len(n), id_type);
    const nlattr_hdr *s = attr_in(body(n), body_len(n), TASKSTATS_TYPE_STATS);
    if (!i || !s || body_len(s) != long(sizeof(taskstats)))
        return nullptr;
    memcpy(id, body(i), 4);
    return reinterpret_cast<const taskstats *>(body(s));
}

unsigned short resolve_family()
{
    message m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
    m.add_text(CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME);
    CHECK_EQ(m.send(), long(m.len));
    CHECK(receive() >= long(NLMSG_HDRLEN));
    if (answer()->nlmsg_type != GENL_ID_CTRL)
        return 0;
    unsigned short id = 0;
    unsigned version = 0;
    if (const nlattr_hdr *a = attr_in(answer_attrs(), answer_attrs_len(), CTRL_ATTR_FAMILY_ID))
        memcpy(&id, body(a), 2);
    if (const nlattr_hdr *a = attr_in(answer_attrs(), answer_attrs_len(), CTRL_ATTR_VERSION))
        memcpy(&version, body(a), 4);
    printf("taskstats: family %s version %u id %s\n", TASKSTATS_GENL_NAME, version, id >= 16 ? "allocated" : "missing");
    return id;
}

long cpu_time_ns()
{
    __kernel_timespec ts;
    clock_gettime(CPUTIME_CLOCK, &ts);
    return long(ts.tv_sec) * 1000000000l + long(ts.tv_nsec);
}

// A child that burns about 5 ms of CPU time and exits with 3; its pid, reaped.
long burn_child(bool burn)
{
    long pid = fork();
    if (pid == 0) {
        volatile unsigned spin = 0;
        while (burn && cpu_time_ns() < 5000000)
            for (int i = 0; i < 10000; i++)
                spin = spin + 1;
        exit(3);
    }
    int status = 0;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 3 << 8);
    return pid;
}

// A thread of the child: spins a little and ends.
constexpr unsigned long THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x80000 | 0x100000 |
                                       0x200000; // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID
struct alignas(16) thread_stack {
    unsigned char bytes[16384];
} stack;
int thread_tid;
unsigned long thread_tls;

int thread_fn(void *)
{
    volatile unsigned spin = 0;
    for (int i = 0; i < 100000; i++)
        spin = spin + 1;
    return 0;
}

// A child process whose second thread ends before it: its pid, reaped.
long threaded_child()
{
    long pid = fork();
    if (pid == 0) {
        thread_tid = -1;
        long t = rt_clone_thread(THREAD_FLAGS, stack.bytes + sizeof(stack.bytes), &thread_tid,
                                 reinterpret_cast<unsigned long>(&thread_tls), &thread_tid, thread_fn, nullptr);
        if (t < 0)
            exit(1);
        // The kernel clears the word and wakes a waiter when the thread is gone.
        for (unsigned v; (v = __atomic_load_n(reinterpret_cast<volatile unsigned *>(&thread_tid), __ATOMIC_SEQ_CST)) != 0;)
            syscall(__NR_futex, long(&thread_tid), 0 /* wait */, long(v), 0, 0, 0);
        exit(5);
    }
    int status = 0;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 5 << 8);
    return pid;
}

// Whether a record is zero apart from its version.
bool only_version(const taskstats *ts)
{
    taskstats z;
    memset(&z, 0, sizeof(z));
    z.version = ts->version;
    return !memcmp(&z, ts, sizeof(z));
}

// The size the "taskstats" cache gives its objects, from /sys/kernel/slab.
void print_cache()
{
    CHECK_EQ(mkdir("/sys", 0555), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    char size[32];
    int fd = int(open("/sys/kernel/slab/taskstats/object_size", O_RDONLY));
    long n = fd < 0 ? fd : read(fd, size, sizeof size - 1);
    if (fd >= 0)
        close(fd);
    size[n > 0 ? n : 0] = 0;
    if (n > 0 && size[n - 1] == '\n')
        size[n - 1] = 0;
    printf("taskstats: cache taskstats object_size %s\n", n > 0 ? size : "unreadable");
}

} // namespace

int main(int, char **, char **)
{
    sock = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK(sock >= 0);
    sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, sock, long(&me), sizeof(me)), 0l);

    print_cache();
    unsigned short fam = resolve_family();
    CHECK(fam != 0);

    // Bad CPU lists: a CPU that does not exist, a text longer than 106 bytes, nothing.
    {
        message one(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        one.add_text(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "1");
        printf("taskstats: register cpu 1 error=%d\n", ack_of(one));
        char longer[120];
        memset(longer, '0', sizeof(longer) - 1);
        longer[sizeof(longer) - 1] = 0;
        message big(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        big.add_text(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, longer);
        printf("taskstats: register a 120-byte list error=%d\n", ack_of(big));
        message none(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        printf("taskstats: request without attributes error=%d\n", ack_of(none));
    }

    message reg(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
    reg.add_text(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0");
    printf("taskstats: register cpu 0 error=%d\n", ack_of(reg));

    // The child's exit record.
    {
        long child = burn_child(true);
        long n = receive(MSG_DONTWAIT);
        CHECK(n >= long(NLMSG_HDRLEN + GENL_HDRLEN));
        const genlmsghdr *g = reinterpret_cast<const genlmsghdr *>(rx + NLMSG_HDRLEN);
        unsigned pid = 0, tgid = 0;
        const taskstats *ts = aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, &pid);
        CHECK(ts != nullptr);
        if (ts) {
            printf("taskstats: exit notification type=%s cmd=%u pid=%s version=%u flags=0x%x exit_code=%u "
                   "cpu time %s comm=%s ppid=%s\n",
                   answer()->nlmsg_type == fam ? "family" : "other", g->cmd,
                   pid == unsigned(child) && ts->pid == unsigned(child) ? "child" : "other", ts->version,
                   ts->acct_flags, ts->exit_code, ts->user_us + ts->system_us > 0 ? "non-zero" : "zero", ts->comm,
                   ts->ppid == unsigned(getpid()) ? "self" : "other");
        }
        printf("taskstats: thread-group aggregate %s\n",
               aggregate(TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, &tgid) ? "present" : "absent");
        printf("taskstats: more notifications=%ld\n", receive(MSG_DONTWAIT));
    }

    // A process of two threads: the thread's exit sends its own record only; the last one's
    // adds the process record, which holds nothing but the version here.
    {
        long child = threaded_child();
        CHECK(receive(MSG_DONTWAIT) > 0);
        unsigned pid = 0, tgid = 0;
        const taskstats *ts = aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, &pid);
        CHECK(ts != nullptr);
        if (ts)
            printf("taskstats: thread exit tgid=%s pid=%s flags=0x%x thread-group aggregate %s\n",
                   ts->tgid == unsigned(child) ? "child" : "other", pid != unsigned(child) ? "thread" : "leader",
                   ts->acct_flags, aggregate(TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, &tgid) ? "present" : "absent");
        CHECK(receive(MSG_DONTWAIT) > 0);
        ts = aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, &pid);
        CHECK(ts != nullptr);
        if (ts)
            printf("taskstats: leader exit pid=%s flags=0x%x exit_code=%u\n", pid == unsigned(child) ? "leader" : "other",
                   ts->acct_flags, ts->exit_code);
        ts = aggregate(TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, &tgid);
        CHECK(ts != nullptr);
        if (ts)
            printf("taskstats: thread-group aggregate tgid=%s version=%u only the version %s\n",
                   tgid == unsigned(child) ? "child" : "other", ts->version, only_version(ts) ? "yes" : "no");
    }

    // The program's own record.
    {
        message ask(fam, TASKSTATS_CMD_GET);
        ask.add_u32(TASKSTATS_CMD_ATTR_PID, unsigned(getpid()));
        CHECK_EQ(ask.send(), long(ask.len));
        CHECK(receive() >= long(NLMSG_HDRLEN));
        unsigned pid = 0;
        const taskstats *ts = aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, &pid);
        CHECK(ts != nullptr);
        if (ts)
            printf("taskstats: own record seq=%s pid=%u/%u tgid=%u uid=%u version=%u comm=%s flags=0x%x\n",
                   answer()->nlmsg_seq == next_seq - 1 ? "matches" : "differs", pid, ts->pid, ts->tgid, ts->uid,
                   ts->version, ts->comm, ts->acct_flags);
        message gone(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        gone.add_u32(TASKSTATS_CMD_ATTR_PID, 30000);
        printf("taskstats: unknown pid error=%d\n", ack_of(gone));
    }

    // Control-group counts: a legacy group holding one sleeping child, a directory of the
    // unified hierarchy, a descriptor that is not open.
    {
        CHECK_EQ(mkdir("/cg1", 0755), 0L);
        CHECK_EQ(mkdir("/cg2", 0755), 0L);
        CHECK_EQ(mount("none", "/cg1", "cgroup", 0, "none,name=ts"), 0L);
        CHECK_EQ(mount("none", "/cg2", "cgroup2", 0, nullptr), 0L);
        CHECK_EQ(mkdir("/cg1/g", 0755), 0L);
        int fds[2];
        CHECK_EQ(pipe2(fds, 0), 0L);
        long sleeper = fork();
        if (sleeper == 0) {
            char c;
            read(fds[0], &c, 1);
            exit(0);
        }
        char pid_text[16];
        int n = snprintf(pid_text, sizeof(pid_text), "%ld\n", sleeper);
        int tasks = int(open("/cg1/g/tasks", O_WRONLY));
        CHECK_EQ(write(tasks, pid_text, unsigned(n)), long(n));
        close(tasks);
        // Let it block on the pipe.
        old_timespec32 pause = {0, 20000000};
        nanosleep(&pause, nullptr);
        int group = int(open("/cg1/g", O_RDONLY | O_DIRECTORY));
        int unified = int(open("/cg2", O_RDONLY | O_DIRECTORY));
        CHECK(group >= 0 && unified >= 0);
        message ask(fam, CGROUPSTATS_CMD_GET);
        ask.add_u32(CGROUPSTATS_CMD_ATTR_FD, unsigned(group));
        CHECK_EQ(ask.send(), long(ask.len));
        CHECK(receive() >= long(NLMSG_HDRLEN));
        const nlattr_hdr *a = attr_in(answer_attrs(), answer_attrs_len(), CGROUPSTATS_TYPE_CGROUP_STATS);
        CHECK(a != nullptr && body_len(a) == long(sizeof(cgroupstats)));
        if (a) {
            cgroupstats cs;
            memcpy(&cs, body(a), sizeof(cs));
            printf("taskstats: legacy group cmd=%u sleeping=%u running=%u stopped=%u uninterruptible=%u io_wait=%u\n",
                   reinterpret_cast<const genlmsghdr *>(rx + NLMSG_HDRLEN)->cmd, unsigned(cs.nr_sleeping),
                   unsigned(cs.nr_running), unsigned(cs.nr_stopped), unsigned(cs.nr_uninterruptible),
                   unsigned(cs.nr_io_wait));
        }
        message v2(fam, CGROUPSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        v2.add_u32(CGROUPSTATS_CMD_ATTR_FD, unsigned(unified));
        printf("taskstats: unified directory error=%d\n", ack_of(v2));
        message closed(fam, CGROUPSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
        closed.add_u32(CGROUPSTATS_CMD_ATTR_FD, 99);
        int closed_error = ack_of(closed);
        printf("taskstats: descriptor 99 first answer=%s error=%d\n",
               answer()->nlmsg_type == NLMSG_ERROR ? "ack" : "reply", closed_error);
        CHECK_EQ(write(fds[1], "x", 1), 1L);
        CHECK_EQ(wait4(int(sleeper), nullptr, 0, nullptr), sleeper);
        // Its exit record.
        CHECK(receive(MSG_DONTWAIT) > 0);
        close(group);
        close(unified);
        close(fds[0]);
        close(fds[1]);
    }

    // Deregistered: an exit sends nothing.
    message dereg(fam, TASKSTATS_CMD_GET, NLM_F_REQUEST | NLM_F_ACK);
    dereg.add_text(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0");
    printf("taskstats: deregister cpu 0 error=%d\n", ack_of(dereg));
    burn_child(false);
    printf("taskstats: after deregistering receive=%ld\n", receive(MSG_DONTWAIT));

    check_summary("taskstats");
    rt_power_off();
    return 1;
}
