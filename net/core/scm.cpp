// Control messages: entries written to a reader's control buffer, the socket-level entries of
// a send (descriptors only on Unix-domain sockets, credentials checked against the sender),
// and their delivery on receive, where descriptors that find no room are closed.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/io_uring.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/printk.h>
#include <vorel/scm.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

constexpr size_t CMSG_HDR = sizeof(cmsghdr);

// Gives the distance from one entry to the next: header plus payload, rounded up to the alignment.
// CMSG_LEN, the value stored in cmsg_len, leaves that padding out, so the two are not
// interchangeable.
size_t cmsg_space(size_t len) { return CMSG_ALIGN(CMSG_HDR + len); }

// Writes bytes at the control pointer + off (user or kernel memory): false on a fault.
bool ctl_write(msghdr *msg, size_t off, const void *src, size_t n)
{
    u8 *dst = static_cast<u8 *>(msg->msg_control) + off;
    if (msg->msg_control_is_user)
        return copy_to_user(dst, src, n) == 0;
    memcpy(dst, src, n);
    return true;
}

// Moves the control pointer and shrinks the remaining length together, so consecutive entries are
// placed one behind another. The caller must cap n at the length left, or the length would no
// longer describe the buffer.
void ctl_advance(msghdr *msg, size_t n)
{
    msg->msg_control = static_cast<u8 *>(msg->msg_control) + n;
    msg->msg_controllen -= n;
}

void scm_release_pid(scm_cookie *scm)
{
    put_pid(scm->pid);
    scm->pid = nullptr;
}

bool socket_is_unix(const socket *sock) { return sock->ops && sock->ops->family == AF_UNIX; }

bool file_is_unix_socket(struct file *f)
{
    socket *s = sock_from_file(f);
    return s && s->sk && s->sk->sk_family == AF_UNIX;
}

// Appends the files of one SCM_RIGHTS entry to the cookie's list, creating the list on first use;
// later entries of the same send add to it. Returns the number taken, 0 for an entry without a
// whole int, or an error. On an error the files already stored stay counted in the list, and the
// error path of __scm_send drops them.
int scm_fp_copy(const cmsghdr *cmsg, scm_fp_list **fplp)
{
    // The division drops a trailing partial int: a 10-byte payload yields two descriptors.
    // __scm_send has already checked that cmsg_len is at least CMSG_HDR, so the subtraction cannot
    // wrap.
    int num = int((cmsg->cmsg_len - CMSG_HDR) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    scm_fp_list *fpl = *fplp;
    if (!fpl) {
        fpl = static_cast<scm_fp_list *>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL_ACCOUNT));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->count_unix = 0;
        fpl->max = SCM_MAX_FD;
        fpl->user = nullptr;
        fpl->inflight = false;
        fpl->dead = false;
        fpl->edges = nullptr;
        INIT_LIST_HEAD(&fpl->vertices);
    }
    // The limit holds for the whole message, not for one entry, and is checked before the first
    // file is taken so that the loop cannot run past the array.
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    const u8 *fdp = reinterpret_cast<const u8 *>(CMSG_DATA(cmsg));
    for (int i = 0; i < num; i++) {
        int fd;
        memcpy(&fd, fdp + size_t(i) * sizeof(int), sizeof(fd));
        if (fd < 0)
            return -EBADF;
        struct file *f = fget_raw(unsigned(fd));
        if (!f)
            return -EBADF;
        // An io_uring instance passed around could hold a reference to its own file.
        if (io_is_uring_fops(f)) {
            fput(f);
            return -EINVAL;
        }
        if (file_is_unix_socket(f))
            fpl->count_unix++;
        // The count rises only once the reference is stored, so __scm_destroy drops exactly the
        // files that are held.
        fpl->fp[fpl->count++] = f;
    }
    if (!fpl->user)
        fpl->user = get_uid(current_cred()->user);
    return num;
}

