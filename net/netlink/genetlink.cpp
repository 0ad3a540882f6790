// Generic netlink: families registered with an id (the message type of their messages) and a
// block of multicast group ids, the dispatcher on the per-namespace protocol-16 kernel socket
// (header and flag checks, rights, attribute parsing, do handlers and dumps), message builders,
// multicast and notifications, per-socket private data, and the controller family "nlctrl"
// that resolves names, lists families, announces them and describes their policies.
#include <uapi/vorel/socket.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/panic.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/wait.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

// Serializes registration and the handlers of families without parallel_ops. Where both locks are
// held, cb_lock is taken first and genl_mutex second.
DEFINE_MUTEX(genl_mutex);
// Taken for reading by the receive path and group binding, for writing by registration.
DECLARE_RWSEM(cb_lock);

// Counts the sockets between genl_sk_destructing_begin and genl_sk_destructing_end;
// genl_unregister_family waits for it to reach 0 before it frees a family's per-socket data.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

DEFINE_IDR(genl_fam_idr);

// Group ids in use: 0 is no group, 1 and 16-18 belong to families with fixed ids.
unsigned long mc_group_start = 0x3 | (1ul << GENL_ID_CTRL) | (1ul << GENL_ID_VFS_DQUOT) | (1ul << GENL_ID_PMCRAID);
// Points at the static word until the first growth and at a heap array from then on. The allocator
// compares it with &mc_group_start, because the static word must not be given to krealloc.
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

// Stays 0 until the per-namespace operations are registered, which genl_sock_of takes as the sign
// that there are no sockets yet.
unsigned int genl_net_id;

// The answer and announcement size.
constexpr unsigned GENL_MSG_SIZE = 3840;

// The policy of commands that accept no attribute.
constexpr nla_policy genl_policy_reject_all[] = {NLA_POLICY_REJECT()};

extern genl_family genl_ctrl;

// Works on a copy, so the family's table stays as it is. The maximum and the policy fall back to
// the family's values independently of each other.
void genl_op_from_full(const genl_family *family, unsigned i, genl_ops *op)
{
    *op = family->ops[i];
    if (!op->maxattr)
        op->maxattr = family->maxattr;
    if (!op->policy)
        op->policy = family->policy;
}

void genl_op_from_small(const genl_family *family, unsigned i, genl_ops *op)
{
    // A small entry has neither start nor done callbacks and no policy of its own; the clearing
    // leaves the callbacks null, and the policy comes from the family.
    memset(op, 0, sizeof(*op));
    op->doit = family->small_ops[i].doit;
    op->dumpit = family->small_ops[i].dumpit;
    op->cmd = family->small_ops[i].cmd;
    op->internal_flags = family->small_ops[i].internal_flags;
    op->flags = family->small_ops[i].flags;
    op->validate = family->small_ops[i].validate;
    op->maxattr = family->maxattr;
    op->policy = family->policy;
}

int genl_get_cmd_full(u32 cmd, const genl_family *family, genl_ops *op)
{
    for (unsigned i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == cmd) {
            genl_op_from_full(family, i, op);
            return 0;
        }
    return -ENOENT;
}

int genl_get_cmd_small(u32 cmd, const genl_family *family, genl_ops *op)
{
    for (unsigned i = 0; i < family->n_small_ops; i++)
        if (family->small_ops[i].cmd == cmd) {
            genl_op_from_small(family, i, op);
            return 0;
        }
    return -ENOENT;
}

// With a null policy genl_family_rcv_msg_attrs_parse would not look at the attributes at all. With
// this one it still walks them, but for a maximum of 0 it gives the handler no table.
void genl_fill_in_reject_policy(genl_split_ops *op)
{
    if (op->policy)
        return;
    op->policy = genl_policy_reject_all;
    op->maxattr = 0;
}

// The do and the dump of a command are separate entries here, so the form bit is part of the
// match. The entry is copied because its policy may be filled in.
int genl_get_cmd_split(u32 cmd, u8 flag, const genl_family *family, genl_split_ops *op)
{
    for (unsigned i = 0; i < family->n_split_ops; i++)
        if (family->split_ops[i].cmd == cmd && (family->split_ops[i].flags & flag)) {
            *op = family->split_ops[i];
            genl_fill_in_reject_policy(op);
            return 0;
        }
    return -ENOENT;
}

// The do or dump form (flags) of a full or small operation.
int genl_cmd_full_to_split(genl_split_ops *op, const genl_family *family, const genl_ops *full, u8 flags)
{
    // The cleared record matters beyond the error code: genl_op_iter_next combines the cmd and
    // flags of both forms, so the missing one has to contribute zeros.
    if (((flags & GENL_CMD_CAP_DO) && !full->doit) || ((flags & GENL_CMD_CAP_DUMP) && !full->dumpit)) {
        memset(op, 0, sizeof(*op));
        return -ENOENT;
    }
    // Every field is written below (either form of the handlers fills the whole union, and
    // the record has no padding), so the record is not cleared first.
    static_assert(sizeof(genl_split_ops) == 3 * sizeof(void *) + sizeof(void *) + sizeof(unsigned int) + 4);
    if (flags & GENL_CMD_CAP_DUMP) {
        op->start = full->start;
        op->dumpit = full->dumpit;
        op->done = full->done;
    } else {
        // Full and small entries carry no pre and post hooks; they take the family's.
        op->pre_doit = family->pre_doit;
        op->doit = full->doit;
        op->post_doit = family->post_doit;
    }
    // No policy for a dump that skips validation; otherwise the operation's own, or, for a
    // command from resv_start_op on that gives none, one that refuses every attribute.
    op->policy = nullptr;
    op->maxattr = 0;
    if (!(flags & GENL_CMD_CAP_DUMP) || !(full->validate & GENL_DONT_VALIDATE_DUMP)) {
        if (full->policy) {
            op->policy = full->policy;
            op->maxattr = full->maxattr;
        } else if (full->cmd >= family->resv_start_op) {
            op->policy = genl_policy_reject_all;
        }
    }
    op->cmd = full->cmd;
    op->internal_flags = full->internal_flags;
    // The form bit is added here because the iterator and genl_validate_ops read from these flags
    // which forms a command has.
    op->flags = u8(full->flags | flags);
    op->validate = full->validate;
    return 0;
}

// Looks in the full table, then the small one, then the split one. A command found in the first
// two but lacking the requested form ends the search with -ENOENT. On failure op is left zeroed,
// so callers may test its policy without checking the result first.
int genl_get_cmd(u32 cmd, u8 flag, const genl_family *family, genl_split_ops *op)
{
    genl_ops full;
    int err = genl_get_cmd_full(cmd, family, &full);
    if (err == -ENOENT)
        err = genl_get_cmd_small(cmd, family, &full);
    if (!err)
        return genl_cmd_full_to_split(op, family, &full, flag);
    err = genl_get_cmd_split(cmd, flag, family, op);
    if (err)
        memset(op, 0, sizeof(*op));
    return err;
}

