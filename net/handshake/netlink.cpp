// The "handshake" generic netlink family: the announcement of a new request on the group of its
// handler class, the accept command that hands an agent the oldest pending request with a new
// descriptor of its socket, the done command that completes it, the per-namespace records and
// the start-up.
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/handshake.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/mmzone.h>
#include <vorel/net.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/sock.h>

namespace vorel {

namespace {

// Connects the queue of handshake requests to a user-space agent over generic netlink. A
// submission calls handshake_genl_notify, the agent answers with an accept command that takes a
// request off the queue and receives a descriptor for its socket, and a later done command finds
// the request again by that socket and completes it. Both commands end in handshake_complete when
// they finish a request, and that acts once per request. Each namespace has its own queue record,
// reached through handshake_pernet, which is null until start-up has registered it.
unsigned int handshake_net_id;

constexpr unsigned HANDSHAKE_MSG_SIZE = 3840;

constexpr nla_policy handshake_accept_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MAX(NLA_U32, HANDSHAKE_HANDLER_CLASS_MAX)};

// Placed by attribute number. The limit of 4095 on the status keeps the negated value in
// handshake_nl_done_doit within the range of error numbers, -4095 to 0.
constexpr nla_policy handshake_done_nl_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY_MAX(NLA_U32, 4095), NLA_POLICY(NLA_S32), NLA_POLICY(NLA_U32)};

constexpr genl_split_ops handshake_nl_ops[] = {
    genl_split_do(HANDSHAKE_CMD_ACCEPT, handshake_nl_accept_doit, handshake_accept_nl_policy,
                  HANDSHAKE_A_ACCEPT_HANDLER_CLASS, GENL_ADMIN_PERM),
    genl_split_do(HANDSHAKE_CMD_DONE, handshake_nl_done_doit, handshake_done_nl_policy, HANDSHAKE_A_DONE_REMOTE_AUTH),
};

// The position in this array is the handler class: handshake_genl_notify passes the class as the
// group index, so the order must follow the class values.
constexpr genl_multicast_group handshake_nl_mcgrps[] = {
    {HANDSHAKE_MCGRP_NONE, 0},
    {HANDSHAKE_MCGRP_TLSHD, 0},
};

} // namespace

int handshake_net_init(net *n)
{
    auto *hn = static_cast<handshake_net *>(net_generic(n, handshake_net_id));
    spin_lock_init(&hn->hn_lock);
    hn->hn_pending = 0;
    hn->hn_flags = 0;
    INIT_LIST_HEAD(&hn->hn_requests);
    // The memory in pages over 25 pages' worth of bytes, within 3..50.
    unsigned long tmp = totalram_pages() / (25 * PAGE_SIZE);
    // With 4 KiB pages the divisor is 102400. 16 GiB is 4194304 pages and gives 40; 1 GiB gives 2
    // and is raised to 3; 32 GiB gives 81 and is cut to 50.
    hn->hn_pending_max = int(clamp(tmp, 3ul, 50ul));
    return 0;
}

void handshake_net_exit(net *n)
{
    auto *hn = static_cast<handshake_net *>(net_generic(n, handshake_net_id));
    LIST_HEAD(requests);
    // Drain the pending list: nothing new is queued once the flag is set.
    spin_lock_bh(&hn->hn_lock);
    // Set under the lock that handshake_req_submit holds when it tests the flag, so a request is
    // either on the list spliced below or refused. From here on remove_pending leaves the requests
    // alone, and the private list can be walked without the lock.
    set_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags);
    list_splice_init(&hn->hn_requests, &requests);
    // An extra file reference for each request: handshake_complete, or a cancel running at the
    // same time, drops the one taken at submission, and the request must outlive that.
    for (handshake_req *req : list_entries(&requests, &handshake_req::hr_list))
        get_file(req->hr_file);
    spin_unlock_bh(&hn->hn_lock);

    // The safe form of the walk is needed because the final fput may destroy the sock, whose
    // destructor frees the request with its list links.
    for (handshake_req *req : list_entries_safe(&requests, &handshake_req::hr_list)) {
        struct file *f = req->hr_file;
        list_del_init(&req->hr_list);
        // Does nothing for a request that was cancelled in the meantime, as its completed bit is
        // already set.
        handshake_complete(req, -ETIMEDOUT, nullptr);
        fput(f);
    }
}

namespace {

// With id and size given, the namespace core allocates a handshake_net for each namespace and
// stores the slot number in handshake_net_id.
constinit pernet_operations handshake_genl_net_ops = {
    .list = {},
    .init = handshake_net_init,
    .pre_exit = nullptr,
    .exit = handshake_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &handshake_net_id,
    .size = sizeof(handshake_net),
};

} // namespace

