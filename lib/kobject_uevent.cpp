// Uevents: the environment of KEY=value variables that announces a kobject's change, built
// with the variables of its kset, numbered with the global sequence number and broadcast to
// the uevent listeners; and the synthetic events that writes to a "uevent" file ask for.
// Every event that reaches the sending stage consumes a sequence number, whether or not
// anyone listens.
#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uuid.h>

#include <vorel/capability.h>
#include <vorel/init.h>
#include <vorel/mutex.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/sock.h>
#include <vorel/user_namespace.h>

#include "kobject_uevent.h"

namespace vorel {

constinit atomic64_t uevent_sequence = ATOMIC64_INIT(0);

namespace {

constexpr const char *kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

// Matches an action word of exactly count bytes; 0 or -EINVAL.
int kobject_action_type(const char *buf, size_t count, kobject_action *type, const char **args)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;

    size_t count_first = count;
    const char *args_start = static_cast<const char *>(memchr(buf, ' ', count));
    if (args_start) {
        count_first = size_t(args_start - buf);
        args_start = args_start + 1;
    }

    for (int action = 0; action < int(ARRAY_SIZE(kobject_actions)); action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        if (kobject_actions[action][count_first] != '\0')
            continue;
        if (args)
            *args = args_start;
        *type = kobject_action(action);
        return 0;
    }
    return -EINVAL;
}

const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
    const char *next = buf;
    while (next <= buf_end && *next != delim)
        if (!isalnum(*next++))
            return nullptr;
    if (next == buf)
        return nullptr;
    return next;
}

// Parses " UUID[ KEY=VALUE]..." of count bytes into a new environment.
int kobject_action_args(const char *buf, size_t count, uevent_env **ret_env)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;

    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;

    // The first word is the UUID that tags the event.
    if (count < UUID_STRING_LEN)
        goto out;
    {
        char uuid[UUID_STRING_LEN + 1];
        memcpy(uuid, buf, UUID_STRING_LEN);
        uuid[UUID_STRING_LEN] = '\0';
        if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%.*s", int(UUID_STRING_LEN), buf))
            goto out;
    }

    {
        const char *next = buf + UUID_STRING_LEN;
        const char *buf_end = buf + count - 1;
        while (next <= buf_end) {
            if (*next != ' ')
                goto out;
            const char *key = ++next;
            if (key > buf_end)
                goto out;
            next = action_arg_word_end(key, buf_end, '=');
            if (!next || next > buf_end || *next != '=')
                goto out;
            const char *val = ++next;
            if (val > buf_end)
                goto out;
            next = action_arg_word_end(val, buf_end, ' ');
            if (!next)
                goto out;
            // The variables are handed on as a null-terminated list: one slot stays free.
            if (env->envp_idx >= UEVENT_NUM_ENVP - 1)
                goto out;
            if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", int(val - 1 - key), key, int(next - val), val))
                goto out;
        }
    }
    *ret_env = env;
    return 0;

out:
    kfree(env);
    return -EINVAL;
}

// The uevent socket of each network namespace, and the list of those whose namespace the
// initial user namespace owns: untagged events go to every socket on it.
struct uevent_sock {
    list_head list;
    sock *sk;
};
constinit LIST_HEAD(uevent_sock_list);
DEFINE_MUTEX(uevent_sock_mutex);
constinit unsigned int uevent_net_id = 0;

// The message: "ACTION@DEVPATH", a NUL, then the variables; from port 0 to group 1 as root.
skbuff *alloc_uevent_skb(uevent_env *env, const char *action_string, const char *devpath)
{
    size_t len = strlen(action_string) + strlen(devpath) + 2;
    skbuff *skb = alloc_skb(unsigned(len + size_t(env->buflen)), GFP_KERNEL);
    if (!skb)
        return nullptr;
    char *scratch = reinterpret_cast<char *>(skb_put(skb, unsigned(len)));
    snprintf(scratch, len, "%s@%s", action_string, devpath);
    skb_put_data(skb, env->buf, unsigned(env->buflen));
    netlink_skb_parms *parms = NETLINK_CB(skb);
    parms->creds_uid = GLOBAL_ROOT_UID;
    parms->creds_gid = GLOBAL_ROOT_GID;
    parms->dst_group = 1;
    parms->portid = 0;
    return skb;
}