// One step over the split table: a do entry, a dump entry, or both for the same command.
void genl_op_from_split(genl_op_iter *iter)
{
    const genl_family *family = iter->family;
    // entry_idx runs over the three tables in sequence: with 2 full and 3 small operations, entry
    // 6 is index 1 of the split table.
    unsigned i = unsigned(iter->entry_idx - family->n_ops - family->n_small_ops);
    unsigned cnt = 0;
    if (family->split_ops[i].flags & GENL_CMD_CAP_DO) {
        iter->doit = family->split_ops[i];
        genl_fill_in_reject_policy(&iter->doit);
        cnt++;
    } else {
        memset(&iter->doit, 0, sizeof(iter->doit));
    }
    // A dump entry is joined to the do entry before it only for the same command, and stands alone
    // if there was no do entry. The controller's own table, a do and a dump of one command and the
    // dump of another, gives two steps.
    if (i + cnt < family->n_split_ops && (family->split_ops[i + cnt].flags & GENL_CMD_CAP_DUMP) &&
        (!cnt || family->split_ops[i + cnt].cmd == iter->doit.cmd)) {
        iter->dumpit = family->split_ops[i + cnt];
        genl_fill_in_reject_policy(&iter->dumpit);
        cnt++;
    } else {
        memset(&iter->dumpit, 0, sizeof(iter->dumpit));
    }
    if (WARN_ON(!cnt))
        cnt = 1; // neither form: step over it
    iter->entry_idx += int(cnt);
}

// Checks the tables before the family becomes visible, since the lookups and the iterator rely on
// these rules without testing them again.
int genl_validate_ops(const genl_family *family)
{
    if (WARN_ON(family->n_ops && !family->ops) || WARN_ON(family->n_small_ops && !family->small_ops) ||
        WARN_ON(family->n_split_ops && !family->split_ops))
        return -EINVAL;
    genl_op_iter i;
    for (genl_op_iter_init(family, &i); genl_op_iter_next(&i);) {
        if (!(i.flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP)))
            return -EINVAL;
        // Commands from resv_start_op on must validate fully; flags that relax validation are
        // refused for them.
        if (WARN_ON(i.cmd >= family->resv_start_op && (i.doit.validate || i.dumpit.validate)))
            return -EINVAL;
        // The copy continues behind the current command, so each pair is compared once. A split
        // command whose do and dump are not adjacent also shows up as a duplicate: do 3, do 4,
        // dump 3 yields the commands 3, 4, 3.
        genl_op_iter j = i;
        while (genl_op_iter_next(&j))
            if (i.cmd == j.cmd)
                return -EINVAL;
    }
    for (unsigned k = 0; k < family->n_split_ops; k++) {
        const genl_split_ops *b = &family->split_ops[k];
        // The two negations are equal when an entry has both form bits or neither; exactly one is
        // required.
        if (WARN_ON(!(b->flags & GENL_CMD_CAP_DO) == !(b->flags & GENL_CMD_CAP_DUMP)))
            return -EINVAL;
        if (!k)
            continue;
        const genl_split_ops *a = &family->split_ops[k - 1];
        // Ascending order puts the entries of one command next to each other, as
        // genl_op_from_split needs to pair them.
        if (WARN_ON(a->cmd > b->cmd))
            return -EINVAL;
        if (a->cmd != b->cmd)
            continue;
        // The two forms of a command may differ in the form bits alone, so the required rights are
        // the same for both.
        if (WARN_ON(a->internal_flags != b->internal_flags ||
                    ((a->flags ^ b->flags) & ~(GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP))))
            return -EINVAL;
        // For one command the do entry must come first and the dump second. This also refuses two
        // entries of the same form.
        if (WARN_ON((a->flags & GENL_CMD_CAP_DUMP) || (b->flags & GENL_CMD_CAP_DO)))
            return -EINVAL;
    }
    return 0;
}

unsigned long mc_groups_bits() { return mc_groups_longs * BITS_PER_LONG; }

// The lowest run of n free group ids, marked used; the bitmap grows when no run fits.
int genl_allocate_reserve_groups(int n_groups, int *first_id)
{
    // With 64-bit longs and only the reserved ids taken, a family with 10 groups gets 2 to 11. For
    // 20 groups the run from 2 hits the used id 16, the search resumes there, finds 19 and takes
    // 19 to 38.
    unsigned long id, start = 0;
    bool fits;
    do {
        id = start ? _find_next_zero_bit(mc_groups, mc_groups_bits(), start)
                   : _find_first_zero_bit(mc_groups, mc_groups_bits());
        fits = true;
        for (unsigned long i = id; i < min(id + unsigned(n_groups), mc_groups_bits()); i++)
            if (test_bit(unsigned(i), mc_groups)) {
                start = i;
                fits = false;
                break;
            }
        // The added words have room for the whole run, so a run cut off only by the end of the
        // bitmap now fits. One that also hit a used id goes round again. With no free bit at all,
        // id equals the old size and the run lies in the new words.
        if (id + unsigned(n_groups) > mc_groups_bits()) {
            unsigned long more = BITS_TO_LONGS(unsigned(n_groups));
            size_t nlen = (mc_groups_longs + more) * sizeof(unsigned long);
            unsigned long *grown;
            if (mc_groups == &mc_group_start) {
                grown = static_cast<unsigned long *>(kzalloc(nlen, GFP_KERNEL));
                if (!grown)
                    return -ENOMEM;
                // Carries over the ids marked in the static word, the reserved ones among them.
                grown[0] = mc_group_start;
            } else {
                grown = static_cast<unsigned long *>(krealloc(mc_groups, nlen, GFP_KERNEL));
                if (!grown)
                    return -ENOMEM;
                // krealloc does not clear the part it adds, and stray bits there would look like
                // ids in use.
                for (unsigned long k = 0; k < more; k++)
                    grown[mc_groups_longs + k] = 0;
            }
            mc_groups = grown;
            mc_groups_longs += more;
        }
    } while (!fits);
    for (unsigned long i = id; i < id + unsigned(n_groups); i++)
        __set_bit(unsigned(i), mc_groups);
    *first_id = int(id);
    return 0;
}

// Requires a non-empty name that ends within GENL_NAMSIZ bytes, because the controller later sends
// it with nla_put_string, which reads up to the terminator.
bool group_name_valid(const char *name)
{
    if (!name[0])
        return false;
    for (unsigned i = 0; i < GENL_NAMSIZ; i++)
        if (!name[i])
            return true;
    return false;
}

// Expects family->id to be assigned already, because it decides whether the group id is fixed. A
// family without groups succeeds with nothing reserved.
int genl_validate_assign_mc_groups(genl_family *family)
{
    int n_groups = family->n_mcgrps;
    if (!n_groups)
        return 0;
    for (int i = 0; i < n_groups; i++)
        if (WARN_ON(!group_name_valid(family->mcgrps[i].name)))
            return -EINVAL;
    int first_id, err = 0;
    bool groups_allocated = false;
    if (family->id == GENL_ID_CTRL || family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
        // For these families the group id equals the family id. One id is set aside for each,
        // hence exactly one group.
        first_id = family->id;
        BUG_ON(n_groups != 1);
    } else if (!strcmp(family->name, "NET_DM")) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else {
        groups_allocated = true;
        err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
    }
    // Callers name a group by its index in the family; on the wire it is mcgrp_offset plus that
    // index, so with an offset of 19 the group at index 2 is 21.
    family->mcgrp_offset = unsigned(first_id);

    // Sockets made from now on take the protocol's group count; raise it for those there are.
    if (genl_sock_of(&init_net)) {
        if (family->netnsok) {
            netlink_table_grab();
            down_read(&net_rwsem);
            for_each_net(n) {
                sock *sk = genl_sock_of(n);
                if (!sk)
                    continue;
                err = __netlink_change_ngroups(sk, unsigned(mc_groups_bits()));
                if (err)
                    break;
            }
            up_read(&net_rwsem);
            netlink_table_ungrab();
        } else {
            // A family that does not support namespaces is served on the initial one alone, so
            // only that socket needs the larger count.
            err = netlink_change_ngroups(genl_sock_of(&init_net), unsigned(mc_groups_bits()));
        }
    }
    // Gives back ids taken from the pool; fixed ids were not reserved by this call and stay
    // marked.
    if (groups_allocated && err)
        for (int i = 0; i < n_groups; i++)
            __clear_bit(unsigned(first_id + i), mc_groups);
    return err;
}

