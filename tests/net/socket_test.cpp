// Sockets on the booted kernel with a small test family and test protocol built here: the
// family table's refusals, socket files (reads, positions, attributes, ioctls), the system calls'
// copying of addresses, headers, vectors and control buffers, the batch calls, and the generic
// sock (owner lock and backlog, freeing held off by packets in flight, clones whose filter cannot
// be charged), protocol registration and the shared checks.
#include "cred/cred_env.h"
#include "net/skb_env.h"
#include "net/sock_env.h"
#include "../../fs/proc/internal.h"

#include <asm/ptrace.h>
#include <asm/test_points.h>

#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>
#include <vorel/bpf.h>
#include <vorel/capability.h>
#include <vorel/exit.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filter.h>
#include <vorel/fs.h>
#include <vorel/ioctl.h>
#include <vorel/mount.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/proc_fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/net_namespace.h>
#include <vorel/net.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/splice.h>
#include <vorel/task_work.h>
#include <vorel/xattr.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vorel;

// The number has to stay below 46, the size of the family table, and name a slot nothing else
// fills while the tests run. It also shows up in the log: the registration test expects the
// kernel's own name for 37, PF_CAIF, so a change here means a change there.
constexpr int TEST_FAMILY = 37;

// What the test family saw and holds.
struct family_state {
    std::deque<std::string> queue;        // messages waiting to be received
    std::vector<std::string> sent;        // payloads sent, in order
    std::vector<int> sent_namelen;        // the name length each send saw
    std::vector<unsigned> sent_flags;     // the flags each send saw
    std::vector<size_t> control_len;      // the control length each send saw
    std::vector<bool> control_user;       // whether the control was still user memory
    std::vector<int> omem_during_send;    // option memory in use during each send
    // Matched against a count that starts at 0, so the default of -1 makes no send fail. Setting
    // it to fam.sends picks the very next send.
    int fail_send_at = -1;                // the send (counted from 0) that fails with -EIO
    int fail_recv_at = -1;                // the receive that fails with -EIO
    // The starting backlog of -2 differs from the values the tests pass to listen, -1 among them,
    // so a call that did not reach the family cannot look like one that did.
    int sends = 0, recvs = 0, releases = 0, listen_backlog = -2;
    bool recv_saw_name = false;
    // Puts the counters back to 0 along with the lists, so fail_send_at and fail_recv_at set after
    // a reset count from that reset and not from the start of the test. Releases counted so far
    // are forgotten too.
    void reset() { *this = family_state(); }
};
// One state is shared by all sockets of the family, since the callbacks below write straight to
// it. A test with two open sockets sees their sends and receives in a single sequence.
family_state fam;

// The sock has to be the first member: sk_alloc is told only the object's size and hands back a
// pointer to the sock at its start. The object is larger than a bare sock, which the size column
// of the protocols file then shows.
struct test_sock {
    sock sk;
    int destructs;
};

// Not cleared by the fixture, as it lies outside fam. A test that installs test_destruct sets it
// to 0 itself before the step it measures.
int destructed = 0;
void test_destruct(sock *) { destructed++; }

// Several tests spell these values out: the name gives 7 attribute bytes (6 letters and the NUL),
// and the header size is the 7 in the protocols file. The members left null matter as well, since
// they produce the "n" letters, the -1 page count and "NI".
proto test_proto = [] {
    proto p = {};
    strcpy(p.name, "SKTEST");
    p.obj_size = sizeof(test_sock);
    p.max_header = 7;
    return p;
}();

// Counts the release before looking at the sock, so a socket that never got one is counted as
// well. For the rest, the sock is first cut loose from its socket and only then is the socket's
// reference dropped, because the sock may outlive the socket if someone else still holds it.
int test_release(socket *sock)
{
    fam.releases++;
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sock_orphan(sk);
    sock_put(sk);
    return 0;
}

// The per-send lists are filled before the injected failure is tested, but sent only after it.
// With fail_send_at = 1, two sends leave two entries in sent_flags and one in sent, so after a
// failure the same index no longer means the same message; use back() there.
int test_sendmsg(socket *sock, msghdr *m, size_t len)
{
    int n = fam.sends++;
    // A missing name is stored as -1, which keeps it apart from a name that is present with length
    // 0.
    fam.sent_namelen.push_back(m->msg_name ? m->msg_namelen : -1);
    fam.sent_flags.push_back(m->msg_flags);
    fam.control_len.push_back(m->msg_controllen);
    fam.control_user.push_back(m->msg_control_is_user);
    // Read while the send is running because the control buffer's charge lasts only as long as the
    // call. Once the call has returned the counter is back at 0 and would tell nothing.
    fam.omem_during_send.push_back(atomic_read(&sock->sk->sk_omem_alloc));
    if (n == fam.fail_send_at)
        return -EIO;
    std::string s(len, '\0');
    // A copy that stops early returns fewer bytes than asked. The string is cut to that count, so
    // neither the recorded payload nor the result includes the zero filling.
    size_t got = copy_from_iter(s.data(), len, &m->msg_iter);
    s.resize(got);
    fam.sent.push_back(s);
    return int(got);
}

// The injected failure is tested before the queue is touched, so a failing receive leaves the
// waiting messages in place. An empty queue answers at once, with -EAGAIN for a non-blocking call
// and -EINTR otherwise, which means that a test expecting one message too many fails and does not
// hang.
int test_recvmsg(socket *, msghdr *m, size_t len, int flags)
{
    int n = fam.recvs++;
    if (n == fam.fail_recv_at)
        return -EIO;
    if (fam.queue.empty())
        return (flags & MSG_DONTWAIT) ? -EAGAIN : -EINTR;
    std::string s = fam.queue.front();
    fam.queue.pop_front();
    fam.recv_saw_name = m->msg_name != nullptr;
    // The name pointer is null when the caller asked for no address, and recv_saw_name records
    // which case it was. Otherwise 16 bytes are written and the length is set to match, which is
    // the 16 the recvfrom test reads back.
    if (m->msg_name) {
        memset(m->msg_name, 0xab, 16);
        m->msg_namelen = 16;
    }
    // Datagram behaviour: the message has already left the queue, so whatever does not fit in len
    // is lost and is not delivered by the next receive.
    size_t take = s.size() < len ? s.size() : len;
    return int(copy_to_iter(s.data(), take, &m->msg_iter));
}

// Returns the full address length whatever the user's buffer holds; cutting it down is the system
// call's work. The 0x5a filling lets the accept test see exactly how many bytes were copied out.
int test_getname(socket *, sockaddr *addr, int)
{
    memset(addr, 0x5a, 16);
    return 16;
}

// Stores the backlog as it arrives, which is after the listen call has applied its cap.
int test_listen(socket *, int backlog)
{
    fam.listen_backlog = backlog;
    return 0;
}

// Accepts whatever it is given, so an error seen in the bind test was raised by the system call
// before the family was asked.
int test_bind(socket *, sockaddr *, int) { return 0; }

int test_create(net *n, socket *sock, int protocol, int kern);

