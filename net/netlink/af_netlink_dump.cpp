// The requests of a netlink packet and their answers: the receive loop that hands each request
// to a protocol's handler, the acknowledgement with the request (or its header) and the
// extended-acknowledgement attributes, the dump engine that produces an answer pass by pass as
// the requester reads, and notifications from kernel sockets.
#include <vorel/err.h>
#include <vorel/filter.h>
#include <vorel/genetlink.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "af_netlink.h"

namespace vorel {

namespace {

// Room an attribute of payload bytes takes.
constexpr size_t ack_attr_size(size_t payload) { return (4 + payload + 3) & ~size_t(3); }

// A pointer counts as inside only within the half-open range from the first payload byte up to
// nlmsg_len bytes after the header's start. The offsets reported to the requester are differences
// against the request, so a pointer into any other buffer would give a meaningless number.
bool in_request_payload(const nlmsghdr *nlh, const void *p)
{
    auto *start = reinterpret_cast<const u8 *>(nlmsg_data(nlh));
    auto *end = reinterpret_cast<const u8 *>(nlh) + nlh->nlmsg_len;
    auto *at = static_cast<const u8 *>(p);
    return at >= start && at < end;
}

// Returns 0 when there is nothing to add or the socket did not ask for extended acknowledgements,
// and the callers then skip netlink_ack_tlv_fill. Every attribute that function writes has to be
// counted here too, because the room is set aside or checked by this sum.
size_t netlink_ack_tlv_len(netlink_sock *nlk, int err, const netlink_extack *extack)
{
    if (!extack || !(READ_ONCE(nlk->flags) & NETLINK_F_EXT_ACK))
        return 0;
    size_t tlvlen = 0;
    // A message of 10 characters is 11 bytes with its terminator, so it takes 4 + 11 = 15 bytes,
    // rounded up to 16.
    if (extack->msg)
        tlvlen += ack_attr_size(strlen(extack->msg) + 1);
    if (extack->cookie_len)
        tlvlen += ack_attr_size(extack->cookie_len);
    // A success carries the message and the cookie only; the attributes below say what was wrong
    // with the request. netlink_ack_tlv_fill stops at the same point.
    if (!err)
        return tlvlen;
    if (extack->bad_attr)
        tlvlen += ack_attr_size(sizeof(u32));
    if (extack->policy)
        tlvlen += size_t(netlink_policy_dump_attr_size_estimate(extack->policy));
    if (extack->miss_type)
        tlvlen += ack_attr_size(sizeof(u32));
    if (extack->miss_nest)
        tlvlen += ack_attr_size(sizeof(u32));
    return tlvlen;
}

// Needs a non-null extack, which a non-zero result of netlink_ack_tlv_len implies. A put that
// finds no room warns and leaves its attribute out; the message itself still goes.
void netlink_ack_tlv_fill(skbuff *skb, const nlmsghdr *nlh, int err, const netlink_extack *extack)
{
    if (extack->msg)
        WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->msg));
    if (extack->cookie_len)
        WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
    if (!err)
        return;
    // The offset counts from the start of the request's header, not of its payload: an attribute
    // right after a 16-byte netlink header and a 4-byte generic header is reported as 20. A
    // pointer outside the request warns and is left out.
    if (extack->bad_attr &&
        !WARN_ON(!in_request_payload(nlh, extack->bad_attr)))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS,
                            u32(reinterpret_cast<const u8 *>(extack->bad_attr) - reinterpret_cast<const u8 *>(nlh))));
    if (extack->policy)
        netlink_policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
    if (extack->miss_type)
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type));
    if (extack->miss_nest && !WARN_ON(!in_request_payload(nlh, extack->miss_nest)))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST,
                            u32(reinterpret_cast<const u8 *>(extack->miss_nest) - reinterpret_cast<const u8 *>(nlh))));
}

} // namespace

