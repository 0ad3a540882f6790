// IPv6 flow labels leased to sockets.  Labels live in a 256-bucket table (RCU readers, one
// lock for writers and the collector); a sock's leases are a list of links guarded by a
// second lock.  A label whose last user goes stays reserved for its linger time; the
// collector timer frees expired idle labels.  Labels shared exclusively, by process or by
// user (or carrying options) make the send paths insist that a sock sends only labels it holds.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Turns socket option requests into label leases: ipv6_flowlabel_opt dispatches to put, renew or
// get, and get builds a candidate label, then either joins a matching label in the table or
// inserts its own. fl->users counts leases and passing holds; at zero users a label stays hashed
// until the collector or a namespace purge unlinks it under ip6_fl_lock, and call_rcu delays the
// free for lockless readers. Senders pair fl6_sock_lookup with fl6_sock_release and combine the
// label's options with the packet's in fl6_merge_options. Init sets up the timer before a release
// can arm it.
constexpr int FL_MIN_LINGER = 6;     // seconds
constexpr int FL_MAX_LINGER = 150;   // seconds without the capability
constexpr int FL_MAX_SIZE = 8192;    // labels in the system
constexpr int FL_MAX_PER_SOCK = 32;
// Must stay a power of two minus one, because FL_HASH uses it as a bit mask. Loops over fl_ht run
// up to and including it, hence the + 1 in the array size.
constexpr int FL_HASH_MASK = 255;

// Labels are kept in network byte order, so the conversion brings the low label bits under the
// mask: label 0x12345 falls into bucket 0x45.
static inline unsigned int FL_HASH(u32 label) { return be32_to_cpu(be32{label}) & FL_HASH_MASK; }

// Counts the labels linked in fl_ht, idle ones included, so mem_check sees a reserved label as
// occupied. It moves in step with the per-namespace count.
static atomic_t fl_size = ATOMIC_INIT(0);
// An unlinked label keeps its next pointer, so a reader standing on it can still finish the chain.
static ipv6_flow_label *fl_ht[FL_HASH_MASK + 1];
static timer_list ip6_fl_gc_timer;
static DEFINE_SPINLOCK(ip6_fl_lock);
// The paths here drop this lock before taking ip6_fl_lock, so the two are not nested.
static DEFINE_SPINLOCK(ip6_sk_fl_lock);
// Labels that oblige senders to hold what they send (share 1-3 or options).
static atomic_t ipv6_flowlabel_exclusive = ATOMIC_INIT(0);

// The global count is zero when no such label exists anywhere; the namespace flag keeps one
// namespace's exclusive labels from making the others strict. Nothing here clears the flag, so
// once it is set the count alone decides.
bool fl6_exclusive_in_use(net *net)
{
    return atomic_read(&ipv6_flowlabel_exclusive) > 0 && READ_ONCE(net->ipv6.flowlabel_has_excl);
}

static ipv6_fl_socklist *fl_socklist(const ipv6_sock_info *np)
{
    return static_cast<ipv6_fl_socklist *>(rcu_dereference(np->ipv6_fl_list));
}

// Takes no reference and also returns idle labels, so the result is good just as long as the
// caller's RCU section or ip6_fl_lock. Two namespaces may use the same label value, hence the
// fl_net test.
static ipv6_flow_label *__fl_lookup(net *net, u32 label)
{
    for (ipv6_flow_label *fl = rcu_dereference(fl_ht[FL_HASH(label)]); fl; fl = rcu_dereference(fl->next))
        if (fl->label == label && fl->fl_net == net)
            return fl;
    return nullptr;
}

static ipv6_flow_label *fl_lookup(net *net, u32 label)
{
    rcu_read_lock();
    ipv6_flow_label *fl = __fl_lookup(net, label);
    // The collector may be unlinking a label with zero users, so the count must not be raised from
    // zero here. An idle label therefore reads as absent; fl_intern can still revive it under the
    // lock.
    if (fl && !atomic_add_unless(&fl->users, 1, 0))
        fl = nullptr;
    rcu_read_unlock();
    return fl;
}