// Makes a new sock without looking for a waiting connection, so an accept on a test socket does
// not block. The new sock joins the listener's namespace, and sock_init_data ties it to newsock.
int test_accept(socket *sock, socket *newsock, proto_accept_arg *arg)
{
    struct sock *sk = sk_alloc(sock_net(sock->sk), TEST_FAMILY, GFP_KERNEL, &test_proto, arg->kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(newsock, sk);
    return 0;
}

// Tells the caller that the family does not know the command, which lets the generic code go on to
// its own handling. The ioctl test depends on this for each command it tries.
int test_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

// Operations not set here stay null, and one absence is tested: without gettstamp, SIOCGSTAMP_OLD
// has to come back as unknown. Adding that member would change what the ioctl test sees.
const proto_ops test_ops = [] {
    proto_ops o = {};
    o.family = TEST_FAMILY;
    o.release = test_release;
    o.bind = test_bind;
    o.accept = test_accept;
    o.getname = test_getname;
    o.ioctl = test_ioctl;
    o.listen = test_listen;
    o.sendmsg = test_sendmsg;
    o.recvmsg = test_recvmsg;
    return o;
}();

// The sock is allocated first, so a failure leaves the socket without operations and without a
// sock. The protocol is stored after sock_init_data, so the initialisation cannot overwrite it.
int test_create(net *n, socket *sock, int protocol, int kern)
{
    struct sock *sk = sk_alloc(n, TEST_FAMILY, GFP_KERNEL, &test_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock->ops = &test_ops;
    sock_init_data(sock, sk);
    sk->sk_protocol = u16(protocol);
    return 0;
}

const net_proto_family test_family = {TEST_FAMILY, test_create, nullptr};

// The protocol is registered once and stays registered for the rest of the run, while the family
// is registered anew by each test. The index test and the protocols file test both count on
// finding test_proto there. The 1 asks for a slab of its own, the "yes" in the slab column.
void ensure_sockets()
{
    static bool done;
    sock_test::ensure_socket_layer();
    if (!done) {
        done = true;
        ASSERT_EQ(proto_register(&test_proto, 1), 0);
    }
}

struct socket_env : cred_test::cred_env {
    void SetUp() override
    {
        cred_env::SetUp();
        ensure_sockets();
        fam.reset();
    }
};

// Runs body as process 1 with the test family registered.
template <typename F> void with_family(F body)
{
    cred_test::as_process1([&] {
        ASSERT_EQ(sock_register(&test_family), 0);
        // A failed ASSERT inside body returns from body alone, so the unregistering below still
        // runs and the next test finds the slot free.
        body();
        sock_unregister(TEST_FAMILY);
    });
}

// The type may carry SOCK_CLOEXEC and SOCK_NONBLOCK. The result can be a negative error, which
// callers check before using it as a descriptor.
int new_socket(int type = SOCK_DGRAM) { return __sys_socket(TEST_FAMILY, type, 0); }

// Closes the descriptor and runs the file's release now, as the return to user space would.
void close_now(long fd)
{
    // Closing only drops the descriptor's reference; the last fput leaves the release to task work
    // or to the delayed list. Both are run here so that fam.releases and the in-use count are
    // right on return. A reference still held from fget keeps the release from happening, so
    // callers fput first.
    close_fd(unsigned(fd));
    task_work_run();
    flush_delayed_fput();
}

void *uplace(const void *p, size_t n) { return test_user::place(p, n); }
template <typename T> T *uplace_t(const T &v) { return static_cast<T *>(test_user::place(&v, sizeof(v))); }
// Takes a copy through memcpy, so T must be trivially copyable. The value is a snapshot: later
// writes by the kernel to the same user address need another uread.
template <typename T> T uread(const void *u)
{
    T v;
    memcpy(&v, test_user::read(u, sizeof(T)).data(), sizeof(T));
    return v;
}

// ---- The family table and creation ------------------------------------------------------------

TEST_F(socket_env, the_family_table_refuses_numbers_past_it_and_occupied_slots_yet_reports_them)
{
    cred_test::as_process1([] {
        test_log::clear();
        // 46 is the first number the table has no slot for, as valid families run from 0 to 45.
        net_proto_family past = {46, test_create, nullptr};
        EXPECT_EQ(sock_register(&past), -ENOBUFS);
        EXPECT_NE(test_log::plain().find("protocol 46 >= NPROTO(46)"), std::string::npos) << test_log::plain();
        ASSERT_EQ(sock_register(&test_family), 0);
        // Wipes the message of the successful registration above. The line found next was
        // therefore printed by the refused call, which reports the family as registered even
        // though it returns -EEXIST.
        test_log::clear();
        EXPECT_EQ(sock_register(&test_family), -EEXIST);
        EXPECT_NE(test_log::plain().find("NET: Registered PF_CAIF protocol family"), std::string::npos);
        EXPECT_TRUE(sock_is_registered(TEST_FAMILY));
        EXPECT_FALSE(sock_is_registered(46));
        sock_unregister(TEST_FAMILY);
        EXPECT_FALSE(sock_is_registered(TEST_FAMILY));
    });
}

TEST_F(socket_env, socket_checks_family_type_and_flags_before_anything_is_made)
{
    with_family([] {
        // Two refusals differ in kind. 46 and -1 lie outside the table and are turned down at
        // once, while 30 is a valid but empty slot, so the module loader is asked first. The type
        // rows cover the first number past the known types, a negative one, and a flag bit that is
        // neither close-on-exec nor non-blocking.
        struct {
            int family, type, result;
        } cases[] = {
            {46, SOCK_STREAM, -EAFNOSUPPORT},     {-1, SOCK_STREAM, -EAFNOSUPPORT},
            {TEST_FAMILY, 11, -EINVAL},           {TEST_FAMILY, -1, -EINVAL},
            {TEST_FAMILY, SOCK_STREAM | 0x100, -EINVAL}, {30, SOCK_STREAM, -EAFNOSUPPORT},
        };
        // Static because the hook below is a lambda without captures, which can reach only objects
        // of static lifetime. It is cleared since it would otherwise keep entries from an earlier
        // run of the test.
        static std::vector<std::string> requests;
        requests.clear();
        hosted_request_module = [](const char *name, bool) {
            requests.push_back(name);
            return 1; // the loader found nothing
        };
        int before = sock_inuse_get(&init_net);
        for (auto &c : cases)
            EXPECT_EQ(__sys_socket(c.family, c.type, 0), c.result) << c.family << " " << c.type;
        // The hook is global, so it is taken out before the checks; a later test would otherwise
        // add to this list and be told that the loader found nothing.
        hosted_request_module = nullptr;
        EXPECT_EQ(requests, std::vector<std::string>{"net-pf-30"}) << "one request, for the absent family only";
        EXPECT_EQ(sock_inuse_get(&init_net), before);
        int fd = new_socket(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        EXPECT_TRUE(f->f_flags & O_NONBLOCK);
        EXPECT_EQ(sock_inuse_get(&init_net), before + 1);
        fput(f);
        close_now(fd);
        // One release in total: the six refused calls made no socket that would have had to be
        // released.
        EXPECT_EQ(fam.releases, 1);
        EXPECT_EQ(sock_inuse_get(&init_net), before) << "the sock was freed with its file";
    });
}

TEST_F(socket_env, an_inet_packet_socket_becomes_a_packet_family_socket_with_one_message)
{
    with_family([] {
        // Records which family's create function ran. The sock itself is still made by test_create
        // and so carries TEST_FAMILY; only the route through the table is under test.
        static int created_as = -1;
        net_proto_family packet = {PF_PACKET, [](net *n, socket *sock, int protocol, int kern) {
                                       created_as = PF_PACKET;
                                       return test_create(n, sock, protocol, kern);
                                   },
                                   nullptr};
        ASSERT_EQ(sock_register(&packet), 0);
        // The warning appears once per boot, so this test has to be the first in the process to
        // open a PF_INET socket of type SOCK_PACKET. Another test doing so earlier would leave
        // nothing to find here.
        test_log::clear();
        int a = __sys_socket(PF_INET, SOCK_PACKET, 0);
        ASSERT_GE(a, 0);
        EXPECT_EQ(created_as, PF_PACKET);
        int b = __sys_socket(PF_INET, SOCK_PACKET, 0);
        ASSERT_GE(b, 0);
        const std::string log = test_log::plain();
        size_t at = log.find(" uses obsolete (PF_INET,SOCK_PACKET)");
        EXPECT_NE(at, std::string::npos) << log;
        // Searching on from one character past the first hit shows whether the second socket
        // printed the message again.
        EXPECT_EQ(log.find(" uses obsolete (PF_INET,SOCK_PACKET)", at + 1), std::string::npos) << "once per boot";
        close_now(a);
        close_now(b);
        sock_unregister(PF_PACKET);
    });
}

// ---- Socket files -----------------------------------------------------------------------------

TEST_F(socket_env, reads_of_nothing_skip_the_family_and_positions_are_refused)
{
    with_family([] {
        int fd = new_socket();
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        char buf[8];
        kvec kv = {buf, 0};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, 0);
        kiocb k;
        init_sync_kiocb(&k, f);
        EXPECT_EQ(f->f_op->read_iter(&k, &it), 0);
        EXPECT_EQ(fam.recvs, 0) << "the family is not asked";
        kv.iov_len = sizeof(buf);
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
        // A socket has no position, so any value other than 0 is refused. Both directions are
        // tried with 8 bytes of room, which rules out the shortcut for empty reads as the reason
        // the family is not called.
        k.ki_pos = 3;
        EXPECT_EQ(f->f_op->read_iter(&k, &it), -ESPIPE);
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, sizeof(buf));
        EXPECT_EQ(f->f_op->write_iter(&k, &it), -ESPIPE);
        EXPECT_EQ(fam.recvs + fam.sends, 0);
        // A zero-length write does reach the family.
        k.ki_pos = 0;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 0);
        EXPECT_EQ(f->f_op->write_iter(&k, &it), 0);
        EXPECT_EQ(fam.sends, 1);
        fput(f);
        close_now(fd);
    });
}