// Accepts claimed credentials when the pid, the uid and the gid are each either the sender's own
// or covered by a capability. Ids are read in the sender's user namespace: one without a mapping
// gives -EINVAL, a mapped one that is not permitted -EPERM. For example, a sender with uid 1000
// and euid 0 may claim uid 1000 or 0 as its own, while 1001 needs CAP_SETUID.
int scm_check_creds(const ucred *creds)
{
    const cred *c = current_cred();
    kuid_t uid = make_kuid(c->user_ns, creds->uid);
    kgid_t gid = make_kgid(c->user_ns, creds->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    if ((creds->pid == u32(__task_pid_nr_ns(current, PIDKIND_TGID, nullptr)) ||
         ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
        (uid == c->uid || uid == c->euid || uid == c->suid || ns_capable_setid(c->user_ns, CAP_SETUID)) &&
        (gid == c->gid || gid == c->egid || gid == c->sgid || ns_capable_setid(c->user_ns, CAP_SETGID)))
        return 0;
    return -EPERM;
}

int scm_credentials(const cmsghdr *cmsg, scm_cookie *p)
{
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred)))
        return -EINVAL;
    ucred creds;
    memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));
    int err = scm_check_creds(&creds);
    if (err)
        return err;
    // A pid already in the cookie is kept when its number, as the sender sees it, is the claimed
    // one; otherwise it is looked up and replaced.
    if (!p->pid || u32(pid_vnr(p->pid)) != creds.pid) {
        pid *found = find_get_pid(int(creds.pid));
        if (!found)
            return -ESRCH;
        // Registration comes before the swap: if it fails, only the new reference is dropped and
        // the cookie keeps the pid it had.
        err = pidfs_register_pid(found);
        if (err) {
            put_pid(found);
            return err;
        }
        put_pid(p->pid);
        p->pid = found;
    }
    p->creds.pid = creds.pid;
    user_namespace *ns = current_user_ns();
    kuid_t uid = make_kuid(ns, creds.uid);
    kgid_t gid = make_kgid(ns, creds.gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    p->creds.uid = uid;
    p->creds.gid = gid;
    return 0;
}

} // namespace

// Writes one entry and moves past it. Lack of room is not an error: the result is still 0, with
// MSG_CTRUNC set and either nothing written, when not even the header fits, or a shortened
// payload. Only a failed copy returns -EFAULT, and then the control pointer has not moved.
int put_cmsg(msghdr *msg, int level, int type, int len, const void *data)
{
    if (!msg->msg_control || msg->msg_controllen < CMSG_HDR) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    size_t cmlen = CMSG_LEN(size_t(len));
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }
    // The header carries the shortened length, so the reader can tell how much payload is valid:
    // 12 bytes of data with room for the header and 8 bytes are stored with a cmsg_len of header
    // plus 8.
    cmsghdr h = {u32(cmlen), level, type};
    if (!ctl_write(msg, 0, &h, CMSG_HDR) || !ctl_write(msg, CMSG_HDR, data, cmlen - CMSG_HDR))
        return -EFAULT;
    size_t space = cmsg_space(size_t(len));
    // The last entry may fit without its trailing padding, so the step is capped at what is left
    // and the length ends at 0 instead of wrapping.
    ctl_advance(msg, space < msg->msg_controllen ? space : msg->msg_controllen);
    return 0;
}

// Refuses up front what put_cmsg would truncate, so on -ETOOSMALL nothing is written and
// MSG_CTRUNC is not set. Room for the trailing padding is not required.
int put_cmsg_notrunc(msghdr *msg, int level, int type, int len, const void *data)
{
    if (!msg->msg_control_is_user || !msg->msg_control || msg->msg_controllen < CMSG_LEN(size_t(len)))
        return -ETOOSMALL;
    return put_cmsg(msg, level, type, len, data);
}

void __scm_destroy(scm_cookie *scm)
{
    scm_fp_list *fpl = scm->fp;
    if (!fpl)
        return;
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    if (fpl->user)
        free_uid(fpl->user);
    kfree(fpl);
}

// Walks the entries in place, so the control buffer must already be in kernel memory. Entries of
// other levels are stepped over. On failure the files and the pid gathered so far are released and
// cleared from the cookie, leaving the caller nothing to undo.
int __scm_send(socket *sock, msghdr *msg, scm_cookie *p)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    int err = 0;
    while (total - at >= CMSG_HDR) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        if (cmsg->cmsg_len < CMSG_HDR || cmsg->cmsg_len > total - at) {
            err = -EINVAL;
            goto error;
        }
        if (cmsg->cmsg_level == SOL_SOCKET) {
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                if (!socket_is_unix(sock)) {
                    err = -EINVAL;
                    goto error;
                }
                err = scm_fp_copy(cmsg, &p->fp);
                if (err < 0)
                    goto error;
                break;
            case SCM_CREDENTIALS:
                err = scm_credentials(cmsg, p);
                if (err)
                    goto error;
                break;
            default:
                err = -EINVAL;
                goto error;
            }
        }
        at += CMSG_ALIGN(cmsg->cmsg_len);
        // Rounding can step past the end when the last entry lacks its padding: with 8-byte
        // alignment, 30 bytes left and a cmsg_len of 30, the step is 32. Without this exit total -
        // at would wrap and the loop would read beyond the buffer.
        if (at > total)
            break;
    }
    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;
error:
    __scm_destroy(p);
    scm_release_pid(p);
    return err;
}