static bool fl_shared_exclusive(const ipv6_flow_label *fl)
{
    return fl->share == IPV6_FL_S_EXCL || fl->share == IPV6_FL_S_PROCESS || fl->share == IPV6_FL_S_USER;
}

// Runs after a grace period, when readers that found the label before it was unlinked are done
// with its options and pid. It does not touch fl_net, so the namespace may be gone by then.
static void fl_free_rcu(rcu_head *head)
{
    auto *fl = container_of(head, ipv6_flow_label, rcu);
    if (fl->share == IPV6_FL_S_PROCESS)
        put_pid(fl->owner.proc);
    kfree(fl->opt);
    kfree(fl);
}

// Serves unlinked labels and candidates that were not inserted. Unlinking and lowering the size
// counts are the caller's part.
static void fl_free(ipv6_flow_label *fl)
{
    if (!fl)
        return;
    // The same test as in fl_create, where the count went up. share and opt must not change in
    // between, or the count drifts.
    if (fl_shared_exclusive(fl) || fl->opt)
        atomic_dec(&ipv6_flowlabel_exclusive);
    call_rcu(&fl->rcu, fl_free_rcu);
}

static void fl_release(ipv6_flow_label *fl)
{
    // The collector takes this lock in timer context, so bottom halves are kept off; otherwise the
    // timer could spin on a lock its own CPU holds.
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        // A label outlives its last use by its linger time, unless a later expiry was agreed. With
        // lastuse 1000 and linger 600, an expiry of 1200 moves to 1600, while one of 5000 stays.
        unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires))
            fl->expires = ttd;
        ttd = fl->expires;
        // A timer due sooner is left alone, since the collector works out the next run itself; a
        // later one is pulled forward.
        if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
            mod_timer(&ip6_fl_gc_timer, ttd);
    }
    spin_unlock_bh(&ip6_fl_lock);
}

static void ip6_fl_gc(timer_list *)
{
    unsigned long now = jiffies;
    unsigned long sched = 0;
    // The plain lock is enough in a timer callback, which already runs in softirq context.
    spin_lock(&ip6_fl_lock);
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        // flp is the link that leads to fl, so unlinking needs no previous node. After an unlink
        // the loop reads the same link again instead of advancing.
        ipv6_flow_label **flp = &fl_ht[i], *fl;
        while ((fl = *flp) != nullptr) {
            // Zero is stable while the lock is held: lookups refuse to count up from zero, and
            // fl_intern revives idle labels under this lock.
            if (atomic_read(&fl->users) == 0) {
                // Worked out again here because fl6_sock_release can drop the last hold without
                // updating expires.
                unsigned long ttd = fl->lastuse + fl->linger;
                if (time_after(ttd, fl->expires))
                    fl->expires = ttd;
                ttd = fl->expires;
                if (time_after_eq(now, ttd)) {
                    *flp = fl->next;
                    // fl_net is read before fl_free hands the label over.
                    atomic_dec(&fl->fl_net->ipv6.fl_size);
                    atomic_dec(&fl_size);
                    fl_free(fl);
                    continue;
                }
                // sched ends as the earliest expiry among the idle labels that remain; zero stands
                // for none found yet.
                if (!sched || time_before(ttd, sched))
                    sched = ttd;
            }
            flp = &fl->next;
        }
    }
    // Labels remain but none is idle, so look again in 150 ticks. This also catches labels that go
    // idle through fl6_sock_release, which does not arm the timer.
    if (!sched && atomic_read(&fl_size))
        sched = now + 150;
    if (sched)
        mod_timer(&ip6_fl_gc_timer, sched);
    spin_unlock(&ip6_fl_lock);
}

