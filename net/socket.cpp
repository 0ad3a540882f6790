// Sockets: the socket object inside its "sockfs" inode, the table of protocol families,
// creation and release, the socket file operations and attributes, and the send and receive
// entry points every caller goes through; the socket system calls and socketcall.
#include <vorel/af_unix.h>
#include <vorel/busy_poll.h>
#include <vorel/capability.h>
#include <vorel/coredump.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <asm/ptrace.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/io_uring_cmd.h>
#include <vorel/libfs_dir.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/mutex.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/proc_ns.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/ptp_classify.h>
#include <vorel/spinlock.h>
#include <vorel/splice.h>
#include <vorel/string.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/xattr.h>
#include <uapi/vorel/xattr.h>

namespace vorel {

// ---- The sockfs inode record ------------------------------------------------------------------

namespace {

// The socket and its inode share one slab object, so container_of converts either way and both
// have one lifetime: dropping the last inode reference is what frees the socket.
struct sockfs_inode {
    // Null until a "user." attribute is first stored; most readers therefore have to cope with
    // null. The holder is a separate allocation that sock_evict_inode frees.
    simple_xattrs *xattrs;
    simple_xattr_limits xattr_limits;
    socket sock;
    inode vfs_inode;
};

constinit kmem_cache *sock_inode_cachep = nullptr;
// Set by sock_fs_init, which also takes a non-null value to mean that start-up is done. sock_alloc
// dereferences it without a test, so no socket can be made before then.
constinit vfsmount *sock_mnt = nullptr;

sockfs_inode *SOCKFS_I(inode *inode) { return container_of(inode, sockfs_inode, vfs_inode); }

} // namespace

inode *SOCK_INODE(socket *sock) { return &container_of(sock, sockfs_inode, sock)->vfs_inode; }
socket *SOCKET_I(inode *inode) { return &SOCKFS_I(inode)->sock; }

namespace {

inode *sock_alloc_inode(super_block *)
{
    auto *ei = static_cast<sockfs_inode *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // The slab constructor prepares only the embedded inode, and a recycled object still carries
    // its last user's values, so the socket fields are reset here. The type is not among them:
    // whoever allocates the socket has to set it.
    ei->xattrs = nullptr;
    simple_xattr_limits_init(&ei->xattr_limits);
    init_waitqueue_head(&ei->sock.wq.wait);
    ei->sock.wq.fasync_list = nullptr;
    ei->sock.wq.flags = 0;
    ei->sock.state = SS_UNCONNECTED;
    ei->sock.flags = 0;
    ei->sock.ops = nullptr;
    ei->sock.sk = nullptr;
    ei->sock.file = nullptr;
    return &ei->vfs_inode;
}

void sock_free_inode(inode *inode) { kmem_cache_free(sock_inode_cachep, SOCKFS_I(inode)); }

void sock_evict_inode(inode *inode)
{
    sockfs_inode *ei = SOCKFS_I(inode);
    if (ei->xattrs) {
        // Two steps because the list contents and the holder are separate allocations. Clearing
        // the pointer keeps the inode from referring to freed memory.
        simple_xattrs_free(ei->xattrs, nullptr);
        kfree(ei->xattrs);
        ei->xattrs = nullptr;
    }
    clear_inode(inode);
}

// Passed to kmem_cache_create as the constructor, so it runs when a slab object is set up and not
// at each allocation. Per-socket state belongs in sock_alloc_inode.
void sockfs_init_once(void *p) { inode_init_once(&static_cast<sockfs_inode *>(p)->vfs_inode); }

constexpr super_ops sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .free_inode = sock_free_inode,
    .evict_inode = sock_evict_inode,
    .statfs = simple_statfs,
};

// The name is built on request from the inode number, for example "socket:[4711]" for inode 4711.
// The dentry's stored name is something else: the protocol name that sockfs_xattr_get returns.
char *sockfs_dname(dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "socket:[%llu]", (unsigned long long)dentry->d_inode->i_ino);
}

constexpr dentry_ops sockfs_dentry_operations = {
    .dname = sockfs_dname,
};

// "system.sockprotoname": the name the socket file's dentry was made with, with its NUL.
int sockfs_xattr_get(const xattr_handler *, dentry *dentry, inode *, const char *, void *value, size_t size)
{
    const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
    size_t len = strlen(name) + 1;
    // A null value asks for the length alone. For the name "TCP" len is 4 with the NUL, so a size
    // of 3 gives -ERANGE and a size of 4 gets the whole string.
    if (value) {
        if (len > size)
            return -ERANGE;
        memcpy(value, name, len);
    }
    return int(len);
}

int sockfs_user_xattr_get(const xattr_handler *handler, dentry *, inode *inode, const char *suffix, void *value,
                          size_t size)
{
    sockfs_inode *ei = SOCKFS_I(inode);
    // Read once because a concurrent set may install the list at any moment; the test and the
    // lookup must use the same pointer.
    simple_xattrs *xattrs = READ_ONCE(ei->xattrs);
    if (!xattrs)
        return -ENODATA;
    return simple_xattr_get(xattrs, xattr_full_name(handler, suffix), value, size);
}

int sockfs_user_xattr_set(const xattr_handler *handler, mnt_idmap *, dentry *, inode *inode, const char *suffix,
                          const void *value, size_t size, int flags)
{
    sockfs_inode *ei = SOCKFS_I(inode);
    // The list is made on the first store, so sockets without attributes do not pay for one.
    simple_xattrs *xattrs = simple_xattrs_lazy_alloc(&ei->xattrs, value, flags);
    // Covers both a failed allocation and "no list". PTR_ERR of a null pointer is 0, so the second
    // case is returned as success.
    if (IS_ERR_OR_NULL(xattrs))
        return int(PTR_ERR(xattrs));
    return simple_xattr_set_limited(xattrs, &ei->xattr_limits, xattr_full_name(handler, suffix), value, size,
                                    flags);
}

// Refuses each direct store under the security prefix with -EAGAIN. The handler below has no get
// either.
int sockfs_security_xattr_set(const xattr_handler *, mnt_idmap *, dentry *, inode *, const char *, const void *,
                              size_t, int)
{
    return -EAGAIN;
}

constexpr xattr_handler sockfs_user_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = sockfs_user_xattr_get,
    .set = sockfs_user_xattr_set,
};

constexpr xattr_handler sockfs_security_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = nullptr,
    .set = sockfs_security_xattr_set,
};

constexpr char SOCKPROTONAME[] = "system.sockprotoname";

constexpr xattr_handler sockfs_xattr_handler = {
    .name = SOCKPROTONAME,
    .prefix = nullptr,
    .flags = 0,
    .list = nullptr,
    .get = sockfs_xattr_get,
    .set = nullptr,
};

// Ends in null because the array carries no length.
constexpr const xattr_handler *sockfs_xattr_handlers[] = {&sockfs_user_xattr_handler, &sockfs_security_xattr_handler,
                                                          &sockfs_xattr_handler, nullptr};

// The "user." names, then "system.sockprotoname" with its NUL.
ssize_t sockfs_listxattr(dentry *dentry, char *buffer, size_t size)
{
    sockfs_inode *ei = SOCKFS_I(dentry->d_inode);
    // With a null buffer this and the code below only add up lengths, so a caller can ask for the
    // size first and then call again with a buffer.
    ssize_t len = simple_xattr_list(dentry->d_inode, READ_ONCE(ei->xattrs), buffer, size);
    if (len < 0)
        return len;
    ssize_t used = len;
    if (buffer) {
        // The fixed name takes 21 bytes with its NUL. If the "user." names used 7 bytes, the
        // buffer must hold 28; at 27 the result is -ERANGE.
        if (size_t(used) + sizeof(SOCKPROTONAME) > size)
            return -ERANGE;
        memcpy(buffer + used, SOCKPROTONAME, sizeof(SOCKPROTONAME));
    }
    return used + ssize_t(sizeof(SOCKPROTONAME));
}

// The sock keeps its own copy of the owner in sk_uid, so a successful uid change on the inode is
// repeated there. If the sock is already gone the result is -ENOENT, although the inode has been
// changed by then.
int sockfs_setattr(mnt_idmap *idmap, dentry *dentry, iattr *iattr)
{
    int err = simple_setattr(idmap, dentry, iattr);
    if (!err && (iattr->ia_valid & IA_UID)) {
        socket *sock = SOCKET_I(dentry->d_inode);
        if (sock->sk)
            WRITE_ONCE(sock->sk->sk_uid, iattr->ia_uid);
        else
            err = -ENOENT;
    }
    return err;
}

constexpr inode_ops sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

// Supplies the inode, dentry and xattr tables before the mount is made, so that inodes allocated
// on it come from sock_alloc_inode.
int sockfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, SOCKFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_operations;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

constinit fs_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

} // namespace

// ---- Socket objects ---------------------------------------------------------------------------

