// Control messages: put_cmsg's truncation, the descriptors and credentials of a send collected
// from its control buffer (limits, refusals, nothing held after a failure) and their delivery
// into a reader's descriptor table with room for fewer than were sent.
#include "net/sock_family.h"

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fcntl.h>
#include <vorel/pid.h>
#include <vorel/scm.h>
#include <vorel/user_namespace.h>

#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

// Builds control messages by hand, passes them to the send side and reads back what the receive
// side wrote to user memory. A control serialises entries for __scm_send, which fills an
// scm_cookie with file and pid references; scm_recv or scm_recv_unix then turns the cookie into
// messages in a reader's buffer and gives those references up. Where a test collects without
// delivering, it has to release them itself with __scm_destroy or put_pid. File reference counts,
// taken before and after, show whether something is still held.
struct scm : family_env {};

// A reader's message whose control buffer is len bytes of user memory.
struct reader {
    // Kept apart from the message's own pointer, so header and data read from the start of the
    // buffer however far the message has been filled.
    void *ubuf;
    msghdr m = {};
    explicit reader(size_t len)
    {
        ubuf = test_user::place(nullptr, len ? len : 1);
        // A length of zero models a reader without a control buffer: memory is still placed, but
        // the message gets a null pointer.
        m.msg_control = len ? ubuf : nullptr;
        m.msg_control_is_user = true;
        m.msg_controllen = len;
    }
    cmsghdr header() const { return uget<cmsghdr>(ubuf); }
    std::string data(size_t off, size_t n) const { return test_user::read(static_cast<u8 *>(ubuf) + off, n); }
};

TEST_F(scm, put_cmsg_truncates_to_the_room_left_and_flags_it)
{
    with_families([] {
        u32 v = 0x11223344;
        // Twelve bytes hold the header and none of the data. The call still succeeds, and the
        // stored length is cut from 16 to 12 to match what was written.
        reader exact(12);
        EXPECT_EQ(put_cmsg(&exact.m, SOL_SOCKET, 99, 4, &v), 0);
        EXPECT_EQ(exact.header().cmsg_len, 12u);
        EXPECT_EQ(exact.header().cmsg_type, 99);
        EXPECT_TRUE(exact.m.msg_flags & MSG_CTRUNC);
        EXPECT_EQ(exact.m.msg_controllen, 0u);
        reader room(40);
        EXPECT_EQ(put_cmsg(&room.m, SOL_SOCKET, 5, 3, &v), 0);
        EXPECT_EQ(room.header().cmsg_len, 15u) << "the length says 12 + 3";
        // The entry is 15 bytes long but takes 16, and 40 - 16 = 24.
        EXPECT_EQ(room.m.msg_controllen, 24u) << "the space taken is aligned to 4";
        EXPECT_FALSE(room.m.msg_flags & MSG_CTRUNC);
        // One byte less than a header, so not even a truncated entry can be written.
        reader tiny(11);
        EXPECT_EQ(put_cmsg(&tiny.m, SOL_SOCKET, 5, 4, &v), 0);
        EXPECT_TRUE(tiny.m.msg_flags & MSG_CTRUNC);
        EXPECT_EQ(tiny.m.msg_controllen, 11u) << "nothing written";
        reader unmapped(0);
        unmapped.m.msg_control = test_user::unmapped();
        // The stated room is ample, so the failure comes from the copy to the unmapped address and
        // not from truncation.
        unmapped.m.msg_controllen = 64;
        EXPECT_EQ(put_cmsg(&unmapped.m, SOL_SOCKET, 5, 4, &v), -EFAULT);
        // The entry needs 12 + 4 = 16 bytes. Where put_cmsg would shorten it and return 0, this
        // variant refuses and leaves the room as it was.
        reader nt(15);
        EXPECT_EQ(put_cmsg_notrunc(&nt.m, SOL_SOCKET, 5, 4, &v), -ETOOSMALL);
        EXPECT_EQ(nt.m.msg_controllen, 15u);
    });
}