// Frees the idle labels of a namespace that goes away.
static void ip6_fl_purge(net *net)
{
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        ipv6_flow_label **flp = &fl_ht[i], *fl;
        while ((fl = *flp) != nullptr) {
            // Linger and expiry are ignored: a reservation has no meaning once its namespace goes.
            if (fl->fl_net == net && atomic_read(&fl->users) == 0) {
                *flp = fl->next;
                atomic_dec(&net->ipv6.fl_size);
                atomic_dec(&fl_size);
                fl_free(fl);
                continue;
            }
            flp = &fl->next;
        }
    }
    spin_unlock_bh(&ip6_fl_lock);
}

// Inserts fl; a zero label is replaced by a random free one.  Returns null when inserted, else
// the label of that value that appeared meanwhile (held).
static ipv6_flow_label *fl_intern(net *net, ipv6_flow_label *fl, u32 label)
{
    fl->label = label & IPV6_FLOWLABEL_MASK_NET();
    rcu_read_lock();
    // Lookup and insertion happen under one lock hold, so two callers cannot both insert the same
    // label. The RCU section is for the dereferences in __fl_lookup.
    spin_lock_bh(&ip6_fl_lock);
    if (label == 0) {
        for (;;) {
            // Zero means no label and is drawn again, as is a value in use. mem_check caps the
            // table at 8192 of about a million 20-bit values, so repeats are rare.
            fl->label = cpu_to_be32(get_random_u32()).raw & IPV6_FLOWLABEL_MASK_NET();
            if (fl->label && !__fl_lookup(net, fl->label))
                break;
        }
    } else {
        ipv6_flow_label *lfl = __fl_lookup(net, fl->label);
        if (lfl) {
            // A plain increment is right even from zero users, because the lock keeps the
            // collector out. This is how a label in its linger time comes back; the caller then
            // applies the sharing rules to it.
            atomic_inc(&lfl->users);
            spin_unlock_bh(&ip6_fl_lock);
            rcu_read_unlock();
            return lfl;
        }
    }
    fl->lastuse = jiffies;
    fl->next = fl_ht[FL_HASH(fl->label)];
    // Published last, once label, lastuse and next are set, because readers may follow the pointer
    // at once.
    rcu_assign_pointer(fl_ht[FL_HASH(fl->label)], fl);
    atomic_inc(&fl_size);
    atomic_inc(&net->ipv6.fl_size);
    spin_unlock_bh(&ip6_fl_lock);
    rcu_read_unlock();
    return nullptr;
}

// ---- the send paths' side -------------------------------------------------------------------------