TEST_F(socket_env, splicing_a_pipe_to_a_socket_sends_its_pages_as_messages)
{
    with_family([] {
        int fd = new_socket();
        ASSERT_GE(fd, 0);
        struct file *sockf = fget(unsigned(fd));
        struct file *pipes[2];
        ASSERT_EQ(create_pipe_files(pipes, 0), 0);
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(pipes[1], "hello world", 11, &pos), 11);
        // Takes 5 of the 11 bytes and leaves 6. The next splice asks for 100 and gets those 6,
        // which empties the pipe.
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 5, 0), 5);
        ASSERT_EQ(fam.sent.size(), 1u);
        EXPECT_EQ(fam.sent[0], "hello");
        EXPECT_EQ(fam.sent_flags[0], unsigned(MSG_SPLICE_PAGES)) << "nothing more asked for";
        // The caller's more flag; the rest of the pipe, no more than it holds.
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 100, SPLICE_F_MORE), 6);
        ASSERT_EQ(fam.sent.size(), 2u);
        EXPECT_EQ(fam.sent[1], " world");
        EXPECT_EQ(fam.sent_flags[1], unsigned(MSG_SPLICE_PAGES | MSG_MORE));
        // The write end is still open, so an empty pipe means "wait for more" and not end of file.
        // Without the non-blocking flag this call would sleep.
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 100, SPLICE_F_NONBLOCK), -EAGAIN);
        // A send that fails leaves the bytes in the pipe.
        pos = 0;
        ASSERT_EQ(kernel_write(pipes[1], "abc", 3, &pos), 3);
        // Sends are numbered from 0, so the current count is the index of the next one. The retry
        // after it has a higher index and succeeds, delivering the same three bytes.
        fam.fail_send_at = fam.sends;
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 3, 0), -EIO);
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 3, 0), 3);
        EXPECT_EQ(fam.sent.back(), "abc");
        // A non-blocking socket file sends without waiting.
        sockf->f_flags |= O_NONBLOCK;
        pos = 0;
        ASSERT_EQ(kernel_write(pipes[1], "z", 1, &pos), 1);
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 1, 0), 1);
        EXPECT_EQ(fam.sent_flags.back(), unsigned(MSG_SPLICE_PAGES | MSG_DONTWAIT));
        fput(pipes[0]);
        fput(pipes[1]);
        fput(sockf);
        close_now(fd);
    });
}

TEST_F(socket_env, asynchronous_notification_follows_the_fasync_list)
{
    with_family([] {
        int fd = new_socket();
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        socket *sock = sock_from_file(f);
        EXPECT_EQ(sock_wake_async(&sock->wq, SOCK_WAKE_IO, vorel::POLL_IN), -1) << "nobody asked for signals";
        EXPECT_EQ(sock_wake_async(nullptr, SOCK_WAKE_IO, vorel::POLL_IN), -1);
        // Turning notification on does two things that belong together: it adds an entry to the
        // wait queue's list and sets SOCK_FASYNC on the sock. Taking the last entry away has to
        // clear the flag again, as checked below.
        ASSERT_EQ(f->f_op->fasync(fd, f, 1), 0);
        EXPECT_TRUE(sock_flag(sock->sk, SOCK_FASYNC));
        ASSERT_NE(sock->wq.fasync_list, nullptr);
        // Space comes back only after a writer found none: the no-space bit is taken once.
        set_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq.flags);
        EXPECT_EQ(sock_wake_async(&sock->wq, SOCK_WAKE_SPACE, vorel::POLL_OUT), 0);
        EXPECT_FALSE(test_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq.flags));
        ASSERT_EQ(f->f_op->fasync(fd, f, 0), 0);
        EXPECT_FALSE(sock_flag(sock->sk, SOCK_FASYNC));
        EXPECT_EQ(sock->wq.fasync_list, nullptr);
        EXPECT_EQ(sock_wake_async(&sock->wq, SOCK_WAKE_IO, vorel::POLL_IN), -1);
        fput(f);
        close_now(fd);
    });
}