socket *sock_alloc()
{
    // The caller gets a socket without type, ops, sock or file, and owns the inode reference. It
    // must either wrap the socket with sock_alloc_file or give it up with sock_release.
    inode *inode = new_inode(sock_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    socket *sock = SOCKET_I(inode);
    // This number is what sockfs_dname prints, so it is what identifies the socket in a listing of
    // open descriptors.
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFSOCK | 0777;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_op = &sockfs_inode_ops;
    return sock;
}

// Shared by two paths. sock_close passes the inode, to be locked, and the socket still has its
// file; sock_release passes null and, for a socket that never got a file, the inode reference is
// dropped here as well.
static void __sock_release(socket *sock, inode *inode)
{
    // Null ops means no protocol took over the socket, or the error paths of __sock_create cleared
    // them. Then there is neither a protocol release to run nor a module reference to drop.
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (ops) {
        // Saved first, because sock->ops is cleared before the module is put. The put comes last
        // since ops->release is code that belongs to that module.
        module *owner = ops->owner;
        // The lock spans both the protocol release and the clearing of sk, so code that holds the
        // inode lock does not see sk change under it.
        if (inode)
            inode_lock(inode);
        ops->release(sock);
        sock->sk = nullptr;
        if (inode)
            inode_unlock(inode);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq.fasync_list)
        pr_err("%s: fasync list not empty!\n", "__sock_release");
    // Without a file the socket itself stands for the inode reference. iput may free the whole
    // object, so nothing may touch sock afterwards. With a file, the reference goes when the file
    // is torn down.
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

// For sockets that have no file. Once sock_alloc_file has succeeded, fput on the file is the way
// to release.
void sock_release(socket *sock) { __sock_release(sock, nullptr); }

// Takes over the socket in either case. On success the file owns it and the last fput ends in
// sock_close; on failure it has already been released, so callers must not release it again.
struct file *sock_alloc_file(socket *sock, int flags, const char *dname)
{
    // The fallback is the name of the protocol that created the sock, or an empty name while there
    // is no sock. do_accept passes a name because its new socket has no sock yet.
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    struct file *file =
        alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
    if (IS_ERR(file)) {
        sock_release(sock);
        return file;
    }
    // Non-waiting I/O can be offered because sock_read_iter and sock_write_iter turn IOCB_NOWAIT
    // into MSG_DONTWAIT.
    file->f_mode |= FMODE_NOWAIT;
    file->f_mode = (file->f_mode & ~FMODE_FSNOTIFY_MASK) | FMODE_NONOTIFY_PERM;
    stream_open(SOCK_INODE(sock), file);
    // The two links belong together: private_data leads from the file to the socket, and
    // sock->file is used for the O_NONBLOCK tests and tells __sock_release who holds the inode.
    sock->file = file;
    file->private_data = sock;
    return file;
}

socket *sock_from_file(struct file *file)
{
    // The operations table serves as the type tag. private_data may be cast only after this test,
    // since other kinds of file store other things there.
    if (file->f_op == &socket_file_ops)
        return static_cast<socket *>(file->private_data);
    return nullptr;
}

// On success the file reference taken by fget stays with the caller, who must drop it with fput on
// sock->file. On failure nothing is held: a file that is not a socket is put here.
socket *sockfd_lookup(int fd, int *err)
{
    struct file *file = fget(unsigned(fd));
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    socket *sock = sock_from_file(file);
    if (!sock) {
        *err = -ENOTSOCK;
        fput(file);
    }
    return sock;
}

// 0 stands for both "not a socket" and "no sock", so the caller cannot tell them apart from an id
// that was not set.
unsigned int sock_file_napi_id(struct file *file)
{
    socket *sock = sock_from_file(file);
    if (!sock || !sock->sk)
        return 0;
    return READ_ONCE(sock->sk->sk_napi_id);
}

// ---- The family table -------------------------------------------------------------------------

namespace {

// Indexed by family number. Writers hold net_family_lock; __sock_create reads under RCU and pins
// the owner's module before it leaves the read section.
constinit const net_proto_family *net_families[NPROTO] = {};
DEFINE_SPINLOCK(net_family_lock);

// Used for log text only. The position is the family number, so an entry may not be moved or left
// out.
constexpr const char *pf_family_names[NPROTO] = {
    "PF_UNSPEC",    "PF_UNIX/PF_LOCAL", "PF_INET",     "PF_AX25",        "PF_IPX",        "PF_APPLETALK",
    "PF_NETROM",    "PF_BRIDGE",        "PF_ATMPVC",   "PF_X25",         "PF_INET6",      "PF_ROSE",
    "PF_DECnet",    "PF_NETBEUI",       "PF_SECURITY", "PF_KEY",         "PF_NETLINK/PF_ROUTE", "PF_PACKET",
    "PF_ASH",       "PF_ECONET",        "PF_ATMSVC",   "PF_RDS",         "PF_SNA",        "PF_IRDA",
    "PF_PPPOX",     "PF_WANPIPE",       "PF_LLC",      "PF_IB",          "PF_MPLS",       "PF_CAN",
    "PF_TIPC",      "PF_BLUETOOTH",     "PF_IUCV",     "PF_RXRPC",       "PF_ISDN",       "PF_PHONET",
    "PF_IEEE802154", "PF_CAIF",         "PF_ALG",      "PF_NFC",         "PF_VSOCK",      "PF_KCM",
    "PF_QIPCRTR",   "PF_SMC",           "PF_XDP",      "PF_MCTP",
};

} // namespace

// The first registration of a family wins and a second one gets -EEXIST. The table stores the
// caller's pointer, so ops must stay valid until sock_unregister returns.
int sock_register(const net_proto_family *ops)
{
    if (ops->family < 0 || ops->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    int err;
    spin_lock(&net_family_lock);
    if (net_families[ops->family]) {
        err = -EEXIST;
    } else {
        // Publishes with a barrier, so that a reader who sees the pointer also sees the contents
        // of the structure.
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    pr_info("NET: Registered %s protocol family\n", pf_family_names[ops->family]);
    return err;
}

void sock_unregister(int family)
{
    // An out-of-range family would write outside the table, so it is treated as a kernel bug
    // instead of an error return.
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    WRITE_ONCE(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    // Waits for readers in __sock_create that picked up the old pointer but have not yet taken the
    // module reference. After this no lookup can still be using ops without holding its module.
    synchronize_rcu();
    pr_info("NET: Unregistered %s protocol family\n", pf_family_names[family]);
}

// A snapshot without a lock: the family can come or go right after the answer.
bool sock_is_registered(int family) { return family >= 0 && family < NPROTO && READ_ONCE(net_families[family]); }

// ---- Creation ---------------------------------------------------------------------------------

int sock_create_lite(int family, int type, int protocol, socket **res)
{
    (void)family;
    (void)protocol;
    // Gives a bare socket with just its type set. kernel_accept fills in the rest after the
    // protocol has accepted; family and protocol are not used.
    socket *sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = short(type);
    *res = sock;
    return 0;
}

// Builds the socket, finds the family (loading its module if needed) and lets the family's create
// attach ops and sock. *res is written on success only; on failure the half-made socket has been
// released.
int __sock_create(net *net, int family, int type, int protocol, socket **res, int kern)
{
    // The unsigned comparison also rejects negative numbers: -1 becomes 4294967295. This must come
    // before the family is used as a table index.
    if (unsigned(family) >= unsigned(NPROTO))
        return -EAFNOSUPPORT;
    if (unsigned(type) >= unsigned(SOCK_MAX))
        return -EINVAL;
    // The old way to ask for a packet socket is rewritten, so the lookup below goes to the
    // PF_PACKET entry.
    if (family == PF_INET && type == SOCK_PACKET) {
        pr_info_once("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        family = PF_PACKET;
    }
    socket *sock = sock_alloc();
    if (!sock) {
        pr_warn_ratelimited("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = short(type);

    // Loading a module sleeps, so it has to happen before the RCU read section. Its result is not
    // checked: the table is read again below, and that decides.
    if (!READ_ONCE(net_families[family]))
        request_module("net-pf-%d", family);

    rcu_read_lock();
    const net_proto_family *pf = rcu_dereference(net_families[family]);
    int err = -EAFNOSUPPORT;
    // The module reference is taken inside the read section. Taken later, the family could be
    // unregistered and its module unloaded between the lookup and the call to create.
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        sock_release(sock);
        return err;
    }
    rcu_read_unlock();

    err = pf->create(net, sock, protocol, kern);
    if (err < 0) {
        // create may have set ops before it failed. With ops cleared, sock_release skips the
        // protocol release and the module put, and simply drops the inode.
        sock->ops = nullptr;
        module_put(pf->owner);
        sock_release(sock);
        return err;
    }
    // The protocol operations can live in a different module from the family. This reference lasts
    // as long as the socket and is dropped in __sock_release; the one on pf->owner only covers the
    // creation.
    if (!try_module_get(sock->ops->owner)) {
        sock->ops = nullptr;
        module_put(pf->owner);
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    module_put(pf->owner);
    *res = sock;
    return 0;
}

// Creates in the caller's network namespace and passes 0 for kern, marking the socket as made for
// a user.
int sock_create(int family, int type, int protocol, socket **res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

// The caller names the namespace, and kern is 1, so the family's create can tell a kernel socket
// from a user's.
int sock_create_kern(net *net, int family, int type, int protocol, socket **res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

// ---- Send and receive -------------------------------------------------------------------------

int sock_sendmsg_nosec(socket *sock, msghdr *msg)
{
    int ret = READ_ONCE(sock->ops)->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
    // The callers keep the message on their stacks or reuse it after the return, so a send that is
    // merely queued for later completion would go on using dead memory.
    BUG_ON(ret == -EIOCBQUEUED);
    return ret;
}

// Lets the protocol work on a private copy of the address and puts the caller's pointer and length
// back afterwards, so the message can be sent again unchanged whatever the protocol did to it.
int sock_sendmsg(socket *sock, msghdr *msg)
{
    sockaddr_storage address;
    void *save_addr = msg->msg_name;
    int save_len = msg->msg_namelen;
    if (msg->msg_name) {
        int len = save_len;
        // The copy must fit the stack buffer: a negative length becomes 0 and a larger one is cut
        // to the buffer size. The caller's own length is kept in save_len.
        if (len < 0 || len > int(sizeof(address)))
            len = len < 0 ? 0 : int(sizeof(address));
        memcpy(&address, msg->msg_name, size_t(len));
        msg->msg_name = &address;
        msg->msg_namelen = len;
    }
    int ret = sock_sendmsg_nosec(sock, msg);
    msg->msg_name = save_addr;
    msg->msg_namelen = save_len;
    return ret;
}

int sock_recvmsg_nosec(socket *sock, msghdr *msg, int flags)
{
    return READ_ONCE(sock->ops)->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

int sock_recvmsg(socket *sock, msghdr *msg, int flags) { return sock_recvmsg_nosec(sock, msg, flags); }

// vec must describe kernel memory. It is referenced by the iterator and not copied, so it has to
// stay valid until the call returns.
int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size)
{
    iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
    return sock_sendmsg(sock, msg);
}

int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size, int flags)
{
    // Tells the receive path that msg_control is a kernel address, so that control data is not
    // written as if it went to user space.
    msg->msg_control_is_user = false;
    iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
    return sock_recvmsg_nosec(sock, msg, flags);
}

// The protocol gets a stack copy, so the caller's address is left alone even if the handler
// rewrites its argument. Lengths that do not fit are refused here, unlike in sock_sendmsg, which
// cuts them.
int kernel_bind(socket *sock, sockaddr *addr, int addrlen)
{
    sockaddr_storage address;
    if (addrlen < 0 || addrlen > int(sizeof(address)))
        return -EINVAL;
    memcpy(&address, addr, size_t(addrlen));
    return READ_ONCE(sock->ops)->bind(sock, reinterpret_cast<sockaddr *>(&address), addrlen);
}

// Copies the address for the same reason as kernel_bind. flags reaches the protocol directly, so a
// non-blocking connect is asked for with O_NONBLOCK here.
int kernel_connect(socket *sock, sockaddr *addr, int addrlen, int flags)
{
    sockaddr_storage address;
    if (addrlen < 0 || addrlen > int(sizeof(address)))
        return -EINVAL;
    memcpy(&address, addr, size_t(addrlen));
    return READ_ONCE(sock->ops)->connect(sock, reinterpret_cast<sockaddr *>(&address), addrlen, flags);
}

int kernel_listen(socket *sock, int backlog) { return READ_ONCE(sock->ops)->listen(sock, backlog); }

// The new socket has no file, so the caller ends it with sock_release. On failure *newsock is
// null, both when it could not be allocated and when the protocol refused.
int kernel_accept(socket *sock, socket **newsock, int flags)
{
    struct sock *sk = sock->sk;
    const proto_ops *ops = READ_ONCE(sock->ops);
    proto_accept_arg arg = {};
    arg.flags = flags;
    arg.kern = true;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = ops->accept(sock, *newsock, &arg);
    // ops is still null at this point, so sock_release just drops the inode and puts no module,
    // which matches the reference not having been taken yet.
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = ops;
    // The listening socket already holds a reference on this module, so it cannot be unloading and
    // the unconditional get is enough.
    __module_get(ops->owner);
    return 0;
}

int kernel_getsockname(socket *sock, sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 0); }
int kernel_getpeername(socket *sock, sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 1); }
int kernel_sock_shutdown(socket *sock, int how) { return READ_ONCE(sock->ops)->shutdown(sock, how); }

// Sends the signal for one kind of event to the registered files. It returns -1 if nobody has
// registered and 0 otherwise, including when the event was suppressed.
int sock_wake_async(socket_wq *wq, int how, int band)
{
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        // A set bit suppresses this signal and is left as it is.
        if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGPOLL, band);
        break;
    case SOCK_WAKE_SPACE:
        // The bit is consumed here, so one request for space gives at most one signal, however
        // often space is reported before the bit is set again.
        if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGPOLL, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGPOLL, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    default:
        break;
    }
    return 0;
}

// ---- Socket file operations -------------------------------------------------------------------

namespace {

ssize_t sock_read_iter(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    socket *sock = static_cast<socket *>(file->private_data);
    // A socket has no position, so any offset other than 0 means a positioned read and fails with
    // -ESPIPE.
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    // An empty read returns 0 without asking the protocol, so it neither blocks nor consumes a
    // message.
    if (!iov_iter_count(to))
        return 0;
    msghdr msg = {};
    // The iterator is copied into the message and copied back after the call, so the caller sees
    // how far it has advanced.
    msg.msg_iter = *to;
    msg.msg_iocb = iocb;
    // Either source makes the call non-blocking: the file's own flag, or the request for this one
    // operation.
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    int res = sock_recvmsg(sock, &msg, int(msg.msg_flags));
    *to = msg.msg_iter;
    return res;
}

ssize_t sock_write_iter(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    socket *sock = static_cast<socket *>(file->private_data);
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    msghdr msg = {};
    msg.msg_iter = *from;
    msg.msg_iocb = iocb;
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    // On a record socket each write is a record of its own, since write has no flags with which
    // the caller could say so.
    if (sock->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    if (iocb->ki_flags & IOCB_NOSIGNAL)
        msg.msg_flags |= MSG_NOSIGNAL;
    // Goes straight to the protocol: there is no address in this message, so the copy made by
    // sock_sendmsg would have nothing to protect.
    int res = sock_sendmsg_nosec(sock, &msg);
    *from = msg.msg_iter;
    return res;
}

// A pending signal stops busy polling, so the task can go and handle it.
bool sk_can_busy_loop(const sock *sk) { return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current); }

// One non-blocking busy-poll round on the sock's queue.
void sk_busy_loop_once(sock *sk)
{
    unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
    if (napi_id_valid(napi_id))
        napi_busy_loop(napi_id, nullptr, sk, READ_ONCE(sk->sk_prefer_busy_poll),
                       READ_ONCE(sk->sk_busy_poll_budget) ? READ_ONCE(sk->sk_busy_poll_budget) : BUSY_POLL_BUDGET);
}

// Busy polling is negotiated through one event bit. The returned mask carries it when the socket
// could busy-poll, and a round is run only if the caller asked with the same bit.
unsigned int sock_poll(struct file *file, poll_table_struct *wait)
{
    socket *sock = static_cast<socket *>(file->private_data);
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops || !ops->poll)
        return 0;
    unsigned int busy_flag = 0;
    if (sock->sk && sk_can_busy_loop(sock->sk)) {
        busy_flag = POLL_KEY_BUSY_LOOP;
        if (poll_requested_events(wait) & POLL_KEY_BUSY_LOOP)
            sk_busy_loop_once(sock->sk);
    }
    return ops->poll(file, sock, wait) | busy_flag;
}

int sock_mmap(struct file *file, vm_area_struct *vma)
{
    socket *sock = static_cast<socket *>(file->private_data);
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->mmap)
        return -ENODEV;
    return ops->mmap(file, sock, vma);
}

// sock->file is still set here, so __sock_release tears down the protocol side but leaves the
// inode reference to the file teardown.
int sock_close(inode *inode, struct file *)
{
    __sock_release(SOCKET_I(inode), inode);
    return 0;
}

int sock_fasync(int fd, struct file *filp, int on)
{
    socket *sock = static_cast<socket *>(filp->private_data);
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    // The sock lock keeps SOCK_FASYNC in step with the list: the flag is set exactly while the
    // list has an entry. Without it two callers could leave the flag contradicting the list.
    lock_sock(sk);
    fasync_helper(fd, filp, on, &sock->wq.fasync_list);
    if (!sock->wq.fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return 0;
}

ssize_t sock_splice_read(struct file *file, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    socket *sock = static_cast<socket *>(file->private_data);
    const proto_ops *ops = READ_ONCE(sock->ops);
    // Protocols without a splice method of their own get the generic copying version.
    if (!ops->splice_read)
        return copy_splice_read(file, ppos, pipe, len, flags);
    return ops->splice_read(sock, ppos, pipe, len, flags);
}

void sock_splice_eof(struct file *file)
{
    socket *sock = static_cast<socket *>(file->private_data);
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (ops->splice_eof)
        ops->splice_eof(sock);
}

void sock_show_fdinfo(seq_file *m, struct file *f)
{
    socket *sock = static_cast<socket *>(f->private_data);
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (ops->show_fdinfo)
        ops->show_fdinfo(m, sock);
}

DEFINE_MUTEX(br_ioctl_mutex);
// Read and written under br_ioctl_mutex, which is also held while the hook runs, so a hook cannot
// be withdrawn in the middle of a call. The VLAN pair below works the same way.
constinit br_ioctl_hook_t br_ioctl_hook = nullptr;
DEFINE_MUTEX(vlan_ioctl_mutex);
constinit vlan_ioctl_hook_t vlan_ioctl_hook = nullptr;

// The interface-request path: the request in, the device handler, the request back out when
// the handler asks for it.
int sock_do_ifreq(net *net, unsigned int cmd, void *argp)
{
    ifreq ifr;
    static_assert(sizeof(ifr) == IFREQ_SIZE);
    void *data = nullptr;
    if (get_user_ifreq(&ifr, &data, argp))
        return -EFAULT;
    bool need_copyout = false;
    int err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
    // The request is written back only after success and only if the handler changed something to
    // report. A failed copy then turns the success into -EFAULT, although the handler has already
    // acted.
    if (!err && need_copyout && put_user_ifreq(&ifr, argp))
        return -EFAULT;
    return err;
}

int sock_do_ioctl(net *net, socket *sock, unsigned int cmd, unsigned long arg)
{
    // The protocol is asked first. -ENOIOCTLCMD from it means "not mine" and lets the interface
    // path try; any other result, success or error, is final.
    const proto_ops *ops = READ_ONCE(sock->ops);
    int err = ops->ioctl ? ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
    if (err != -ENOIOCTLCMD)
        return err;
    // Tests bits 8 to 15 of the command: 0x8913 masks to 0x8900 and goes to the interface path,
    // 0x5401 masks to 0x5400 and ends in -ENOTTY.
    if ((cmd & 0xFF00) == 0x8900)
        return sock_do_ifreq(net, cmd, reinterpret_cast<void *>(arg));
    return -ENOTTY;
}

int sock_gettstamp_call(socket *sock, unsigned int cmd, unsigned long arg, bool time32)
{
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->gettstamp)
        return -ENOIOCTLCMD;
    // Two independent choices: the command picks timeval or timespec, and time32 picks the width.
    // SIOCGSTAMPNS_NEW, for example, arrives with both false.
    bool timeval = cmd == SIOCGSTAMP_OLD || cmd == SIOCGSTAMP_NEW;
    return ops->gettstamp(sock, reinterpret_cast<void *>(arg), timeval, time32);
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    socket *sock = static_cast<socket *>(file->private_data);
    struct sock *sk = sock->sk;
    // Requests act on the socket's namespace, which may differ from the caller's; the caller's is
    // used only if there is no sock.
    net *net = sk ? sock_net(sk) : current->nsproxy->net_ns;
    void *argp = reinterpret_cast<void *>(arg);

    // Sixteen consecutive commands, SIOCDEVPRIVATE to SIOCDEVPRIVATE + 15, go to the device
    // without the protocol being asked.
    if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
        return sock_do_ifreq(net, cmd, argp);
    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int pid;
        if (copy_from_user(&pid, argp, sizeof(pid)))
            return -EFAULT;
        return f_setown(sock->file, pid, 1);
    }
    case FIOGETOWN:
    case SIOCGPGRP: {
        int owner = f_getown(sock->file);
        return copy_to_user(argp, &owner, sizeof(owner)) ? -EFAULT : 0;
    }
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
        return br_ioctl_call(net, cmd, argp);
    case SIOCGIFVLAN:
    case SIOCSIFVLAN: {
        // The unlocked look only decides whether to load the module. Loading under the mutex would
        // deadlock with a module that registers through vlan_ioctl_set, so the hook is tested
        // again once the mutex is held.
        if (!READ_ONCE(vlan_ioctl_hook))
            request_module("8021q");
        mutex_lock(&vlan_ioctl_mutex);
        int err = vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
        mutex_unlock(&vlan_ioctl_mutex);
        return err;
    }
    case SIOCGSKNS:
        // The right is checked against the user namespace that owns the socket's network
        // namespace, so being privileged in some other user namespace does not help.
        if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        return open_namespace(&get_net(net)->ns);
    // The old command numbers use 32-bit time in the answer, the new ones 64-bit.
    case SIOCGSTAMP_OLD:
    case SIOCGSTAMPNS_OLD:
        return sock_gettstamp_call(sock, cmd, arg, true);
    case SIOCGSTAMP_NEW:
    case SIOCGSTAMPNS_NEW:
        return sock_gettstamp_call(sock, cmd, arg, false);
    case SIOCGIFCONF:
        return dev_ifconf(net, static_cast<ifconf *>(argp));
    default:
        return sock_do_ioctl(net, sock, cmd, arg);
    }
}

} // namespace

// Besides dispatching, the address of this table is how sock_from_file recognises a socket. A file
// given a copy of it would work for read and write but be refused with -ENOTSOCK elsewhere.
const file_ops socket_file_ops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = sock_poll,
    .ioctl = sock_ioctl,
    .compat_ioctl = nullptr,
    .mmap = sock_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = sock_close,
    .fsync = nullptr,
    .fasync = sock_fasync,
    .lock = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = splice_to_socket,
    .splice_read = sock_splice_read,
    .splice_eof = sock_splice_eof,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = sock_show_fdinfo,
    .copy_file_range = nullptr,
    .remap_file_range = nullptr,
    .fadvise = nullptr,
    .uring_cmd = io_uring_cmd_sock,
    .uring_cmd_iopoll = nullptr,
    .mmap_prepare = nullptr,
};

