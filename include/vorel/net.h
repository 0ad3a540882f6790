// The socket object every protocol family hangs its state on, its file on the internal "sockfs"
// file system, the table of registered families and the send and receive entry points
// (net/socket.cpp); the socket system calls and socketcall.
#pragma once

#include <uapi/vorel/if.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/time.h>
#include <vorel/inet.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/uio.h>
#include <vorel/wait.h>

namespace vorel {

struct file;
struct inode;
struct kiocb;
struct module;
struct net;
struct pipe_info;
struct poll_table_struct;
struct pt_regs;
struct seq_file;
struct skbuff;
struct sock;
struct vm_area_struct;
struct fasync_struct;
struct proto_ops;
struct zc_completion;

constexpr int NPROTO = AF_MAX;
constexpr unsigned int SOCK_MAX_TYPE = SOCK_PACKET;
constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;
constexpr int MAX_SOCK_ADDR = SOCKADDR_STORAGE_SIZE;
// Flags only the kernel sets on a send: page splicing, no policy check, already decrypted.
constexpr unsigned int MSG_SPLICE_PAGES = 0x8000000;
constexpr unsigned int MSG_NO_SHARED_FRAGS = 0x10000;
constexpr unsigned int MSG_SENDPAGE_DECRYPTED = 0x100000;
constexpr unsigned int MSG_INTERNAL_SENDMSG_FLAGS = MSG_SPLICE_PAGES | MSG_NO_SHARED_FRAGS | MSG_SENDPAGE_DECRYPTED;

enum socket_state : u32 {
    SS_FREE = 0,
    SS_UNCONNECTED = 1,
    SS_CONNECTING = 2,
    SS_CONNECTED = 3,
    SS_DISCONNECTING = 4,
};

// Bits of socket::flags.
constexpr int SOCK_NOSPACE = 2;
constexpr int SOCK_CUSTOM_SOCKOPT = 4;
// io_uring: the family fills packets from the sender's pages (zero-copy sends).
constexpr int SOCK_SUPPORT_ZC = 5;

// Bits of socket_wq::flags.
constexpr int SOCKWQ_ASYNC_NOSPACE = 0;
constexpr int SOCKWQ_ASYNC_WAITDATA = 1;

// The kinds of asynchronous notification sock_wake_async sends.
enum { SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3 };

// The wait record of a socket: sleepers, the fasync list, the async bits, deferred freeing.
struct socket_wq {
    wait_queue_head wait;
    fasync_struct *fasync_list;
    unsigned long flags;
    rcu_head rcu;
};

struct socket {
    socket_state state;
    short type;
    unsigned long flags;
    struct file *file;
    struct sock *sk;
    const proto_ops *ops;
    socket_wq wq;
};

// What accept hands the family: the requested file flags, an error, whether the queue was
// empty, whether a kernel caller asked.
struct proto_accept_arg {
    int flags;
    int err;
    int is_empty;
    bool kern;
};

// An option value pointer that is user or kernel memory.
struct sockptr_t {
    void *ptr;
    bool is_kernel;
};
inline sockptr_t USER_SOCKPTR(void *p) { return {p, false}; }
inline sockptr_t KERNEL_SOCKPTR(void *p) { return {p, true}; }
inline bool sockptr_is_null(sockptr_t p) { return !p.ptr; }
int copy_from_sockptr(void *dst, sockptr_t src, size_t size);
int copy_to_sockptr(sockptr_t dst, const void *src, size_t size);

// The value destination of getsockopt_iter and the length it ends with.
struct sockopt_t {
    iov_iter iter;
    int optlen;
};

// The in-kernel message record.
struct msghdr {
    void *msg_name;
    int msg_namelen;
    int msg_inq;
    iov_iter msg_iter;
    void *msg_control; // user memory when msg_control_is_user
    bool msg_control_is_user : 1;
    bool msg_get_inq : 1;
    unsigned int msg_flags;
    size_t msg_controllen;
    kiocb *msg_iocb;
    zc_completion *msg_ubuf; // the zero-copy completion record of the send, if any
    // io_uring: the zero-copy send's own way of filling a packet's fragments, if any.
    int (*sg_from_iter)(skbuff *skb, iov_iter *from, size_t length);
};

struct read_descriptor_t {
    size_t written;
    size_t count;
    void *data;
    int error;
};
using sk_read_actor_t = int (*)(read_descriptor_t *, skbuff *, unsigned int, size_t);
using skb_read_actor_t = int (*)(sock *, skbuff *);

// The family-level operations of a socket; a NULL slot is an operation the family lacks.
struct proto_ops {
    int family;
    module *owner;
    int (*release)(socket *sock);
    int (*bind)(socket *sock, sockaddr *addr, int len);
    int (*connect)(socket *sock, sockaddr *addr, int len, int flags);
    int (*socketpair)(socket *a, socket *b);
    int (*accept)(socket *sock, socket *newsock, proto_accept_arg *arg);
    int (*getname)(socket *sock, sockaddr *addr, int peer);
    unsigned int (*poll)(struct file *file, socket *sock, poll_table_struct *wait);
    int (*ioctl)(socket *sock, unsigned int cmd, unsigned long arg);
    int (*gettstamp)(socket *sock, void *userstamp, bool timeval, bool time32);
    int (*listen)(socket *sock, int backlog);
    int (*shutdown)(socket *sock, int how);
    int (*setsockopt)(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(socket *sock, int level, int optname, char *optval, int *optlen);
    int (*getsockopt_iter)(socket *sock, int level, int optname, sockopt_t *opt);
    void (*show_fdinfo)(seq_file *m, socket *sock);
    int (*sendmsg)(socket *sock, msghdr *m, size_t total_len);
    int (*recvmsg)(socket *sock, msghdr *m, size_t total_len, int flags);
    int (*mmap)(struct file *file, socket *sock, vm_area_struct *vma);
    ssize_t (*splice_read)(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
    void (*splice_eof)(socket *sock);
    int (*set_peek_off)(sock *sk, int val);
    int (*peek_len)(socket *sock);
    int (*read_sock)(sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
    int (*read_skb)(sock *sk, skb_read_actor_t recv_actor);
    int (*sendmsg_locked)(sock *sk, msghdr *msg, size_t size);
    int (*set_rcvlowat)(sock *sk, int val);
    int (*set_rcvbuf)(sock *sk, int val);
};

struct net_proto_family {
    int family;
    int (*create)(net *net, socket *sock, int protocol, int kern);
    module *owner;
};

// ---- Socket objects and files ---------------------------------------------------------------

socket *sock_alloc();
struct file *sock_alloc_file(socket *sock, int flags, const char *dname);
socket *sock_from_file(struct file *file);
socket *sockfd_lookup(int fd, int *err);
void sock_release(socket *sock);
int sock_create_lite(int family, int type, int protocol, socket **res);
int __sock_create(net *net, int family, int type, int protocol, socket **res, int kern);
int sock_create(int family, int type, int protocol, socket **res);
int sock_create_kern(net *net, int family, int type, int protocol, socket **res);
int sock_register(const net_proto_family *fam);
void sock_unregister(int family);
bool sock_is_registered(int family);
int sock_wake_async(socket_wq *wq, int how, int band);
// The inode of a socket and back (the socket sits inside its sockfs inode record).
inode *SOCK_INODE(socket *sock);
socket *SOCKET_I(inode *inode);
// The file operations of every socket file.
extern const struct file_ops socket_file_ops;

// ---- Send and receive -----------------------------------------------------------------------

int sock_sendmsg_nosec(socket *sock, msghdr *msg);
int sock_sendmsg(socket *sock, msghdr *msg);
int sock_recvmsg_nosec(socket *sock, msghdr *msg, int flags);
int sock_recvmsg(socket *sock, msghdr *msg, int flags);
int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len);
int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len, int flags);
int kernel_bind(socket *sock, sockaddr *addr, int addrlen);
int kernel_connect(socket *sock, sockaddr *addr, int addrlen, int flags);
int kernel_listen(socket *sock, int backlog);
int kernel_accept(socket *sock, socket **newsock, int flags);
int kernel_getsockname(socket *sock, sockaddr *addr);
int kernel_getpeername(socket *sock, sockaddr *addr);
int kernel_sock_shutdown(socket *sock, int how);

// ---- Ioctl hooks ----------------------------------------------------------------------------

using br_ioctl_hook_t = int (*)(net *net, unsigned int cmd, void *arg);
using vlan_ioctl_hook_t = int (*)(net *net, void *arg);
void brioctl_set(br_ioctl_hook_t hook);
void vlan_ioctl_set(vlan_ioctl_hook_t hook);
int br_ioctl_call(net *net, unsigned int cmd, void *arg);
// The interface requests no family serves (net/core/dev_ioctl.cpp): ifr is the kernel's copy
// of the record, data its user pointer; *need_copyout tells whether the record goes back.
int dev_ioctl(net *net, unsigned int cmd, ifreq *ifr, void *data, bool *need_copyout);
// The interface list request at uifc (user memory).
int dev_ifconf(net *net, ifconf *uifc);
constexpr size_t IFREQ_SIZE = 32;
int get_user_ifreq(void *ifr, void **ifrdata, void *arg);
int put_user_ifreq(const void *ifr, void *arg);

// ---- The system calls and their back ends ---------------------------------------------------

int move_addr_to_kernel(void *uaddr, int ulen, sockaddr_storage *kaddr);
int move_addr_to_user(const void *kaddr, int klen, void *uaddr, int *ulen);
int __copy_msghdr(msghdr *kmsg, const user_msghdr *umsg, sockaddr **save_addr);
int __sys_socket(int family, int type, int protocol);
struct file *__sys_socket_file(int family, int type, int protocol);
int __sys_socketpair(int family, int type, int protocol, int *usockvec);
int __sys_bind(int fd, void *umyaddr, int addrlen);
int __sys_bind_socket(socket *sock, sockaddr_storage *address, int addrlen);
int __sys_listen(int fd, int backlog);
int __sys_listen_socket(socket *sock, int backlog);
int __sys_accept4(int fd, void *upeer_sockaddr, int *upeer_addrlen, int flags);
struct file *do_accept(struct file *file, proto_accept_arg *arg, void *upeer_sockaddr, int *upeer_addrlen,
                       int flags);
int __sys_connect(int fd, void *uservaddr, int addrlen);
int __sys_connect_file(struct file *file, sockaddr_storage *addr, int addrlen, int file_flags);
int __sys_getsockname(int fd, void *usockaddr, int *usockaddr_len, int peer);
int do_getsockname(socket *sock, int peer, void *usockaddr, int *usockaddr_len);
int __sys_sendto(int fd, void *buff, size_t len, unsigned int flags, void *addr, int addr_len);
int __sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, void *addr, int *addr_len);
int do_sock_setsockopt(socket *sock, bool compat, int level, int optname, sockptr_t optval, int optlen);
int do_sock_getsockopt(socket *sock, bool compat, int level, int optname, sockptr_t optval, sockptr_t optlen);
int __sys_setsockopt(int fd, int level, int optname, void *optval, int optlen);
int __sys_getsockopt(int fd, int level, int optname, void *optval, int *optlen);
int __sys_shutdown(int fd, int how);
int __sys_shutdown_sock(socket *sock, int how);
long __sys_sendmsg(int fd, user_msghdr *msg, unsigned int flags);
long __sys_sendmsg_sock(socket *sock, msghdr *msg, unsigned int flags);
long __sys_recvmsg(int fd, user_msghdr *msg, unsigned int flags);
long __sys_recvmsg_sock(socket *sock, msghdr *msg, user_msghdr *umsg, sockaddr *uaddr, unsigned int flags);
int __sys_sendmmsg(int fd, mmsghdr *mmsg, unsigned int vlen, unsigned int flags);
int __sys_recvmmsg(int fd, mmsghdr *mmsg, unsigned int vlen, unsigned int flags, __kernel_timespec *timeout,
                   old_timespec32 *timeout32);

long sys_socket(const pt_regs *regs);
long sys_socketpair(const pt_regs *regs);
long sys_bind(const pt_regs *regs);
long sys_connect(const pt_regs *regs);
long sys_listen(const pt_regs *regs);
long sys_accept(const pt_regs *regs);
long sys_accept4(const pt_regs *regs);
long sys_getsockname(const pt_regs *regs);
long sys_getpeername(const pt_regs *regs);
long sys_send(const pt_regs *regs);
long sys_sendto(const pt_regs *regs);
long sys_recv(const pt_regs *regs);
long sys_recvfrom(const pt_regs *regs);
long sys_shutdown(const pt_regs *regs);
long sys_setsockopt(const pt_regs *regs);
long sys_getsockopt(const pt_regs *regs);
long sys_sendmsg(const pt_regs *regs);
long sys_recvmsg(const pt_regs *regs);
long sys_sendmmsg(const pt_regs *regs);
long sys_recvmmsg(const pt_regs *regs);
long sys_recvmmsg_time32(const pt_regs *regs);
long sys_socketcall(const pt_regs *regs);

// Start-up: the socket buffer caches, then sockfs (its inode cache, the file system and its
// internal mount).
int sock_init();
int sock_fs_init();

} // namespace vorel