ipv6_flow_label *__fl6_sock_lookup(sock *sk, u32 label)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np)
        return nullptr;
    // Callers may pass a whole flow information word; the traffic class bits are masked off.
    label &= IPV6_FLOWLABEL_MASK_NET();
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_socklist(np); sfl; sfl = rcu_dereference(sfl->next)) {
        ipv6_flow_label *fl = sfl->fl;
        // The hold taken here is given back through fl6_sock_release.
        if (fl->label == label && atomic_add_unless(&fl->users, 1, 0)) {
            // Recording the use here matters because fl6_sock_release does not; the linger time
            // counts from this moment.
            fl->lastuse = jiffies;
            rcu_read_unlock();
            return fl;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

// Has three results: a held label, null when the sender may use the label without a lease, or
// ERR_PTR(-ENOENT) when the namespace is strict and the sock holds no such lease.
ipv6_flow_label *fl6_sock_lookup(sock *sk, u32 label)
{
    // A sock with leases is searched even when the namespace is not strict, so a leased label's
    // options and time of use still count.
    if (fl6_exclusive_in_use(sock_net(sk)) || READ_ONCE(static_cast<ipv6_fl_socklist *>(inet6_sk(sk)->ipv6_fl_list))) {
        ipv6_flow_label *fl = __fl6_sock_lookup(sk, label);
        if (fl)
            return fl;
        if (fl6_exclusive_in_use(sock_net(sk)))
            return static_cast<ipv6_flow_label *>(ERR_PTR(-ENOENT));
    }
    return nullptr;
}

// Accepts whatever fl6_sock_lookup returned, null and error pointers included. Takes no lock and
// leaves the timer alone.
void fl6_sock_release(ipv6_flow_label *fl)
{
    if (fl && !IS_ERR(fl))
        atomic_dec(&fl->users);
}

void fl6_free_socklist(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np || !READ_ONCE(np->ipv6_fl_list))
        return;
    // Pops one link per lock hold, so that fl_release can take ip6_fl_lock with the list lock
    // dropped.
    for (;;) {
        spin_lock_bh(&ip6_sk_fl_lock);
        auto *sfl = static_cast<ipv6_fl_socklist *>(np->ipv6_fl_list);
        if (!sfl) {
            spin_unlock_bh(&ip6_sk_fl_lock);
            break;
        }
        np->ipv6_fl_list = sfl->next;
        spin_unlock_bh(&ip6_sk_fl_lock);
        fl_release(sfl->fl);
        // Readers may still stand on the link, so it is freed after a grace period.
        kfree_rcu(sfl, &ipv6_fl_socklist::rcu);
    }
}

// The label supplies the options before the fragment header and fopt the one after it. The result
// may be the label's options, fopt itself or opt_space, and it borrows pointers instead of
// copying, so fl must stay held and fopt alive while it is used.
ipv6_tx_options *fl6_merge_options(ipv6_tx_options *opt_space, ipv6_flow_label *fl, ipv6_tx_options *fopt)
{
    ipv6_tx_options *fl_opt = fl ? fl->opt : nullptr;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        // With no label options, fopt can serve as it stands if it has just the part after the
        // fragment header. Otherwise its earlier parts are left out of the merged set.
        if (fopt->opt_nflen == 0)
            return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    opt_space->tot_len = fopt->tot_len;
    return opt_space;
}

// ---- leases -------------------------------------------------------------------------------------------

// A linger or expiry in seconds as ticks; 0 when refused.
static unsigned long check_linger(unsigned long ttl)
{
    // Low values are raised, not refused, so a zero result stands for refusal: 0 to 5 become 6
    // seconds, 150 passes, and 151 needs CAP_NET_ADMIN.
    if (ttl < FL_MIN_LINGER)
        return FL_MIN_LINGER * HZ;
    if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
        return 0;
    return ttl * HZ;
}

// Extends a label's times and never shortens them. Both values are checked before the lock is
// taken, so a refusal leaves the label unchanged.
static int fl6_renew(ipv6_flow_label *fl, unsigned long linger, unsigned long expires)
{
    linger = check_linger(linger);
    if (!linger)
        return -EPERM;
    expires = check_linger(expires);
    if (!expires)
        return -EPERM;
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (time_before(fl->linger, linger))
        fl->linger = linger;
    // The expiry may not undercut the linger time: linger 20 with expires 10 keeps the label for
    // 20 seconds.
    if (time_before(expires, fl->linger))
        expires = fl->linger;
    if (time_before(fl->expires, fl->lastuse + expires))
        fl->expires = fl->lastuse + expires;
    spin_unlock_bh(&ip6_fl_lock);
    return 0;
}

// Builds an unlinked label with one user from the request. When the request joins an existing
// label, this one just carries the terms to compare and is then freed.
static ipv6_flow_label *fl_create(net *net, sock *sk, in6_flowlabel_req *freq, sockptr_t optval, int optlen,
                                  int *err_p)
{
    // Whatever follows the request structure is control data holding options; a request of exactly
    // that size gives 0 and a label without options.
    int olen = optlen - int(sizeof(*freq));
    int err = -EINVAL;
    if (olen > 64 * 1024)
        goto done;
    {
        err = -ENOMEM;
        auto *fl = static_cast<ipv6_flow_label *>(kzalloc(sizeof(ipv6_flow_label), GFP_KERNEL));
        if (!fl)
            goto done;
        if (olen > 0) {
            msghdr msg = {};
            flowi6 flowi6 = {};
            ipv6_send_params ipc6;
            err = -ENOMEM;
            // The control data sits right behind the structure in the same allocation, so one
            // kfree covers both.
            fl->opt = static_cast<ipv6_tx_options *>(kmalloc(sizeof(ipv6_tx_options) + size_t(olen), GFP_KERNEL));
            if (!fl->opt)
                goto free_fl;
            memset(fl->opt, 0, sizeof(*fl->opt));
            fl->opt->tot_len = int(sizeof(*fl->opt)) + olen;
            sockptr_t from = {static_cast<char *>(optval.ptr) + sizeof(*freq), optval.is_kernel};
            err = -EFAULT;
            if (copy_from_sockptr(fl->opt + 1, from, size_t(olen)))
                goto free_fl;
            msg.msg_controllen = size_t(olen);
            msg.msg_control = fl->opt + 1;
            ipcm6_init(&ipc6);
            ipc6.opt = fl->opt;
            // Reuses the send path's control message parser. msg, flowi6 and ipc6 are scratch; the
            // result kept is what it leaves in fl->opt.
            err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, &ipc6);
            if (err)
                goto free_fl;
            err = -EINVAL;
            // Options after the fragment header belong to the single send, and fl6_merge_options
            // takes them from there, so a label may not carry them.
            if (fl->opt->opt_flen)
                goto free_fl;
            // Dropping an empty set keeps a rule the exclusive count relies on: a non-null opt
            // means the label really has options.
            if (fl->opt->opt_nflen == 0) {
                kfree(fl->opt);
                fl->opt = nullptr;
            }
        }
        fl->fl_net = net;
        // fl6_renew just moves expires forward, so it must start at the present. The zero left by
        // kzalloc could compare as later than jiffies.
        fl->expires = jiffies;
        err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
        if (err)
            goto free_fl;
        fl->share = freq->flr_share;
        {
            int addr_type = ipv6_addr_type(&freq->flr_dst);
            if ((addr_type & IPV6_ADDR_MAPPED) || addr_type == IPV6_ADDR_ANY) {
                err = -EINVAL;
                goto free_fl;
            }
        }
        fl->dst = freq->flr_dst;
        // This first user becomes the lease once fl_link takes the label.
        atomic_set(&fl->users, 1);
        switch (fl->share) {
        case IPV6_FL_S_EXCL:
        case IPV6_FL_S_ANY:
            break;
        case IPV6_FL_S_PROCESS:
            // Takes a reference on the thread group's pid, so threads of one process share the
            // label. fl_free_rcu or the error path below gives it back.
            fl->owner.proc = get_task_pid(current, PIDKIND_TGID);
            break;
        case IPV6_FL_S_USER:
            fl->owner.uid = current_euid();
            break;
        default:
            err = -EINVAL;
            goto free_fl;
        }
        // Counted before the label enters the table, so senders are already held to their leases
        // when it can first be found. fl_free takes the count back if the candidate is discarded.
        if (fl_shared_exclusive(fl) || fl->opt) {
            WRITE_ONCE(net->ipv6.flowlabel_has_excl, 1);
            atomic_inc(&ipv6_flowlabel_exclusive);
        }
        return fl;

    free_fl:
        // Not counted as exclusive yet, and no process reference taken unless share 2.
        if (fl->share == IPV6_FL_S_PROCESS && fl->owner.proc)
            put_pid(fl->owner.proc);
        kfree(fl->opt);
        kfree(fl);
    }
done:
    *err_p = err;
    return nullptr;
}