// ---- Ioctl hooks ------------------------------------------------------------------------------

void brioctl_set(br_ioctl_hook_t hook)
{
    // Since br_ioctl_call holds the mutex while the hook runs, this waits for a running call.
    // After clearing with null, the old hook is no longer in use when the function returns.
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

void vlan_ioctl_set(vlan_ioctl_hook_t hook)
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

int br_ioctl_call(net *net, unsigned int cmd, void *arg)
{
    // Same pattern as for VLAN in sock_ioctl: load without the mutex, then test again under it.
    // -ENOPKG means there is still no hook.
    if (!READ_ONCE(br_ioctl_hook))
        request_module("bridge");
    mutex_lock(&br_ioctl_mutex);
    int err = br_ioctl_hook ? br_ioctl_hook(net, cmd, arg) : -ENOPKG;
    mutex_unlock(&br_ioctl_mutex);
    return err;
}

// Copies the whole request and can also hand out the embedded data pointer, which is still a user
// address and must not be dereferenced directly.
int get_user_ifreq(void *ifr, void **ifrdata, void *arg)
{
    if (copy_from_user(ifr, arg, IFREQ_SIZE))
        return -EFAULT;
    if (ifrdata) {
        // The data pointer sits after the 16-byte interface name.
        void *data;
        memcpy(&data, static_cast<u8 *>(ifr) + 16, sizeof(data));
        *ifrdata = data;
    }
    return 0;
}

int put_user_ifreq(const void *ifr, void *arg) { return copy_to_user(arg, ifr, IFREQ_SIZE) ? -EFAULT : 0; }

// ---- Addresses and message headers ------------------------------------------------------------

int move_addr_to_kernel(void *uaddr, int ulen, sockaddr_storage *kaddr)
{
    // Checked before the copy because kaddr has room for one sockaddr_storage. A length of 0
    // succeeds and leaves kaddr untouched, so callers must not read more than ulen bytes of it.
    if (ulen < 0 || ulen > int(sizeof(sockaddr_storage)))
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, unsigned(ulen)))
        return -EFAULT;
    return 0;
}

