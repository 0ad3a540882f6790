// Policy descriptions: the list of policies a dump describes (with the nested policies their
// entries name), one message's worth of entry descriptions at a time, and the description of a
// single entry that extended acknowledgements carry for the attribute that broke it.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/nlattr.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

struct netlink_policy_dump_state {
    unsigned int policy_idx;
    unsigned int attr_idx;
    unsigned int n_alloc;
    struct {
        const nla_policy *policy;
        unsigned int maxtype;
    } policies[];
};

namespace {

constexpr unsigned INITIAL_POLICIES_ALLOC = 10;
constexpr u32 MAX_DESCRIBED_LENGTH = 65534;

netlink_policy_dump_state *alloc_state(unsigned n)
{
    return static_cast<netlink_policy_dump_state *>(
        kzalloc(sizeof(netlink_policy_dump_state) + n * sizeof(netlink_policy_dump_state::policies[0]), GFP_KERNEL));
}

int add_policy(netlink_policy_dump_state **statep, const nla_policy *policy, unsigned int maxtype)
{
    netlink_policy_dump_state *state = *statep;
    if (!policy)
        return 0;
    unsigned i;
    for (i = 0; i < state->n_alloc; i++) {
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return 0;
        if (!state->policies[i].policy)
            break;
    }
    if (i == state->n_alloc) {
        unsigned old = state->n_alloc;
        netlink_policy_dump_state *grown = alloc_state(old + INITIAL_POLICIES_ALLOC);
        if (!grown)
            return -ENOMEM;
        memcpy(grown, state, sizeof(*state) + old * sizeof(state->policies[0]));
        grown->n_alloc = old + INITIAL_POLICIES_ALLOC;
        kfree(state);
        *statep = state = grown;
    }
    state->policies[i].policy = policy;
    state->policies[i].maxtype = maxtype;
    return 0;
}

bool dump_finished(const netlink_policy_dump_state *state)
{
    return state->policy_idx >= state->n_alloc || !state->policies[state->policy_idx].policy;
}

// Describes one entry inside a nest of type nestattr; state, when given, supplies the indices
// of nested policies.
int write_attr(netlink_policy_dump_state *state, skbuff *skb, const nla_policy *pt, int nestattr)
{
    int estimate = netlink_policy_dump_attr_size_estimate(pt);
    nlattr *attr = nla_nest_start(skb, nestattr);
    if (!attr)
        return -ENOBUFS;
    u32 type;
    switch (pt->type) {
    case NLA_NESTED_ARRAY:
    case NLA_NESTED:
        type = pt->type == NLA_NESTED ? NL_ATTR_TYPE_NESTED : NL_ATTR_TYPE_NESTED_ARRAY;
        if (state && pt->nested_policy && pt->len &&
            (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
                         u32(netlink_policy_dump_get_policy_idx(state, pt->nested_policy, pt->len))) ||
             nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
            goto nla_put_failure;
        break;
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_UINT:
    case NLA_MSECS: {
        switch (pt->type) {
        case NLA_U8: type = NL_ATTR_TYPE_U8; break;
        case NLA_U16: type = NL_ATTR_TYPE_U16; break;
        case NLA_U32: type = NL_ATTR_TYPE_U32; break;
        case NLA_U64: type = NL_ATTR_TYPE_U64; break;
        default: type = NL_ATTR_TYPE_UINT; break;
        }
        if (pt->check_kind == NLA_VALIDATE_MASK) {
            if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask, NL_POLICY_TYPE_ATTR_PAD))
                goto nla_put_failure;
            break;
        }
        if (pt->check_kind == NLA_VALIDATE_FUNCTION)
            break;
        nla_range_unsigned range;
        nla_get_range_unsigned(pt, &range);
        if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.min, NL_POLICY_TYPE_ATTR_PAD) ||
            nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.max, NL_POLICY_TYPE_ATTR_PAD))
            goto nla_put_failure;
        break;
    }
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64:
    case NLA_SINT: {
        switch (pt->type) {
        case NLA_S8: type = NL_ATTR_TYPE_S8; break;
        case NLA_S16: type = NL_ATTR_TYPE_S16; break;
        case NLA_S32: type = NL_ATTR_TYPE_S32; break;
        case NLA_S64: type = NL_ATTR_TYPE_S64; break;
        default: type = NL_ATTR_TYPE_SINT; break;
        }
        if (pt->check_kind == NLA_VALIDATE_FUNCTION)
            break;
        nla_range_signed range;
        nla_get_range_signed(pt, &range);
        if (nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, range.min, NL_POLICY_TYPE_ATTR_PAD) ||
            nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, range.max, NL_POLICY_TYPE_ATTR_PAD))
            goto nla_put_failure;
        break;
    }
    case NLA_BITFIELD32:
        type = NL_ATTR_TYPE_BITFIELD32;
        if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
            goto nla_put_failure;
        break;
    case NLA_STRING:
    case NLA_NUL_STRING:
    case NLA_BINARY:
        type = pt->type == NLA_STRING ? NL_ATTR_TYPE_STRING
               : pt->type == NLA_NUL_STRING ? NL_ATTR_TYPE_NUL_STRING : NL_ATTR_TYPE_BINARY;
        if (pt->check_kind == NLA_VALIDATE_RANGE || pt->check_kind == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
            nla_range_unsigned range;
            nla_get_range_unsigned(pt, &range);
            if (range.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, u32(range.min)))
                goto nla_put_failure;
            if (range.max <= MAX_DESCRIBED_LENGTH && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, u32(range.max)))
                goto nla_put_failure;
        } else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
            goto nla_put_failure;
        }
        break;
    case NLA_FLAG:
        type = NL_ATTR_TYPE_FLAG;
        break;
    default:
        // The reject kind, the byte-order kinds and the unspecified kind are not described.
        nla_nest_cancel(skb, attr);
        return -ENODATA;
    }
    if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, type))
        goto nla_put_failure;
    nla_nest_end(skb, attr);
    WARN_ON(attr->attr_len > estimate);
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, attr);
    return -ENOBUFS;
}

} // namespace