// A send's control buffer (kernel memory, as sendmsg copies it) of the given entries.
struct control {
    std::vector<u8> buf;
    // A non-zero len is written to the header in place of the true length, to forge malformed
    // entries; the space taken still follows n.
    void add(int level, int type, const void *data, size_t n, u32 len = 0)
    {
        size_t at = buf.size();
        // Growing by the aligned size puts the next header on a boundary, and resize fills the
        // padding with zeros.
        buf.resize(at + CMSG_ALIGN(sizeof(cmsghdr) + n));
        cmsghdr h = {len ? len : u32(sizeof(cmsghdr) + n), level, type};
        memcpy(buf.data() + at, &h, sizeof(h));
        // An empty vector may hand over a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n)
            memcpy(buf.data() + at + sizeof(h), data, n);
    }
    void rights(const std::vector<int> &fds) { add(SOL_SOCKET, SCM_RIGHTS, fds.data(), fds.size() * sizeof(int)); }
    int send(socket *sock, scm_cookie *c)
    {
        msghdr m = {};
        // The message is zeroed above, so its user-memory flag stays off and the buffer is read as
        // kernel memory.
        m.msg_control = buf.data();
        m.msg_controllen = buf.size();
        return __scm_send(sock, &m, c);
    }
};

long file_count(struct file *f) { return long(file_ref_count(&f->f_ref)); }

socket *socket_of(int fd)
{
    struct file *f = fget(unsigned(fd));
    socket *s = sock_from_file(f);
    // The reference is dropped before returning, so the socket pointer is good only while the
    // descriptor stays open.
    fput(f);
    return s;
}

TEST_F(scm, rights_carry_at_most_253_descriptors_and_a_failure_holds_nothing)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        int other = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        socket *sock = socket_of(fd);
        struct file *target = fget(unsigned(fd));
        // Taken after the test's own fget, so the baseline already includes that reference. Lists
        // repeat the one descriptor, which lets a single counter account for all of their entries.
        long base = file_count(target);
        auto fds = [&](int n) { return std::vector<int>(size_t(n), fd); };

        scm_cookie c = {};
        control ok;
        ok.rights(fds(253));
        EXPECT_EQ(ok.send(sock, &c), 0);
        ASSERT_NE(c.fp, nullptr);
        EXPECT_EQ(c.fp->count, 253);
        EXPECT_EQ(c.fp->count_unix, 253) << "each is a Unix-domain socket";
        EXPECT_EQ(file_count(target), base + 253);
        scm_fp_list *dup = scm_fp_dup(c.fp);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->max, 253);
        // The duplicate takes its own reference per entry: 2 * 253 = 506 on top of the baseline.
        EXPECT_EQ(file_count(target), base + 506);
        // Wrapping the duplicate in a cookie lets the ordinary destroy function release it.
        scm_cookie d = {nullptr, dup, {}};
        __scm_destroy(&d);
        __scm_destroy(&c);
        EXPECT_EQ(file_count(target), base);

        int closed = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        // Leaves a number that was valid a moment ago but has no file behind it.
        close_now(closed);
        struct bad {
            const char *what;
            control ctl;
            int ret;
        };
        std::vector<bad> cases;
        cases.push_back({"254 descriptors", {}, -EINVAL});
        cases.back().ctl.rights(fds(254));
        cases.push_back({"two entries of 200", {}, -EINVAL});
        // Either entry alone is under the limit; together they make 400, so the limit has to hold
        // across the whole message.
        cases.back().ctl.rights(fds(200));
        cases.back().ctl.rights(fds(200));
        cases.push_back({"a closed descriptor after open ones", {}, -EBADF});
        // Two references are already taken when the third lookup fails, so the error path has to
        // give them back.
        cases.back().ctl.rights({fd, fd, closed});
        cases.push_back({"a negative descriptor", {}, -EBADF});
        cases.back().ctl.rights({fd, -1});
        cases.push_back({"a length below the header", {}, -EINVAL});
        // A good entry comes first, so that a reference exists when the malformed one, whose
        // length of 11 is below the 12-byte header, is met.
        cases.back().ctl.rights({fd});
        cases.back().ctl.add(SOL_SOCKET, SCM_RIGHTS, &fd, 4, 11);
        cases.push_back({"a length past the buffer", {}, -EINVAL});
        // The entry occupies 16 bytes but claims 24, which reaches past the end of the buffer.
        cases.back().ctl.add(SOL_SOCKET, SCM_RIGHTS, &fd, 4, 24);
        cases.push_back({"an unknown type", {}, -EINVAL});
        cases.back().ctl.add(SOL_SOCKET, 3, &fd, 4);
        for (bad &b : cases) {
            scm_cookie e = {};
            EXPECT_EQ(b.ctl.send(sock, &e), b.ret) << b.what;
            EXPECT_EQ(e.fp, nullptr) << b.what;
            EXPECT_EQ(file_count(target), base) << b.what << ": no reference kept";
        }
        // Descriptors travel only on Unix-domain sockets (the netlink family refuses them too).
        scm_cookie e = {};
        control on_other;
        on_other.rights({fd});
        // The descriptor sent is a Unix-domain socket, yet the send fails: the family of the
        // sending socket decides.
        EXPECT_EQ(on_other.send(socket_of(other), &e), -EINVAL);
        EXPECT_EQ(file_count(target), base);
        // Entries of another level are skipped; an empty list is not kept.
        control skipped;
        skipped.add(0, SCM_RIGHTS, &fd, 4);
        skipped.rights({});
        EXPECT_EQ(skipped.send(sock, &e), 0);
        EXPECT_EQ(e.fp, nullptr);
        fput(target);
        close_now(other);
        close_now(fd);
    });
}