void genl_unregister_mc_groups(const genl_family *family)
{
    netlink_table_grab();
    down_read(&net_rwsem);
    for_each_net(n) {
        sock *sk = genl_sock_of(n);
        if (!sk)
            continue;
        // Subscriptions are removed before the ids are freed, otherwise listeners of this family
        // would receive the messages of whichever family gets the ids next.
        for (unsigned i = 0; i < family->n_mcgrps; i++)
            __netlink_clear_multicast_users(sk, family->mcgrp_offset + i);
    }
    up_read(&net_rwsem);
    netlink_table_ungrab();
    for (unsigned i = 0; i < family->n_mcgrps; i++) {
        unsigned grp_id = family->mcgrp_offset + i;
        // Id 1 is fixed for "NET_DM" and must stay marked, or the allocator would hand it to
        // another family.
        if (grp_id != 1)
            __clear_bit(grp_id, mc_groups);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], int(grp_id));
    }
}

// Frees the data of sockets that are still open when their family goes away. The caller must have
// removed the family from the idr and waited out the sockets being destroyed.
void genl_sk_privs_free(const genl_family *family)
{
    if (!family->sock_privs)
        return;
    unsigned long index = 0;
    for (void *priv = xa_find(family->sock_privs, &index, ~0ul, XA_PRESENT); priv;
         priv = xa_find_after(family->sock_privs, &index, ~0ul, XA_PRESENT)) {
        // The destroy callback releases what the data refers to; the block itself is freed here.
        if (family->sock_priv_destroy)
            family->sock_priv_destroy(priv);
        kfree(priv);
    }
    xa_destroy(family->sock_privs);
    kfree(family->sock_privs);
}

// ---- Dispatch ----------------------------------------------------------------------------------

struct genl_start_context {
    const genl_family *family;
    const nlmsghdr *nlh;
    netlink_extack *extack;
    // Points at a record on the dispatcher's stack, so genl_start copies it for the passes that
    // come later.
    const genl_split_ops *ops;
    int hdrlen;
};

// The command's attributes parsed into a new table (null without a policy or for a maximum of
// 0), or an error pointer.
nlattr **genl_family_rcv_msg_attrs_parse(const nlmsghdr *nlh, netlink_extack *extack, const genl_split_ops *ops,
                                         int hdrlen, unsigned validate)
{
    // Without a policy the attributes are not checked at all.
    if (!ops->policy)
        return nullptr;
    nlattr **attrbuf = nullptr;
    if (ops->maxattr) {
        // The table is indexed by attribute type from 0 to maxattr, hence one more entry.
        attrbuf = static_cast<nlattr **>(kmalloc_array(ops->maxattr + 1, sizeof(nlattr *), GFP_KERNEL));
        if (!attrbuf)
            return static_cast<nlattr **>(ERR_PTR(-ENOMEM));
    }
    int aligned = int(NLMSG_ALIGN(unsigned(hdrlen)));
    int err;
    // The attributes start behind the aligned header, which may lie further on than the length
    // checked by the dispatcher: a 2-byte family header gives hdrlen 6, so a message of 22 bytes
    // passes there but has to have 24 here.
    if (nlh->nlmsg_len < unsigned(nlmsg_msg_size(aligned))) {
        nl_set_err_msg(extack, "Invalid header length");
        err = -EINVAL;
    } else {
        auto *head = reinterpret_cast<const nlattr *>(static_cast<u8 *>(nlmsg_data(nlh)) + aligned);
        err = __nla_parse(attrbuf, int(ops->maxattr), head, nlmsg_len(nlh) - aligned, ops->policy, validate, extack);
    }
    if (err) {
        kfree(attrbuf);
        return static_cast<nlattr **>(ERR_PTR(err));
    }
    return attrbuf;
}

// Runs once as the dump's start callback, under the socket's cb_mutex. It replaces the stack
// context in cb->data with a heap record that lasts until genl_done.
int genl_start(netlink_callback *cb)
{
    auto *ctx = static_cast<genl_start_context *>(cb->data);
    const genl_split_ops *ops = ctx->ops;
    nlattr **attrs = nullptr;
    // A dump may opt out of validation altogether, in which case its handlers get a null attribute
    // table.
    if (!(ops->validate & GENL_DONT_VALIDATE_DUMP)) {
        if (ctx->nlh->nlmsg_len < unsigned(nlmsg_msg_size(ctx->hdrlen)))
            return -EINVAL;
        attrs = genl_family_rcv_msg_attrs_parse(ctx->nlh, ctx->extack, ops, ctx->hdrlen,
                                                (ops->validate & GENL_DONT_VALIDATE_DUMP_STRICT) ? NL_VALIDATE_LIBERAL
                                                                                                 : NL_VALIDATE_STRICT);
        if (IS_ERR(attrs))
            return int(PTR_ERR(attrs));
    }
    auto *info = static_cast<genl_dumpit_info *>(kzalloc(sizeof(genl_dumpit_info), GFP_KERNEL));
    if (!info) {
        kfree(attrs);
        return -ENOMEM;
    }
    // A copy, because ops lies on the dispatcher's stack and is gone when the next read triggers
    // another pass.
    info->op = *ops;
    info->info.snd_seq = cb->nlh->nlmsg_seq;
    info->info.snd_portid = NETLINK_CB(cb->skb)->portid;
    info->info.family = ctx->family;
    info->info.nlhdr = cb->nlh;
    info->info.genlhdr = static_cast<genlmsghdr *>(nlmsg_data(cb->nlh));
    info->info.attrs = attrs;
    info->info._net = sock_net(cb->skb->sk);
    info->info.extack = cb->extack;
    // Must be set before the family's start callback runs, since that finds its request through
    // cb->data.
    cb->data = info;
    int rc = 0;
    if (ops->start) {
        if (!ctx->family->parallel_ops)
            genl_lock();
        rc = ops->start(cb);
        if (!ctx->family->parallel_ops)
            genl_unlock();
    }
    // The dump engine does not call genl_done after a failed start, so everything is freed here
    // and cb->data no longer points at it.
    if (rc) {
        kfree(attrs);
        kfree(info);
        cb->data = nullptr;
    }
    return rc;
}

int genl_dumpit(skbuff *skb, netlink_callback *cb)
{
    auto *info = static_cast<genl_dumpit_info *>(cb->data);
    // Each pass has its own extack, and the one seen by genl_start belonged to the request, so the
    // pointer is renewed here.
    info->info.extack = cb->extack;
    bool parallel = info->info.family->parallel_ops;
    if (!parallel)
        genl_lock();
    int rc = info->op.dumpit(skb, cb);
    if (!parallel)
        genl_unlock();
    return rc;
}