TEST_F(socket_env, the_protocol_name_attribute_and_the_limit_of_user_attributes)
{
    with_family([] {
        int fd = new_socket();
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        dentry *d = f->f_path.dentry;
        char name[16];
        // The value includes the terminating NUL, hence 7 for a name of 6 letters. A buffer of 3
        // is refused as a whole instead of being filled partly, and a null buffer of size 0 only
        // asks for the length.
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", name, sizeof name), 7);
        EXPECT_EQ(std::string(name, 7), std::string("SKTEST\0", 7));
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", name, 3), -ERANGE);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "system.sockprotoname", nullptr, 0), 7);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.none", name, sizeof name), -ENODATA);
        // 20 characters of name and a NUL make 21.
        EXPECT_EQ(vfs_listxattr(d, nullptr, 0), 21) << "only system.sockprotoname";
        // Fills the allowance of user attributes exactly: a0 to a127 are 128, so a128 is the first
        // to be refused. The built-in protocol name does not count towards the limit.
        for (int i = 0; i < 128; i++) {
            std::string n = "user.a" + std::to_string(i);
            ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, n.c_str(), "v", 1, 0), 0) << i;
        }
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.a128", "v", 1, 0), -ENOSPC);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.a127", name, sizeof name), 1);
        EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.a0"), 0);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.a128", "v", 1, 0), 0) << "a removal gives its count back";
        // The handler leaves "security." to a security module; with none the caller sees this.
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "security.x", "v", 1, 0), -EOPNOTSUPP);
        char small[8];
        EXPECT_EQ(vfs_listxattr(d, small, sizeof small), -ERANGE);
        fput(f);
        close_now(fd);
    });
}