// *ulen goes both ways: in, the size of the user's buffer; out, the full address length even if it
// was cut. With klen 16 and a buffer of 8, 8 bytes are copied and 16 is written.
int move_addr_to_user(const void *kaddr, int klen, void *uaddr, int *ulen)
{
    BUG_ON(klen > int(sizeof(sockaddr_storage)));
    int len;
    if (copy_from_user(&len, ulen, sizeof(len)))
        return -EFAULT;
    if (len > klen)
        len = klen;
    // The minimum above keeps a negative user length negative, so it is caught here before the
    // unsigned casts.
    if (len < 0)
        return -EINVAL;
    if (copy_to_user(ulen, &klen, sizeof(klen)))
        return -EFAULT;
    if (len && copy_to_user(uaddr, kaddr, unsigned(len)))
        return -EFAULT;
    return 0;
}

// save_addr chooses the direction. Null means a send: the address is copied to where
// kmsg->msg_name points, so the caller must have set that to a sockaddr_storage. Otherwise the
// user's pointer is saved for writing the sender's address later.
int __copy_msghdr(msghdr *kmsg, const user_msghdr *msg, sockaddr **save_addr)
{
    kmsg->msg_control_is_user = true;
    kmsg->msg_get_inq = false;
    kmsg->msg_control = msg->msg_control;
    kmsg->msg_controllen = msg->msg_controllen;
    kmsg->msg_flags = msg->msg_flags;
    kmsg->msg_namelen = msg->msg_name ? msg->msg_namelen : 0;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    // An oversized length is cut and not refused, so the stricter check in move_addr_to_kernel
    // passes afterwards. A negative one has already failed.
    if (kmsg->msg_namelen > int(sizeof(sockaddr_storage)))
        kmsg->msg_namelen = int(sizeof(sockaddr_storage));
    if (save_addr)
        *save_addr = static_cast<sockaddr *>(msg->msg_name);
    if (msg->msg_name && kmsg->msg_namelen) {
        if (!save_addr) {
            int err = move_addr_to_kernel(msg->msg_name, kmsg->msg_namelen,
                                          static_cast<sockaddr_storage *>(kmsg->msg_name));
            if (err < 0)
                return err;
        }
    } else {
        // Pointer and length are cleared together, so a protocol that tests just one of them gets
        // the right answer.
        kmsg->msg_name = nullptr;
        kmsg->msg_namelen = 0;
    }
    // Bounds the vector count before import_iovec has to make room for it.
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    kmsg->msg_iocb = nullptr;
    kmsg->msg_ubuf = nullptr;
    return 0;
}