// Releases what genl_start set up, after the family's own done callback, which may still read the
// attributes.
int genl_done(netlink_callback *cb)
{
    auto *info = static_cast<genl_dumpit_info *>(cb->data);
    int rc = 0;
    if (!info)
        return 0;
    info->info.extack = cb->extack;
    if (info->op.done) {
        bool parallel = info->info.family->parallel_ops;
        if (!parallel)
            genl_lock();
        rc = info->op.done(cb);
        if (!parallel)
            genl_unlock();
    }
    kfree(info->info.attrs);
    kfree(info);
    cb->data = nullptr;
    return rc;
}

int genl_family_rcv_msg_dumpit(const genl_family *family, skbuff *skb, nlmsghdr *nlh, netlink_extack *extack,
                               const genl_split_ops *ops, int hdrlen, net *n)
{
    // Lives on this stack frame only. That is enough because genl_start runs before
    // netlink_dump_start returns and copies what later passes need.
    genl_start_context ctx = {family, nlh, extack, ops, hdrlen};
    netlink_dump_control c = {};
    c.start = genl_start;
    c.dump = genl_dumpit;
    c.done = genl_done;
    c.extack = extack;
    c.data = &ctx;
    c.module = family->module;
    // The dump engine holds the socket's cb_mutex while genl_start, genl_dumpit and genl_done take
    // genl_mutex themselves. Keeping it here would deadlock on genl_mutex; it is retaken
    // afterwards because genl_rcv_msg releases it.
    if (!family->parallel_ops)
        genl_unlock();
    int err = netlink_dump_start(genl_sock_of(n), skb, nlh, &c);
    if (!family->parallel_ops)
        genl_lock();
    return err;
}

int genl_family_rcv_msg_doit(const genl_family *family, skbuff *skb, nlmsghdr *nlh, netlink_extack *extack,
                             const genl_split_ops *ops, int hdrlen, net *n)
{
    nlattr **attrbuf = genl_family_rcv_msg_attrs_parse(
        nlh, extack, ops, hdrlen, (ops->validate & GENL_DONT_VALIDATE_STRICT) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT);
    if (IS_ERR(attrbuf))
        return int(PTR_ERR(attrbuf));
    genl_request info = {};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb)->portid;
    info.family = family;
    info.nlhdr = nlh;
    info.genlhdr = static_cast<genlmsghdr *>(nlmsg_data(nlh));
    info.attrs = attrbuf;
    info._net = n;
    info.extack = extack;
    int err = 0;
    if (ops->pre_doit) {
        err = ops->pre_doit(ops, skb, &info);
        // A failing pre_doit skips both the handler and post_doit, so it has to undo its own work.
        if (err)
            goto out;
    }
    err = ops->doit(skb, &info);
    // Runs even when the handler failed, so that whatever pre_doit took is given back; the
    // handler's result is the one returned.
    if (ops->post_doit)
        ops->post_doit(ops, skb, &info);
out:
    kfree(attrbuf);
    return err;
}

// Checks a request in order: namespace, length, header, command, rights. It then hands it to the
// do or the dump path. Families without parallel_ops arrive here with genl_mutex held.
int genl_family_rcv_msg(const genl_family *family, skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    // To other namespaces such a family looks as if it did not exist.
    if (!family->netnsok && !net_eq(n, &init_net))
        return -ENOENT;
    int hdrlen = GENL_HDRLEN + int(family->hdrsize);
    if (nlh->nlmsg_len < unsigned(nlmsg_msg_size(hdrlen)))
        return -EINVAL;
    auto *hdr = static_cast<genlmsghdr *>(nlmsg_data(nlh));
    // Older commands, below resv_start_op, are let through with a non-zero reserved field, since
    // existing programs may send one.
    if (hdr->cmd >= family->resv_start_op && hdr->reserved) {
        nl_set_err_msg(extack, "genlmsghdr.reserved field is not 0");
        return -EINVAL;
    }
    unsigned flags = nlh->nlmsg_flags;
    // NLM_F_DUMP is two bits, 0x100 and 0x200, and only both together mean a dump. A single one
    // stays in flags and is refused below for newer commands; an older command with one of them is
    // treated as a do.
    if ((flags & NLM_F_DUMP) == NLM_F_DUMP)
        flags &= ~unsigned(NLM_F_DUMP);
    if (hdr->cmd >= family->resv_start_op && (flags & ~unsigned(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO))) {
        nl_set_err_msg(extack, "ambiguous or reserved bits set in nlmsg_flags");
        return -EINVAL;
    }
    u8 form = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO;
    genl_split_ops op;
    // A known command without the requested form is refused in the same way as an unknown one.
    if (genl_get_cmd(hdr->cmd, form, family, &op))
        return -EOPNOTSUPP;
    // netlink_capable asks for the right in the initial user namespace, while the check after it
    // accepts it in the user namespace that owns this network namespace.
    if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (form == GENL_CMD_CAP_DUMP)
        return genl_family_rcv_msg_dumpit(family, skb, nlh, extack, &op, hdrlen, n);
    return genl_family_rcv_msg_doit(family, skb, nlh, extack, &op, hdrlen, n);
}

// The per-message callback of genl_rcv, called with cb_lock held for reading; the message type is
// the family id.
int genl_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    const genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    if (!family->parallel_ops)
        genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh, extack);
    if (!family->parallel_ops)
        genl_unlock();
    return err;
}

// The family whose group range holds group, with the group's index in it.
const genl_family *genl_family_of_group(int group, int *index)
{
    // The group ranges of families do not overlap, so the first match is the only one.
    unsigned id = 0;
    for (const genl_family *f; (f = genl_family_next(&id)); id++) {
        if (unsigned(group) >= f->mcgrp_offset && unsigned(group) < f->mcgrp_offset + f->n_mcgrps) {
            *index = group - int(f->mcgrp_offset);
            return f;
        }
    }
    return nullptr;
}

int genl_pernet_init(net *n)
{
    netlink_kernel_cfg cfg = {};
    // Covers the groups known now; for later families genl_validate_assign_mc_groups raises the
    // count on existing sockets.
    cfg.groups = unsigned(mc_groups_bits());
    cfg.input = genl_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = genl_bind;
    cfg.unbind = genl_unbind;
    cfg.release = genl_release;
    sock *sk = netlink_kernel_create(n, NETLINK_GENERIC, &cfg);
    // Failing is acceptable for a later namespace, which is then not created, but the initial one
    // cannot do without this socket.
    if (!sk && net_eq(n, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!sk)
        return -ENOMEM;
    *static_cast<sock **>(net_generic(n, genl_net_id)) = sk;
    return 0;
}

void genl_pernet_exit(net *n)
{
    // The slot is cleared once the socket is released, and the loops over all namespaces pass over
    // an empty one.
    sock **slot = static_cast<sock **>(net_generic(n, genl_net_id));
    netlink_kernel_release(*slot);
    *slot = nullptr;
}

// Each namespace stores one pointer, its kernel socket. Registering these operations writes the
// slot's number to genl_net_id.
constinit pernet_operations genl_pernet_ops = {
    .list = {},
    .init = genl_pernet_init,
    .pre_exit = nullptr,
    .exit = genl_pernet_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &genl_net_id,
    .size = sizeof(sock *),
};

// Sends msg, already holding a reference of the caller, to the group in every namespace.
int genlmsg_mcast(skbuff *skb, u32 portid, unsigned long group)
{
    // Sending runs one socket behind the loop: each socket but the last gets a clone, and the last
    // gets skb itself, which saves one copy. With three namespaces, two clones are made.
    sock *prev = nullptr;
    bool delivered = false;
    int err;
    rcu_read_lock();
    for_each_net(n) {
        sock *sk = genl_sock_of(n);
        if (!sk)
            continue;
        if (prev) {
            skbuff *tmp = skb_clone(skb, GFP_ATOMIC);
            if (!tmp) {
                err = -ENOMEM;
                goto error;
            }
            err = nlmsg_multicast(prev, tmp, portid, unsigned(group), GFP_ATOMIC);
            if (!err)
                delivered = true;
            else if (err != -ESRCH)
                goto error;
        }
        prev = sk;
    }
    rcu_read_unlock();
    if (!prev) {
        // No namespace had a socket, so nothing has consumed the message yet.
        kfree_skb(skb);
        return -ESRCH;
    }
    err = nlmsg_multicast(prev, skb, portid, unsigned(group), GFP_ATOMIC);
    if (!err)
        delivered = true;
    else if (err != -ESRCH)
        return err;
    // One namespace with a listener is enough for success.
    return delivered ? 0 : -ESRCH;
error:
    rcu_read_unlock();
    // The clones were consumed by their sends; the original is still owned here.
    kfree_skb(skb);
    return err;
}

} // namespace

