// Socket options of IPv6 socks: level 0 goes to the IPv4 handler (an IPv6 sock also talks IPv4
// through mapped addresses); level 41 holds the IPv6 settings, of which this system has none
// beyond the raw transport's own, so every level-41 name answers -ENOPROTOOPT here.  The
// router-alert chain of IPv6 is kept here as well.
#include <vorel/errno.h>
#include <vorel/ipv6_sock.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

int ipv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level == SOL_IP)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    return -ENOPROTOOPT;
}

int ipv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_IP)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    return -ENOPROTOOPT;
}

ip6_ra_chain *ip6_ra_chain_head;
static DEFINE_SPINLOCK(ip6_ra_lock);

int ip6_ra_control(sock *sk, int sel)
{
    // Only raw socks of next header 255 join.
    if (sk->sk_type != SOCK_RAW || inet_num(sk) != IPPROTO_RAW)
        return -ENOPROTOOPT;
    ip6_ra_chain *new_ra = sel >= 0 ? static_cast<ip6_ra_chain *>(kmalloc(sizeof(ip6_ra_chain), GFP_KERNEL)) : nullptr;
    if (sel >= 0 && !new_ra)
        return -ENOMEM;
    spin_lock_bh(&ip6_ra_lock);
    for (ip6_ra_chain **rap = &ip6_ra_chain_head, *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            if (sel >= 0) {
                spin_unlock_bh(&ip6_ra_lock);
                kfree(new_ra);
                return -EADDRINUSE;
            }
            WRITE_ONCE(*rap, ra->next);
            spin_unlock_bh(&ip6_ra_lock);
            synchronize_net();
            sock_put(sk);
            kfree(ra);
            return 0;
        }
    }
    if (!new_ra) {
        spin_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->sel = sel;
    new_ra->destructor = nullptr;
    new_ra->next = ip6_ra_chain_head;
    WRITE_ONCE(ip6_ra_chain_head, new_ra);
    sock_hold(sk);
    spin_unlock_bh(&ip6_ra_lock);
    return 0;
}

} // namespace vorel
