// System V message queues from user space: identifiers and their sequence numbers, the get
// flags and permissions, the limits under /proc/sys/kernel, sending and receiving by type with
// blocked senders and receivers, the control records, /proc/sysvipc/msg, and IPC namespaces
// made with unshare and left with setns.  Lines a test compares are printed as
// "sysvmsg: TAG|TEXT"; children report failures as bits of their exit status.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include "sysv_util.h"
#include <uapi/vorel/capability.h>
#include <uapi/vorel/msg.h>
#include <uapi/vorel/signal.h>

namespace {

using namespace sysv_util;

// Mount point of the test's own proc instance. main() mounts it before the first test and unmounts
// it after the last, and every proc path used here, wait_asleep's too, is built from it.
constexpr const char *PROC = "/sysvmsg-proc";
// Used both as the flag for unshare and as the namespace type that setns is told to expect.
constexpr long CLONE_NEWIPC = 0x08000000;

// These wrappers hand back the raw system call result, so a failure is the negative error number
// itself and tests compare directly with values such as -EINVAL.
long msgget(int key, int flg) { return syscall(__NR_msgget, key, flg); }
long msgsnd(long id, const void *buf, unsigned long size, int flg)
{
    return syscall(__NR_msgsnd, id, long(buf), long(size), flg);
}
long msgrcv(long id, void *buf, unsigned long size, long type, int flg)
{
    return syscall(__NR_msgrcv, id, long(buf), long(size), type, flg);
}
long msgctl(long id, int cmd, void *buf) { return syscall(__NR_msgctl, id, cmd, long(buf)); }

// The size given to msgsnd and msgrcv counts only the text, not the leading type word. The text
// has room for the largest transfer made here, a receive of 16384 bytes.
struct message {
    int type;
    char text[16384];
};
// A forked child works on its own copy of both buffers, so what a child receives does not show in
// the parent's rcv.
message snd, rcv;

// Sends size bytes of a pattern of the type.
long send(long id, int type, unsigned long size, int flg = 0)
{
    // The pattern stays in snd after the call, so a caller can compare a received text with it
    // until the next send. size must not exceed the 16384 bytes of text.
    snd.type = type;
    // The step 7 shares no factor with 26, so the letters repeat only after 26 bytes. For type 9
    // the text begins with 'j' (9), 'q' (16) and 'x' (23).
    for (unsigned long i = 0; i < size; i++)
        snd.text[i] = char('a' + (i * 7 + unsigned(type)) % 26);
    return msgsnd(id, &snd, size, flg);
}

// The record is zeroed first, so a failed call returns zeros rather than stack contents.
msqid64_record stat_of(long id)
{
    msqid64_record m = {};
    CHECK_EQ(msgctl(id, IPC_CMD_STAT, &m), 0l);
    return m;
}

// The path lives in one static buffer: a result must be used before the next call, which sysctl()
// also makes.
const char *sysctl_path(const char *name)
{
    static char path[96];
    snprintf(path, sizeof path, "%s/sys/kernel/%s", PROC, name);
    return path;
}

// A sysctl's value without its newline.
const char *sysctl(const char *name)
{
    static char v[128];
    // Copying out of read_file's shared buffer lets the value outlive later file reads; it lasts
    // until the next sysctl().
    snprintf(v, sizeof v, "%s", read_file(sysctl_path(name)));
    // The test of n comes first because an empty text has no last character, and v[n - 1] would
    // lie before the buffer.
    if (unsigned long n = strlen(v); n && v[n - 1] == '\n')
        v[n - 1] = 0;
    return v;
}


// Returns the link text that names the caller's IPC namespace; two processes are in the same one
// when their texts match. The static buffer is overwritten by each call.
const char *ns_link()
{
    static char link[64];
    char path[64];
    snprintf(path, sizeof path, "%s/self/ns/ipc", PROC);
    long n = readlink(path, link, sizeof link - 1);
    // readlink writes no terminator, so one is put after the n bytes read. A failed call gives an
    // empty string.
    link[n > 0 ? n : 0] = 0;
    return link;
}

// ---- identifiers ----------------------------------------------------------------------------

void identifiers()
{
    // Expecting id 0 requires that no queue was made earlier in this namespace, which is why
    // main() runs this test first.
    long first = msgget(IPC_KEY_PRIVATE, 0600);
    printf("sysvmsg: the first queue's id: %ld\n", first);
    CHECK_EQ(first, 0l);
    CHECK_EQ(msgctl(first, IPC_CMD_REMOVE, nullptr), 0l);
    long next = msgget(IPC_KEY_PRIVATE, 0600);
    printf("sysvmsg: after its removal: %ld\n", next);
    CHECK_EQ(next, 1l);
    // One queue at a time goes through the 64 indexes, then back to 0 with the next sequence.
    long prev = next, id = next;
    // An id holds its index in the low 15 bits and the sequence number above them. Each pass
    // removes the queue and makes another, until the index falls: the pass that starts at id 63
    // gets 32768, which is index 0 with sequence 1. The bound of 70 ends the loop if the index
    // never falls, and id >= 0 ends it when a get fails.
    for (int i = 0; i < 70 && id >= 0 && (id & 0x7fff) >= (prev & 0x7fff); i++) {
        prev = id;
        CHECK_EQ(msgctl(id, IPC_CMD_REMOVE, nullptr), 0l);
        id = msgget(IPC_KEY_PRIVATE, 0600);
    }
    printf("sysvmsg: the allocator wraps: index %ld (id %ld), then id %ld\n", prev & 0x7fff, prev, id);
    CHECK_EQ(prev, 63l);
    CHECK_EQ(id, 32768l);
    msqid64_record m = {};
    CHECK_EQ(msgctl(0, IPC_CMD_STAT, &m), -EINVAL); // index 0 with the old sequence
    CHECK_EQ(msgctl(id, IPC_CMD_REMOVE, nullptr), 0l);

    long keyed = msgget(0x4321, IPC_GET_CREATE | 0600);
    CHECK(keyed > 0);
    CHECK_EQ(msgget(0x4321, IPC_GET_CREATE | 0600), keyed);
    CHECK_EQ(msgget(0x4321, IPC_GET_CREATE | IPC_GET_EXCLUSIVE | 0600), -EEXIST);
    CHECK_EQ(msgget(0x5555, 0600), -ENOENT);
    CHECK_EQ(msgctl(keyed, IPC_CMD_REMOVE, nullptr), 0l);

    // A queue of mode 0600 made by uid 1000: another uid, and root without capability 15, may
    // not open it for reading and writing.
    flush_all();
    // Output is flushed before each fork because the child inherits a copy of any text still
    // buffered, which could then appear twice.
    long maker = fork();
    if (maker == 0) {
        syscall(__NR_setresuid, 1000, 1000, 1000);
        rt_exit(msgget(0x4322, IPC_GET_CREATE | 0600) > 0 ? 0 : 1);
    }
    CHECK_EQ(wait_child(maker), 0);
    // Flags of 0 request no access bits, so the lookup succeeds whatever the mode. The queue is
    // still there although its maker has exited.
    long theirs = msgget(0x4322, 0);
    CHECK(theirs > 0);
    CHECK_EQ(stat_of(theirs).msg_perm.cuid, 1000u);
    flush_all();
    long other = fork();
    if (other == 0) {
        syscall(__NR_setresuid, 2000, 2000, 2000);
        rt_exit(msgget(0x4322, 0600) == -EACCES ? 0 : 1);
    }
    CHECK_EQ(wait_child(other), 0);
    flush_all();
    long root = fork();
    if (root == 0) {
        int bad = 0;
        if (msgget(0x4322, 0600) != theirs)
            bad |= 1;
        // Dropping the capability cannot be undone in this process, so the open that needs it is
        // tried before, and all of this runs in a child.
        if (drop_capability(15))
            bad |= 2;
        if (msgget(0x4322, 0600) != -EACCES)
            bad |= 4;
        // Without access bits the lookup still works, which shows that the refusal above came from
        // the requested mode.
        if (msgget(0x4322, 0) != theirs)
            bad |= 8;
        rt_exit(bad);
    }
    int rs = wait_child(root);
    printf("sysvmsg: uid 2000 and root without capability 15 on a 0600 queue of uid 1000: status %d\n", rs);
    CHECK_EQ(rs, 0);
    CHECK_EQ(msgctl(theirs, IPC_CMD_REMOVE, nullptr), 0l);
}

// ---- /proc/sysvipc/msg --------------------------------------------------------------------------

long q1, q2;

// Both queues stay in place after this test: namespaces() looks q1 up by its key 0x1234, and
// main() removes them at the end. q1 keeps three unread messages of 60 bytes in all, while q2
// stays empty.
void listing()
{
    q1 = msgget(0x1234, IPC_GET_CREATE | 0600);
    q2 = msgget(IPC_KEY_PRIVATE, 0644);
    CHECK(q1 >= 0 && q2 >= 0);
    static const int sizes[] = {10, 20, 30};
    for (int n : sizes)
        CHECK_EQ(send(q1, 1, unsigned(n)), 0l);
    msqid64_record a = stat_of(q1), b = stat_of(q2);
    // The ids, pid and times differ between runs, so they are printed for comparison with the
    // listing lines that follow.
    printf("sysvmsg: listed q1 %ld q2 %ld pid %ld times %u %u %u %u %u %u\n", q1, q2, getpid(), a.msg_stime,
           a.msg_rtime, a.msg_ctime, b.msg_stime, b.msg_rtime, b.msg_ctime);
    char path[64];
    snprintf(path, sizeof path, "%s/sysvipc/msg", PROC);
    const char *text = read_file(path);
    for (const char *l = text; *l;) {
        const char *e = strchr(l, '\n');
        if (!e)
            e = l + strlen(l);
        char line[256];
        // A line longer than 255 characters is cut, leaving room for the terminator.
        unsigned long n = (unsigned long)(e - l) < sizeof line - 1 ? (unsigned long)(e - l) : sizeof line - 1;
        memcpy(line, l, n);
        line[n] = 0;
        printf("sysvmsg: proc|%s\n", line);
        // Without a final newline, l stops on the terminator and the loop ends instead of stepping
        // past it.
        l = *e ? e + 1 : e;
    }
}

// ---- limits ----------------------------------------------------------------------------------

void limits()
{
    static const char *const names[] = {"msgmax", "msgmnb", "msgmni", "auto_msgmni", "sem", "shmmax", "shmall",
                                        "shmmni", "shm_rmid_forced"};
    for (const char *name : names)
        printf("sysvmsg: sysctl %s|%s\n", name, sysctl(name));
    // One value out of range refuses the whole write: the three acceptable numbers before 40000
    // are not stored either, as the next reads show.
    CHECK_EQ(write_file(sysctl_path("sem"), "1 2 3 40000"), -ERANGE);
    printf("sysvmsg: sem after writing 1 2 3 40000|%s\n", sysctl("sem"));
    CHECK_EQ(strcmp(sysctl("sem"), "32000\t1024000000\t500\t32000"), 0);
    // A successful write returns its byte count, 3 for "100". The limit is inclusive: 101 bytes
    // are refused and 100 accepted.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "100"), 3l);
    long q = msgget(IPC_KEY_PRIVATE, 0600);
    CHECK_EQ(send(q, 1, 101), -EINVAL);
    CHECK_EQ(send(q, 1, 100), 0l);
    // The default has to be back before messages(), which expects 8193 bytes to be refused.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "8192"), 4l);
    CHECK_EQ(msgctl(q, IPC_CMD_REMOVE, nullptr), 0l);
    // Writing 1 is accepted but has no lasting effect, since the value still reads 0 below.
    CHECK_EQ(write_file(sysctl_path("auto_msgmni"), "1"), 1l);
    CHECK_EQ(write_file(sysctl_path("auto_msgmni"), "2"), -EINVAL);
    CHECK_EQ(strcmp(sysctl("auto_msgmni"), "0"), 0);
    CHECK_EQ(write_file(sysctl_path("msgmni"), "40000"), -EINVAL);
    CHECK_EQ(write_file(sysctl_path("shm_rmid_forced"), "2"), -EINVAL);
    CHECK_EQ(strcmp(sysctl("msgmni"), "32000"), 0);
    // Users other than the namespace's root read the limits but may not change them.
    flush_all();
    long c = fork();
    if (c == 0) {
        syscall(__NR_setresuid, 1000, 1000, 1000);
        long w = write_file(sysctl_path("msgmax"), "100");
        rt_exit(w == -EACCES && !strcmp(sysctl("msgmax"), "8192") ? 0 : 1);
    }
    CHECK_EQ(wait_child(c), 0);
}

// ---- messages ---------------------------------------------------------------------------------

void on_usr1(int) {}

void messages()
{
    long q = msgget(IPC_KEY_PRIVATE, 0600);
    CHECK(q >= 0);
    // A type must be positive, and 8193 bytes is one more than msgmax allows.
    CHECK_EQ(send(q, 0, 1), -EINVAL);
    CHECK_EQ(send(q, 1, 8193), -EINVAL);
    CHECK_EQ(msgsnd(q, reinterpret_cast<void *>(0xc0000000), 4, 0), -EFAULT);
    CHECK_EQ(msgsnd(-1, &snd, 4, 0), -EINVAL);
    CHECK_EQ(msgctl(q, 77, &rcv), -EINVAL);
    CHECK_EQ(msgctl(q, -1, &rcv), -EINVAL);
    CHECK_EQ(send(q, 1, 0), 0l);
    // Cleared so that the type 1 seen below must come from this receive. An empty message is a
    // real one: receiving it returns 0, while an empty queue gives -ENOMSG.
    rcv.type = 0;
    CHECK_EQ(msgrcv(q, &rcv, 100, 0, IPC_NO_WAIT), 0l);
    CHECK_EQ(rcv.type, 1);
    CHECK_EQ(msgrcv(q, &rcv, 100, 0, IPC_NO_WAIT), -ENOMSG);

    // A message of three pieces, with "msgmax" raised for it.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "16384"), 5l);
    CHECK_EQ(send(q, 9, 10000), 0l);
    // The limit applies when a message is sent, so the 10000 bytes already queued can still be
    // received after it is lowered.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "8192"), 4l);
    // Zeroing removes older contents, so a match proves the copy and a zero at offset 10000 proves
    // that nothing was written past the end.
    memset(rcv.text, 0, sizeof rcv.text);
    CHECK_EQ(msgrcv(q, &rcv, sizeof rcv.text, 9, IPC_NO_WAIT), 10000l);
    CHECK_EQ(memcmp(rcv.text, snd.text, 10000), 0);
    CHECK_EQ(rcv.text[10000], 0);

    // Types 5, 3, 3, 7 and a receive of type -4: the first type-3 message.
    static const char *const queued[] = {"5aaa", "3AAA", "3BBB", "7ccc"};
    for (const char *m : queued) {
        // The digit that starts each text is also its type, so "5aaa" goes in as type 5. Four
        // bytes are sent, without the terminator.
        snd.type = m[0] - '0';
        memcpy(snd.text, m, 4);
        CHECK_EQ(msgsnd(q, &snd, 4, 0), 0l);
    }
    // A negative type takes the lowest type not above its absolute value, and the oldest message
    // of that type: 3 is the only type up to 4, and "3AAA" came before "3BBB".
    CHECK_EQ(msgrcv(q, &rcv, 100, -4, IPC_NO_WAIT), 4l);
    CHECK_EQ(rcv.type, 3);
    CHECK_EQ(memcmp(rcv.text, "3AAA", 4), 0);
    // Here type 5 is the one to avoid, so the search skips "5aaa" at the head and takes "3BBB".
    CHECK_EQ(msgrcv(q, &rcv, 100, 5, MSG_OTHER_TYPE | IPC_NO_WAIT), 4l);
    CHECK_EQ(memcmp(rcv.text, "3BBB", 4), 0);
    // The refused receive leaves the message queued. The truncating one then takes it, returning 2
    // bytes and discarding the other 2.
    CHECK_EQ(msgrcv(q, &rcv, 2, 7, IPC_NO_WAIT), -E2BIG);
    CHECK_EQ(msgrcv(q, &rcv, 2, 7, MSG_TRUNCATE | IPC_NO_WAIT), 2l);
    CHECK_EQ(msgrcv(q, &rcv, 100, 0, IPC_NO_WAIT), 4l);
    CHECK_EQ(rcv.type, 5);
    CHECK_EQ(stat_of(q).msg_qnum, 0u);

    // A receiver waiting for type 2 is handed the message: it is never queued.
    flush_all();
    long r = fork();
    if (r == 0) {
        long n = msgrcv(q, &rcv, 100, 2, 0);
        rt_exit(n == 7 && rcv.type == 2 ? 0 : 1);
    }
    // The receiver must be blocked before the sends, or the type-2 message would be queued like
    // any other. The type-1 message goes first to show that it does not satisfy the receiver.
    CHECK(wait_asleep(PROC, r));
    CHECK_EQ(send(q, 1, 5), 0l);
    CHECK_EQ(send(q, 2, 7), 0l);
    // Read before the child is reaped. Of the 12 bytes sent only 5 are counted, and the last
    // receiver is already the child.
    msqid64_record m = stat_of(q);
    CHECK_EQ(m.msg_qnum, 1u); // only the type-1 message
    CHECK_EQ(m.msg_cbytes, 5u);
    CHECK_EQ(m.msg_lrpid, int(r));
    CHECK_EQ(wait_child(r), 0);
    printf("sysvmsg: a waiting receiver of type 2 is handed the message: queued %u\n", m.msg_qnum);
    CHECK_EQ(msgrcv(q, &rcv, 100, 1, IPC_NO_WAIT), 5l);

    // 100 bytes offered to a receiver with room for 10: it wakes with -E2BIG, the message stays.
    flush_all();
    r = fork();
    if (r == 0)
        rt_exit(msgrcv(q, &rcv, 10, 0, 0) == -E2BIG ? 0 : 1);
    CHECK(wait_asleep(PROC, r));
    CHECK_EQ(send(q, 4, 100), 0l);
    CHECK_EQ(wait_child(r), 0);
    CHECK_EQ(stat_of(q).msg_qnum, 1u);
    CHECK_EQ(msgrcv(q, &rcv, 100, 0, IPC_NO_WAIT), 100l);

    // A signal ends a blocked receive (-EINTR after the handler) and leaves the queue as it was.
    CHECK_EQ(send(q, 6, 3), 0l);
    flush_all();
    r = fork();
    if (r == 0) {
        rt_sigaction_rec act = {};
        // The empty handler keeps SIGUSR1 from killing the child, so the wait can return -EINTR.
        // It is installed before the receive, hence before the parent sees the child asleep and
        // sends the signal.
        act.handler = reinterpret_cast<void *>(on_usr1);
        rt_sigaction(SIGUSR1, &act, nullptr);
        rt_exit(msgrcv(q, &rcv, 100, 8, 0) == -EINTR ? 0 : 1);
    }
    CHECK(wait_asleep(PROC, r));
    CHECK_EQ(kill(int(r), SIGUSR1), 0l);
    CHECK_EQ(wait_child(r), 0);
    CHECK_EQ(stat_of(q).msg_qnum, 1u);
    CHECK_EQ(msgrcv(q, &rcv, 100, 6, IPC_NO_WAIT), 3l);

    // A receiver of another uid, waiting on a queue open to all, checks its permission again
    // when the mode changes: it ends with -EACCES.
    msqid64_record set = stat_of(q);
    set.msg_perm.mode = 0666;
    CHECK_EQ(msgctl(q, IPC_CMD_SET, &set), 0l);
    flush_all();
    r = fork();
    if (r == 0) {
        syscall(__NR_setresuid, 1000, 1000, 1000);
        rt_exit(msgrcv(q, &rcv, 100, 0, 0) == -EACCES ? 0 : 1);
    }
    CHECK(wait_asleep(PROC, r));
    // Only once the child sleeps: an earlier change would refuse it on entry and not test the
    // second permission check.
    set.msg_perm.mode = 0600;
    CHECK_EQ(msgctl(q, IPC_CMD_SET, &set), 0l);
    CHECK_EQ(wait_child(r), 0);

    // The control records.
    m = stat_of(q);
    CHECK_EQ(m.msg_perm.key, 0);
    CHECK_EQ(m.msg_perm.mode, 0600u);
    CHECK_EQ(m.msg_perm.uid, 0u);
    CHECK_EQ(m.msg_qbytes, 16384u);
    CHECK_EQ(m.msg_lspid, int(getpid()));
    CHECK_EQ(m.msg_lrpid, int(getpid()));
    // The mode change came after the last send and receive (the clock may pass a second between).
    CHECK(m.msg_ctime >= m.msg_stime && m.msg_ctime >= m.msg_rtime && m.msg_stime && m.msg_rtime);
    msginfo_record info = {};
    long highest = msgctl(0, IPC_CMD_INFO, &info);
    printf("sysvmsg: limits record %d %d %d %d %d %d %d 0x%x, highest index %ld\n", info.msgpool, info.msgmap,
           info.msgmax, info.msgmnb, info.msgmni, info.msgssz, info.msgtql, info.msgseg, highest);
    CHECK_EQ(info.msgpool, 512000);
    CHECK_EQ(info.msgmap, 16384);
    CHECK_EQ(info.msgmax, 8192);
    CHECK_EQ(info.msgmnb, 16384);
    CHECK_EQ(info.msgmni, 32000);
    CHECK_EQ(info.msgssz, 16);
    CHECK_EQ(info.msgtql, 16384);
    CHECK_EQ(info.msgseg, 0xffff);
    // q was made after q1 and q2, the only other queues left, and so has the highest index. The
    // next call turns that index back into the full id.
    CHECK_EQ(highest, q & 0x7fff);
    CHECK_EQ(msgctl(q & 0x7fff, MSG_CMD_STAT_INDEX, &m), q);
    CHECK_EQ(msgrcv(q, &rcv, 100, 0, MSG_BY_POSITION | IPC_NO_WAIT), -ENOSYS);

    // A full queue: -EAGAIN without waiting; its removal ends a blocked sender and a blocked
    // receiver with -EIDRM.
    CHECK_EQ(send(q, 1, 8192), 0l);
    CHECK_EQ(send(q, 1, 8192), 0l);
    CHECK_EQ(send(q, 1, 1, IPC_NO_WAIT), -EAGAIN);
    // A signal ends a blocked send (-EINTR after the handler); nothing is queued.
    flush_all();
    r = fork();
    if (r == 0) {
        rt_sigaction_rec act = {};
        act.handler = reinterpret_cast<void *>(on_usr1);
        rt_sigaction(SIGUSR1, &act, nullptr);
        rt_exit(send(q, 1, 1) == -EINTR ? 0 : 1);
    }
    CHECK(wait_asleep(PROC, r));
    CHECK_EQ(kill(int(r), SIGUSR1), 0l);
    CHECK_EQ(wait_child(r), 0);
    CHECK_EQ(stat_of(q).msg_qnum, 2u);
    flush_all();
    long s = fork();
    if (s == 0)
        rt_exit(send(q, 1, 1) == -EIDRM ? 0 : 1);
    long w = fork();
    // Nothing of type 99 is queued, so this receiver blocks although the queue is full.
    if (w == 0)
        rt_exit(msgrcv(q, &rcv, 100, 99, 0) == -EIDRM ? 0 : 1);
    // Both must sleep before the removal; a call made after it would find no queue and fail with
    // another error than -EIDRM.
    CHECK(wait_asleep(PROC, s));
    CHECK(wait_asleep(PROC, w));
    CHECK_EQ(msgctl(q, IPC_CMD_REMOVE, nullptr), 0l);
    int ss = wait_child(s), ws = wait_child(w);
    printf("sysvmsg: removal ends a blocked sender (status %d) and receiver (status %d)\n", ss, ws);
    CHECK_EQ(ss, 0);
    CHECK_EQ(ws, 0);
}

// ---- namespaces ---------------------------------------------------------------------------------

void namespaces()
{
    const char *parent_link = ns_link();
    char mine[64];
    // Copied because later ns_link() calls reuse the static buffer. The forked children inherit
    // the copy and compare their own link with it.
    snprintf(mine, sizeof mine, "%s", parent_link);
    // A value other than the default, so that a child reading 8192 shows that its new namespace
    // did not take over the parent's limit.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "4000"), 4l);
    char path[64];
    snprintf(path, sizeof path, "%s/self/ns/ipc", PROC);
    static const bool admin_cases[] = {true, false};
    // Each case has its own child, since both the namespace change and the dropped capability last
    // for the life of the process.
    for (bool with_admin : admin_cases) {
        flush_all();
        long c = fork();
        if (c == 0) {
            int bad = 0;
            // Opened before unshare, because afterwards the same path leads to the new namespace
            // and the way home would be lost.
            long home = open(path, 0);
            if (home < 0)
                bad |= 1;
            if (syscall(__NR_unshare, CLONE_NEWIPC))
                bad |= 2;
            if (!strcmp(ns_link(), mine))
                bad |= 4;
            char listing[64];
            snprintf(listing, sizeof listing, "%s/sysvipc/msg", PROC);
            const char *t = read_file(listing);
            const char *nl = strchr(t, '\n');
            if (!nl || nl[1])
                bad |= 8; // more than the header
            if (strcmp(sysctl("msgmax"), "8192"))
                bad |= 16;
            if (msgget(0x1234, 0) != -ENOENT)
                bad |= 32;
            if (with_admin) {
                // Being home again means that the key finds the same queue id and the link text
                // matches the parent's.
                if (syscall(__NR_setns, home, CLONE_NEWIPC) != 0 || msgget(0x1234, 0) != q1 ||
                    strcmp(ns_link(), mine))
                    bad |= 64;
            } else {
                // setns is tried only if the drop succeeded; otherwise the capability would still
                // allow it. Bit 128 is the highest that fits in an exit status.
                if (drop_capability(21) || syscall(__NR_setns, home, CLONE_NEWIPC) != -EPERM)
                    bad |= 128;
            }
            printf("sysvmsg: a child in a new IPC namespace (%s): %s, setns back %s: bad 0x%x\n", ns_link(),
                   "empty listing, default limits", with_admin ? "with capability 21" : "without it", bad);
            rt_exit(bad);
        }
        CHECK_EQ(wait_child(c), 0);
    }
    // Restores the parent's limit. The link check after it confirms that the children's moves left
    // this process in its own namespace.
    CHECK_EQ(write_file(sysctl_path("msgmax"), "8192"), 4l);
    CHECK_EQ(strcmp(ns_link(), mine), 0);
}

} // namespace

// The order matters: identifiers() needs a namespace without earlier queues, and namespaces()
// needs q1 from listing().
int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    identifiers();
    listing();
    limits();
    messages();
    namespaces();
    CHECK_EQ(msgctl(q1, IPC_CMD_REMOVE, nullptr), 0l);
    CHECK_EQ(msgctl(q2, IPC_CMD_REMOVE, nullptr), 0l);
    umount2(PROC, 0);
    int status = check_summary("sysvmsg");
    // As process 1 there is no parent to return the status to, so the machine is powered off after
    // the summary.
    if (getpid() == 1)
        rt_power_off();
    return status;
}