TEST_F(scm, stated_credentials_must_be_the_senders_unless_it_may_claim_others)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        socket *sock = socket_of(fd);
        auto send_creds = [&](ucred u, scm_cookie *c, u32 len = 0) {
            control ctl;
            ctl.add(SOL_SOCKET, SCM_CREDENTIALS, &u, sizeof(u), len);
            return ctl.send(sock, c);
        };
        scm_cookie c = {};
        EXPECT_EQ(send_creds({1, 0, 0}, &c), 0);
        EXPECT_EQ(c.creds.pid, 1u);
        ASSERT_NE(c.pid, nullptr);
        EXPECT_EQ(pid_vnr(c.pid), 1);
        // A successful send leaves a pid reference in the cookie. It is dropped here, and the
        // cookie is then cleared so that no stale pointer remains.
        put_pid(c.pid);
        c = {};
        // The full entry is 12 + 12 = 24 bytes, so a stated 20 cuts the credentials short.
        EXPECT_EQ(send_creds({1, 0, 0}, &c, 20), -EINVAL);
        EXPECT_EQ(send_creds({1, 0xffffffff, 0}, &c), -EINVAL) << "an unmappable uid";
        // The sender is still privileged at this point, so claiming a foreign pid is permitted and
        // the lookup is what fails.
        EXPECT_EQ(send_creds({999999, 0, 0}, &c), -ESRCH) << "a pid that does not exist";
        cred_test::commit_changed([](cred *k) {
            // The real, effective and saved ids all change, because a claim matching one of them
            // would be accepted. The capabilities go as well, since they permit claiming other
            // ids.
            k->uid = k->euid = k->suid = k->fsuid = kuid_t(1000);
            k->gid = k->egid = k->sgid = k->fsgid = kgid_t(1000);
            k->cap_effective = 0;
        });
        // This and the next two calls differ from the accepted {1, 1000, 1000} in one field each,
        // so each refusal has a single cause.
        EXPECT_EQ(send_creds({2, 1000, 1000}, &c), -EPERM) << "another process's pid";
        EXPECT_EQ(send_creds({1, 0, 1000}, &c), -EPERM) << "another uid";
        EXPECT_EQ(send_creds({1, 1000, 0}, &c), -EPERM) << "another gid";
        EXPECT_EQ(send_creds({1, 1000, 1000}, &c), 0);
        EXPECT_EQ(u32(c.creds.uid), 1000u);
        put_pid(c.pid);
        // The changed credentials must not leak into later work.
        cred_test::restore_init_creds();
        close_now(fd);
    });
}

