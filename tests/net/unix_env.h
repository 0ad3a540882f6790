// The local (Unix-domain) family's test fixture and helpers: the family started once per
// program, sockets and pairs made through the system calls, sends and receives through user
// memory, and descriptor passing.
#pragma once

#include "net/net_env.h"
#include "net/sock_family.h"

#include <uapi/vorel/un.h>
#include <vorel/af_unix.h>
#include <vorel/scm.h>
#include <vorel/task_work.h>

#include <string>
#include <utility>
#include <vector>

namespace unix_test {

using namespace vorel;
using namespace sock_test;

struct unix_family : family_env {
    void SetUp() override
    {
        family_env::SetUp();
        net_test::ensure_net_sysctls();
        static bool started;
        if (!started) {
            started = true;
            ASSERT_EQ(af_unix_init(), 0);
        } else if (!sock_is_registered(AF_UNIX)) {
            ASSERT_EQ(sock_register(&unix_family_ops), 0);
        }
    }
    // The test family of the other socket tests takes the number again after these.
    void TearDown() override
    {
        sock_unregister(AF_UNIX);
        family_env::TearDown();
    }
};

// Every queued collection and deferred file release done.
inline void settle()
{
    for (int i = 0; i < 8; i++) {
        unix_gc_flush();
        task_work_run();
        wq_test::flush_fputs();
    }
}

// An address in user memory: family 1 and the given name bytes.
struct uaddr {
    void *u;
    int len;
};
inline uaddr un_addr(const std::string &name, u16 family = AF_UNIX)
{
    sockaddr_un a = {};
    a.sun_family = family;
    memcpy(a.sun_path, name.data(), name.size());
    return {test_user::place(&a, sizeof a), int(2 + name.size())};
}

inline int sock(int type) { return __sys_socket(AF_UNIX, type, 0); }

inline std::pair<int, int> pair(int type)
{
    int sv[2] = {-1, -1};
    void *u = test_user::place(sv, sizeof sv);
    EXPECT_EQ(__sys_socketpair(AF_UNIX, type, 0, static_cast<int *>(u)), 0);
    auto got = uget<std::pair<int, int>>(u);
    return got;
}

inline int send(int fd, const std::string &data, unsigned flags = MSG_DONTWAIT | MSG_NOSIGNAL, const uaddr *to = nullptr)
{
    void *u = test_user::place(data.data(), data.size() ? data.size() : 1);
    return __sys_sendto(fd, u, data.size(), flags, to ? to->u : nullptr, to ? to->len : 0);
}

// A receive of up to n bytes: the result and the bytes.
inline std::pair<int, std::string> recv(int fd, size_t n, unsigned flags = MSG_DONTWAIT)
{
    void *u = test_user::place(nullptr, n ? n : 1);
    int r = __sys_recvfrom(fd, u, n, flags, nullptr, nullptr);
    return {r, r > 0 ? test_user::read(u, size_t(r)) : std::string()};
}

inline std::string name_of(int fd, int *len)
{
    void *ua = test_user::place(nullptr, sizeof(sockaddr_un));
    int l = int(sizeof(sockaddr_un));
    void *ul = uput(l);
    EXPECT_EQ(__sys_getsockname(fd, ua, static_cast<int *>(ul), 0), 0);
    *len = uget<int>(ul);
    return test_user::read(ua, size_t(*len));
}

// A sendmsg of one byte carrying the descriptors.
inline int send_fds(int fd, const std::vector<int> &fds)
{
    std::string ctl(CMSG_SPACE(fds.size() * sizeof(int)), '\0');
    cmsghdr h = {u32(CMSG_LEN(fds.size() * sizeof(int))), SOL_SOCKET, SCM_RIGHTS};
    memcpy(&ctl[0], &h, sizeof h);
    memcpy(&ctl[sizeof h], fds.data(), fds.size() * sizeof(int));
    void *uctl = test_user::place(ctl);
    char byte = 'f';
    iovec iov = {test_user::place(&byte, 1), 1};
    user_msghdr m = {nullptr, 0, test_user::place(&iov, sizeof iov), 1, uctl, u32(ctl.size()), 0};
    return int(__sys_sendmsg(fd, static_cast<user_msghdr *>(uput(m)), MSG_DONTWAIT));
}

} // namespace unix_test