// ---- Families ----------------------------------------------------------------------------------

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

const genl_family *genl_family_find_byid(unsigned int id)
{
    return static_cast<const genl_family *>(idr_find(&genl_fam_idr, id));
}

// On entry *id is the lowest id to consider, on return the id found. Callers add one before asking
// again, or they would get the same family forever.
const genl_family *genl_family_next(unsigned int *id)
{
    int next = int(*id);
    auto *f = static_cast<const genl_family *>(idr_get_next(&genl_fam_idr, &next));
    *id = unsigned(next);
    return f;
}

const genl_family *genl_family_find_byname(const char *name)
{
    unsigned id = 0;
    for (const genl_family *f; (f = genl_family_next(&id)); id++)
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}

// Positions the iterator before the first command, so genl_op_iter_next has to succeed once before
// doit and dumpit may be read. The result tells whether the family has any command.
bool genl_op_iter_init(const genl_family *family, genl_op_iter *iter)
{
    iter->family = family;
    iter->cmd_idx = 0;
    iter->entry_idx = 0;
    iter->flags = 0;
    iter->cmd = 0;
    return family->n_ops + family->n_small_ops + family->n_split_ops;
}

// Presents the three kinds of tables as one sequence of commands, each with a do and a dump record
// in split form, the missing one zeroed.
bool genl_op_iter_next(genl_op_iter *iter)
{
    const genl_family *family = iter->family;
    bool legacy_op = true;
    genl_ops op;
    int n = iter->entry_idx;
    if (n < family->n_ops) {
        genl_op_from_full(family, unsigned(n), &op);
    } else if (n < family->n_ops + family->n_small_ops) {
        genl_op_from_small(family, unsigned(n - family->n_ops), &op);
    } else if (n < family->n_ops + family->n_small_ops + family->n_split_ops) {
        legacy_op = false;
        // Advances entry_idx itself, by one or two entries, so the common step below is for the
        // other tables only.
        genl_op_from_split(iter);
    } else {
        return false;
    }
    iter->cmd_idx++;
    if (legacy_op) {
        iter->entry_idx++;
        genl_cmd_full_to_split(&iter->doit, family, &op, GENL_CMD_CAP_DO);
        genl_cmd_full_to_split(&iter->dumpit, family, &op, GENL_CMD_CAP_DUMP);
    }
    // Combining works because a missing form is zeroed and two present forms carry the same
    // command.
    iter->cmd = iter->doit.cmd | iter->dumpit.cmd;
    iter->flags = u8(iter->doit.flags | iter->dumpit.flags);
    return true;
}

// Succeeds when at least one form exists. The other record is then zeroed, so its policy reads as
// null.
int genl_get_cmd_both(u32 cmd, const genl_family *family, genl_split_ops *doit, genl_split_ops *dumpit)
{
    int err1 = genl_get_cmd(cmd, GENL_CMD_CAP_DO, family, doit);
    int err2 = genl_get_cmd(cmd, GENL_CMD_CAP_DUMP, family, dumpit);
    return err1 && err2 ? -ENOENT : 0;
}

// Makes a family reachable. Its structure has to stay in place until genl_unregister_family, since
// the idr keeps the pointer. Holding cb_lock for writing keeps the receive path out until both the
// id and the groups are assigned.
int genl_register_family(genl_family *family)
{
    int err = genl_validate_ops(family);
    if (err)
        return err;
    down_write(&cb_lock);
    genl_lock();
    int start = GENL_START_ALLOC, end = GENL_MAX_ID;
    // Names have to be unique because user space finds the id through them.
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }
    family->sock_privs = nullptr;
    if (family->sock_priv_size) {
        family->sock_privs = static_cast<xarray *>(kzalloc(sizeof(xarray), GFP_KERNEL));
        if (!family->sock_privs) {
            err = -ENOMEM;
            goto errout_locked;
        }
        xa_init(family->sock_privs);
    }
    // A range of a single id: these families have fixed message types, and the allocation fails if
    // that id is taken.
    if (!strcmp(family->name, "nlctrl"))
        start = end = GENL_ID_CTRL;
    else if (!strcmp(family->name, "VFS_DQUOT"))
        start = end = GENL_ID_VFS_DQUOT;
    else if (!strcmp(family->name, "pmcraid"))
        start = end = GENL_ID_PMCRAID;
    // The upper bound is exclusive, hence end + 1. Cyclic allocation goes on from the last id
    // handed out, so the id of a family just removed is not reused at once.
    family->id = idr_alloc_cyclic(&genl_fam_idr, family, start, end + 1, GFP_KERNEL);
    if (family->id < 0) {
        err = family->id;
        goto errout_sk_priv_free;
    }
    err = genl_validate_assign_mc_groups(family);
    if (err)
        goto errout_remove;
    genl_unlock();
    up_write(&cb_lock);

    // Announced only after the locks are dropped and the family can be used, and before its
    // groups, so listeners know the family when they hear of them.
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], int(family->mcgrp_offset + i));
    return 0;

errout_remove:
    // Undoes the steps in reverse order; nothing has been announced yet, so no event is needed.
    idr_remove(&genl_fam_idr, unsigned(family->id));
errout_sk_priv_free:
    if (family->sock_privs) {
        xa_destroy(family->sock_privs);
        kfree(family->sock_privs);
        family->sock_privs = nullptr;
    }
errout_locked:
    genl_unlock();
    up_write(&cb_lock);
    return err;
}

// Removes the family in steps: groups first, then the id, so that no new request finds it, then
// the sockets' private data, and last the announcement.
int genl_unregister_family(const genl_family *family)
{
    down_write(&cb_lock);
    genl_lock();
    // Compares the pointer and not just the id, so a structure that is not the one registered
    // under this id gets -ENOENT.
    if (genl_family_find_byid(unsigned(family->id)) != family) {
        genl_unlock();
        up_write(&cb_lock);
        return -ENOENT;
    }
    genl_unregister_mc_groups(family);
    idr_remove(&genl_fam_idr, unsigned(family->id));
    // Released before the wait, because a socket being destroyed may still need cb_lock for
    // reading in genl_release. The wait would otherwise never end.
    up_write(&cb_lock);
    wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
    genl_sk_privs_free(family);
    genl_unlock();
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}