// An event of an object tagged with a network namespace goes to that namespace's socket only,
// sent as the root of the namespace's owner where that user maps.
int uevent_net_broadcast_tagged(sock *usk, uevent_env *env, const char *action_string, const char *devpath)
{
    skbuff *skb = alloc_uevent_skb(env, action_string, devpath);
    if (!skb)
        return -ENOMEM;
    user_namespace *owning_user_ns = sock_net(usk)->owner_user_ns;
    if (owning_user_ns != &init_user_ns) {
        netlink_skb_parms *parms = NETLINK_CB(skb);
        kuid_t root_uid = make_kuid(owning_user_ns, 0);
        kgid_t root_gid = make_kgid(owning_user_ns, 0);
        if (uid_valid(root_uid))
            parms->creds_uid = root_uid;
        if (gid_valid(root_gid))
            parms->creds_gid = root_gid;
    }
    int ret = netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

// The network namespace an object's events belong to, or null for an untagged object.
const namespace_common *uevent_net_tag(kobject *kobj)
{
    const kobj_ns_type_ops *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent)
            ops = kobj_child_ns_ops(ksobj->parent);
    }
    if (ops && ops->netlink_tag && kobj->ktype && kobj->ktype->namespace_ && ops->type == KOBJ_NS_TYPE_NET)
        return kobj->ktype->namespace_(kobj);
    return nullptr;
}

// Sends the finished event to every uevent socket with a listener (or, for an object tagged with
// a network namespace, to that namespace's socket); no listener, or a listener whose queue
// overflowed, counts as a success.
int kobject_uevent_net_broadcast(kobject *kobj, uevent_env *env, const char *action_string, const char *devpath)
{
    if (const namespace_common *tag = uevent_net_tag(kobj)) {
        // Before the uevent sockets exist nobody can listen.
        if (!uevent_net_id)
            return 0;
        net *n = container_of(const_cast<namespace_common *>(tag), net, ns);
        uevent_sock *ue_sk = *static_cast<uevent_sock **>(net_generic(n, uevent_net_id));
        if (!ue_sk || !ue_sk->sk)
            return 0;
        return uevent_net_broadcast_tagged(ue_sk->sk, env, action_string, devpath);
    }
    int retval = 0;
    skbuff *skb = nullptr;
    mutex_lock(&uevent_sock_mutex);
    for (uevent_sock *ue_sk : list_entries(&uevent_sock_list, &uevent_sock::list)) {
        sock *uevent_sk = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sk, 1))
            continue;
        if (!skb) {
            retval = -ENOMEM;
            skb = alloc_uevent_skb(env, action_string, devpath);
            if (!skb)
                continue;
        }
        retval = netlink_broadcast(uevent_sk, skb_get(skb), 0, 1, GFP_KERNEL);
        if (retval == -ENOBUFS || retval == -ESRCH)
            retval = 0;
    }
    mutex_unlock(&uevent_sock_mutex);
    consume_skb(skb);
    return retval;
}

// A uevent written by privileged user space: numbered and rebroadcast without its header.
int uevent_net_broadcast(sock *usk, skbuff *skb, netlink_extack *extack)
{
    char buf[29];
    int ret = snprintf(buf, sizeof(buf), "SEQNUM=%llu", (unsigned long long)atomic64_inc_return(&uevent_sequence));
    if (ret < 0 || size_t(ret) >= sizeof(buf))
        return -ENOMEM;
    ret++;
    if (skb->len + unsigned(ret) > UEVENT_BUFFER_SIZE) {
        nl_set_err_msg(extack, "uevent message too big");
        return -EINVAL;
    }
    skbuff *skbc = skb_copy_expand(skb, 0, ret, GFP_KERNEL);
    if (!skbc)
        return -ENOMEM;
    skb_put_data(skbc, buf, unsigned(ret));
    skb_pull(skbc, NLMSG_HDRLEN);
    NETLINK_CB(skbc)->portid = 0;
    NETLINK_CB(skbc)->dst_group = 1;
    ret = netlink_broadcast(usk, skbc, 0, 1, GFP_KERNEL);
    return (ret == -ENOBUFS || ret == -ESRCH) ? 0 : ret;
}

