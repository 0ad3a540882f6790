// Upper-layer protocols of TCP socks: the registry of loadable layers by name, attaching one to
// a sock, following a change of the sock's operations, clean-up at destruction and the list of
// names.  The kernel registers none itself.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/sprintf.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>

namespace vorel {

static constinit spinlock_t tcp_ulp_list_lock = {};
static constinit list_head tcp_ulp_list = LIST_HEAD_INIT(tcp_ulp_list);

static tcp_ulp_ops *tcp_ulp_find(const char *name)
{
    for (tcp_ulp_ops *e : list_entries_rcu(&tcp_ulp_list, &tcp_ulp_ops::list))
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// The record of that name with its owner held, loading "tcp-ulp-<name>" for an administrator.
static const tcp_ulp_ops *__tcp_ulp_find_autoload(const char *name)
{
    rcu_read_lock();
    const tcp_ulp_ops *ulp = tcp_ulp_find(name);
    if (!ulp && capable(CAP_NET_ADMIN)) {
        rcu_read_unlock();
        request_module("tcp-ulp-%s", name);
        rcu_read_lock();
        ulp = tcp_ulp_find(name);
    }
    if (!ulp || !try_module_get(ulp->owner))
        ulp = nullptr;
    rcu_read_unlock();
    return ulp;
}

int tcp_register_ulp(tcp_ulp_ops *ulp)
{
    int ret = 0;
    spin_lock(&tcp_ulp_list_lock);
    if (tcp_ulp_find(ulp->name))
        ret = -EEXIST;
    else
        list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
    spin_unlock(&tcp_ulp_list_lock);
    return ret;
}

void tcp_unregister_ulp(tcp_ulp_ops *ulp)
{
    spin_lock(&tcp_ulp_list_lock);
    list_del_rcu(&ulp->list);
    spin_unlock(&tcp_ulp_list_lock);
    synchronize_rcu();
}

void tcp_get_available_ulp(char *buf, size_t maxlen)
{
    size_t offs = 0;
    *buf = '\0';
    rcu_read_lock();
    for (tcp_ulp_ops *ulp : list_entries_rcu(&tcp_ulp_list, &tcp_ulp_ops::list)) {
        offs += size_t(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ulp->name));
        if (offs >= maxlen) {
            WARN_ONCE(true, "upper-layer protocol list truncated\n");
            break;
        }
    }
    rcu_read_unlock();
}

void tcp_update_ulp(sock *sk, proto *p, void (*write_space)(sock *sk))
{
    const inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ulp_ops && icsk->icsk_ulp_ops->update)
        icsk->icsk_ulp_ops->update(sk, p, write_space);
}

void tcp_cleanup_ulp(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The sock is dead: no lock is needed.
    if (!icsk->icsk_ulp_ops)
        return;
    if (icsk->icsk_ulp_ops->release)
        icsk->icsk_ulp_ops->release(sk);
    module_put(icsk->icsk_ulp_ops->owner);
    icsk->icsk_ulp_ops = nullptr;
}

int tcp_set_ulp(sock *sk, const char *name)
{
    const tcp_ulp_ops *ulp = __tcp_ulp_find_autoload(name);
    if (!ulp)
        return -ENOENT;
    inet_conn_sock *icsk = inet_csk(sk);
    int err;
    if (icsk->icsk_ulp_ops) {
        err = -EEXIST;
        goto out_err;
    }
    if (sk->sk_socket)
        clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    if (sk->sk_state == TCP_LISTEN && !ulp->clone) {
        err = -ENOTCONN;
        goto out_err;
    }
    err = ulp->init(sk);
    if (err)
        goto out_err;
    icsk->icsk_ulp_ops = ulp;
    return 0;
out_err:
    module_put(ulp->owner);
    return err;
}

} // namespace vorel