// Each call must be matched by genl_sk_destructing_end, or unregistering a family would wait
// forever.
void genl_sk_destructing_begin() { atomic_inc(&genl_sk_destructing_cnt); }
void genl_sk_destructing_end()
{
    if (atomic_dec_and_test(&genl_sk_destructing_cnt))
        wake_up(&genl_sk_destructing_waitq);
}

// ---- Messages ----------------------------------------------------------------------------------

void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + int(family->hdrsize), flags);
    if (!nlh)
        return nullptr;
    auto *hdr = static_cast<genlmsghdr *>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = u8(family->version);
    hdr->reserved = 0;
    // Returns the position right behind the generic header, where the family's own header or the
    // attributes begin. genlmsg_end and genlmsg_cancel expect this pointer.
    return reinterpret_cast<u8 *>(hdr) + GENL_HDRLEN;
}

void genlmsg_cancel(skbuff *skb, void *hdr)
{
    // Goes back over both headers to where the message began: if it started at offset 100, hdr is
    // at 120 and the packet is cut to 100 bytes. Messages before it are kept, and a null hdr
    // changes nothing.
    if (hdr)
        skb_trim(skb, unsigned(static_cast<u8 *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN - skb->data));
}

sock *genl_sock_of(const net *n)
{
    // Null before the per-namespace slots are registered. Callers use this to skip events and
    // group growth during early start-up.
    if (!genl_net_id)
        return nullptr;
    return *static_cast<sock **>(net_generic(n, genl_net_id));
}

int genlmsg_unicast(net *n, skbuff *skb, u32 portid)
{
    int err = netlink_unicast(genl_sock_of(n), skb, portid, MSG_DONTWAIT);
    // netlink_unicast returns the number of bytes delivered, which becomes 0 here.
    return err > 0 ? 0 : err;
}

int genlmsg_multicast_netns(const genl_family *family, net *n, skbuff *skb, u32 portid, unsigned int group,
                            gfp_t flags)
{
    // A refused message is freed, just as a sent one is consumed, so the caller must not touch it
    // after either outcome.
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return nlmsg_multicast(genl_sock_of(n), skb, portid, family->mcgrp_offset + group, flags);
}

int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return genlmsg_mcast(skb, portid, family->mcgrp_offset + group);
}

void genl_notify(const genl_family *family, skbuff *skb, genl_request *info, u32 group, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return;
    }
    // A requester that set NLM_F_ECHO gets its own copy of the notification; without a request
    // header there is nobody to echo to.
    int report = info->nlhdr ? info->nlhdr->nlmsg_flags & NLM_F_ECHO : 0;
    nlmsg_notify(genl_sock_of(info->_net), skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

// The result may be -EINVAL for a bad index, which is also non-zero, so callers have to test for a
// positive value.
int genl_has_listeners(const genl_family *family, net *n, unsigned int group)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return -EINVAL;
    sock *sk = genl_sock_of(n);
    return sk ? netlink_has_listeners(sk, family->mcgrp_offset + group) : 0;
}

// Returns the family's private data for one socket, created at the first call. It returns an error
// pointer on failure, not null.
void *genl_sk_priv_get(genl_family *family, sock *sk)
{
    if (WARN_ON_ONCE(!family->sock_privs))
        return ERR_PTR(-EINVAL);
    // The socket's address is the key, which is why genl_release has to erase the entry before
    // that address can be reused.
    auto key = reinterpret_cast<unsigned long>(sk);
    void *priv = xa_load(family->sock_privs, key);
    if (priv)
        return priv;
    priv = kzalloc(family->sock_priv_size, GFP_KERNEL);
    if (!priv)
        return ERR_PTR(-ENOMEM);
    if (family->sock_priv_init)
        family->sock_priv_init(priv);
    // Two callers may both have found nothing; xa_insert lets one of them win and gives the other
    // -EBUSY. The loser destroys its own block and returns the winner's, so both use the same
    // data.
    int err = xa_insert(family->sock_privs, key, priv, GFP_KERNEL);
    if (!err)
        return priv;
    if (family->sock_priv_destroy)
        family->sock_priv_destroy(priv);
    kfree(priv);
    if (err == -EBUSY) {
        void *old = xa_load(family->sock_privs, key);
        if (old)
            return old;
    }
    return ERR_PTR(err);
}

// ---- The kernel socket's callbacks -------------------------------------------------------------

void genl_rcv(skbuff *skb)
{
    // One read hold covers the whole packet, so families stay registered while its messages are
    // handled. The exception is ctrl_getfamily, which gives the lock up while a module loads.
    down_read(&cb_lock);
    netlink_rcv_skb(skb, genl_rcv_msg);
    up_read(&cb_lock);
}

int genl_bind(net *n, int group)
{
    int ret = 0, index;
    down_read(&cb_lock);
    const genl_family *family = genl_family_of_group(group, &index);
    // A group that belongs to no family is accepted without a check or callback.
    if (family) {
        const genl_multicast_group *grp = &family->mcgrps[index];
        // The right is asked for in the user namespace that owns the network namespace; a group
        // with both flags needs both rights.
        if ((grp->flags & GENL_MCAST_CAP_NET_ADMIN) && !ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        if ((grp->flags & GENL_MCAST_CAP_SYS_ADMIN) && !ns_capable(n->owner_user_ns, CAP_SYS_ADMIN))
            ret = -EPERM;
        // The family hears of the subscription only once it has been permitted, and gets its own
        // group index, not the global id.
        if (!ret && family->bind)
            family->bind(index);
    }
    up_read(&cb_lock);
    return ret;
}

void genl_unbind(net *, int group)
{
    int index;
    down_read(&cb_lock);
    const genl_family *family = genl_family_of_group(group, &index);
    if (family && family->unbind)
        family->unbind(index);
    up_read(&cb_lock);
}

// Runs when a socket is released and drops its private data in every family that keeps any.
void genl_release(sock *sk, unsigned long *)
{
    down_read(&cb_lock);
    unsigned id = 0;
    for (const genl_family *f; (f = genl_family_next(&id)); id++) {
        if (!f->sock_privs)
            continue;
        // Erasing also returns the entry, so the block is out of the table before it is freed.
        void *priv = xa_erase(f->sock_privs, reinterpret_cast<unsigned long>(sk));
        if (!priv)
            continue;
        if (f->sock_priv_destroy)
            f->sock_priv_destroy(priv);
        kfree(priv);
    }
    up_read(&cb_lock);
}

// ---- The controller ----------------------------------------------------------------------------

namespace {

// The position in the array is the attribute type. NLA_NUL_STRING requires a terminator within the
// payload, so the handlers may use the name as a C string.
constexpr nla_policy ctrl_policy_family[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U16), NLA_POLICY(NLA_NUL_STRING, GENL_NAMSIZ - 1)};

constexpr nla_policy ctrl_policy_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U16), NLA_POLICY(NLA_NUL_STRING, GENL_NAMSIZ - 1),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),  NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),  NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32)};
// The parser indexes the policy up to the maximum given in the operation table, so the array must
// reach exactly as far as CTRL_ATTR_OP.
static_assert(sizeof(ctrl_policy_policy) / sizeof(ctrl_policy_policy[0]) == CTRL_ATTR_OP + 1);