TEST_F(scm, a_reader_with_room_for_two_of_three_descriptors_gets_two_and_the_third_is_closed)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        socket *sock = socket_of(fd);
        int a = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        int b = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        int third = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        // The test's own reference keeps the file alive, so its count can be read after the
        // descriptor is closed and the delivery is done.
        struct file *third_file = fget(unsigned(third));
        scm_cookie c = {};
        control ctl;
        ctl.rights({a, b, third});
        ASSERT_EQ(ctl.send(sock, &c), 0);
        EXPECT_EQ(c.fp->count_unix, 0);
        close_now(third);
        // Read after the close, so the drop of one seen later belongs to the delivery alone.
        long held = file_count(third_file);
        // Room for 12 + 8 = 20 bytes: a header and exactly two descriptors.
        reader r(CMSG_SPACE(2 * sizeof(int)));
        r.m.msg_flags = MSG_CMSG_CLOEXEC;
        scm_recv_unix(sock, &r.m, &c, 0);
        EXPECT_TRUE(r.m.msg_flags & MSG_CTRUNC);
        cmsghdr h = r.header();
        EXPECT_EQ(h.cmsg_len, CMSG_LEN(2 * sizeof(int)));
        EXPECT_EQ(h.cmsg_type, SCM_RIGHTS);
        // Delivery uses up the list, including the entry that did not fit, so no __scm_destroy is
        // needed.
        EXPECT_EQ(c.fp, nullptr);
        EXPECT_EQ(file_count(third_file), held - 1) << "the third file was closed";
        std::string fds = r.data(sizeof(cmsghdr), 2 * sizeof(int));
        for (int i = 0; i < 2; i++) {
            int got;
            memcpy(&got, fds.data() + i * sizeof(int), sizeof(int));
            // The reader asked for MSG_CMSG_CLOEXEC, which has to reach each installed descriptor.
            EXPECT_TRUE(get_close_on_exec(unsigned(got))) << got;
            struct file *f = fget(unsigned(got));
            // The numbers are new but must name the same files in the order sent. Both lookups
            // take a reference, hence the two fput calls below.
            EXPECT_EQ(f, fget(unsigned(i ? b : a)));
            fput(f);
            fput(f);
            close_now(got);
        }
        fput(third_file);
        close_now(a);
        close_now(b);
        close_now(fd);
    });
}

TEST_F(scm, a_reader_asking_for_credentials_without_a_control_buffer_learns_of_the_truncation)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        socket *sock = socket_of(fd);
        ASSERT_EQ(setopt(fd, SO_PASSCRED, 1), 0);
        // The cookie holds a counted pid reference. The receive call has to release it even when
        // nothing can be delivered, and the cleared pointer is the sign of that.
        scm_cookie c = {get_task_pid(current, PIDKIND_TGID), nullptr, {1, kuid_t(0), kgid_t(0)}};
        reader none(0);
        scm_recv(sock, &none.m, &c, 0);
        EXPECT_TRUE(none.m.msg_flags & MSG_CTRUNC);
        EXPECT_EQ(c.pid, nullptr);
        // With a buffer the credentials arrive.
        c = {get_task_pid(current, PIDKIND_TGID), nullptr, {1, kuid_t(0), kgid_t(0)}};
        reader r(64);
        scm_recv(sock, &r.m, &c, 0);
        EXPECT_FALSE(r.m.msg_flags & MSG_CTRUNC);
        EXPECT_EQ(r.header().cmsg_type, SCM_CREDENTIALS);
        // A 12-byte header and three 32-bit fields make 24.
        EXPECT_EQ(r.header().cmsg_len, 24u);
        ucred got;
        memcpy(&got, r.data(sizeof(cmsghdr), sizeof(got)).data(), sizeof(got));
        EXPECT_EQ(got.pid, 1u);
        // A pidfd for a Unix reader that asked, with room for it.
        ASSERT_EQ(setopt(fd, SO_PASSCRED, 0), 0);
        ASSERT_EQ(setopt(fd, SO_PASSPIDFD, 1), 0);
        c = {get_task_pid(current, PIDKIND_TGID), nullptr, {1, kuid_t(0), kgid_t(0)}};
        reader pr(CMSG_SPACE(sizeof(int)));
        scm_recv_unix(sock, &pr.m, &c, 0);
        EXPECT_EQ(pr.header().cmsg_type, SCM_PIDFD);
        int pidfd;
        memcpy(&pidfd, pr.data(sizeof(cmsghdr), sizeof(int)).data(), sizeof(int));
        EXPECT_GE(pidfd, 0);
        // Delivery installed a real descriptor in this process, so the test has to close it.
        close_now(pidfd);
        c = {get_task_pid(current, PIDKIND_TGID), nullptr, {1, kuid_t(0), kgid_t(0)}};
        // One byte short of the 12 + 4 = 16 that a descriptor entry needs, so the reader is told
        // of a truncation.
        reader small(15);
        scm_recv_unix(sock, &small.m, &c, 0);
        EXPECT_TRUE(small.m.msg_flags & MSG_CTRUNC);
        close_now(fd);
    });
}

} // namespace