namespace {

// These structures are shared with 32-bit user programs. __sys_sendmmsg and do_recvmmsg step
// through an array of mmsghdr and write msg_len in place, so size and offset are fixed.
static_assert(sizeof(user_msghdr) == 28 && sizeof(mmsghdr) == 32 && __builtin_offsetof(mmsghdr, msg_len) == 28);
// The calls pass the SOCK_ bits on as O_ file flags without converting them, which is right only
// while the values agree.
static_assert(SOCK_CLOEXEC == O_CLOEXEC && SOCK_NONBLOCK == O_NONBLOCK);

// The header imported: the name (copied for a send, its user address kept for a receive) and
// the data vector (*iov is the caller's stack array, or an allocation to free afterwards).
int copy_msghdr_from_user(msghdr *kmsg, user_msghdr *umsg, sockaddr **save_addr, iovec **iov)
{
    user_msghdr msg;
    if (copy_from_user(&msg, umsg, sizeof(msg)))
        return -EFAULT;
    int err = __copy_msghdr(kmsg, &msg, save_addr);
    if (err)
        return err;
    // The same argument that selects the address handling gives the direction of the data: a saved
    // address means a receive, so the vectors are a destination.
    long n = import_iovec(save_addr ? ITER_DEST : ITER_SOURCE, static_cast<const iovec *>(msg.msg_iov),
                          msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter);
    return n < 0 ? int(n) : 0;
}

// The descriptor's socket, its file held in *f: -EBADF or -ENOTSOCK otherwise.
socket *sockfd_lookup_light(int fd, int *err, struct fd *f)
{
    *f = fdget(unsigned(fd));
    if (fd_empty(*f)) {
        *err = -EBADF;
        return nullptr;
    }
    socket *sock = sock_from_file(fd_file(*f));
    if (!sock) {
        *err = -ENOTSOCK;
        fdput(*f);
    }
    return sock;
}

// Falls back to the caller's namespace for a socket that has no sock.
net *socket_net(socket *sock) { return sock->sk ? sock_net(sock->sk) : current->nsproxy->net_ns; }

// Runs call on the descriptor's socket with its file held: -EBADF or -ENOTSOCK otherwise.
template <typename F> long on_socket(int fd, F call)
{
    struct fd f;
    int err;
    socket *sock = sockfd_lookup_light(fd, &err, &f);
    if (!sock)
        return err;
    // The file is put right after call returns, so call must not keep the socket pointer beyond
    // that.
    long ret = call(sock);
    fdput(f);
    return ret;
}

// The common part of the sendmsg family, working on an imported header. It brings the control data
// into the kernel, settles the flags and sends.
long ____sys_sendmsg(socket *sock, msghdr *msg_sys, unsigned int flags, unsigned int allowed_msghdr_flags)
{
    // Room for one header and 20 bytes of data, aligned for cmsghdr, so small control messages
    // need no allocation.
    alignas(8) u8 ctl[sizeof(cmsghdr) + 20];
    u8 *ctl_buf = ctl;
    // The length becomes an int just below; anything above 0x7fffffff would turn negative there.
    if (msg_sys->msg_controllen > 0x7fffffffu)
        return -ENOBUFS;
    // Flags inside the message header count only where the mask allows it: __sys_sendmmsg lets
    // MSG_EOR through, the single sends pass 0.
    flags |= msg_sys->msg_flags & allowed_msghdr_flags;
    int ctl_len = int(msg_sys->msg_controllen);
    long err;
    if (ctl_len) {
        if (size_t(ctl_len) > sizeof(ctl)) {
            // Allocated against the sock, so the buffer counts towards that socket's memory; it
            // must be freed with the same sock and length. Without a sock there is nothing to
            // charge, and the result is -ENOBUFS.
            ctl_buf = sock->sk ? static_cast<u8 *>(sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL)) : nullptr;
            if (!ctl_buf)
                return -ENOBUFS;
        }
        if (copy_from_user(ctl_buf, msg_sys->msg_control, unsigned(ctl_len))) {
            err = -EFAULT;
            goto out_freectl;
        }
        // The switch to the kernel copy and the change of msg_control_is_user have to go together,
        // or the protocol would read one kind of address as the other.
        msg_sys->msg_control = ctl_buf;
        msg_sys->msg_control_is_user = false;
    }
    // Bits reserved for callers inside the kernel are dropped, so user space cannot set them
    // through the flags argument or the header.
    flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
    msg_sys->msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;
    err = sock_sendmsg_nosec(sock, msg_sys);
out_freectl:
    // The pointer differs from the stack array only if sock_kmalloc supplied it.
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, ctl_len);
    return err;
}

// Holds the address and the small vector array on its own stack for the length of one send.
// msg_sys outlives this frame but its pointers do not: afterwards __sys_sendmmsg reads just the
// remaining byte count from it.
long ___sys_sendmsg(socket *sock, user_msghdr *msg, msghdr *msg_sys, unsigned int flags,
                    unsigned int allowed_msghdr_flags)
{
    sockaddr_storage address;
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    *msg_sys = {};
    msg_sys->msg_name = &address;
    long err = copy_msghdr_from_user(msg_sys, msg, nullptr, &iov);
    if (err < 0)
        return err;
    err = ____sys_sendmsg(sock, msg_sys, flags, allowed_msghdr_flags);
    // The import replaces iov if the vectors did not fit the stack array; only then is there
    // something to free.
    if (iov != iovstack)
        kfree(iov);
    return err;
}

long ____sys_recvmsg(socket *sock, msghdr *msg_sys, user_msghdr *msg, sockaddr *uaddr, unsigned int flags)
{
    sockaddr_storage addr;
    // The sender's address is received into kernel memory first. The user's own pointer was set
    // aside in uaddr by __copy_msghdr.
    msg_sys->msg_name = &addr;
    // The protocol sets the length if it has an address to report. Left at 0, move_addr_to_user
    // writes a length of 0 and copies none of the uninitialised buffer.
    msg_sys->msg_namelen = 0;
    // From here msg_flags is mainly an output: the protocol adds its result flags and they are
    // copied to the user below. The request flags travel separately.
    msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    // The protocol advances msg_control as it stores control data, so the start is remembered. If
    // it moves from 0x1000 to 0x1018, 24 is reported as the length used.
    unsigned long cmsg_ptr = reinterpret_cast<unsigned long>(msg_sys->msg_control);
    int err = sock_recvmsg_nosec(sock, msg_sys, int(flags));
    if (err < 0)
        return err;
    int len = err;
    if (uaddr) {
        // msg is the user's header, so the length is written back in place. An error here or below
        // replaces the byte count, although the data has been received.
        err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, &msg->msg_namelen);
        if (err < 0)
            return err;
    }
    unsigned int out_flags = msg_sys->msg_flags;
    u32 used = u32(reinterpret_cast<unsigned long>(msg_sys->msg_control) - cmsg_ptr);
    if (copy_to_user(&msg->msg_flags, &out_flags, sizeof(out_flags)) ||
        copy_to_user(&msg->msg_controllen, &used, sizeof(used)))
        return -EFAULT;
    return len;
}

// The receiving counterpart of ___sys_sendmsg: the vectors live on this stack unless there are too
// many, and uaddr carries the user's address pointer from the import to the write-back.
long ___sys_recvmsg(socket *sock, user_msghdr *msg, msghdr *msg_sys, unsigned int flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    sockaddr *uaddr;
    *msg_sys = {};
    long err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov);
    if (err < 0)
        return err;
    err = ____sys_recvmsg(sock, msg_sys, msg, uaddr, flags);
    if (iov != iovstack)
        kfree(iov);
    return err;
}

} // namespace

// ---- The calls --------------------------------------------------------------------------------

struct file *__sys_socket_file(int family, int type, int protocol)
{
    // The type argument holds the socket type in its low bits and the two creation flags above
    // them. Any other high bit is -EINVAL, so unknown flags are not silently ignored.
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return ERR_PTR<struct file>(-EINVAL);
    socket *sock;
    int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock);
    if (err < 0)
        return ERR_PTR<struct file>(err);
    // Returns a file and installs no descriptor. If the file cannot be made, the socket has been
    // released there and the error pointer is passed on.
    return sock_alloc_file(sock, flags, nullptr);
}

int __sys_socket(int family, int type, int protocol)
{
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    socket *sock;
    int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock);
    if (err < 0)
        return err;
    // Reserved before the file exists but not yet usable. That keeps the steps that can fail ahead
    // of fd_install, which cannot be undone.
    int fd = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd < 0) {
        sock_release(sock);
        return fd;
    }
    struct file *file = sock_alloc_file(sock, flags, nullptr);
    // Only the reserved number is left to give back, because sock_alloc_file has already released
    // the socket.
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(file));
    }
    fd_install(unsigned(fd), file);
    return fd;
}

int __sys_socketpair(int family, int type, int protocol, int *usockvec)
{
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    int fd1 = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd2 < 0) {
        put_unused_fd(unsigned(fd1));
        return fd2;
    }
    const int fds[2] = {fd1, fd2};
    socket *sock1 = nullptr, *sock2 = nullptr;
    struct file *newfile1, *newfile2;
    // The numbers are copied out while both descriptors are merely reserved. A bad pointer then
    // costs nothing to undo; after fd_install other threads could already be using them.
    int err = copy_to_user(usockvec, fds, sizeof(fds)) ? -EFAULT : 0;
    if (err)
        goto out;
    err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        goto out;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0) {
        sock_release(sock1);
        goto out;
    }
    // Both sockets exist but have no files, so a failure releases both by hand. A protocol without
    // pairs gives -EOPNOTSUPP.
    err = sock1->ops->socketpair ? sock1->ops->socketpair(sock1, sock2) : -EOPNOTSUPP;
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        goto out;
    }
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    // sock1 was released by the failed call, so just sock2 is left to release.
    if (IS_ERR(newfile1)) {
        err = int(PTR_ERR(newfile1));
        sock_release(sock2);
        goto out;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    // Now sock2 is gone, and sock1 belongs to newfile1, so it is ended with fput and not with
    // sock_release.
    if (IS_ERR(newfile2)) {
        err = int(PTR_ERR(newfile2));
        fput(newfile1);
        goto out;
    }
    fd_install(unsigned(fd1), newfile1);
    fd_install(unsigned(fd2), newfile2);
    return 0;
out:
    // Reached only while neither descriptor has been installed, so putting back both numbers is
    // enough.
    put_unused_fd(unsigned(fd2));
    put_unused_fd(unsigned(fd1));
    return err;
}

int __sys_bind_socket(socket *sock, sockaddr_storage *address, int addrlen)
{
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->bind)
        return -EOPNOTSUPP;
    return ops->bind(sock, reinterpret_cast<sockaddr *>(address), addrlen);
}

int __sys_bind(int fd, void *umyaddr, int addrlen)
{
    return int(on_socket(fd, [&](socket *sock) {
        sockaddr_storage address;
        int err = move_addr_to_kernel(umyaddr, addrlen, &address);
        // The copy has already refused a length that is negative or too large, so the protocol
        // gets one that fits the buffer.
        return err ? err : __sys_bind_socket(sock, &address, addrlen);
    }));
}

int __sys_listen_socket(socket *sock, int backlog)
{
    unsigned int somaxconn = unsigned(READ_ONCE(socket_net(sock)->somaxconn));
    // Compared as unsigned, so a negative backlog counts as huge: with a limit of 4096, both -1
    // and 5000 become 4096.
    if (unsigned(backlog) > somaxconn)
        backlog = int(somaxconn);
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->listen)
        return -EOPNOTSUPP;
    return ops->listen(sock, backlog);
}

int __sys_listen(int fd, int backlog)
{
    return int(on_socket(fd, [&](socket *sock) { return __sys_listen_socket(sock, backlog); }));
}