static int mem_check(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    int room = FL_MAX_SIZE - atomic_read(&fl_size);
    // With fewer than 32 labels in the whole system, the request passes without counting the
    // sock's leases.
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return 0;
    int count = 0;
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_socklist(np); sfl; sfl = rcu_dereference(sfl->next))
        count++;
    rcu_read_unlock();
    // A full table stops privileged callers too; CAP_NET_ADMIN lifts the other limits. Without it
    // a sock is refused at 32 leases, with one lease or more once over 4096 labels exist, with
    // none once over 6144 exist, and whenever its namespace has 3072.
    if (room <= 0 ||
        ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4 ||
          atomic_read(&sock_net(sk)->ipv6.fl_size) >= FL_MAX_SIZE * 3 / 8) &&
         !capable(CAP_NET_ADMIN)))
        return -ENOBUFS;
    return 0;
}

// Takes over the caller's hold on fl and so does not raise users. The link is filled in before it
// is published to readers.
static void fl_link(ipv6_sock_info *np, ipv6_fl_socklist *sfl, ipv6_flow_label *fl)
{
    spin_lock_bh(&ip6_sk_fl_lock);
    sfl->fl = fl;
    sfl->next = static_cast<ipv6_fl_socklist *>(np->ipv6_fl_list);
    rcu_assign_pointer(np->ipv6_fl_list, static_cast<void *>(sfl));
    spin_unlock_bh(&ip6_sk_fl_lock);
}