// Writes one family description, used for replies, dumps and announcements alike. It either adds a
// complete message or leaves the packet as it was and returns -EMSGSIZE.
int ctrl_fill_info(const genl_family *family, u32 portid, u32 seq, int flags, skbuff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(family->id)) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    {
        genl_op_iter i;
        // A family without commands gets no empty operations nest.
        if (genl_op_iter_init(family, &i)) {
            nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
            if (!nla_ops)
                goto nla_put_failure;
            while (genl_op_iter_next(&i)) {
                u32 op_flags = i.flags;
                // Tells user space that a policy can be requested for this command. A policy that
                // was filled in to refuse attributes counts as well.
                if (i.doit.policy || i.dumpit.policy)
                    op_flags |= GENL_CMD_CAP_HASPOL;
                nlattr *nest = nla_nest_start_noflag(skb, genl_op_iter_idx(&i));
                if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, i.cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                    goto nla_put_failure;
                nla_nest_end(skb, nest);
            }
            nla_nest_end(skb, nla_ops);
        }
    }
    if (family->n_mcgrps) {
        nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        for (unsigned i = 0; i < family->n_mcgrps; i++) {
            // The nest type is the position in the list, counted from 1; the id that sockets join
            // is inside.
            nlattr *nest = nla_nest_start_noflag(skb, int(i + 1));
            if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    // Cuts away the partial message together with its open nests, so a packet in a dump keeps only
    // complete ones.
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Announces one group in the same nested layout as ctrl_fill_info, so listeners can read both in
// one way. Port and sequence are 0 because it answers no request.
int ctrl_fill_mcgrp_info(const genl_family *family, const genl_multicast_group *grp, int grp_id, skbuff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(family->id)))
        goto nla_put_failure;
    {
        nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        nlattr *nest = nla_nest_start_noflag(skb, 1);
        if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, u32(grp_id)) ||
            nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// With both attributes present, the name decides and overrides the result for the id. With
// neither, the answer is -EINVAL.
int ctrl_getfamily(skbuff *, genl_request *info)
{
    const genl_family *res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        auto *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        if (!res) {
            // The loader may bring the family in; it must not wait on the locks held here.
            genl_unlock();
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            // Taken again in the same order as before, because the callers up the stack release
            // both locks.
            down_read(&cb_lock);
            genl_lock();
            // Families may have come and gone while the locks were dropped, so the search starts
            // afresh.
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (!res)
        return err;
    if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
        return -ENOENT;
    skbuff *msg = alloc_skb(GENL_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
    if (err < 0) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int ctrl_dumpfamily(skbuff *skb, netlink_callback *cb)
{
    // The number of families already sent is kept in the dump's scratch area, which is zero at the
    // first pass.
    int &fams_to_skip = *reinterpret_cast<int *>(cb->ctx);
    net *n = sock_net(skb->sk);
    int count = 0;
    unsigned id = 0;
    for (const genl_family *rt; (rt = genl_family_next(&id)); id++) {
        if (!rt->netnsok && !net_eq(n, &init_net))
            continue;
        // If three families fit and the fourth does not, count is 4 and 3 is stored; the next pass
        // skips three and begins with the fourth. Families hidden from this namespace are not
        // counted.
        if (count++ < fams_to_skip)
            continue;
        int err = ctrl_fill_info(rt, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                                 CTRL_CMD_NEWFAMILY);
        if (err < 0) {
            fams_to_skip = count - 1;
            // The dump engine turns -EMSGSIZE into "continue" if the packet already holds a
            // family.
            return err;
        }
    }
    fams_to_skip = count;
    // After the last family this is still positive, so one more pass follows. It skips them all,
    // returns 0 and so ends the dump.
    return int(skb->len);
}

struct ctrl_dump_policy_ctx {
    netlink_policy_dump_state *state;
    const genl_family *rt;
    // Null when one operation was asked for; otherwise it remembers, between passes, the command
    // whose mapping goes out next.
    genl_op_iter *op_iter;
    u32 op;
    u16 fam_id;
    // Set while command-to-policy messages remain to be sent; the policies themselves follow once
    // it is cleared.
    u8 dump_map : 1;
    u8 single_op : 1;
};
// The state lives inside the callback itself, so it must not outgrow that area.
static_assert(sizeof(ctrl_dump_policy_ctx) <= sizeof(netlink_callback::ctx));

ctrl_dump_policy_ctx *policy_ctx(netlink_callback *cb) { return reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx); }

// Collects all the policies to be described before the first pass, because the mapping messages
// refer to them by index. On failure it frees what it allocated, since ctrl_dumppolicy_done will
// not run.
int ctrl_dumppolicy_start(netlink_callback *cb)
{
    const genl_dumpit_info *info = genl_dumpit_info_of(cb);
    ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
    nlattr **tb = info->info.attrs;
    if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME])
        return -EINVAL;
    const genl_family *rt;
    // The id takes precedence here when both attributes are given.
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    } else {
        rt = genl_family_find_byname(static_cast<const char *>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])));
        if (!rt)
            return -ENOENT;
        ctx->fam_id = u16(rt->id);
    }
    rt = genl_family_find_byid(ctx->fam_id);
    if (!rt)
        return -ENOENT;
    ctx->rt = rt;

    int err;
    if (tb[CTRL_ATTR_OP]) {
        genl_split_ops doit, dump;
        ctx->single_op = 1;
        ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
        err = genl_get_cmd_both(ctx->op, rt, &doit, &dump);
        if (err) {
            // Points the requester at the attribute naming the unknown operation.
            nl_set_bad_attr_policy(cb->extack, tb[CTRL_ATTR_OP], nullptr);
            return err;
        }
        if (doit.policy && (err = netlink_policy_dump_add_policy(&ctx->state, doit.policy, doit.maxattr)))
            goto err_free_state;
        if (dump.policy && (err = netlink_policy_dump_add_policy(&ctx->state, dump.policy, dump.maxattr)))
            goto err_free_state;
        // The state is created when the first policy is added, so null means that the operation
        // has none and there is nothing to free.
        if (!ctx->state)
            return -ENODATA;
        ctx->dump_map = 1;
        return 0;
    }

    ctx->op_iter = static_cast<genl_op_iter *>(kmalloc(sizeof(genl_op_iter), GFP_KERNEL));
    if (!ctx->op_iter)
        return -ENOMEM;
    genl_op_iter_init(rt, ctx->op_iter);
    // Loads the first command, so that each pass can start by sending the one in op_iter.
    ctx->dump_map = genl_op_iter_next(ctx->op_iter);
    {
        genl_op_iter i;
        // A second iterator collects the policies, leaving op_iter at the first command for the
        // passes.
        for (genl_op_iter_init(rt, &i); genl_op_iter_next(&i);) {
            if (i.doit.policy && (err = netlink_policy_dump_add_policy(&ctx->state, i.doit.policy, i.doit.maxattr)))
                goto err_free_op_iter;
            if (i.dumpit.policy &&
                (err = netlink_policy_dump_add_policy(&ctx->state, i.dumpit.policy, i.dumpit.maxattr)))
                goto err_free_op_iter;
        }
    }
    if (!ctx->state) {
        err = -ENODATA;
        goto err_free_op_iter;
    }
    return 0;