// The peer-address buffers of an accept, tried before a connection is taken off the queue: the
// length must be readable, and it and the first bytes of the address writable (their contents
// are written back unchanged), so that a bad buffer leaves the connection queued.
static int accept_addr_buffers_ok(void *uaddr, int *ulen)
{
    int len;
    if (copy_from_user(&len, ulen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (copy_to_user(ulen, &len, sizeof(len)))
        return -EFAULT;
    u8 probe[sizeof(sockaddr_storage)];
    // Never more than the probe buffer, however large the user's length is; a length of 0 skips
    // the address test.
    unsigned n = unsigned(len) < sizeof(probe) ? unsigned(len) : unsigned(sizeof(probe));
    if (n && (copy_from_user(probe, uaddr, n) || copy_to_user(uaddr, probe, n)))
        return -EFAULT;
    return 0;
}

// Makes the new socket and its file before asking the protocol for a connection, so running out of
// memory does not lose one. The caller installs the returned file in a descriptor.
struct file *do_accept(struct file *file, proto_accept_arg *arg, void *upeer_sockaddr, int *upeer_addrlen,
                       int flags)
{
    socket *sock = sock_from_file(file);
    if (!sock)
        return ERR_PTR<struct file>(-ENOTSOCK);
    if (upeer_sockaddr) {
        int err = accept_addr_buffers_ok(upeer_sockaddr, upeer_addrlen);
        if (err)
            return ERR_PTR<struct file>(err);
    }
    socket *newsock = sock_alloc();
    if (!newsock)
        return ERR_PTR<struct file>(-ENFILE);
    const proto_ops *ops = READ_ONCE(sock->ops);
    newsock->type = sock->type;
    // ops and the module reference must be in place before the file is: if anything fails later,
    // fput leads to __sock_release, which calls ops->release and puts the module.
    newsock->ops = ops;
    __module_get(ops->owner);
    struct file *newfile = sock_alloc_file(newsock, flags, sock->sk ? sock->sk->sk_prot_creator->name : nullptr);
    if (IS_ERR(newfile))
        return newfile;
    // Adds the listening file's flags, so O_NONBLOCK on the listener makes this accept
    // non-blocking. The flags for the new file were passed separately above.
    arg->flags |= int(file->f_flags);
    int err = ops->accept ? ops->accept(sock, newsock, arg) : -EOPNOTSUPP;
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        sockaddr_storage address;
        int len = ops->getname ? ops->getname(newsock, reinterpret_cast<sockaddr *>(&address), 2) : -EOPNOTSUPP;
        // The connection has been taken off the queue but its address cannot be had any more,
        // which is reported as an aborted connection.
        if (len < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    return newfile;
// Dropping the file closes the new socket too, including a connection that was already accepted.
out_fd:
    fput(newfile);
    return ERR_PTR<struct file>(err);
}

int __sys_accept4(int fd, void *upeer_sockaddr, int *upeer_addrlen, int flags)
{
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int err;
    if (!sock_from_file(fd_file(f))) {
        err = -ENOTSOCK;
    } else {
        err = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
        if (err >= 0) {
            // err keeps the new descriptor number and is the return value on success; it is
            // overwritten only if the accept fails.
            int newfd = err;
            proto_accept_arg arg = {};
            arg.flags = flags;
            struct file *newfile = do_accept(fd_file(f), &arg, upeer_sockaddr, upeer_addrlen, flags);
            if (IS_ERR(newfile)) {
                put_unused_fd(unsigned(newfd));
                err = int(PTR_ERR(newfile));
            } else {
                fd_install(unsigned(newfd), newfile);
            }
        }
    }
    fdput(f);
    return err;
}

int __sys_connect_file(struct file *file, sockaddr_storage *address, int addrlen, int file_flags)
{
    socket *sock = sock_from_file(file);
    if (!sock)
        return -ENOTSOCK;
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->connect)
        return -EOPNOTSUPP;
    // The file's flags are merged in, so O_NONBLOCK set on the descriptor applies even if
    // file_flags is 0.
    return ops->connect(sock, reinterpret_cast<sockaddr *>(address), addrlen, int(sock->file->f_flags) | file_flags);
}

int __sys_connect(int fd, void *uservaddr, int addrlen)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    sockaddr_storage address;
    // The kind of file is tested first, so a descriptor that is not a socket gives -ENOTSOCK
    // before the user's address is read.
    int err = sock_from_file(fd_file(f)) ? move_addr_to_kernel(uservaddr, addrlen, &address) : -ENOTSOCK;
    if (!err)
        err = __sys_connect_file(fd_file(f), &address, addrlen, 0);
    fdput(f);
    return err;
}

int do_getsockname(socket *sock, int peer, void *usockaddr, int *usockaddr_len)
{
    sockaddr_storage address;
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->getname)
        return -EOPNOTSUPP;
    int err = ops->getname(sock, reinterpret_cast<sockaddr *>(&address), peer);
    if (err < 0)
        return err;
    // On success getname returns the address length, which is passed on here as the number of
    // valid bytes.
    return move_addr_to_user(&address, err, usockaddr, usockaddr_len);
}

int __sys_getsockname(int fd, void *usockaddr, int *usockaddr_len, int peer)
{
    return int(on_socket(fd, [&](socket *sock) { return do_getsockname(sock, peer, usockaddr, usockaddr_len); }));
}

int __sys_sendto(int fd, void *buff, size_t len, unsigned int flags, void *addr, int addr_len)
{
    msghdr msg = {};
    sockaddr_storage address;
    // The buffer is checked before the descriptor, so with both bad the caller gets the buffer's
    // error and not -EBADF.
    int err = import_ubuf(ITER_SOURCE, buff, len, &msg.msg_iter);
    if (err)
        return err;
    struct fd f;
    socket *sock = sockfd_lookup_light(fd, &err, &f);
    if (!sock)
        return err;
    flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
    // Without an address the name stays null from the initialisation, which is also how sys_send
    // uses this function.
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            goto out_put;
        msg.msg_name = &address;
        msg.msg_namelen = addr_len;
    }
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg_nosec(sock, &msg);
out_put:
    fdput(f);
    return err;
}

int __sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, void *addr, int *addr_len)
{
    msghdr msg = {};
    sockaddr_storage address;
    int err = import_ubuf(ITER_DEST, ubuf, size, &msg.msg_iter);
    if (err)
        return err;
    struct fd f;
    socket *sock = sockfd_lookup_light(fd, &err, &f);
    if (!sock)
        return err;
    // A null name tells the protocol that nobody wants the sender's address. The length starts at
    // 0, so a protocol that reports none does not expose the uninitialised buffer.
    msg.msg_name = addr ? &address : nullptr;
    msg.msg_namelen = 0;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, int(flags));
    if (err >= 0 && addr) {
        // Only after a successful receive. If the write-back fails, its error replaces the byte
        // count although the data has already been taken.
        int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    fdput(f);
    return err;
}

int do_sock_setsockopt(socket *sock, bool, int level, int optname, sockptr_t optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    // Options at the socket level are handled by the common code, unless the socket is marked as
    // wanting to see them itself; those go to the protocol like other levels.
    if (level == SOL_SOCKET && !test_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags))
        return sock_setsockopt(sock, level, optname, optval, unsigned(optlen));
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->setsockopt)
        return -EOPNOTSUPP;
    return ops->setsockopt(sock, level, optname, optval, unsigned(optlen));
}

int do_sock_getsockopt(socket *sock, bool, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    // Unlike setting, reading at this level does not consult SOCK_CUSTOM_SOCKOPT and goes to the
    // common code in each case.
    if (level == SOL_SOCKET)
        return sk_getsockopt(sock->sk, level, optname, optval, optlen);
    const proto_ops *ops = READ_ONCE(sock->ops);
    // The iterator form is preferred if a protocol offers both.
    if (ops->getsockopt_iter) {
        int len;
        if (copy_from_sockptr(&len, optlen, sizeof(len)))
            return -EFAULT;
        if (len < 0)
            return -EINVAL;
        sockopt_t opt = {};
        opt.optlen = len;
        if (optval.is_kernel) {
            kvec kv = {optval.ptr, size_t(len)};
            iov_iter_kvec(&opt.iter, ITER_DEST, &kv, 1, size_t(len));
        } else {
            int err = import_ubuf(ITER_DEST, optval.ptr, size_t(len), &opt.iter);
            if (err)
                return err;
        }
        int err = ops->getsockopt_iter(sock, level, optname, &opt);
        // The length is written back even if the handler failed, and a failed write takes
        // precedence over the handler's result.
        if (copy_to_sockptr(optlen, &opt.optlen, sizeof(opt.optlen)))
            return -EFAULT;
        return err;
    }
    if (ops->getsockopt) {
        // This older form receives plain user pointers and has no way to tell a kernel address, so
        // either pointer being a kernel one is refused.
        if (optval.is_kernel || optlen.is_kernel) {
            pr_warn_once("Invalid argument type\n");
            return -EOPNOTSUPP;
        }
        return ops->getsockopt(sock, level, optname, static_cast<char *>(optval.ptr), static_cast<int *>(optlen.ptr));
    }
    return -EOPNOTSUPP;
}

// The is_kernel mark inside src decides between a plain copy and a checked user copy. It returns 0
// or -EFAULT, where copy_from_user alone would return a byte count.
int copy_from_sockptr(void *dst, sockptr_t src, size_t size)
{
    if (src.is_kernel) {
        memcpy(dst, src.ptr, size);
        return 0;
    }
    return copy_from_user(dst, src.ptr, size) ? -EFAULT : 0;
}

int copy_to_sockptr(sockptr_t dst, const void *src, size_t size)
{
    if (dst.is_kernel) {
        memcpy(dst.ptr, src, size);
        return 0;
    }
    return copy_to_user(dst.ptr, src, size) ? -EFAULT : 0;
}

int __sys_setsockopt(int fd, int level, int optname, void *optval, int optlen)
{
    return int(on_socket(
        fd, [&](socket *sock) { return do_sock_setsockopt(sock, false, level, optname, USER_SOCKPTR(optval), optlen); }));
}