// With parallel_ops the commands may run at the same time as each other, so they depend on hn_lock
// and on the completed bit of a request rather than on a family-wide lock.
genl_family handshake_nl_family = {
    .hdrsize = 0,
    .name = HANDSHAKE_FAMILY_NAME,
    .version = HANDSHAKE_FAMILY_VERSION,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = sizeof(handshake_nl_ops) / sizeof(handshake_nl_ops[0]),
    .n_mcgrps = sizeof(handshake_nl_mcgrps) / sizeof(handshake_nl_mcgrps[0]),
    .resv_start_op = 0,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = nullptr,
    .split_ops = handshake_nl_ops,
    .mcgrps = handshake_nl_mcgrps,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// Callers must handle null: accept and submission answer -EOPNOTSUPP, while a cancel merely skips
// the queue.
handshake_net *handshake_pernet(net *n)
{
    return handshake_net_id ? static_cast<handshake_net *>(net_generic(n, handshake_net_id)) : nullptr;
}

int handshake_genl_notify(net *n, const handshake_proto *proto, gfp_t flags)
{
    // A kind of request that asks for no announcement counts as announced, so its submission
    // succeeds.
    if (!test_bit(HANDSHAKE_F_PROTO_NOTIFY, &proto->hp_flags))
        return 0;
    // No agent: the submission fails instead of waiting for nobody.
    if (!genl_has_listeners(&handshake_nl_family, n, unsigned(proto->hp_handler_class)))
        return -ESRCH;
    skbuff *msg = alloc_skb(HANDSHAKE_MSG_SIZE, flags);
    if (!msg)
        return -ENOMEM;
    void *hdr = genlmsg_put(msg, 0, 0, &handshake_nl_family, 0, HANDSHAKE_CMD_READY);
    if (!hdr)
        goto out_free;
    if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, u32(proto->hp_handler_class))) {
        genlmsg_cancel(msg, hdr);
        goto out_free;
    }
    genlmsg_end(msg, hdr);
    // The multicast takes the message over whatever its result, so this path must not free it. An
    // error goes back to handshake_req_submit, which then tries to withdraw the request.
    return genlmsg_multicast_netns(&handshake_nl_family, n, msg, 0, unsigned(proto->hp_handler_class), flags);
out_free:
    nlmsg_free(msg);
    return -EMSGSIZE;
}

void *handshake_genl_put(skbuff *msg, genl_request *info)
{
    return genlmsg_put(msg, info->snd_portid, info->snd_seq, &handshake_nl_family, 0, info->genlhdr->cmd);
}

int handshake_nl_accept_doit(skbuff *, genl_request *info)
{
    handshake_net *hn = handshake_pernet(genl_info_net(info));
    if (!hn)
        return -EOPNOTSUPP;
    if (!info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]) {
        nl_set_err_attr_missing(info->extack, nullptr, HANDSHAKE_A_ACCEPT_HANDLER_CLASS);
        return -EINVAL;
    }
    int klass = int(nla_get_u32(info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]));
    // The request comes off the queue with a file reference of its own, which every path below
    // must either hand on or drop.
    handshake_req *req = handshake_req_next(hn, klass);
    if (!req)
        return -EAGAIN;
    int err;
    // Only reserved here, because the reply built by hp_accept has to carry the number. The file
    // is installed after the reply has succeeded; until then the number can be given back.
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        err = fd;
        goto out_complete;
    }
    err = req->hr_proto->hp_accept(req, info, fd);
    if (err) {
        put_unused_fd(unsigned(fd));
        goto out_complete;
    }
    // The reference taken off the queue passes to the agent's descriptor.
    fd_install(unsigned(fd), req->hr_file);
    return 0;
// The agent gets the precise error, the consumer -EIO. The fput drops the reference from the
// queue, while handshake_complete drops the one from the submission.
out_complete:
    fput(req->hr_file);
    handshake_complete(req, -EIO, nullptr);
    return err;
}

int handshake_nl_done_doit(skbuff *, genl_request *info)
{
    if (!info->attrs[HANDSHAKE_A_DONE_SOCKFD]) {
        nl_set_err_attr_missing(info->extack, nullptr, HANDSHAKE_A_DONE_SOCKFD);
        return -EINVAL;
    }
    int fd = nla_get_s32(info->attrs[HANDSHAKE_A_DONE_SOCKFD]);
    int err = 0;
    // A successful lookup holds a reference on the file, so both ways out below must drop it.
    socket *sock = sockfd_lookup(fd, &err);
    if (!sock)
        return err;
    // A completed request stays in the table until its sock is destroyed. A second done command
    // therefore still finds it, has no effect and returns 0.
    handshake_req *req = handshake_req_hash_lookup(sock->sk);
    if (!req) {
        fput(sock->file);
        return -EBUSY;
    }
    // A report without a status counts as a failure. The attribute holds a positive error number:
    // 111 becomes -111, and 0 means success.
    int status = -EIO;
    if (info->attrs[HANDSHAKE_A_DONE_STATUS])
        status = -int(nla_get_u32(info->attrs[HANDSHAKE_A_DONE_STATUS]));
    handshake_complete(req, status, info);
    fput(sock->file);
    return 0;
}

// The table comes first because the done command searches it as soon as the family is registered.
// Between the last two steps handshake_pernet still returns null, so accept is refused. A failure
// undoes the earlier steps in reverse order.
int handshake_init()
{
    int ret = handshake_req_hash_init();
    if (ret) {
        pr_warn("handshake: hash initialization failed (%d)\n", ret);
        return ret;
    }
    ret = genl_register_family(&handshake_nl_family);
    if (ret) {
        pr_warn("handshake: netlink registration failed (%d)\n", ret);
        handshake_req_hash_destroy();
        return ret;
    }
    ret = register_pernet_subsys(&handshake_genl_net_ops);
    if (ret) {
        pr_warn("handshake: pernet registration failed (%d)\n", ret);
        genl_unregister_family(&handshake_nl_family);
        handshake_req_hash_destroy();
    }
    return ret;
}
device_initcall(handshake_init);

} // namespace vorel