int ipv6_flowlabel_opt_get(sock *sk, in6_flowlabel_req *freq, int flags)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Answers from the last received flow information; no lease is needed.
    if (flags & IPV6_FL_F_REMOTE) {
        freq->flr_label = np->rcv_flowinfo & IPV6_FLOWLABEL_MASK_NET();
        return 0;
    }
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW)) {
        freq->flr_label = np->flow_label;
        return 0;
    }
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_socklist(np); sfl; sfl = rcu_dereference(sfl->next)) {
        if (sfl->fl->label == (np->flow_label & IPV6_FLOWLABEL_MASK_NET())) {
            // Keeps expires and linger consistent with a renewal running at the same time.
            spin_lock_bh(&ip6_fl_lock);
            freq->flr_label = sfl->fl->label;
            freq->flr_dst = sfl->fl->dst;
            freq->flr_share = sfl->fl->share;
            // The time left, in whole seconds: 2500 ticks at 1000 a second give 2.
            freq->flr_expires = u16((sfl->fl->expires - jiffies) / HZ);
            freq->flr_linger = u16(sfl->fl->linger / HZ);
            spin_unlock_bh(&ip6_fl_lock);
            rcu_read_unlock();
            return 0;
        }
    }
    rcu_read_unlock();
    return -ENOENT;
}

static int ipv6_flowlabel_put(sock *sk, in6_flowlabel_req *freq)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Turns reflection off instead of returning a lease, and drops the label the sock had taken
    // up.
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (!inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW))
            return -ESRCH;
        np->flow_label = 0;
        inet_clear_bit(inet_sk(sk), INET_FLAGS_REPFLOW);
        return 0;
    }
    spin_lock_bh(&ip6_sk_fl_lock);
    for (ipv6_fl_socklist **sflp = reinterpret_cast<ipv6_fl_socklist **>(&np->ipv6_fl_list), *sfl;
         (sfl = *sflp) != nullptr; sflp = &sfl->next) {
        if (sfl->fl->label == freq->flr_label) {
            // The sock stops sending a label it no longer holds. Just the label bits are cleared,
            // so the traffic class stays.
            if (freq->flr_label == (np->flow_label & IPV6_FLOWLABEL_MASK_NET()))
                np->flow_label &= ~IPV6_FLOWLABEL_MASK_NET();
            rcu_assign_pointer(*sflp, sfl->next);
            // Once unlinked, the link belongs to this call, so it can still be read after the
            // unlock.
            spin_unlock_bh(&ip6_sk_fl_lock);
            fl_release(sfl->fl);
            kfree_rcu(sfl, &ipv6_fl_socklist::rcu);
            return 0;
        }
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
    return -ESRCH;
}

static int ipv6_flowlabel_renew(sock *sk, in6_flowlabel_req *freq)
{
    ipv6_sock_info *np = inet6_sk(sk);
    net *net = sock_net(sk);
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_socklist(np); sfl; sfl = rcu_dereference(sfl->next)) {
        if (sfl->fl->label == freq->flr_label) {
            int err = fl6_renew(sfl->fl, freq->flr_linger, freq->flr_expires);
            rcu_read_unlock();
            return err;
        }
    }
    rcu_read_unlock();
    // An administrator of the namespace may renew a label the sock does not lease. fl_lookup
    // passes over idle labels, so one in its linger time gives -ESRCH.
    if (freq->flr_share == IPV6_FL_S_NONE && ns_capable(net->owner_user_ns, CAP_NET_ADMIN)) {
        ipv6_flow_label *fl = fl_lookup(net, freq->flr_label);
        if (fl) {
            int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
            fl_release(fl);
            return err;
        }
    }
    return -ESRCH;
}

