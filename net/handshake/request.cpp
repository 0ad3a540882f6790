// Handshake requests: allocation, the per-namespace pending queue with its maximum, the table
// that finds a sock's request, submission (which takes the sock's destructor over while the
// request exists), cancellation and completion, and the namespace's end, which fails what is
// still pending.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/handshake.h>
#include <vorel/kernel.h>
#include <vorel/mmzone.h>
#include <vorel/net.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/slab.h>
#include <vorel/sock.h>

namespace vorel {

namespace {

// Keeps each handshake request from submission to the end of its sock. handshake_req_submit enters
// it in a table keyed by the sock and in the namespace's queue, from which an agent's accept, a
// cancel or the end of the namespace takes it. Completion and cancellation race for one bit,
// HANDSHAKE_F_REQ_COMPLETED; the winner drops the file reference taken at submission. The memory
// is not freed then but by handshake_sk_destruct, which stands in for the sock's own destructor,
// so a finished request can still be looked up.
rhashtable handshake_rhashtbl;

// The key is the sock pointer itself, stored in hr_sk, which must be set before insertion. Lookups
// therefore pass the address of a pointer variable. A sock can have one request in the table at a
// time.
constexpr rhashtable_params handshake_rhash_params = {
    .nelem_hint = 0,
    .key_len = sizeof(sock *),
    .key_offset = offsetof(handshake_req, hr_sk),
    .head_offset = offsetof(handshake_req, hr_rhash),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// An empty hr_list means "not queued". The count and the list change together under hn_lock.
bool add_pending_locked(handshake_net *hn, handshake_req *req)
{
    if (WARN_ON_ONCE(!list_empty(&req->hr_list)))
        return false;
    hn->hn_pending++;
    list_add_tail(&req->hr_list, &hn->hn_requests);
    return true;
}

void remove_pending_locked(handshake_net *hn, handshake_req *req)
{
    hn->hn_pending--;
    // The init form leaves the entry empty, which is how remove_pending sees that a request has
    // already been taken.
    list_del_init(&req->hr_list);
}

} // namespace

int handshake_req_hash_init() { return rhashtable_init(&handshake_rhashtbl, &handshake_rhash_params); }
void handshake_req_hash_destroy() { rhashtable_destroy(&handshake_rhashtbl); }

handshake_req *handshake_req_hash_lookup(sock *sk)
{
    return static_cast<handshake_req *>(rhashtable_lookup_fast(&handshake_rhashtbl, &sk, handshake_rhash_params));
}

handshake_req *handshake_req_alloc(const handshake_proto *proto, gfp_t flags)
{
    if (!proto || proto->hp_handler_class != HANDSHAKE_HANDLER_CLASS_TLSHD || !proto->hp_accept || !proto->hp_done)
        return nullptr;
    // The size saturates instead of wrapping, so an absurd private size fails to allocate.
    size_t size = sizeof(handshake_req) + proto->hp_privsize;
    if (size < proto->hp_privsize)
        size = ~size_t(0);
    // Zeroed memory matters: hr_flags must start without the completed bit, and the private area
    // behind the request starts at zero.
    auto *req = static_cast<handshake_req *>(kzalloc(size, flags));
    if (!req)
        return nullptr;
    INIT_LIST_HEAD(&req->hr_list);
    req->hr_proto = proto;
    return req;
}

void *handshake_req_private(handshake_req *req) { return req->hr_priv; }

// True only for the caller that really took the request off the queue. While the namespace drains,
// the request sits on the private list of handshake_net_exit and must not be unlinked here.
bool remove_pending(handshake_net *hn, handshake_req *req)
{
    bool ret = false;
    spin_lock_bh(&hn->hn_lock);
    if (!test_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags) && !list_empty(&req->hr_list)) {
        remove_pending_locked(hn, req);
        ret = true;
    }
    spin_unlock_bh(&hn->hn_lock);
    return ret;
}

// Takes the oldest request of the class, as additions go to the tail. The file reference is taken
// before the lock is released, and it belongs to the caller.
handshake_req *handshake_req_next(handshake_net *hn, int klass)
{
    handshake_req *req = nullptr;
    spin_lock_bh(&hn->hn_lock);
    for (handshake_req *pos : list_entries(&hn->hn_requests, &handshake_req::hr_list)) {
        if (pos->hr_proto->hp_handler_class != klass)
            continue;
        remove_pending_locked(hn, pos);
        get_file(pos->hr_file);
        req = pos;
        break;
    }
    spin_unlock_bh(&hn->hn_lock);
    return req;
}

void handshake_req_destroy(handshake_req *req)
{
    if (req->hr_proto->hp_destroy)
        req->hr_proto->hp_destroy(req);
    // Also reached for a request that never got into the table; the removal then finds nothing and
    // its result is ignored.
    rhashtable_remove_fast(&handshake_rhashtbl, &req->hr_rhash, handshake_rhash_params);
    kfree(req);
}

void handshake_sk_destruct(sock *sk)
{
    handshake_req *req = handshake_req_hash_lookup(sk);
    if (!req)
        return;
    // Saved first, because the request that holds it is freed on the next line.
    void (*sk_destruct)(sock *) = req->hr_odestruct;
    handshake_req_destroy(req);
    if (sk_destruct)
        sk_destruct(sk);
}

// Takes ownership of the request in every case: on failure it is freed here, and the caller must
// not touch it again.
int handshake_req_submit(socket *sock, handshake_req *req, gfp_t flags)
{
    if (!sock || !req || !sock->file || !sock->sk) {
        kfree(req);
        return -EINVAL;
    }
    req->hr_sk = sock->sk;
    req->hr_file = get_file(sock->file);
    // For a second request on the same sock this saves handshake_sk_destruct itself. Putting it
    // back after the -EBUSY below leaves the first request's hook in place.
    req->hr_odestruct = req->hr_sk->sk_destruct;
    req->hr_sk->sk_destruct = handshake_sk_destruct;

    int ret = -EOPNOTSUPP;
    net *n = sock_net(req->hr_sk);
    handshake_net *hn = handshake_pernet(n);
    if (!hn)
        goto out_err;
    ret = -EAGAIN;
    if (READ_ONCE(hn->hn_pending) >= hn->hn_pending_max)
        goto out_err;

    spin_lock_bh(&hn->hn_lock);
    ret = -EOPNOTSUPP;
    if (test_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags))
        goto out_unlock;
    ret = -EBUSY;
    if (rhashtable_lookup_insert_fast(&handshake_rhashtbl, &req->hr_rhash, handshake_rhash_params))
        goto out_unlock;
    if (!add_pending_locked(hn, req))
        goto out_unlock;
    spin_unlock_bh(&hn->hn_lock);