TEST_F(socket_env, ioctls_the_family_does_not_know_and_the_namespace_request)
{
    with_family([] {
        int fd = new_socket();
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        // Calls the file operation directly and so sees the raw result. The system call turns
        // -ENOIOCTLCMD into -ENOTTY on the way out, which is why SIOCGSTAMP_OLD is tried both ways
        // below.
        auto ioc = [&](unsigned cmd, unsigned long arg) { return f->f_op->ioctl(f, cmd, arg); };
        void *buf = test_user::place(nullptr, 64);
        unsigned long ua = reinterpret_cast<unsigned long>(buf);
        EXPECT_EQ(ioc(0x1234, ua), -ENOTTY);
        EXPECT_EQ(ioc(0x89B2, ua), -ENOTTY) << "a type-0x89 command reaches the device handler";
        EXPECT_EQ(ioc(0x89B2, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(ioc(SIOCGSTAMP_OLD, ua), -ENOIOCTLCMD);
        // The system call takes its arguments from the saved registers, the first in gpr 3:
        // descriptor, command, argument.
        pt_regs regs = {};
        regs.gpr[3] = unsigned(fd);
        regs.gpr[4] = SIOCGSTAMP_OLD;
        regs.gpr[5] = ua;
        EXPECT_EQ(sys_ioctl(&regs), -ENOTTY) << "the ioctl call reports a family without gettstamp so";
        int owner = 1;
        EXPECT_EQ(ioc(FIOSETOWN, reinterpret_cast<unsigned long>(uplace_t(owner))), 0);
        EXPECT_EQ(ioc(FIOGETOWN, ua), 0);
        EXPECT_EQ(uread<int>(buf), 1);
        // The request returns a new descriptor for the socket's network namespace, which the test
        // owns and has to close.
        int ns = int(ioc(SIOCGSKNS, 0));
        EXPECT_GE(ns, 0) << "with CAP_NET_ADMIN";
        close_now(ns);
        // Credentials belong to the task and not to the socket, so they have to be put back before
        // the test goes on; otherwise whatever follows in this process would run without
        // privileges.
        cred_test::commit_changed(cred_test::make_unprivileged);
        EXPECT_EQ(ioc(SIOCGSKNS, 0), -EPERM);
        cred_test::restore_init_creds();
        fput(f);
        close_now(fd);
    });
}

// ---- The calls --------------------------------------------------------------------------------

TEST_F(socket_env, listen_caps_the_backlog_at_somaxconn_compared_unsigned)
{
    with_family([] {
        int fd = new_socket();
        const int somaxconn = init_net.somaxconn;
        // Read as unsigned, -1 is 4294967295 and is capped like any other value that is too large.
        // A signed comparison would find it smaller than somaxconn and pass it to the family
        // unchanged.
        for (int backlog : {-1, somaxconn + 1, 0x7fffffff}) {
            EXPECT_EQ(__sys_listen(fd, backlog), 0);
            EXPECT_EQ(fam.listen_backlog, somaxconn) << backlog;
        }
        EXPECT_EQ(__sys_listen(fd, 5), 0);
        EXPECT_EQ(fam.listen_backlog, 5);
        close_now(fd);
    });
}

TEST_F(socket_env, accept_truncates_the_address_to_the_buffer_and_reports_its_full_length)
{
    with_family([] {
        int fd = new_socket();
        // Eight bytes of 0x11 with a stated length of 4: the first four are overwritten by the
        // family's 0x5a, the last four must survive. The length written back is the full 16, which
        // tells the caller that the address was cut.
        void *addr = test_user::place(std::string(8, '\x11'));
        int four = 4;
        int *ulen = uplace_t(four);
        int nfd = __sys_accept4(fd, addr, ulen, SOCK_CLOEXEC);
        ASSERT_GE(nfd, 0);
        EXPECT_EQ(uread<int>(ulen), 16);
        EXPECT_EQ(test_user::read(addr, 8), std::string("\x5a\x5a\x5a\x5a\x11\x11\x11\x11", 8));
        EXPECT_EQ(__sys_accept4(fd, addr, ulen, 0x4), -EINVAL);
        int neg = -1;
        EXPECT_EQ(__sys_accept4(fd, addr, uplace_t(neg), 0), -EINVAL);
        // A length pointer that faults: refused before a connection is taken, so no socket is
        // made and no descriptor is installed.
        task_work_run();
        flush_delayed_fput();
        // Taken after the pending work has run, so that releases left over from the calls above
        // are not mistaken for one caused by the refused accept.
        const int releases = fam.releases;
        // Learns the lowest free descriptor by reserving it and giving it straight back. If the
        // refused accept kept the descriptor it had reserved, the second probe below would return
        // a higher number.
        const int next = get_unused_fd_flags(0);
        put_unused_fd(unsigned(next));
        EXPECT_EQ(__sys_accept4(fd, addr, static_cast<int *>(test_user::unmapped()), 0), -EFAULT);
        task_work_run();
        flush_delayed_fput();
        EXPECT_EQ(fam.releases, releases) << "no socket was made for the refused accept";
        EXPECT_EQ(get_unused_fd_flags(0), next) << "the reserved descriptor was given back";
        put_unused_fd(unsigned(next));
        EXPECT_EQ(__sys_accept4(99, addr, ulen, 0), -EBADF);
        close_now(nfd);
        close_now(fd);
    });
}

TEST_F(socket_env, recvfrom_without_an_address_pointer_gives_the_family_no_name)
{
    with_family([] {
        int fd = new_socket();
        // The queue has to hold a message before each receive, since the family answers -EINTR to
        // a blocking call on an empty one.
        fam.queue.push_back("hello");
        void *buf = test_user::place(nullptr, 16);
        EXPECT_EQ(__sys_recvfrom(fd, buf, 16, 0, nullptr, nullptr), 5);
        EXPECT_FALSE(fam.recv_saw_name);
        EXPECT_EQ(test_user::read(buf, 5), "hello");
        fam.queue.push_back("x");
        void *addr = test_user::place(nullptr, 16);
        int len = 16;
        int *ulen = uplace_t(len);
        EXPECT_EQ(__sys_recvfrom(fd, buf, 16, 0, addr, ulen), 1);
        EXPECT_TRUE(fam.recv_saw_name);
        EXPECT_EQ(uread<int>(ulen), 16);
        close_now(fd);
    });
}

// A user message header over payload bytes, with a name of namelen bytes and a control buffer.
user_msghdr *make_header(const std::string &payload, int namelen = 0, size_t controllen = 0, u32 iovlen = 1)
{
    // Just one vector entry is placed, whatever iovlen says. A larger count suits only calls that
    // are refused on the count itself, such as 1025, one above the limit of 1024.
    iovec iov = {test_user::place(payload), u32(payload.size())};
    user_msghdr h = {};
    h.msg_iov = uplace_t(iov);
    h.msg_iovlen = iovlen;
    // Any value but 0 supplies a name, negative ones included. The buffer is 256 bytes, so a
    // stated length of 200 is backed by readable memory and the cut to 128 is due to the limit
    // alone.
    if (namelen) {
        h.msg_name = test_user::place(nullptr, 256);
        h.msg_namelen = namelen;
    }
    if (controllen) {
        h.msg_control = test_user::place(std::string(controllen, 'c'));
        h.msg_controllen = u32(controllen);
    }
    return uplace_t(h);
}

TEST_F(socket_env, sendmsg_bounds_names_vectors_and_control_buffers)
{
    with_family([] {
        int fd = new_socket();
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", 200), 0), 3);
        EXPECT_EQ(fam.sent_namelen.back(), 128) << "the name is cut to 128 bytes";
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", -1), 0), -EINVAL);
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", 0, 0, 1025), 0), -EMSGSIZE);
        // Baseline for the rest of the test: just the sends with 33 and 32 control bytes reach the
        // family before the count is compared, which gives sends + 2.
        int sends = fam.sends;
        // A control buffer past the stack's 32 bytes comes from option memory, in kernel memory.
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", 0, 33), 0), 3);
        EXPECT_EQ(fam.control_len.back(), 33u);
        EXPECT_FALSE(fam.control_user.back());
        EXPECT_GE(fam.omem_during_send.back(), 33);
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", 0, 32), 0), 3);
        EXPECT_EQ(fam.omem_during_send.back(), 0) << "32 bytes stay on the stack";
        const int optmem = init_net.optmem_max;
        // The charge must stay strictly below the limit, so with nothing else charged 33 bytes
        // fail against a limit of 33. The old value is put back at once, as the setting belongs to
        // the whole namespace.
        init_net.optmem_max = 33;
        EXPECT_EQ(__sys_sendmsg(fd, make_header("abc", 0, 33), 0), -ENOBUFS);
        init_net.optmem_max = optmem;
        EXPECT_EQ(fam.sends, sends + 2) << "a refused call sends nothing";
        // Unmapped header, vector and control pointers.
        EXPECT_EQ(__sys_sendmsg(fd, static_cast<user_msghdr *>(test_user::unmapped()), 0), -EFAULT);
        user_msghdr h = {};
        h.msg_iov = test_user::unmapped();
        h.msg_iovlen = 2;
        EXPECT_EQ(__sys_sendmsg(fd, uplace_t(h), 0), -EFAULT);
        user_msghdr c = uread<user_msghdr>(make_header("abc"));
        c.msg_control = test_user::unmapped();
        c.msg_controllen = 40;
        EXPECT_EQ(__sys_sendmsg(fd, uplace_t(c), 0), -EFAULT);
        // As a signed int this length is negative. It is refused for its size with -ENOBUFS,
        // although the pointer is unmapped too and would otherwise give -EFAULT.
        c.msg_controllen = 0x80000000u;
        EXPECT_EQ(__sys_sendmsg(fd, uplace_t(c), 0), -ENOBUFS);
        c.msg_controllen = 0;
        c.msg_name = test_user::unmapped();
        c.msg_namelen = 16;
        EXPECT_EQ(__sys_sendmsg(fd, uplace_t(c), 0), -EFAULT) << "an unmapped name";
        EXPECT_EQ(__sys_recvmsg(fd, static_cast<user_msghdr *>(test_user::unmapped()), 0), -EFAULT);
        EXPECT_EQ(fam.sends, sends + 2);
        EXPECT_EQ(fam.recvs, 0);
        EXPECT_EQ(atomic_read(&sock_from_file(fget(unsigned(fd)))->sk->sk_omem_alloc), 0);
        fput(fget(unsigned(fd)));
        // The internal flags are stripped; MSG_EOR comes only from sendmmsg headers.
        EXPECT_EQ(__sys_sendmsg(fd, make_header("z"), MSG_SPLICE_PAGES | MSG_MORE), 1);
        EXPECT_EQ(fam.sent_flags.back(), unsigned(MSG_MORE));
        close_now(fd);
    });
}

TEST_F(socket_env, bind_and_sendto_check_address_lengths)
{
    with_family([] {
        int fd = new_socket();
        void *addr = test_user::place(nullptr, 200);
        // 128 is the largest address the calls accept, so 129 is the first length too many. The
        // buffer is 200 bytes long, which rules out a fault as the reason for the refusals.
        for (int len : {-1, 129, 200})
            EXPECT_EQ(__sys_bind(fd, addr, len), -EINVAL) << len;
        EXPECT_EQ(__sys_bind(fd, addr, 128), 0);
        EXPECT_EQ(__sys_bind(fd, test_user::unmapped(), 16), -EFAULT);
        void *buf = test_user::place("pay");
        EXPECT_EQ(__sys_sendto(fd, buf, 3, 0, addr, 129), -EINVAL);
        EXPECT_EQ(__sys_sendto(fd, buf, 3, 0, test_user::unmapped(), 16), -EFAULT);
        EXPECT_EQ(fam.sends, 0);
        EXPECT_EQ(__sys_sendto(fd, buf, 3, 0, addr, 16), 3);
        EXPECT_EQ(fam.sent_namelen.back(), 16);
        EXPECT_EQ(__sys_bind(99, addr, 16), -EBADF);
        close_now(fd);
    });
}

// A vector of count entries, each sending "m" (one payload and vector shared by all).
mmsghdr *make_batch(unsigned count)
{
    // The header is built in user memory and read back, so that its pointers can be copied into
    // each entry. Sharing them works because a send only reads the payload; msg_len, which the
    // kernel writes, is separate in each entry.
    user_msghdr one = uread<user_msghdr>(make_header("m"));
    std::vector<mmsghdr> v(count);
    for (auto &e : v)
        e.msg_hdr = one;
    return static_cast<mmsghdr *>(test_user::place(v.data(), v.size() * sizeof(mmsghdr)));
}

TEST_F(socket_env, sendmmsg_sends_at_most_1024_and_counts_what_was_sent_before_a_failure)
{
    with_family([] {
        int fd = new_socket();
        mmsghdr *batch = make_batch(2000);
        // The count is cut to 1024 before the first send, which makes entry 1023 the last one.
        // MSG_BATCH announces that more will follow, so entries 0 to 1022 carry it and 1023 does
        // not.
        EXPECT_EQ(__sys_sendmmsg(fd, batch, 2000, 0), 1024);
        EXPECT_EQ(fam.sent.size(), 1024u);
        EXPECT_EQ(fam.sent_flags[0] & MSG_BATCH, unsigned(MSG_BATCH));
        EXPECT_EQ(fam.sent_flags[1023] & MSG_BATCH, 0u) << "the last goes with the caller's flags";
        EXPECT_EQ(uread<mmsghdr>(batch + 5).msg_len, 1u);
        fam.reset();
        // Index 1 is the second message: the first is already out, so the call returns 1 and hides
        // the error. With index 0 nothing has been sent and the error itself is returned.
        fam.fail_send_at = 1;
        EXPECT_EQ(__sys_sendmmsg(fd, make_batch(3), 3, 0), 1);
        fam.reset();
        fam.fail_send_at = 0;
        EXPECT_EQ(__sys_sendmmsg(fd, make_batch(3), 3, 0), -EIO);
        EXPECT_EQ(__sys_sendmmsg(fd, batch, 0, 0), 0);
        EXPECT_EQ(__sys_sendmmsg(fd, static_cast<mmsghdr *>(test_user::unmapped()), 2, 0), -EFAULT);
        close_now(fd);
    });
}

TEST_F(socket_env, recvmmsg_waits_for_one_and_defers_a_later_error)
{
    with_family([] {
        int fd = new_socket();
        std::vector<mmsghdr> v(4);
        for (auto &e : v) {
            // Unlike the send batch, each entry gets its own buffer, because received messages
            // would otherwise overwrite one another.
            iovec iov = {test_user::place(nullptr, 16), 16};
            e.msg_hdr.msg_iov = uplace_t(iov);
            e.msg_hdr.msg_iovlen = 1;
        }
        auto *vec = static_cast<mmsghdr *>(test_user::place(v.data(), v.size() * sizeof(mmsghdr)));
        fam.queue = {"one"};
        // Only one message is waiting. After the first receive the call stops blocking, so the
        // empty queue answers -EAGAIN, which ends the batch without leaving an error behind.
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 4, MSG_WAITFORONE, nullptr, nullptr), 1);
        EXPECT_EQ(uread<mmsghdr>(vec).msg_len, 3u);
        // Two messages, then an error: the count now, the error at the next call.
        fam.reset();
        fam.queue = {"a", "bb"};
        // Receives 0 and 1 deliver "a" and "bb" and receive 2 fails. The call returns 2 and keeps
        // the error on the sock; the next call hands it out before asking the family, so recvs
        // stays at 3.
        fam.fail_recv_at = 2;
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 4, 0, nullptr, nullptr), 2);
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 4, 0, nullptr, nullptr), -EIO);
        EXPECT_EQ(fam.recvs, 3) << "the parked error is returned without a receive";
        // A try-again after some messages is not kept.
        fam.reset();
        fam.queue = {"a"};
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 4, MSG_DONTWAIT, nullptr, nullptr), 1);
        fam.queue = {"b"};
        // Would return an error if the -EAGAIN that ended the previous batch had been kept on the
        // sock.
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 1, 0, nullptr, nullptr), 1);
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 0, 0, nullptr, nullptr), 0);
        EXPECT_EQ(__sys_recvmmsg(fd, static_cast<mmsghdr *>(test_user::unmapped()), 2, 0, nullptr, nullptr),
                  -EFAULT);
        // Nanoseconds must be below 1000000000, so 2000000000 makes the timeout invalid.
        old_timespec32 bad = {0, 2000000000};
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 1, 0, nullptr, uplace_t(bad)), -EINVAL);
        EXPECT_EQ(__sys_recvmmsg(fd, vec, 1, 0, nullptr, static_cast<old_timespec32 *>(test_user::unmapped())),
                  -EFAULT);
        close_now(fd);
    });
}