static int ipv6_flowlabel_get(sock *sk, in6_flowlabel_req *freq, sockptr_t optval, int optlen)
{
    ipv6_sock_info *np = inet6_sk(sk);
    net *net = sock_net(sk);
    ipv6_fl_socklist *sfl = nullptr, *sfl1 = nullptr;
    ipv6_flow_label *fl, *fl1 = nullptr;
    int err;

    // Reflection is a mode of the sock, not a lease, so no label is created.
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (READ_ONCE(net->ipv6.sysctl.flowlabel_consistency)) {
            if (net_ratelimit())
                pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        inet_set_bit(inet_sk(sk), INET_FLAGS_REPFLOW);
        return 0;
    }
    if (freq->flr_label & ~IPV6_FLOWLABEL_MASK_NET())
        return -EINVAL;
    // Tests the top bit of the 20-bit label: with the setting on, 0x80000 to 0xFFFFF cannot be
    // leased.
    if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges) && (freq->flr_label & cpu_to_be32(0x80000u).raw))
        return -ERANGE;

    fl = fl_create(net, sk, freq, optval, optlen, &err);
    if (!fl)
        return err;
    // A failure is not reported yet, so that a refusal for another reason gives its own error
    // first.
    sfl1 = static_cast<ipv6_fl_socklist *>(kmalloc(sizeof(*sfl1), GFP_KERNEL));

    if (freq->flr_label) {
        err = -EEXIST;
        rcu_read_lock();
        for (sfl = fl_socklist(np); sfl; sfl = rcu_dereference(sfl->next)) {
            if (sfl->fl->label == freq->flr_label) {
                if (freq->flr_flags & IPV6_FL_F_EXCL) {
                    rcu_read_unlock();
                    goto done;
                }
                fl1 = sfl->fl;
                if (!atomic_add_unless(&fl1->users, 1, 0))
                    fl1 = nullptr;
                break;
            }
        }
        rcu_read_unlock();
        // The table lookup finds labels in use by other socks; an idle one is left for fl_intern
        // to revive.
        if (!fl1)
            fl1 = fl_lookup(net, freq->flr_label);
        if (fl1) {
        // Also entered from below when fl_intern finds the label taken. fl1 is held either way;
        // the hold goes to fl_link on success and to fl_release on refusal.
        recheck:
            err = -EEXIST;
            if (freq->flr_flags & IPV6_FL_F_EXCL)
                goto release;
            err = -EPERM;
            // An exclusive label cannot be joined, even by its creator and even while it just
            // lingers. Otherwise the sharing mode must match, and so must the process or effective
            // user where the mode names one.
            if (fl1->share == IPV6_FL_S_EXCL || fl1->share != fl->share ||
                (fl1->share == IPV6_FL_S_PROCESS && fl1->owner.proc != fl->owner.proc) ||
                (fl1->share == IPV6_FL_S_USER && fl1->owner.uid != fl->owner.uid))
                goto release;
            err = -ENOMEM;
            if (!sfl1)
                goto release;
            if (fl->linger > fl1->linger)
                fl1->linger = fl->linger;
            // The signed difference gives the right order even when jiffies has wrapped between
            // the two values.
            if (long(fl->expires - fl1->expires) > 0)
                fl1->expires = fl->expires;
            fl_link(np, sfl1, fl1);
            fl_free(fl);
            return 0;

        release:
            fl_release(fl1);
            goto done;
        }
    }
    // Reached for label 0 and for a label nobody uses. Without the create flag, a label in its
    // linger time also counts as missing.
    err = -ENOENT;
    if (!(freq->flr_flags & IPV6_FL_F_CREATE))
        goto done;
    err = -ENOMEM;
    if (!sfl1)
        goto done;
    err = mem_check(sk);
    if (err)
        goto done;
    // Another sock may have inserted the label since the lookup, so it is checked again under the
    // lock and the rules above are then applied.
    fl1 = fl_intern(net, fl, freq->flr_label);
    if (fl1)
        goto recheck;
    if (!freq->flr_label) {
        // Label 0 asked for a free one, so the chosen value is written into the caller's own
        // request.
        sockptr_t label_at = {static_cast<char *>(optval.ptr) + offsetof(in6_flowlabel_req, flr_label), optval.is_kernel};
        if (copy_to_sockptr(label_at, &fl->label, sizeof(fl->label))) {
            // The label is leased all the same; the caller learns it by a get.
        }
    }
    fl_link(np, sfl1, fl);
    return 0;

