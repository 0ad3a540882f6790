// Control messages: the writer of a reader's control entries, the socket-level messages of a
// send that carry descriptors and credentials, and their delivery to the reader
// (net/core/scm.cpp).
#pragma once

#include <vorel/list.h>
#include <vorel/net.h>
#include <vorel/uidgid.h>

namespace vorel {

struct file;
struct pid;
struct uid_cache;

// Descriptors one message may carry.
constexpr int SCM_MAX_FD = 253;

// The files of one SCM_RIGHTS send, charged to the sending user.
struct scm_fp_list {
    short count;
    short count_unix; // Unix sockets among them
    short max;
    bool inflight;
    bool dead;
    list_head vertices;
    void *edges;
    uid_cache *user;
    struct file *fp[SCM_MAX_FD];
};

struct scm_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

// The control-message state of one send or receive.
struct scm_cookie {
    ::vorel::pid *pid;
    scm_fp_list *fp;
    scm_creds creds;
};

// Appends an entry to the reader's control buffer (cut short, with MSG_CTRUNC, when it does
// not fit): 0 or -EFAULT.
int put_cmsg(msghdr *msg, int level, int type, int len, const void *data);
// The same for a user buffer with room for the whole entry, else -ETOOSMALL and nothing written.
int put_cmsg_notrunc(msghdr *msg, int level, int type, int len, const void *data);

// Collects the SCM_RIGHTS and SCM_CREDENTIALS entries of a send's (kernel) control buffer:
// 0, or an error with everything collected released.
int __scm_send(socket *sock, msghdr *msg, scm_cookie *scm);
// Installs the carried files as the reader's descriptors and writes their numbers; files that
// do not fit are closed and MSG_CTRUNC set.
void scm_detach_fds(msghdr *msg, scm_cookie *scm);
// A copy of the list holding its own file references, or NULL.
scm_fp_list *scm_fp_dup(scm_fp_list *fpl);
void __scm_destroy(scm_cookie *scm);
inline void scm_destroy(scm_cookie *scm)
{
    if (scm->fp)
        __scm_destroy(scm);
}
// The receive side of a netlink and of a Unix-domain socket: credentials, descriptors and
// (Unix only) the sender's pidfd, as the reading sock asked for them.
void scm_recv(socket *sock, msghdr *msg, scm_cookie *scm, int flags);
void scm_recv_unix(socket *sock, msghdr *msg, scm_cookie *scm, int flags);

} // namespace vorel
