// The extended acknowledgement of a netlink request: the message, the offending attribute and
// its policy entry that a refusal reports back to user space.  Each message set is first
// passed to the netlink trace hook.
#pragma once

namespace vorel {

struct nlattr;
struct nla_policy;

struct netlink_extack {
    const char *msg;
    const nlattr *bad_attr;
    const nla_policy *policy;
};

// The trace hook called before each message is set; this build traces nothing.
inline void do_trace_netlink_extack(const char *) {}

inline void nl_set_err_msg(netlink_extack *extack, const char *msg)
{
    do_trace_netlink_extack(msg);
    if (extack)
        extack->msg = msg;
}

inline void nl_set_bad_attr_policy(netlink_extack *extack, const nlattr *attr, const nla_policy *policy)
{
    if (extack) {
        extack->bad_attr = attr;
        extack->policy = policy;
    }
}

inline void nl_set_err_msg_attr_pol(netlink_extack *extack, const nlattr *attr, const nla_policy *policy,
                                    const char *msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->msg = msg;
        extack->bad_attr = attr;
        extack->policy = policy;
    }
}

inline void nl_set_err_msg_attr(netlink_extack *extack, const nlattr *attr, const char *msg)
{
    nl_set_err_msg_attr_pol(extack, attr, nullptr, msg);
}

} // namespace vorel