// Answers the sender of in_skb with an NLMSG_ERROR message, where an err of 0 is the
// acknowledgement. It returns nothing: when the answer cannot be built, the requester learns of it
// through its socket's error instead.
void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err, const netlink_extack *extack)
{
    sock *ssk = NETLINK_CB(in_skb)->sk;
    netlink_sock *nlk = nlk_sk(ssk);
    // Answers to successful requests, and to requesters who asked, carry only the header.
    size_t payload = sizeof(nlmsgerr);
    u16 flags = 0;
    if (err == 0 || (READ_ONCE(nlk->flags) & NETLINK_F_CAP_ACK))
        flags |= NLM_F_CAPPED;
    else
        payload += size_t(nlmsg_len(nlh));
    size_t tlvlen = netlink_ack_tlv_len(nlk, err, extack);
    if (tlvlen)
        flags |= NLM_F_ACK_TLVS;

    skbuff *skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
    if (!skb)
        goto err_skb;
    {
        // The length given covers nlmsgerr alone; a copied payload and the attributes are appended
        // behind it, and nlmsg_end then sets the final length.
        nlmsghdr *rep = nlmsg_put(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, NLMSG_ERROR, int(sizeof(nlmsgerr)), flags);
        if (!rep)
            goto err_bad_put;
        auto *errmsg = static_cast<nlmsgerr *>(nlmsg_data(rep));
        errmsg->error = err;
        memcpy(&errmsg->msg, nlh, sizeof(*nlh));
        if (!(flags & NLM_F_CAPPED)) {
            size_t extra = size_t(nlmsg_len(nlh));
            // skb_put panics rather than fails when the room runs out, so it is checked first.
            if (size_t(skb_tailroom(skb)) < NLMSG_ALIGN(extra))
                goto err_bad_put;
            u8 *dst = skb_put(skb, NLMSG_ALIGN(unsigned(extra)));
            memcpy(dst, nlmsg_data(nlh), extra);
            // The padding goes to user space, so it is cleared: a 21-byte payload takes 24 bytes
            // and the last 3 would otherwise show old kernel memory.
            memset(dst + extra, 0, NLMSG_ALIGN(extra) - extra);
        }
        if (tlvlen)
            netlink_ack_tlv_fill(skb, nlh, err, extack);
        nlmsg_end(skb, rep);
        netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb)->portid, MSG_DONTWAIT);
        return;
    }
err_bad_put:
    nlmsg_free(skb);
err_skb:
    // No answer is on its way, so the requester is woken with ENOBUFS instead of waiting for one.
    WRITE_ONCE(ssk->sk_err, ENOBUFS);
    sk_error_report(ssk);
}