int netlink_policy_dump_add_policy(netlink_policy_dump_state **pstate, const nla_policy *policy, unsigned int maxtype)
{
    bool created = !*pstate;
    if (created) {
        *pstate = alloc_state(INITIAL_POLICIES_ALLOC);
        if (!*pstate)
            return -ENOMEM;
        (*pstate)->n_alloc = INITIAL_POLICIES_ALLOC;
    }
    int err = add_policy(pstate, policy, maxtype);
    if (err)
        goto undo;
    // Every listed policy brings the nested policies its entries name (the list may grow, and
    // move, while it is walked).
    for (unsigned idx = 0; idx < (*pstate)->n_alloc && (*pstate)->policies[idx].policy; idx++) {
        for (unsigned type = 0; type <= (*pstate)->policies[idx].maxtype; type++) {
            const nla_policy *entry = &(*pstate)->policies[idx].policy[type];
            if (entry->type != NLA_NESTED && entry->type != NLA_NESTED_ARRAY)
                continue;
            err = add_policy(pstate, entry->nested_policy, entry->len);
            if (err)
                goto undo;
        }
    }
    return 0;
undo:
    if (created) {
        kfree(*pstate);
        *pstate = nullptr;
    }
    return err;
}

int netlink_policy_dump_get_policy_idx(netlink_policy_dump_state *state, const nla_policy *policy, unsigned int maxtype)
{
    if (WARN_ON(!policy))
        return 0;
    for (unsigned i = 0; i < state->n_alloc; i++)
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return int(i);
    WARN_ON(1);
    return 0;
}

bool netlink_policy_dump_loop(netlink_policy_dump_state *state) { return !dump_finished(state); }

int netlink_policy_dump_attr_size_estimate(const nla_policy *pt)
{
    switch (pt->type) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64:
    case NLA_SINT:
    case NLA_UINT:
        return 48;
    case NLA_STRING:
    case NLA_NESTED:
    case NLA_NESTED_ARRAY:
    case NLA_NUL_STRING:
    case NLA_BINARY:
        return 32;
    case NLA_FLAG:
        return 16;
    case NLA_BITFIELD32:
        return 24;
    default:
        return 0;
    }
}

int netlink_policy_dump_write_attr(skbuff *skb, const nla_policy *pt, int nestattr)
{
    return write_attr(nullptr, skb, pt, nestattr);
}

int netlink_policy_dump_write(skbuff *skb, netlink_policy_dump_state *state)
{
    if (dump_finished(state))
        return -ENODATA;
    for (;;) {
        const nla_policy *pt = &state->policies[state->policy_idx].policy[state->attr_idx];
        nlattr *policy = nla_nest_start(skb, int(state->policy_idx));
        if (!policy)
            return -ENOBUFS;
        int err = write_attr(state, skb, pt, int(state->attr_idx));
        if (err == -ENODATA) {
            nla_nest_cancel(skb, policy);
        } else if (err) {
            nla_nest_cancel(skb, policy);
            return -ENOBUFS;
        } else {
            nla_nest_end(skb, policy);
        }
        state->attr_idx++;
        if (state->attr_idx > state->policies[state->policy_idx].maxtype) {
            state->attr_idx = 0;
            state->policy_idx++;
        }
        if (err != -ENODATA)
            return 0;
        if (dump_finished(state))
            return -ENODATA;
    }
}

void netlink_policy_dump_free(netlink_policy_dump_state *state) { kfree(state); }

} // namespace vorel