TEST_F(socket_env, socketcall_checks_its_call_number_and_argument_block)
{
    with_family([] {
        u32 args[6] = {TEST_FAMILY, SOCK_DGRAM, 0, 0, 0, 0};
        auto call = [](unsigned long nr, void *a) {
            pt_regs regs = {};
            regs.gpr[3] = nr;
            regs.gpr[4] = reinterpret_cast<unsigned long>(a);
            return sys_socketcall(&regs);
        };
        void *ua = test_user::place(args, sizeof args);
        // Call numbers run from 1 to 20; 0 and 21 are the nearest on either side.
        EXPECT_EQ(call(0, ua), -EINVAL);
        EXPECT_EQ(call(21, ua), -EINVAL);
        EXPECT_EQ(call(SYS_SOCKET, test_user::unmapped()), -EFAULT);
        // The socket call copies 12 bytes: a block whose fourth word faults still works.
        void *tight = test_user::place(args, 12, true);
        long fd = call(SYS_SOCKET, tight);
        EXPECT_GE(fd, 0);
        // The block holds 32-bit words, so the backlog of -1 arrives as 0xffffffff and is capped
        // as in the listen test.
        u32 lst[2] = {u32(fd), u32(-1)};
        EXPECT_EQ(call(SYS_LISTEN, test_user::place(lst, 8)), 0);
        EXPECT_EQ(fam.listen_backlog, init_net.somaxconn);
        close_now(fd);
    });
}

// ---- The generic sock -------------------------------------------------------------------------

std::vector<int> backlog_order;
// Packets are told apart by their length, which is what gets recorded. The callback owns the
// packet it is given and has to free it.
int record_backlog(sock *, skbuff *skb)
{
    backlog_order.push_back(int(skb->len));
    kfree_skb(skb);
    return 0;
}

// Shared by the test and the thread it starts. It lives on the test's stack, so the test has to
// see the thread end before it returns.
struct locker {
    sock *sk;
    bool locked = false;
    size_t seen_when_locked = 0;
};
int second_locker(void *p)
{
    auto *l = static_cast<locker *>(p);
    lock_sock(l->sk);
    l->locked = true;
    // Read while the lock is held. 3 means that the first owner's release worked through its whole
    // backlog before handing the lock over; a smaller number would mean that the second owner got
    // in too early.
    l->seen_when_locked = backlog_order.size();
    release_sock(l->sk);
    do_exit(0);
}