int __sys_getsockopt(int fd, int level, int optname, void *optval, int *optlen)
{
    return int(on_socket(fd, [&](socket *sock) {
        return do_sock_getsockopt(sock, false, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
    }));
}

int __sys_shutdown_sock(socket *sock, int how)
{
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->shutdown)
        return -EOPNOTSUPP;
    return ops->shutdown(sock, how);
}

int __sys_shutdown(int fd, int how)
{
    return int(on_socket(fd, [&](socket *sock) { return __sys_shutdown_sock(sock, how); }));
}

// For callers that have imported the header themselves. The allowed mask is 0, so flags stored in
// msg are ignored and only the argument counts.
long __sys_sendmsg_sock(socket *sock, msghdr *msg, unsigned int flags) { return ____sys_sendmsg(sock, msg, flags, 0); }

long __sys_sendmsg(int fd, user_msghdr *msg, unsigned int flags)
{
    return on_socket(fd, [&](socket *sock) {
        msghdr msg_sys;
        return ___sys_sendmsg(sock, msg, &msg_sys, flags, 0);
    });
}

long __sys_recvmsg_sock(socket *sock, msghdr *msg, user_msghdr *umsg, sockaddr *uaddr, unsigned int flags)
{
    return ____sys_recvmsg(sock, msg, umsg, uaddr, flags);
}

long __sys_recvmsg(int fd, user_msghdr *msg, unsigned int flags)
{
    return on_socket(fd, [&](socket *sock) {
        msghdr msg_sys;
        return ___sys_recvmsg(sock, msg, &msg_sys, flags);
    });
}

// Sends the entries in order and writes each one's byte count back. The result is the number sent,
// or the error if the first one failed; after that an error only shows as a short count.
int __sys_sendmmsg(int fd, mmsghdr *mmsg, unsigned int vlen, unsigned int flags)
{
    // Larger batches are cut and not refused, so the caller must look at the returned count.
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    struct fd f;
    int err;
    socket *sock = sockfd_lookup_light(fd, &err, &f);
    if (!sock)
        return err;
    const unsigned int oflags = flags;
    unsigned int datagrams = 0;
    mmsghdr *entry = mmsg;
    msghdr msg_sys;
    err = 0;
    while (datagrams < vlen) {
        // All but the last message announce that more will follow. With vlen 3, entries 0 and 1
        // carry MSG_BATCH and entry 2 does not.
        flags = datagrams == vlen - 1 ? oflags : oflags | MSG_BATCH;
        long sent = ___sys_sendmsg(sock, &entry->msg_hdr, &msg_sys, flags, MSG_EOR);
        if (sent < 0) {
            err = int(sent);
            break;
        }
        unsigned int count = unsigned(sent);
        // If the count cannot be stored, the entry is not included in the result, although its
        // message has gone out.
        if (copy_to_user(&entry->msg_len, &count, sizeof(count))) {
            err = -EFAULT;
            break;
        }
        ++entry;
        ++datagrams;
        // Bytes left in the iterator mean a partly sent message. It counts as sent, with its true
        // length in msg_len, and the batch ends there.
        if (iov_iter_count(&msg_sys.msg_iter))
            break;
        cond_resched();
    }
    fdput(f);
    return datagrams ? int(datagrams) : err;
}

namespace {

int do_recvmmsg(int fd, mmsghdr *mmsg, unsigned int vlen, unsigned int flags, timespec64 *timeout)
{
    timespec64 end_time = {};
    // The relative timeout becomes one end time for the whole batch, so time spent on early
    // messages is taken from the later ones. An invalid value is -EINVAL.
    if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
        return -EINVAL;
    struct fd f;
    int err;
    socket *sock = sockfd_lookup_light(fd, &err, &f);
    if (!sock)
        return err;
    int datagrams = 0;
    err = 0;
    if (!(flags & MSG_ERRQUEUE) && sock->sk) {
        // An error kept from an earlier call is reported first, before anything is received. A
        // read of the error queue skips this, since it comes to fetch errors.
        err = sock_error(sock->sk);
        if (err) {
            datagrams = err;
            goto out_put;
        }
    }
    {
        mmsghdr *entry = mmsg;
        msghdr msg_sys;
        while (unsigned(datagrams) < vlen) {
            // MSG_WAITFORONE only has a meaning for this loop, so the protocol does not get to see
            // it.
            long got = ___sys_recvmsg(sock, &entry->msg_hdr, &msg_sys, flags & ~MSG_WAITFORONE);
            if (got < 0) {
                err = int(got);
                break;
            }
            unsigned int count = unsigned(got);
            if (copy_to_user(&entry->msg_len, &count, sizeof(count))) {
                err = -EFAULT;
                break;
            }
            ++entry;
            ++datagrams;
            // After the first message, only what is already queued.
            if (flags & MSG_WAITFORONE)
                flags |= MSG_DONTWAIT;
            // Looked at only after a message has arrived, so it does not interrupt a receive that
            // is blocking. The remaining time goes into *timeout for the caller, cut to zero once
            // the end has passed.
            if (timeout) {
                timespec64 now;
                ktime_get_ts64(&now);
                *timeout = timespec64_sub(end_time, now);
                if (timeout->tv_sec < 0) {
                    timeout->tv_sec = 0;
                    timeout->tv_nsec = 0;
                    break;
                }
                if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
                    break;
            }
            // Out-of-band data ends the batch.
            if (msg_sys.msg_flags & MSG_OOB)
                break;
            cond_resched();
        }
    }
    // A batch that ended normally returns its count. With an error, the error itself is returned
    // if nothing was received; otherwise the count is, and the error is stored below.
    if (err == 0)
        goto out_put;
    if (datagrams == 0) {
        datagrams = err;
        goto out_put;
    }
    // Some messages were received: the error is kept for the next call (a try-again is not an
    // error worth reporting later).
    if (err != -EAGAIN && sock->sk)
        WRITE_ONCE(sock->sk->sk_err, -err);
out_put:
    fdput(f);
    return datagrams;
}

} // namespace

int __sys_recvmmsg(int fd, mmsghdr *mmsg, unsigned int vlen, unsigned int flags, __kernel_timespec *timeout,
                   old_timespec32 *timeout32)
{
    // No timeout in either format leaves the batch unlimited. If both are given, the 64-bit one is
    // used and the other is ignored.
    if (!timeout && !timeout32)
        return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    timespec64 timeout_sys;
    if (timeout && get_timespec64(&timeout_sys, timeout))
        return -EFAULT;
    if (!timeout && get_old_timespec32(&timeout_sys, timeout32))
        return -EFAULT;
    int datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
    // With nothing received or an error, the user's timeout is left as it was.
    if (datagrams <= 0)
        return datagrams;
    // The remaining time goes back in the format it came in. If that fails, -EFAULT hides the
    // count of messages already received.
    if (timeout && put_timespec64(&timeout_sys, timeout))
        datagrams = -EFAULT;
    if (!timeout && put_old_timespec32(&timeout_sys, timeout32))
        datagrams = -EFAULT;
    return datagrams;
}

// ---- The handlers -----------------------------------------------------------------------------

namespace {

// Turns a register or a socketcall word into a user pointer. The result may only be passed to the
// user copy functions, not dereferenced.
template <typename T> __always_inline T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }

} // namespace

// In this and the following handlers the arguments are the saved registers from gpr[3] upwards, in
// the order of the call.
long sys_socket(const pt_regs *regs) { return __sys_socket(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5])); }
long sys_socketpair(const pt_regs *regs)
{
    return __sys_socketpair(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5]), uptr<int>(regs->gpr[6]));
}
long sys_bind(const pt_regs *regs) { return __sys_bind(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), int(regs->gpr[5])); }
long sys_connect(const pt_regs *regs)
{
    return __sys_connect(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), int(regs->gpr[5]));
}
long sys_listen(const pt_regs *regs) { return __sys_listen(int(regs->gpr[3]), int(regs->gpr[4])); }
long sys_accept(const pt_regs *regs)
{
    return __sys_accept4(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), uptr<int>(regs->gpr[5]), 0);
}
long sys_accept4(const pt_regs *regs)
{
    return __sys_accept4(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), uptr<int>(regs->gpr[5]), int(regs->gpr[6]));
}
long sys_getsockname(const pt_regs *regs)
{
    return __sys_getsockname(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), uptr<int>(regs->gpr[5]), 0);
}
long sys_getpeername(const pt_regs *regs)
{
    return __sys_getsockname(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), uptr<int>(regs->gpr[5]), 1);
}
// A send without an address: null and 0 make __sys_sendto leave the destination to the protocol.
long sys_send(const pt_regs *regs)
{
    return __sys_sendto(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), regs->gpr[5], unsigned(regs->gpr[6]), nullptr, 0);
}
long sys_sendto(const pt_regs *regs)
{
    return __sys_sendto(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), regs->gpr[5], unsigned(regs->gpr[6]),
                        uptr<void>(regs->gpr[7]), int(regs->gpr[8]));
}
long sys_recv(const pt_regs *regs)
{
    return __sys_recvfrom(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), regs->gpr[5], unsigned(regs->gpr[6]), nullptr,
                          nullptr);
}
long sys_recvfrom(const pt_regs *regs)
{
    return __sys_recvfrom(int(regs->gpr[3]), uptr<void>(regs->gpr[4]), regs->gpr[5], unsigned(regs->gpr[6]),
                          uptr<void>(regs->gpr[7]), uptr<int>(regs->gpr[8]));
}
long sys_shutdown(const pt_regs *regs) { return __sys_shutdown(int(regs->gpr[3]), int(regs->gpr[4])); }
long sys_setsockopt(const pt_regs *regs)
{
    return __sys_setsockopt(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5]), uptr<void>(regs->gpr[6]),
                            int(regs->gpr[7]));
}
long sys_getsockopt(const pt_regs *regs)
{
    return __sys_getsockopt(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5]), uptr<void>(regs->gpr[6]),
                            uptr<int>(regs->gpr[7]));
}
long sys_sendmsg(const pt_regs *regs)
{
    return __sys_sendmsg(int(regs->gpr[3]), uptr<user_msghdr>(regs->gpr[4]), unsigned(regs->gpr[5]));
}
long sys_recvmsg(const pt_regs *regs)
{
    return __sys_recvmsg(int(regs->gpr[3]), uptr<user_msghdr>(regs->gpr[4]), unsigned(regs->gpr[5]));
}
long sys_sendmmsg(const pt_regs *regs)
{
    return __sys_sendmmsg(int(regs->gpr[3]), uptr<mmsghdr>(regs->gpr[4]), unsigned(regs->gpr[5]),
                          unsigned(regs->gpr[6]));
}
// The 64-bit time variant; sys_recvmmsg_time32 passes the same register in the other timeout
// parameter. Exactly one of the two is non-null when the caller gives a timeout.
long sys_recvmmsg(const pt_regs *regs)
{
    return __sys_recvmmsg(int(regs->gpr[3]), uptr<mmsghdr>(regs->gpr[4]), unsigned(regs->gpr[5]),
                          unsigned(regs->gpr[6]), uptr<__kernel_timespec>(regs->gpr[7]), nullptr);
}
long sys_recvmmsg_time32(const pt_regs *regs)
{
    return __sys_recvmmsg(int(regs->gpr[3]), uptr<mmsghdr>(regs->gpr[4]), unsigned(regs->gpr[5]),
                          unsigned(regs->gpr[6]), nullptr, uptr<old_timespec32>(regs->gpr[7]));
}