int uevent_net_rcv_skb(skbuff *skb, nlmsghdr *, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    if (!netlink_ns_capable(skb, n->owner_user_ns, CAP_SYS_ADMIN)) {
        nl_set_err_msg(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    return uevent_net_broadcast(skb->sk, skb, extack);
}

void uevent_net_rcv(skbuff *skb) { netlink_rcv_skb(skb, uevent_net_rcv_skb); }

int uevent_net_init(net *n)
{
    auto *ue_sk = static_cast<uevent_sock *>(kzalloc(sizeof(uevent_sock), GFP_KERNEL));
    if (!ue_sk)
        return -ENOMEM;
    netlink_kernel_cfg cfg = {};
    cfg.groups = 1;
    cfg.input = uevent_net_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    ue_sk->sk = netlink_kernel_create(n, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue_sk->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    *static_cast<uevent_sock **>(net_generic(n, uevent_net_id)) = ue_sk;
    if (n->owner_user_ns == &init_user_ns) {
        mutex_lock(&uevent_sock_mutex);
        list_add_tail(&ue_sk->list, &uevent_sock_list);
        mutex_unlock(&uevent_sock_mutex);
    }
    return 0;
}

void uevent_net_exit(net *n)
{
    uevent_sock *ue_sk = *static_cast<uevent_sock **>(net_generic(n, uevent_net_id));
    if (n->owner_user_ns == &init_user_ns) {
        mutex_lock(&uevent_sock_mutex);
        list_del(&ue_sk->list);
        mutex_unlock(&uevent_sock_mutex);
    }
    netlink_kernel_release(ue_sk->sk);
    kfree(ue_sk);
}

constinit pernet_operations uevent_net_ops = {
    .list = {},
    .init = uevent_net_init,
    .pre_exit = nullptr,
    .exit = uevent_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &uevent_net_id,
    .size = sizeof(uevent_sock *),
};

} // namespace

int kobject_uevent_init() { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);

// Every MODALIAS= variable goes; the later variables move down in the buffer.
void zap_modalias_env(uevent_env *env)
{
    static constexpr char modalias_prefix[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->envp_idx - 1) {
            // Everything after this variable moves down by its length.
            memmove(env->envp[i], env->envp[i + 1], size_t(env->buf + env->buflen - env->envp[i + 1]));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= int(len);
    }
}

const char *kobject_action_string(kobject_action action)
{
    return unsigned(action) < ARRAY_SIZE(kobject_actions) ? kobject_actions[action] : nullptr;
}

int add_uevent_var(uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= int(ARRAY_SIZE(env->envp))) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }

    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - size_t(env->buflen), format, args);
    va_end(args);

    if (len >= int(sizeof(env->buf)) - env->buflen) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }

    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[])
{
    const char *action_string = kobject_actions[action];
    const kobject *top_kobj;
    kset *kset;
    const kset_uevent_ops *uevent_ops;
    const char *subsystem;
    uevent_env *env;
    char *devpath = nullptr;
    int retval;

    // A removal is recorded whatever happens next, so that deletion does not send another.
    if (action == KOBJ_REMOVE)
        kobj->remove_uevent_sent = 1;

    // The kset that speaks for the kobject: its own or its nearest ancestor's.
    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;

    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->suppress_uevents)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj))
        return 0;

    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem)
        return 0;

    // The text buffer is read only up to buflen, so only the rest of the record starts zeroed:
    // clearing the 2 KiB text of every event costs more than the event's own variables.
    env = static_cast<uevent_env *>(kmalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    memset(env, 0, offsetof(uevent_env, buf));
    env->buflen = 0;

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;

    if (envp_ext) {
        for (int i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }

    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kobj, env);
        if (retval)
            goto exit;
    }

    if (action == KOBJ_ADD)
        kobj->add_uevent_sent = 1;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);

    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)atomic64_inc_return(&uevent_sequence));
    if (retval)
        goto exit;

    retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count)
{
    const char *msg = nullptr, *action_args;
    kobject_action action;
    uevent_env *env;
    size_t count_args;
    int r;

    r = kobject_action_type(buf, count, &action, &action_args);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }

    if (!action_args) {
        char no_uuid_envp[] = "SYNTH_UUID=0";
        char *envp[] = {no_uuid_envp, nullptr};
        r = kobject_uevent_env(kobj, action, envp);
        goto out;
    }

    count_args = count - size_t(action_args - buf);
    r = kobject_action_args(action_args, count_args, &env);
    if (r == -EINVAL) {
        msg = "incorrect uevent action arguments";
        goto out;
    }
    if (r)
        goto out;

    // The environment's variables become the event's extra variables.
    env->envp[env->envp_idx] = nullptr;
    r = kobject_uevent_env(kobj, action, env->envp);
    kfree(env);

out:
    if (r) {
        char *devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device", msg ? msg : "failed to send uevent");
        kfree(devpath);
    }
    return r;
}

} // namespace vorel