done:
    // Goes through fl_free because fl_create may have counted the candidate as exclusive. sfl1 may
    // be null here.
    fl_free(fl);
    kfree(sfl1);
    return err;
}

int ipv6_flowlabel_opt(sock *sk, sockptr_t optval, int optlen)
{
    in6_flowlabel_req freq;
    // This bound also keeps the option length in fl_create from going negative.
    if (optlen < int(sizeof(freq)))
        return -EINVAL;
    if (copy_from_sockptr(&freq, optval, sizeof(freq)))
        return -EFAULT;
    switch (freq.flr_action) {
    case IPV6_FL_A_PUT:
        return ipv6_flowlabel_put(sk, &freq);
    case IPV6_FL_A_RENEW:
        return ipv6_flowlabel_renew(sk, &freq);
    case IPV6_FL_A_GET:
        return ipv6_flowlabel_get(sk, &freq, optval, optlen);
    default:
        return -EINVAL;
    }
}

// ---- /proc/net/ip6_flowlabel ---------------------------------------------------------------------------

static int ip6fl_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
    rcu_read_lock();
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        for (ipv6_flow_label *fl = rcu_dereference(fl_ht[i]); fl; fl = rcu_dereference(fl->next)) {
            if (fl->fl_net != n)
                continue;
            int owner = 0;
            // The pid is shown as seen from the reader's own pid namespace, the uid likewise from
            // its user namespace.
            if (fl->share == IPV6_FL_S_PROCESS)
                owner = pid_nr_ns(fl->owner.proc, task_active_pid_ns(current));
            else if (fl->share == IPV6_FL_S_USER)
                owner = int(from_kuid_munged(current_user_ns(), fl->owner.uid));
            // The expiry is divided as a signed number, so a label past its time shows zero or a
            // negative value instead of a huge one.
            seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", unsigned(be32_to_cpu(be32{fl->label})),
                       fl->share, owner, atomic_read(&fl->users), long(fl->linger / HZ),
                       long(fl->expires - jiffies) / long(HZ), &fl->dst, fl->opt ? fl->opt->opt_nflen : 0);
        }
    }
    rcu_read_unlock();
    return 0;
}

static int ip6_flowlabel_proc_init(net *n)
{
    if (!proc_create_single_data("ip6_flowlabel", 0444, n->proc_net, ip6fl_seq_show, n))
        return -ENOMEM;
    return 0;
}

static void ip6_flowlabel_net_exit(net *n)
{
    ip6_fl_purge(n);
    remove_proc_entry("ip6_flowlabel", n->proc_net);
}

static constinit pernet_operations ip6_flowlabel_net_ops = {
    .list = {},
    .init = ip6_flowlabel_proc_init,
    .pre_exit = nullptr,
    .exit = ip6_flowlabel_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int ip6_flowlabel_init()
{
    // Must come before registration, after which sockets may release labels and arm the timer.
    timer_setup(&ip6_fl_gc_timer, ip6_fl_gc, 0);
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup()
{
    // Waits for a running collector before the namespaces' exit handlers purge their idle labels.
    timer_delete_sync(&ip6_fl_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

} // namespace vorel