    // Announced after the unlock: the agent may accept at once, and handshake_req_next needs the
    // lock.
    ret = handshake_genl_notify(n, req->hr_proto, flags);
    // Taken off the queue already (by an agent or the namespace's end): the request lives on.
    if (ret && remove_pending(hn, req))
        goto out_err;
    return 0;

out_unlock:
    spin_unlock_bh(&hn->hn_lock);
out_err:
    // The destructor is put back before the file reference goes, so that the end of the sock
    // cannot free the request a second time. The bit keeps this from running beside a cancel that
    // got there first.
    if (!test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags)) {
        req->hr_sk->sk_destruct = req->hr_odestruct;
        fput(req->hr_file);
        handshake_req_destroy(req);
    }
    return ret;
}

void handshake_complete(handshake_req *req, int status, genl_request *info)
{
    if (test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags))
        return;
    // The callback runs before the fput, since that reference keeps the sock and with it the
    // request alive. After the fput the request may be gone.
    req->hr_proto->hp_done(req, status, info);
    fput(req->hr_file);
}

// True means that the consumer's done callback will not run for this request. False means that
// there was no request or that it had already been completed, so the callback has run or is
// running.
bool handshake_req_cancel(sock *sk)
{
    handshake_req *req = handshake_req_hash_lookup(sk);
    if (!req)
        return false;
    handshake_net *hn = handshake_pernet(sock_net(sk));
    if (hn)
        remove_pending(hn, req);
    if (test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags))
        return false;
    fput(req->hr_file);
    return true;
}

} // namespace vorel
