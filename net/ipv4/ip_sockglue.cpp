// IPv4 socket services of level 0: the options (header inclusion is the one a sock can set
// yet), control messages of a send, ancillary data of a read, packet information kept for the
// reader, the error queue, the router-alert chain and the multicast memberships of a sock.
// No sock can ask for received-packet information, extended errors, the router-alert chain
// or a multicast group yet (their options answer -ENOPROTOOPT), so nothing is recorded,
// queued or joined for them.
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/net.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/uaccess.h>

namespace vorel {

int ip_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    switch (optname) {
    case IP_HDRINCL: {
        // An int, or a single byte.
        int val = 0;
        if (optlen >= sizeof(int)) {
            if (copy_from_sockptr(&val, optval, sizeof(val)))
                return -EFAULT;
        } else if (optlen >= 1) {
            u8 ucval;
            if (copy_from_sockptr(&ucval, optval, 1))
                return -EFAULT;
            val = ucval;
        } else {
            return -EINVAL;
        }
        if (sk->sk_type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet_assign_bit(inet_sk(sk), INET_FLAGS_HDRINCL, val != 0);
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (optname != IP_HDRINCL)
        return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int val = inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL) ? 1 : 0;
    if (len < int(sizeof(int)) && len > 0) {
        // A short buffer gets the value as one byte.
        u8 ucval = u8(val);
        len = 1;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    if (len > int(sizeof(int)))
        len = int(sizeof(int));
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

int ip_cmsg_send(sock *sk, msghdr *msg, ipv4_send_params *ipc, bool)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    while (total - at >= sizeof(cmsghdr)) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - at)
            return -EINVAL;
        if (cmsg->cmsg_level == SOL_SOCKET) {
            int err = __sock_cmsg_send(sk, cmsg, &ipc->sockc);
            if (err)
                return err;
        } else if (cmsg->cmsg_level == SOL_IP) {
            // No IP-level send message is understood yet.
            return -EINVAL;
        }
        at += CMSG_ALIGN(cmsg->cmsg_len);
    }
    return 0;
}

void ip_cmsg_recv_offset(msghdr *, sock *, skbuff *, int, int)
{
    // Every IP-level read message is asked for by an option no sock can set yet.
}

void ipv4_pktinfo_prepare(const sock *, skbuff *skb, bool drop_dst)
{
    // Without a packet-information request only the route is let go.
    if (drop_dst)
        skb_dst_drop(skb);
}

int ip_recv_error(sock *sk, msghdr *msg, int len, int *)
{
    // Errors are queued only for socks that asked for them, which none can yet.
    if (skb_queue_empty(&sk->sk_error_queue))
        return -EAGAIN;
    skbuff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    kfree_skb(skb);
    if (err)
        return err;
    msg->msg_flags |= MSG_ERRQUEUE;
    return copied;
}

void ip_icmp_error(sock *sk, skbuff *, int, u16, u32, u8 *)
{
    // Queued only for a sock with extended errors on.
    WARN_ON_ONCE(inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR));
}

void ip_local_error(sock *sk, int, u32, u16, u32)
{
    WARN_ON_ONCE(inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR));
}

int ip_ra_control(sock *sk, unsigned char on, void (*)(sock *))
{
    // Joining needs the router-alert option; a sock that never joined has nothing to leave.
    if (sk->sk_type != SOCK_RAW || inet_num(sk) == IPPROTO_RAW)
        return -EINVAL;
    return on ? -ENOPROTOOPT : 0;
}

void ip_mc_drop_socket(sock *sk)
{
    // No sock joins a group yet: its membership list stays empty.
    WARN_ON_ONCE(inet_sk(sk)->mc_list);
}

bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32, int, int)
{
    // Without memberships a sock takes a group's packets only when it takes every group's.
    u32 host = be32_to_cpu(be32{loc_addr});
    if ((host & 0xf0000000u) != 0xe0000000u)
        return true;
    return inet_test_bit(inet_sk(sk), INET_FLAGS_MC_ALL);
}

} // namespace vorel