namespace {

// Bytes of arguments each socketcall call copies (four per argument).
constexpr u8 socketcall_nargs[SYS_SENDMMSG + 1] = {0,      3 * 4, 3 * 4, 3 * 4, 2 * 4, 3 * 4, 3 * 4,
                                                   3 * 4,  4 * 4, 4 * 4, 4 * 4, 6 * 4, 6 * 4, 2 * 4,
                                                   5 * 4,  5 * 4, 3 * 4, 3 * 4, 4 * 4, 5 * 4, 4 * 4};

} // namespace

long sys_socketcall(const pt_regs *regs)
{
    unsigned int call = unsigned(regs->gpr[3]);
    // Must precede the table lookup, since call comes straight from the user. It also excludes
    // entry 0.
    if (call < 1 || call > SYS_SENDMMSG)
        return -EINVAL;
    // Room for the largest call, six words or 24 bytes. Words a call does not take stay 0.
    u32 a[6] = {};
    // Copies just what the call takes, so a short argument block at the end of mapped memory does
    // not fault: listen, with two arguments, reads 8 bytes.
    if (copy_from_user(a, uptr<void>(regs->gpr[4]), socketcall_nargs[call]))
        return -EFAULT;
    const int a0 = int(a[0]), a1i = int(a[1]);
    switch (call) {
    case SYS_SOCKET:
        return __sys_socket(a0, a1i, int(a[2]));
    case SYS_BIND:
        return __sys_bind(a0, uptr<void>(a[1]), int(a[2]));
    case SYS_CONNECT:
        return __sys_connect(a0, uptr<void>(a[1]), int(a[2]));
    case SYS_LISTEN:
        return __sys_listen(a0, a1i);
    case SYS_ACCEPT:
        return __sys_accept4(a0, uptr<void>(a[1]), uptr<int>(a[2]), 0);
    case SYS_GETSOCKNAME:
        return __sys_getsockname(a0, uptr<void>(a[1]), uptr<int>(a[2]), 0);
    case SYS_GETPEERNAME:
        return __sys_getsockname(a0, uptr<void>(a[1]), uptr<int>(a[2]), 1);
    case SYS_SOCKETPAIR:
        return __sys_socketpair(a0, a1i, int(a[2]), uptr<int>(a[3]));
    case SYS_SEND:
        return __sys_sendto(a0, uptr<void>(a[1]), a[2], a[3], nullptr, 0);
    case SYS_SENDTO:
        return __sys_sendto(a0, uptr<void>(a[1]), a[2], a[3], uptr<void>(a[4]), int(a[5]));
    case SYS_RECV:
        return __sys_recvfrom(a0, uptr<void>(a[1]), a[2], a[3], nullptr, nullptr);
    case SYS_RECVFROM:
        return __sys_recvfrom(a0, uptr<void>(a[1]), a[2], a[3], uptr<void>(a[4]), uptr<int>(a[5]));
    case SYS_SHUTDOWN:
        return __sys_shutdown(a0, a1i);
    case SYS_SETSOCKOPT:
        return __sys_setsockopt(a0, a1i, int(a[2]), uptr<void>(a[3]), int(a[4]));
    case SYS_GETSOCKOPT:
        return __sys_getsockopt(a0, a1i, int(a[2]), uptr<void>(a[3]), uptr<int>(a[4]));
    case SYS_SENDMSG:
        return __sys_sendmsg(a0, uptr<user_msghdr>(a[1]), a[2]);
    case SYS_SENDMMSG:
        return __sys_sendmmsg(a0, uptr<mmsghdr>(a[1]), a[2], a[3]);
    case SYS_RECVMSG:
        return __sys_recvmsg(a0, uptr<user_msghdr>(a[1]), a[2]);
    case SYS_RECVMMSG:
        // Takes the timeout in the 32-bit format, unlike sys_recvmmsg.
        return __sys_recvmmsg(a0, uptr<mmsghdr>(a[1]), a[2], a[3], nullptr, uptr<old_timespec32>(a[4]));
    case SYS_ACCEPT4:
        return __sys_accept4(a0, uptr<void>(a[1]), uptr<int>(a[2]), int(a[3]));
    default:
        return -EINVAL;
    }
}

// ---- The core-dump socket target --------------------------------------------------------------

namespace {

// A kernel stream socket of the local domain in the initial namespace, connected to path
// without blocking, wrapped in a file.
int coredump_sock_connect(const char *path, struct file **filp)
{
    socket *sock;
    int err = sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &sock);
    if (err)
        return err;
    struct file *file = sock_alloc_file(sock, 0, nullptr);
    // The socket was released by the failed call. From here on the file owns it, so the error
    // paths below use fput.
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    struct {
        u16 sun_family;
        char sun_path[108];
    } addr = {AF_UNIX, {}};
    size_t len = strlen(path);
    // The path needs room for its NUL, so at most 107 characters pass. The length handed to
    // connect is then 2 + 107 + 1 = 110, the size of the whole address.
    if (len >= sizeof(addr.sun_path)) {
        fput(file);
        return -ENAMETOOLONG;
    }
    // The terminating NUL is already there, because the address was initialised to zeros.
    memcpy(addr.sun_path, path, len);
    // The marker makes the family resolve the path from the initial root with the kernel's
    // credentials, whatever the dumping task's root and rights are.
    err = kernel_connect(sock, reinterpret_cast<sockaddr *>(&addr), int(sizeof(addr.sun_family) + len + 1),
                         O_NONBLOCK | SOCK_COREDUMP);
    if (err) {
        fput(file);
        return err;
    }
    *filp = file;
    return 0;
}

// Works on the file from coredump_sock_connect and returns what the send returned; it does not
// loop, so the caller has to handle a short count.
int coredump_sock_send(struct file *file, const void *buf, size_t len, unsigned int msg_flags)
{
    socket *sock = sock_from_file(file);
    if (!sock)
        return -ENOTSOCK;
    msghdr msg = {};
    msg.msg_flags = msg_flags;
    kvec vec = {const_cast<void *>(buf), u32(len)};
    return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

// msg_flags goes to the receive call as an argument and not into the message, where the protocol
// puts its result flags.
int coredump_sock_recv(struct file *file, void *buf, size_t len, unsigned int msg_flags)
{
    socket *sock = sock_from_file(file);
    if (!sock)
        return -ENOTSOCK;
    msghdr msg = {};
    kvec vec = {buf, u32(len)};
    return kernel_recvmsg(sock, &msg, &vec, 1, len, int(msg_flags));
}

int coredump_sock_shutdown(struct file *file)
{
    socket *sock = sock_from_file(file);
    if (!sock)
        return -ENOTSOCK;
    return kernel_sock_shutdown(sock, 1); // the sending side
}

// Filled by position, so the order has to match the members of the structure: connect, send,
// receive, shutdown.
constexpr coredump_socket_calls socket_coredump_calls = {coredump_sock_connect, coredump_sock_send,
                                                         coredump_sock_recv, coredump_sock_shutdown};

} // namespace

// ---- Start-up ---------------------------------------------------------------------------------

int sock_fs_init()
{
    // A repeated call finds the mount and does nothing, so the cache and the file system are not
    // registered twice.
    if (sock_mnt)
        return 0;
    // The cache has to exist before kern_mount, because inodes of this file system are allocated
    // from it.
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(sockfs_inode), 0,
                                          SLABF_HWCACHE_ALIGN | SLABF_RECLAIM_ACCOUNT | SLABF_PANIC,
                                          sockfs_init_once);
    int err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = int(PTR_ERR(sock_mnt));
        // Not left as an error pointer: sock_alloc would dereference it, and the test at the top
        // would take it for a finished start-up.
        sock_mnt = nullptr;
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    return 0;
}

int sock_init()
{
    skb_init();
    // PTP classification: its filter program is built with the socket layer.
    ptp_classifier_init();
    // If this fails, sockets cannot be created, so the function returns before the core-dump calls
    // are handed out.
    int err = sock_fs_init();
    if (err)
        return err;
    // Core dumps to a socket go through the socket layer from now on.
    coredump_set_socket_calls(&socket_coredump_calls);
    return 0;
}
core_initcall(sock_init);

} // namespace vorel