void scm_detach_fds(msghdr *msg, scm_cookie *scm)
{
    if (WARN_ON_ONCE(!msg->msg_control_is_user))
        return;
    unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    size_t left = msg->msg_controllen;
    // Only whole ints count: a header plus 14 bytes has room for three descriptors.
    int room = left > CMSG_HDR ? int((left - CMSG_HDR) / sizeof(int)) : 0;
    int fdmax = room < scm->fp->count ? room : scm->fp->count;
    auto *cmsg = static_cast<u8 *>(msg->msg_control);
    int *cmsg_data = reinterpret_cast<int *>(cmsg + CMSG_HDR);
    int i = 0;
    for (; i < fdmax; i++) {
        int err = receive_fd(scm->fp->fp[i], cmsg_data + i, o_flags);
        if (err < 0)
            break;
    }
    // The header is written after the descriptors because its length depends on how many were
    // really installed, which can be fewer than fdmax.
    if (i > 0) {
        size_t cmlen = CMSG_LEN(size_t(i) * sizeof(int));
        cmsghdr h = {u32(cmlen), SOL_SOCKET, SCM_RIGHTS};
        if (!copy_to_user(cmsg, &h, CMSG_HDR)) {
            size_t space = cmsg_space(size_t(i) * sizeof(int));
            ctl_advance(msg, space < left ? space : left);
        }
    }
    if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;
    // Files not installed are closed with the list.
    __scm_destroy(scm);
}

// Copies the used part of the list and takes its own reference on each file and on the user, so
// both lists can be destroyed independently. Setting max to the count makes the copy full:
// scm_fp_copy would refuse to add to it. A null result means either a null list or a failed
// allocation.
scm_fp_list *scm_fp_dup(scm_fp_list *fpl)
{
    if (!fpl)
        return nullptr;
    size_t used = offsetof(scm_fp_list, fp) + size_t(fpl->count) * sizeof(fpl->fp[0]);
    auto *n = static_cast<scm_fp_list *>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL_ACCOUNT));
    if (!n)
        return nullptr;
    memcpy(n, fpl, used);
    for (int i = 0; i < fpl->count; i++)
        get_file(fpl->fp[i]);
    n->max = n->count;
    n->user = get_uid(fpl->user);
    // The byte copy also brought over the source's edges pointer and list links, which must not be
    // shared between two lists.
    n->inflight = false;
    n->edges = nullptr;
    INIT_LIST_HEAD(&n->vertices);
    return n;
}

namespace {

// Returns false when there is no control buffer, with the cookie already emptied. On true the pid
// is still held, because scm_recv_unix may need it for the pidfd entry, and the caller must
// release it.
bool __scm_recv_common(sock *sk, msghdr *msg, scm_cookie *scm)
{
    if (!msg->msg_control) {
        if ((sk->sk_scm_flags & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD)) || (scm->fp && scm->fp->count))
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        scm_release_pid(scm);
        return false;
    }
    if (sk->sk_scm_flags & SK_SCM_CREDENTIALS) {
        user_namespace *ns = current_user_ns();
        // Ids without a mapping in the reader's user namespace are reported as the overflow id
        // instead of failing the receive.
        ucred ucreds = {scm->creds.pid, from_kuid_munged(ns, scm->creds.uid), from_kgid_munged(ns, scm->creds.gid)};
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, int(sizeof(ucreds)), &ucreds);
    }
    if (scm->fp)
        scm_detach_fds(msg, scm);
    return true;
}

void scm_pidfd_recv(msghdr *msg, scm_cookie *scm)
{
    if (msg->msg_controllen < CMSG_SPACE(sizeof(int))) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    if (!scm->pid)
        return;
    struct file *pidfd_file = nullptr;
    int pidfd = pidfd_prepare(scm->pid, PIDFD_STALE, &pidfd_file);
    // At this point the descriptor number is only reserved. It is written to the reader before
    // fd_install, because an installed descriptor is visible to other threads and can no longer
    // simply be taken back.
    if (put_cmsg(msg, SOL_SOCKET, SCM_PIDFD, int(sizeof(int)), &pidfd) || msg->msg_flags & MSG_CTRUNC) {
        if (pidfd_file) {
            put_unused_fd(unsigned(pidfd));
            fput(pidfd_file);
        }
        return;
    }
    if (pidfd_file)
        fd_install(unsigned(pidfd), pidfd_file);
}

} // namespace

void scm_recv(socket *sock, msghdr *msg, scm_cookie *scm, int)
{
    if (__scm_recv_common(sock->sk, msg, scm))
        scm_release_pid(scm);
}

void scm_recv_unix(socket *sock, msghdr *msg, scm_cookie *scm, int)
{
    if (!__scm_recv_common(sock->sk, msg, scm))
        return;
    if (sock->sk->sk_scm_flags & SK_SCM_PIDFD)
        scm_pidfd_recv(msg, scm);
    scm_release_pid(scm);
}

} // namespace vorel