// Walks the messages packed into one buffer and returns 0 in every case: a handler's error goes to
// the sender as an acknowledgement, and the messages behind it are still handled.
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsghdr *, netlink_extack *))
{
    while (skb->len >= unsigned(nlmsg_total_size(0))) {
        netlink_extack extack = {};
        auto *nlh = reinterpret_cast<nlmsghdr *>(skb->data);
        // A length that is shorter than a header or runs past the buffer ends the walk. Without
        // the lower bound, an nlmsg_len of 0 would pull nothing and the loop would never advance.
        if (nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
            return 0;
        int err = 0;
        // Only requests reach the handler; control types are acknowledged when asked.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh, &extack);
            // -EINTR is how __netlink_dump_start says that a dump has taken over the answer, so no
            // acknowledgement may follow.
            if (err == -EINTR)
                goto skip;
        }
        // An error is reported even to a requester that did not set NLM_F_ACK.
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
            netlink_ack(skb, nlh, err, &extack);
    skip:
        // Messages start on 4-byte boundaries, but the last one may come without its padding: with
        // nlmsg_len 21 and 21 bytes left, the rounded 24 is cut back to 21.
        unsigned msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

// ---- Dumps -------------------------------------------------------------------------------------

namespace {

// The end-of-dump message with its result and attributes: 0, or -ENOBUFS when it does not fit.
int netlink_dump_done(netlink_sock *nlk, skbuff *skb, netlink_callback *cb, netlink_extack *extack)
{
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                              int(sizeof(nlk->dump_done_errno)), NLM_F_MULTI | cb->answer_flags);
    if (WARN_ON(!nlh))
        return -ENOBUFS;
    // A changed seq means the dumped data was modified between passes, so the requester is told
    // that the dump may be inconsistent. A prev_seq of 0 means there is nothing yet to compare
    // with.
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
    memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
    size_t tlvlen = netlink_ack_tlv_len(nlk, nlk->dump_done_errno, extack);
    if (tlvlen) {
        nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
        // The result code matters more than its explanation: if the rest of the packet is too
        // small, the attributes are left out and the end message still goes.
        if (size_t(skb_tailroom(skb)) >= tlvlen)
            netlink_ack_tlv_fill(skb, cb->nlh, nlk->dump_done_errno, extack);
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Takes over skb in both cases: a packet the socket's filter refuses is freed, any other is
// queued.
void netlink_queue_answer(sock *sk, skbuff *skb)
{
    if (sk_filter_trim_cap(sk, skb, skb->len))
        kfree_skb(skb);
    else
        __netlink_sendskb(sk, skb);
}

} // namespace

// Ends a dump that was started but not read to its end. It neither checks cb_running nor takes
// cb_mutex, so the caller must know that a dump is running. The done callback comes before
// module_put, because its code may live in that module.
void netlink_dump_release(netlink_sock *nlk)
{
    netlink_callback *cb = &nlk->cb;
    if (cb->done)
        cb->done(cb);
    module_put(cb->module);
    consume_skb(cb->skb);
    WRITE_ONCE(nlk->cb_running, false);
}

// Produces one packet of a running dump. The cb_mutex is taken unless the caller already holds it,
// but it is released on every return in both cases. After -ENOBUFS cb_running stays set, so a
// later call can go on with the dump.
int netlink_dump(sock *sk, bool lock_taken)
{
    netlink_sock *nlk = nlk_sk(sk);
    netlink_callback *cb = &nlk->cb;
    netlink_extack extack = {};
    if (!lock_taken)
        mutex_lock(&nlk->cb_mutex);
    if (!nlk->cb_running) {
        mutex_unlock(&nlk->cb_mutex);
        return -EINVAL;
    }

    // The packet is sized to the largest read, if that is to be had cheaply, else to the minimum.
    size_t alloc_min_size = cb->min_dump_alloc > 3840u ? cb->min_dump_alloc : 3840u;
    size_t alloc_size = alloc_min_size;
    skbuff *skb = nullptr;
    if (alloc_min_size < nlk->max_recvmsg_len) {
        alloc_size = nlk->max_recvmsg_len;
        skb = alloc_skb(unsigned(alloc_size), (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
        alloc_size = alloc_min_size;
        skb = alloc_skb(unsigned(alloc_size), GFP_KERNEL);
    }
    if (!skb) {
        mutex_unlock(&nlk->cb_mutex);
        return -ENOBUFS;
    }

    int rmem = atomic_add_return(int(skb->truesize), &sk->sk_rmem_alloc);
    // A packet is admitted when the queue was empty, that is when rmem equals its own truesize,
    // even if it exceeds sk_rcvbuf; otherwise a small receive buffer could never take any part of
    // the dump.
    if (rmem != int(skb->truesize) && rmem >= sk->sk_rcvbuf) {
        atomic_sub(int(skb->truesize), &sk->sk_rmem_alloc);
        mutex_unlock(&nlk->cb_mutex);
        kfree_skb(skb);
        return -ENOBUFS;
    }
    // The charge above was a trial; skb_set_owner_r makes the lasting one, so keeping both would
    // count the packet twice.
    atomic_sub(int(skb->truesize), &sk->sk_rmem_alloc);
    skb_set_owner_r(skb, sk);
    // Exactly the size asked for remains as tail room.
    skb_reserve(skb, skb_tailroom(skb) - int(alloc_size));

    // A positive dump_done_errno means there is more to produce. Once it is 0 or negative the
    // handler is not called again, and only the end message is still owed.
    if (nlk->dump_done_errno > 0) {
        cb->extack = &extack;
        nlk->dump_done_errno = cb->dump(skb, cb);
        cb->extack = nullptr;
        // Running out of room after writing something only means that this packet is full, so the
        // result becomes its length and the dump goes on. With an empty packet -EMSGSIZE stands
        // and ends the dump, as another try would fail the same way.
        if (nlk->dump_done_errno == -EMSGSIZE && skb->len)
            nlk->dump_done_errno = int(skb->len);
    }

    // The end message needs 16 + 4 = 20 bytes. When the handler is finished but fewer are left,
    // this packet goes out alone and the next call skips the handler and sends just the end.
    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(int(sizeof(nlk->dump_done_errno)))) {
        mutex_unlock(&nlk->cb_mutex);
        netlink_queue_answer(sk, skb);
        return 0;
    }

    if (netlink_dump_done(nlk, skb, cb, &extack)) {
        mutex_unlock(&nlk->cb_mutex);
        kfree_skb(skb);
        return -ENOBUFS;
    }
    netlink_queue_answer(sk, skb);

    if (cb->done)
        cb->done(cb);
    WRITE_ONCE(nlk->cb_running, false);
    // Once the mutex is free and cb_running is false, a new dump may overwrite cb, so both
    // pointers are copied out first.
    module *mod = cb->module;
    skbuff *req = cb->skb;
    mutex_unlock(&nlk->cb_mutex);
    module_put(mod);
    consume_skb(req);
    return 0;
}

// Sets up the dump state in the requester's socket and produces the first packet at once. It
// returns -EINTR on success, which netlink_rcv_skb takes as "already answered".
int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control)
{
    // This reference belongs to the dump: cb->nlh points into the request, and later passes read
    // it long after the receive loop is done with the packet.
    refcount_inc(&skb->users);
    sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb)->portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_sock *nlk = nlk_sk(sk);
    int ret;
    mutex_lock(&nlk->cb_mutex);
    // A socket has a single callback state, so a second dump is refused until the first has
    // finished.
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }
    {
        netlink_callback *cb = &nlk->cb;
        // Clearing everything also resets prev_seq and the ctx scratch area, so a start callback
        // finds ctx zeroed.
        memset(cb, 0, sizeof(*cb));
        cb->dump = control->dump;
        cb->done = control->done;
        cb->nlh = nlh;
        cb->data = control->data;
        cb->module = control->module;
        cb->min_dump_alloc = control->min_dump_alloc;
        cb->flags = control->flags;
        cb->skb = skb;
        cb->strict_check = nlk_sk(NETLINK_CB(skb)->sk)->flags & NETLINK_F_STRICT_CHK;
        if (control->start) {
            cb->extack = control->extack;
            ret = control->start(cb);
            cb->extack = nullptr;
            // The done callback is not run when start fails, so start has to free whatever it had
            // set up.
            if (ret) {
                module_put(control->module);
                goto error_unlock;
            }
        }
        WRITE_ONCE(nlk->cb_running, true);
        // Any positive value would do here; it makes the first pass call the handler.
        nlk->dump_done_errno = 0x7FFFFFFF;
    }
    // Passes the held cb_mutex on to netlink_dump, which releases it; that is why there is no
    // unlock on this path.
    ret = netlink_dump(sk, true);
    sock_put(sk);
    if (ret)
        return ret;
    // The dump answers; the receive loop sends no acknowledgement.
    return -EINTR;

error_unlock:
    sock_put(sk);
    mutex_unlock(&nlk->cb_mutex);
    kfree_skb(skb);
    return ret;
}

int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude_portid = 0;
        if (report) {
            // Both the broadcast and the unicast consume a reference. The requester gets its own
            // copy from the unicast, so its port is excluded from the broadcast.
            refcount_inc(&skb->users);
            exclude_portid = int(portid);
        }
        NETLINK_CB(skb)->dst_group = group;
        err = netlink_broadcast(sk, skb, u32(exclude_portid), group, flags);
        // Having no listeners is not a failure of a notification.
        if (err > 0 || err == -ESRCH)
            err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
        // The broadcast's error takes precedence; the unicast's result counts only when the
        // broadcast went well.
        if (!err)
            err = err2 > 0 ? 0 : err2;
    }
    return err;
}

} // namespace vorel