TEST_F(socket_env, a_second_locker_sleeps_until_release_which_runs_the_backlog_in_order)
{
    cred_test::as_process1([] {
        sock *sk = sk_alloc(&init_net, TEST_FAMILY, GFP_KERNEL, &test_proto, 0);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_backlog_rcv = record_backlog;
        backlog_order.clear();
        lock_sock(sk);
        locker l{sk};
        task_struct *t = test_kthread(second_locker, &l, true, "sk-locker");
        ASSERT_NE(t, nullptr);
        // Waits until the thread is really queued on the lock, for at most 100 ticks. Without this
        // the release could come before the thread had tried to lock, and the order of backlog and
        // second owner would not be tested.
        for (int i = 0; i < 100 && !waitqueue_active(&sk->sk_lock.wq); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(waitqueue_active(&sk->sk_lock.wq));
        EXPECT_FALSE(l.locked) << "the second locker sleeps";
        for (int len : {1, 2, 3}) {
            skbuff *skb = alloc_skb(64, GFP_KERNEL);
            skb_put(skb, unsigned(len));
            // The receive function gives back one reference when its last argument is true, so one
            // is taken for each packet. The later calls pass false and need none.
            sock_hold(sk);
            EXPECT_EQ(__sk_receive_skb(sk, skb, 0, 1, true), 0);
        }
        EXPECT_TRUE(backlog_order.empty()) << "queued while owned";
        EXPECT_GT(sk->sk_backlog.len, 0);
        release_sock(sk);
        EXPECT_EQ(backlog_order, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(sk->sk_backlog.len, 0);
        for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(test_kthread_ended(t));
        EXPECT_TRUE(l.locked);
        EXPECT_EQ(l.seen_when_locked, 3u) << "the backlog ran before the second owner got the lock";
        put_task_struct(t);
        // Not owned: straight to the callback.
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        skb_put(skb, 9);
        EXPECT_EQ(__sk_receive_skb(sk, skb, 0, 1, false), 0);
        EXPECT_EQ(backlog_order.back(), 9);
        // Past the receive buffer: dropped and counted.
        sk->sk_rcvbuf = 0;
        // One byte in use against a buffer of 0 makes the sock count as full without queuing a
        // real packet.
        atomic_set(&sk->sk_rmem_alloc, 1);
        skb = alloc_skb(64, GFP_KERNEL);
        EXPECT_EQ(__sk_receive_skb(sk, skb, 0, 1, false), 0);
        EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
        // The byte was made up, so no packet will ever give it back. The counter is cleared by
        // hand before the sock is freed.
        atomic_set(&sk->sk_rmem_alloc, 0);
        sock_put(sk);
    });
}

TEST_F(socket_env, a_sock_lives_until_the_packet_holding_write_memory_is_freed)
{
    cred_test::as_process1([] {
        sock *sk = sk_alloc(&init_net, TEST_FAMILY, GFP_KERNEL, &test_proto, 0);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_destruct = test_destruct;
        destructed = 0;
        int before = sock_inuse_get(&init_net);
        // The sock itself accounts for 1 in sk_wmem_alloc, so this makes 2. The last sock_put
        // takes away the sock's share and leaves 1; only the sk_free below brings it to 0 and
        // destroys the sock. The in-use count follows the destruction, not the last reference.
        refcount_inc(&sk->sk_wmem_alloc); // a packet in flight
        sock_put(sk);
        EXPECT_EQ(destructed, 0) << "the packet still holds it";
        EXPECT_EQ(sock_inuse_get(&init_net), before);
        sk_free(sk); // the packet's destructor
        EXPECT_EQ(destructed, 1);
        EXPECT_EQ(sock_inuse_get(&init_net), before - 1);
    });
}

TEST_F(socket_env, a_clone_whose_filter_cannot_be_charged_fails_without_the_parents_destructor)
{
    cred_test::as_process1([] {
        sock *sk = sk_alloc(&init_net, TEST_FAMILY, GFP_KERNEL, &test_proto, 0);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_destruct = test_destruct;
        destructed = 0;
        auto *prog = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
        // Only the length matters: it sets the size charged to a clone. The program is otherwise
        // zeroed and is not run here.
        prog->len = 100;
        auto *fp = static_cast<sk_filter *>(kzalloc(sizeof(sk_filter), GFP_KERNEL));
        refcount_set(&fp->refcnt, 1);
        fp->prog = prog;
        sk->sk_attached_filter = fp;
        const int inuse = sock_inuse_get(&init_net);
        const int optmem = init_net.optmem_max;
        // Set to exactly the filter's charge, which is one too little since the sum has to stay
        // below the limit. The clone is thus refused at the filter step, after the sock has been
        // copied, which is the path under test.
        init_net.optmem_max = int(bpf_prog_size(100)); // the charge must stay below it
        EXPECT_EQ(sk_clone_lock(sk, GFP_KERNEL), nullptr);
        // The half-made copy had taken over the parent's destructor pointer. Running it would
        // release things the copy never owned, so the failure path must leave this count at 0.
        EXPECT_EQ(destructed, 0);
        EXPECT_EQ(refcount_read(&fp->refcnt), 1u);
        EXPECT_EQ(sock_inuse_get(&init_net), inuse);
        init_net.optmem_max = optmem;
        sock *child = sk_clone_lock(sk, GFP_KERNEL);
        ASSERT_NE(child, nullptr);
        // sk_clone_lock returns the child with its spinlock held, and so with preemption off. This
        // balances the count, as the test never unlocks the child.
        preempt_enable(); // the clone's spin part
        EXPECT_EQ(refcount_read(&fp->refcnt), 2u);
        EXPECT_EQ(atomic_read(&child->sk_omem_alloc), int(bpf_prog_size(100)));
        EXPECT_EQ(refcount_read(&child->sk_refcnt), 2u);
        EXPECT_EQ(child->sk_socket, nullptr);
        // A new clone carries two references, so two puts are needed; the second frees it, runs
        // the inherited destructor and drops its share of the filter, which brings the filter's
        // count from 2 back to 1.
        sock_put(child);
        sock_put(child);
        EXPECT_EQ(destructed, 1) << "the copy's own destructor";
        EXPECT_EQ(refcount_read(&fp->refcnt), 1u);
        // The parent's filter is its own: no program to release.
        sk->sk_attached_filter = nullptr;
        // Filter and program came from kzalloc and not from the filter code, so the test frees
        // them itself. The parent's pointer is cleared first, or freeing the sock would release
        // the filter again.
        kfree(fp);
        kfree(prog);
        sock_put(sk);
    });
}

// ---- Protocols and shared checks --------------------------------------------------------------

TEST_F(socket_env, the_in_use_index_runs_out_at_64_protocols)
{
    cred_test::as_process1([] {
        std::vector<proto *> made;
        int err = 0;
        test_log::clear();
        // The bound of 70 lies above the limit of 64, so the loop ends even if registration never
        // refuses.
        while (made.size() < 70) {
            auto *p = new proto{};
            snprintf(p->name, sizeof p->name, "P%zu", made.size());
            p->obj_size = sizeof(sock);
            err = proto_register(p, 0);
            if (err) {
                delete p;
                break;
            }
            made.push_back(p);
        }
        EXPECT_EQ(err, -ENOSPC);
        // Holds only if test_proto is the sole protocol registered beforehand. One left behind by
        // another test would take an index and make this count come out short.
        EXPECT_EQ(made.size() + 1, size_t(PROTO_INUSE_NR)) << "the test protocol holds one index";
        EXPECT_NE(test_log::plain().find("sock: PROTO_INUSE_NR exhausted"), std::string::npos);
        for (proto *p : made) {
            // Unregister before delete: a registered protocol is linked into the kernel's list,
            // which would otherwise point at freed memory.
            proto_unregister(p);
            delete p;
        }
        auto *again = new proto{};
        strcpy(again->name, "AGAIN");
        EXPECT_EQ(proto_register(again, 0), 0) << "indexes come back";
        proto_unregister(again);
        delete again;
    });
}

// The protocols file of the reader's namespace, through a proc instance of the test's own.
std::string protocols_text()
{
    // The proc instance is mounted at the first call and kept for the rest of the run, so repeated
    // calls share it.
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    struct file *f = file_open_root(&root, "self/net/protocols", O_RDONLY, 0);
    // An open error is returned as text and not asserted, since the function has a result to give.
    // The caller's checks then fail and print the error number.
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string out;
    char buf[512];
    loff_t pos = 0;
    // One read may return less than the whole file, so reading goes on until 0, the end, or a
    // negative error. An error in the middle therefore looks like a short file.
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    fput(f);
    task_work_run();
    return out;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

long accounted_pages;
// Registration looks only at whether the pointer is set, so the three numbers have no bearing on
// the results.
long accounted_limits[3] = {10, 20, 30};
int accounted_fw_alloc;
unsigned long accounted_pressure;
// These three do nothing; being present is enough to turn their columns in the protocols file to
// "y".
void accounted_close(sock *, long) {}
int accounted_hash(sock *) { return 0; }
void accounted_unhash(sock *) {}

TEST_F(socket_env, the_protocols_file_lists_each_protocol_newest_first_under_the_header)
{
    cred_test::as_process1([] {
        // A protocol with page accounting and a pressure flag, registered after the test one.
        static atomic_long_t pages;
        atomic_long_set(&pages, 5);
        proto acc = {};
        strcpy(acc.name, "SKACCT");
        acc.obj_size = 200;
        acc.max_header = 64;
        acc.memory_allocated = &pages;
        acc.sysctl_mem = accounted_limits;
        acc.per_cpu_fw_alloc = &accounted_fw_alloc;
        acc.memory_pressure = &accounted_pressure;
        acc.close = accounted_close;
        acc.hash = accounted_hash;
        acc.unhash = accounted_unhash;
        // A copy of a complete protocol with one member taken away at a time, so each refusal can
        // come only from the member named in its message.
        proto bad = acc;
        strcpy(bad.name, "SKBAD");
        bad.sysctl_mem = nullptr;
        test_log::clear();
        EXPECT_EQ(proto_register(&bad, 0), -EINVAL);
        EXPECT_NE(test_log::plain().find("sock: SKBAD: missing sysctl_mem"), std::string::npos);
        bad.sysctl_mem = accounted_limits;
        bad.per_cpu_fw_alloc = nullptr;
        EXPECT_EQ(proto_register(&bad, 0), -EINVAL);
        EXPECT_NE(test_log::plain().find("sock: SKBAD: missing per_cpu_fw_alloc"), std::string::npos);
        ASSERT_EQ(proto_register(&acc, 0), 0);
        // Raises the count without making sockets, to give the sockets column a known 2. The same
        // amount is taken off at the end, as later tests compare this namespace's counts.
        sock_prot_inuse_add(&init_net, &test_proto, 2);

        std::string text = protocols_text();
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at + 1));
        // The header, SKACCT and SKTEST. Any other protocol still registered would add a line.
        ASSERT_EQ(lines.size(), 3u) << text;
        // The header, byte for byte.
        EXPECT_EQ(lines[0], "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh "
                            "ss gs se re bi br ha uh gp em\n");
        // Newest first: pages counted and a pressure flag, no slab; close, hash and unhash only.
        EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"SKACCT", "200", "0", "5", "no", "64", "no", "kernel",
                                                             "y", "n", "n", "n", "n", "n", "n", "n", "n", "n", "n",
                                                             "n", "n", "n", "y", "y", "n", "n"}));
        // No accounting: -1 pages and "NI"; its own slab; two sockets in use here.
        EXPECT_EQ(words(lines[2]), (std::vector<std::string>{"SKTEST", std::to_string(sizeof(test_sock)), "2", "-1",
                                                             "NI", "7", "yes", "kernel", "n", "n", "n", "n", "n", "n",
                                                             "n", "n", "n", "n", "n", "n", "n", "n", "n", "n", "n",
                                                             "n"}));
        // The columns sit where the line's format puts them: the name in 9, the method letters
        // two wide after a space each, as wide as the header.
        EXPECT_EQ(lines[2].substr(0, 10), "SKTEST    ");
        // Each method takes three characters, two of width after a space, so the last two methods
        // and the newline make 7.
        EXPECT_EQ(lines[2].substr(lines[2].size() - 7), "  n  n\n");
        EXPECT_EQ(lines[2].size(), lines[0].size()) << lines[2];
        accounted_pressure = 1;
        // A count kept in parts can drop below zero for a while. It is shown as 0, because -1 in
        // this column already means that the protocol does no accounting.
        atomic_long_set(&pages, -3);
        text = protocols_text();
        // Cut from the first match to the end of the text, so the first words belong to the SKACCT
        // line: 3 is the memory column and 4 the pressure column.
        std::vector<std::string> w = words(text.substr(text.find("SKACCT")));
        EXPECT_EQ(w[3], "0") << "a negative page count reads as 0";
        EXPECT_EQ(w[4], "yes");
        accounted_pressure = 0;
        sock_prot_inuse_add(&init_net, &test_proto, -2);
        // acc lives on this stack frame, so it has to leave the kernel's list before the function
        // returns.
        proto_unregister(&acc);
        EXPECT_EQ(protocols_text().find("SKACCT"), std::string::npos);
    });
}