err_free_op_iter:
    kfree(ctx->op_iter);
    ctx->op_iter = nullptr;
// The single-operation path enters here, as it allocated no iterator.
err_free_state:
    netlink_policy_dump_free(ctx->state);
    ctx->state = nullptr;
    return err;
}

// Begins a message of the policy dump with the family id that both kinds of message carry. On null
// the packet is unchanged.
void *ctrl_dumppolicy_prep(skbuff *skb, netlink_callback *cb)
{
    ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
                            CTRL_CMD_GETPOLICY);
    if (!hdr)
        return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
        genlmsg_cancel(skb, hdr);
        return nullptr;
    }
    return hdr;
}

// The message naming the policies of one command's forms; nothing when it has none.
int ctrl_dumppolicy_put_op(skbuff *skb, netlink_callback *cb, const genl_split_ops *doit,
                           const genl_split_ops *dumpit)
{
    ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
    if (!doit->policy && !dumpit->policy)
        return 0;
    void *hdr = ctrl_dumppolicy_prep(skb, cb);
    if (!hdr)
        return -ENOBUFS;
    nlattr *nest_pol = nla_nest_start_noflag(skb, CTRL_ATTR_OP_POLICY);
    if (!nest_pol)
        goto nla_put_failure;
    {
        // One of the two commands may be zero because its form is missing; otherwise they are
        // equal, so the combination is the command.
        nlattr *nest_op = nla_nest_start(skb, doit->cmd | dumpit->cmd);
        if (!nest_op)
            goto nla_put_failure;
        // Sends the policy's index rather than its contents, so a policy shared by several
        // commands need not be repeated.
        if (doit->policy &&
            nla_put_u32(skb, CTRL_ATTR_POLICY_DO,
                        u32(netlink_policy_dump_get_policy_idx(ctx->state, doit->policy, doit->maxattr))))
            goto nla_put_failure;
        if (dumpit->policy &&
            nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP,
                        u32(netlink_policy_dump_get_policy_idx(ctx->state, dumpit->policy, dumpit->maxattr))))
            goto nla_put_failure;
        nla_nest_end(skb, nest_op);
    }
    nla_nest_end(skb, nest_pol);
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -ENOBUFS;
}

// Sends first the mapping from commands to policies, then the policies, filling one packet per
// call. Progress is kept in ctx, so a message that did not fit is built again in the next packet.
int ctrl_dumppolicy(skbuff *skb, netlink_callback *cb)
{
    ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
    if (ctx->dump_map) {
        if (ctx->single_op) {
            genl_split_ops doit, dumpit;
            // The records are looked up anew because only the command number is kept between
            // passes.
            if (WARN_ON(genl_get_cmd_both(ctx->op, ctx->rt, &doit, &dumpit)))
                return -ENOENT;
            if (ctrl_dumppolicy_put_op(skb, cb, &doit, &dumpit))
                return int(skb->len);
            // Clearing this also skips the loop below, which would use op_iter, null in this mode.
            ctx->dump_map = 0;
        }
        while (ctx->dump_map) {
            if (ctrl_dumppolicy_put_op(skb, cb, &ctx->op_iter->doit, &ctx->op_iter->dumpit))
                return int(skb->len);
            // Moves on only after the current command has been written, so none is lost when a
            // packet fills up.
            ctx->dump_map = genl_op_iter_next(ctx->op_iter);
        }
    }
    while (netlink_policy_dump_loop(ctx->state)) {
        void *hdr = ctrl_dumppolicy_prep(skb, cb);
        if (!hdr)
            return int(skb->len);
        nlattr *nest = nla_nest_start_noflag(skb, CTRL_ATTR_POLICY);
        if (!nest || netlink_policy_dump_write(skb, ctx->state)) {
            // Drops the unfinished message and returns the length so far, so the complete ones are
            // delivered first.
            genlmsg_cancel(skb, hdr);
            return int(skb->len);
        }
        nla_nest_end(skb, nest);
        genlmsg_end(skb, hdr);
    }
    return int(skb->len);
}

// Frees the iterator and the collected policies at the end of the dump or when it is broken off.
// For a single operation the iterator is null, which kfree accepts.
int ctrl_dumppolicy_done(netlink_callback *cb)
{
    ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
    kfree(ctx->op_iter);
    netlink_policy_dump_free(ctx->state);
    return 0;
}

// Ordered as genl_validate_ops demands: ascending commands, with the do before the dump of the
// same one.
constexpr genl_split_ops genl_ctrl_ops[] = {
    genl_split_do(CTRL_CMD_GETFAMILY, ctrl_getfamily, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME, 0,
                  GENL_DONT_VALIDATE_STRICT),
    genl_split_dump(CTRL_CMD_GETFAMILY, nullptr, ctrl_dumpfamily, nullptr, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME,
                    0, GENL_DONT_VALIDATE_DUMP),
    genl_split_dump(CTRL_CMD_GETPOLICY, ctrl_dumppolicy_start, ctrl_dumppolicy, ctrl_dumppolicy_done,
                    ctrl_policy_policy, CTRL_ATTR_OP),
};

constexpr genl_multicast_group genl_ctrl_groups[] = {{"notify", 0}};

// The id of 0 is a placeholder that registration replaces with GENL_ID_CTRL, chosen by the name.
// The two commands lie below resv_start_op, so the relaxed validation in their entries is
// permitted, while any command added behind them must be strict.
genl_family genl_ctrl = {
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 2,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = false,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = sizeof(genl_ctrl_ops) / sizeof(genl_ctrl_ops[0]),
    .n_mcgrps = 1,
    .resv_start_op = CTRL_CMD_GETPOLICY + 1,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = nullptr,
    .split_ops = genl_ctrl_ops,
    .mcgrps = genl_ctrl_groups,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

} // namespace

// Tells listeners of the controller's group about a change. Failures are dropped silently, because
// the change itself has already happened or is under way.
void genl_ctrl_event(int event, const genl_family *family, const genl_multicast_group *grp, int grp_id)
{
    // During early start-up there are no sockets and so no listeners; the controller's own
    // registration passes through here.
    if (!genl_sock_of(&init_net))
        return;
    skbuff *msg;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        WARN_ON(grp);
        msg = alloc_skb(GENL_MSG_SIZE, GFP_KERNEL);
        if (!msg)
            return;
        if (ctrl_fill_info(family, 0, 0, 0, msg, u8(event)) < 0) {
            nlmsg_free(msg);
            return;
        }
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        BUG_ON(!grp);
        msg = alloc_skb(GENL_MSG_SIZE, GFP_KERNEL);
        if (!msg)
            return;
        if (ctrl_fill_mcgrp_info(family, grp, grp_id, msg, u8(event)) < 0) {
            nlmsg_free(msg);
            return;
        }
        break;
    default:
        return;
    }
    // A family confined to the initial namespace is announced only there, so others do not learn
    // of one they cannot use.
    if (!family->netnsok)
        genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
    else
        genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0);
}

int genl_init()
{
    // The controller is registered before the sockets exist, so from the first packet on there is
    // a family that can resolve names. Its events and group growth are skipped for lack of
    // sockets.
    int err = genl_register_family(&genl_ctrl);
    if (err < 0)
        goto problem;
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        goto problem;
    return 0;
problem:
    panic("GENL: Cannot register controller: %d\n", err);
}
subsys_initcall(genl_init);

} // namespace vorel