TEST_F(socket_env, priorities_above_6_and_a_second_device_binding_need_capabilities)
{
    cred_test::as_process1([] {
        sock *sk = sk_alloc(&init_net, TEST_FAMILY, GFP_KERNEL, &test_proto, 0);
        sock_init_data(nullptr, sk);
        // The change applies to the running task. From here to restore_init_creds only the
        // unprivileged rules count: priorities up to 6, and a binding only while the sock has
        // none.
        cred_test::commit_changed(cred_test::make_unprivileged);
        EXPECT_TRUE(sk_set_prio_allowed(sk, 6));
        EXPECT_FALSE(sk_set_prio_allowed(sk, 7));
        EXPECT_EQ(sock_bindtoindex(sk, 3, true), 0) << "the first binding";
        EXPECT_EQ(sock_bindtoindex(sk, 4, true), -EPERM);
        // A refused binding must leave the old one in place.
        EXPECT_EQ(sk->sk_bound_dev_if, 3);
        cred_test::restore_init_creds();
        EXPECT_TRUE(sk_set_prio_allowed(sk, 7));
        EXPECT_EQ(sock_bindtoindex(sk, 4, true), 0);
        sock_set_sndtimeo(sk, 2);
        // 2 seconds become 2000 ticks, so there are 1000 ticks to the second.
        EXPECT_EQ(sk->sk_sndtimeo, 2000);
        // 2147482 * 1000 = 2147482000 would still fit into 0x7FFFFFFF, which is 2147483647. The
        // cut-off lies just before the overflow, at 2147483647 / 1000 - 1 = 2147482, so from this
        // value on the timeout becomes the largest one, meaning no limit.
        sock_set_sndtimeo(sk, 2147482);
        EXPECT_EQ(sk->sk_sndtimeo, 0x7FFFFFFF);
        sock_put(sk);
    });
}

} // namespace
