// Task statistics over generic netlink: the "TASKSTATS" family answers requests for the record
// of one task or of one thread group and for the task-state counts of a legacy control group,
// and sends every exiting task's record to the sockets registered as listeners of the CPU it
// exits on.  A process's own record (hung on its signal record at the first exit of one of
// several threads) goes with the last thread's notification.
#include <vorel/cgroup.h>
#include <vorel/atomic.h>
#include <vorel/bitmap.h>
#include <vorel/cpumask.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/genetlink.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/math64.h>
#include <vorel/net_namespace.h>
#include <vorel/nlattr.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>
#include <vorel/taskstats.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Serves two generic netlink commands and the exit path. Requests enter through taskstats_user_cmd
// or cgroupstats_user_cmd, which answer the sender or change the per-CPU listener lists;
// taskstats_exit builds a notification and hands it to send_cpu_only. Messages share one path:
// prepare_reply allocates, a record is filled on the stack and copied into reserved room, and a
// send function takes over the buffer. The listener lists are guarded by their own semaphores, the
// process record by siglock. taskstats_init_early has to run before taskstats_init opens the
// family to requests.
constinit kmem_cache *taskstats_cache = nullptr;

namespace {

// A socket that asked for the exit notifications of a CPU.
struct listener {
    list_head list;
    u32 pid; // its netlink port
    // Cleared by send_cpu_only when the port refuses a message. A cleared entry no longer counts
    // as a duplicate, so the same port can register again before the stale entry is freed.
    bool valid;
};

// Adding or removing an entry needs sem held for writing; sending walks the list with it held for
// reading.
struct listener_list {
    rwsem sem;
    list_head list;
};

listener_list listener_array[NR_CPUS];
// The sequence numbers of exit notifications (one processor: one counter).
atomic_t taskstats_seqnum;
// Set once the family is registered: exits send nothing before.
bool family_registered;

enum actions { REGISTER, DEREGISTER };

// Indexed by attribute number, with entry 0 unused. Five entries mean a highest attribute of 4,
// which the assertion below ties to the constant given to genetlink.
constexpr nla_policy taskstats_cmd_get_policy[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_STRING), NLA_POLICY(NLA_STRING)};
static_assert(sizeof(taskstats_cmd_get_policy) / sizeof(taskstats_cmd_get_policy[0]) == TASKSTATS_CMD_ATTR_MAX + 1);

constexpr nla_policy cgroupstats_cmd_get_policy[] = {NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32)};
static_assert(sizeof(cgroupstats_cmd_get_policy) / sizeof(cgroupstats_cmd_get_policy[0]) == CGROUPSTATS_CMD_ATTR_MAX + 1);

// Only the taskstats command demands admin permission; the control group command has no permission
// flag.
constexpr genl_ops taskstats_ops[] = {
    {taskstats_user_cmd, nullptr, nullptr, nullptr, taskstats_cmd_get_policy, TASKSTATS_CMD_ATTR_MAX,
     TASKSTATS_CMD_GET, 0, GENL_ADMIN_PERM, GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {cgroupstats_user_cmd, nullptr, nullptr, nullptr, cgroupstats_cmd_get_policy, CGROUPSTATS_CMD_ATTR_MAX,
     CGROUPSTATS_CMD_GET, 0, 0, GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

// A reply (info given) or an exit notification (port 0, the CPU's next sequence number).
int prepare_reply(genl_request *info, u8 cmd, skbuff **skbp, size_t size)
{
    // On success the caller owns the buffer and must send or free it. On failure nothing is left
    // to free and *skbp is not written.
    skbuff *skb = genlmsg_new(size, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    void *reply;
    if (!info)
        reply = genlmsg_put(skb, 0, u32(atomic_inc_return(&taskstats_seqnum) - 1), &taskstats_family, 0, cmd);
    else
        reply = genlmsg_put_reply(skb, info, &taskstats_family, 0, cmd);
    if (!reply) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    *skbp = skb;
    return 0;
}

// genlmsg_end expects the address just past both headers and steps back over them to find the
// message start. The family has no header of its own, so that address is 16 + 4 = 20 bytes into
// the data.
void genlmsg_finish(skbuff *skb) { genlmsg_end(skb, skb->data + NLMSG_HDRLEN + GENL_HDRLEN); }

// Closes the message and sends it to the requester without waiting.
int send_reply(skbuff *skb, genl_request *info)
{
    genlmsg_finish(skb);
    // The buffer is consumed here whether or not delivery succeeds, so callers must not free it
    // after this call.
    return genlmsg_reply(skb, info);
}

// Sends the notification to every listener of the CPU; those whose socket is gone are dropped.
void send_cpu_only(listener_list *listeners, skbuff *skb)
{
    genlmsg_finish(skb);
    int delcount = 0;
    skbuff *skb_cur = skb;
    down_read(&listeners->sem);
    for (listener *s : list_entries(&listeners->list, &listener::list)) {
        skbuff *skb_next = nullptr;
        // Sending consumes a buffer, so the copy for the next listener is made first and the last
        // listener gets the one in hand. Three listeners need two clones.
        if (!list_is_last(&s->list, &listeners->list)) {
            skb_next = skb_clone(skb_cur, GFP_KERNEL);
            // Without a clone the walk stops: this listener and those after it get nothing, and
            // the buffer still held is freed below.
            if (!skb_next)
                break;
        }
        int rc = genlmsg_unicast(&init_net, skb_cur, s->pid);
        if (rc == -ECONNREFUSED) {
            s->valid = false;
            delcount++;
        }
        skb_cur = skb_next;
    }
    up_read(&listeners->sem);
    // Still set when the list was empty or a clone failed; null once the last listener has been
    // served.
    if (skb_cur)
        nlmsg_free(skb_cur);
    if (!delcount)
        return;
    // Entries can't be unlinked under the read lock, so dead ones are removed in a second walk.
    // The list may have changed between the locks, which is why the walk goes by the valid flag
    // and not by remembered pointers.
    down_write(&listeners->sem);
    for (listener *s : list_entries_safe(&listeners->list, &listener::list)) {
        if (!s->valid) {
            list_del(&s->list);
            kfree(s);
        }
    }
    up_write(&listeners->sem);
}

// The nest of a pid (or thread-group id) with its id and room for the record, or null.  The
// room follows 4-byte attribute headers: records are built aside and copied in.
void *mk_reply(skbuff *skb, int type, u32 pid)
{
    int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
    nlattr *na = nla_nest_start_noflag(skb, aggr);
    if (!na)
        return nullptr;
    if (nla_put(skb, type, sizeof(pid), &pid) < 0) {
        // Cancelling trims the message back to where the nest began, so no half-built nest stays
        // in it.
        nla_nest_cancel(skb, na);
        return nullptr;
    }
    nlattr *ret = nla_reserve_64bit(skb, TASKSTATS_TYPE_STATS, sizeof(taskstats), TASKSTATS_TYPE_NULL);
    if (!ret) {
        nla_nest_cancel(skb, na);
        return nullptr;
    }
    // The nest can be closed before the record is copied in, because its length already counts the
    // reserved room.
    nla_nest_end(skb, na);
    return nla_data(ret);
}

void fill_stats(user_namespace *user_ns, pid_namespace *pid_ns, task_struct *tsk, taskstats *stats)
{
    // The whole structure is later copied into a message, so fields and padding that nobody fills
    // must be zero and not old stack contents.
    memset(stats, 0, sizeof(*stats));
    stats->version = TASKSTATS_VERSION;
    stats->voluntary_switches = tsk->voluntary_switches;
    stats->involuntary_switches = tsk->involuntary_switches;
    bacct_add_tsk(user_ns, pid_ns, stats, tsk);
    xacct_add_tsk(stats, tsk);
    // There may be no executable, in which case device and inode stay 0. The reference taken on
    // the file is dropped after the read.
    if (struct file *exe = get_task_exe_file(tsk)) {
        inode *ino = exe->f_inode;
        stats->exe_dev = new_encode_dev(ino->i_sb->s_dev);
        stats->exe_inode = ino->i_ino;
        fput(exe);
    }
}

int fill_stats_for_pid(u32 pid, taskstats *stats)
{
    // The id is looked up in the caller's pid namespace. The lookup returns a counted reference,
    // which keeps the task in place while it is read.
    task_struct *tsk = find_get_task_by_vpid(int(pid));
    if (!tsk)
        return -ESRCH;
    fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
    put_task_struct(tsk);
    return 0;
}

int fill_stats_for_tgid(u32 tgid, taskstats *stats)
{
    int rc = -ESRCH;
    {
        rcu_read_guard g;
        unsigned long flags;
        task_struct *first = find_task_by_vpid(int(tgid));
        // Holding siglock keeps the signal record and the thread list stable during the sum. If
        // the lock can't be had the group is already gone, and the result stays -ESRCH.
        if (first && lock_task_sighand(first, &flags)) {
            if (first->signal->stats)
                memcpy(stats, first->signal->stats, sizeof(*stats));
            else
                memset(stats, 0, sizeof(*stats));
            // Read once, so that all threads are measured against the same moment.
            u64 now = ktime_get_ns();
            for_each_thread(first, tsk) {
                if (tsk->exit_state)
                    continue;
                // Times add up over live threads: two threads started 3 ms and 1 ms ago add 4000
                // us. Each division rounds down, so 1999 ns counts as 1 us.
                stats->elapsed_us += div_u64(now - tsk->start_time, NSEC_PER_USEC);
                stats->user_us += div_u64(tsk->utime, NSEC_PER_USEC);
                stats->system_us += div_u64(tsk->stime, NSEC_PER_USEC);
                stats->voluntary_switches += tsk->voluntary_switches;
                stats->involuntary_switches += tsk->involuntary_switches;
            }
            unlock_task_sighand(first, &flags);
            rc = 0;
        }
    }
    stats->version = TASKSTATS_VERSION;
    return rc;
}

int add_del_listener(u32 pid, const cpumask *mask, actions isadd)
{
    // CPU numbers from the mask index listener_array below, so impossible CPUs are refused first.
    if (!cpumask_subset(mask, cpu_possible_mask))
        return -EINVAL;
    // Notifications carry ids of the initial namespaces: only their tasks may listen.
    if (current_user_ns() != &init_user_ns)
        return -EINVAL;
    if (task_active_pid_ns(current) != &init_pid_ns)
        return -EINVAL;

    if (isadd == REGISTER) {
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (!cpumask_test_cpu(cpu, mask))
                continue;
            auto *s = static_cast<listener *>(kmalloc(sizeof(listener), GFP_KERNEL));
            if (!s)
                goto cleanup;
            s->pid = pid;
            s->valid = true;
            listener_list *listeners = &listener_array[cpu];
            down_write(&listeners->sem);
            bool exists = false;
            for (listener *s2 : list_entries(&listeners->list, &listener::list)) {
                if (s2->pid == pid && s2->valid) {
                    exists = true;
                    break;
                }
            }
            if (!exists) {
                // New entries go to the head, so a stale entry of the same port lies behind the
                // new one and deregistering finds the new one first.
                list_add(&s->list, &listeners->list);
                // The list owns the entry now. Clearing the pointer turns the kfree below into a
                // no-op; a duplicate is still freed there.
                s = nullptr;
            }
            up_write(&listeners->sem);
            kfree(s);
        }
        return 0;
    }

    // Deregister (and the clean-up of a failed registration): the port's first entry per CPU.
cleanup:
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, mask))
            continue;
        listener_list *listeners = &listener_array[cpu];
        down_write(&listeners->sem);
        for (listener *s : list_entries_safe(&listeners->list, &listener::list)) {
            if (s->pid == pid) {
                list_del(&s->list);
                kfree(s);
                break;
            }
        }
        up_write(&listeners->sem);
    }
    return isadd == REGISTER ? -ENOMEM : 0;
}

// The CPU list text of a register or deregister request.
int parse(const nlattr *na, cpumask *mask)
{
    int len = nla_len(na);
    if (len > TASKSTATS_CPUMASK_MAXLEN)
        return -E2BIG;
    if (len < 1)
        return -EINVAL;
    // A netlink string need not end in a zero byte, so the copy has one byte more than the
    // attribute and nla_strscpy terminates it.
    auto *data = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    nla_strscpy(data, na, size_t(len) + 1);
    cpumask_clear(mask);
    int ret = bitmap_parselist(data, &mask->bits, int(nr_cpu_ids));
    kfree(data);
    return ret;
}

int cmd_attr_cpumask(genl_request *info, int attr, actions action)
{
    cpumask mask;
    int rc = parse(info->attrs[attr], &mask);
    if (rc < 0)
        return rc;
    return add_del_listener(info->snd_portid, &mask, action);
}

// The reply's room: the id, the record (64-bit aligned) and the nest's header.
constexpr size_t taskstats_packet_size()
{
    return size_t(nla_total_size(sizeof(u32)) + nla_total_size(sizeof(taskstats)) + nla_total_size(0));
}
// The id takes 4 + 4 = 8 bytes and the nest header 4, which leaves 692 for the record: a 4-byte
// header and 688 bytes of data.
static_assert(taskstats_packet_size() == 704);

// Shared by the pid and thread-group requests; fill must write the entire record when it succeeds,
// since all of it is copied out. Any failure before sending frees the reply.
int cmd_attr_id(genl_request *info, int attr, int type, int (*fill)(u32, taskstats *))
{
    skbuff *rep_skb;
    int rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, taskstats_packet_size());
    if (rc < 0)
        return rc;
    rc = -EINVAL;
    u32 id = nla_get_u32(info->attrs[attr]);
    if (void *room = mk_reply(rep_skb, type, id)) {
        taskstats stats;
        rc = fill(id, &stats);
        if (rc >= 0) {
            memcpy(room, &stats, sizeof(stats));
            return send_reply(rep_skb, info);
        }
    }
    nlmsg_free(rep_skb);
    return rc;
}

// The process's record, made now unless the task is a leader alone in its group.
taskstats *taskstats_tgid_alloc(task_struct *tsk)
{
    signal_cache *sig = tsk->signal;
    taskstats *stats = __atomic_load_n(&sig->stats, __ATOMIC_ACQUIRE);
    // A single-threaded process normally gets null here, and its exit message then carries only
    // the task's record.
    if (stats || (thread_group_leader(tsk) && thread_group_empty(tsk)))
        return stats;
    // Allocated before taking the lock because GFP_KERNEL may sleep, which is not allowed under a
    // spinlock with interrupts off.
    auto *stats_new = static_cast<taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
    spin_lock_irq(&tsk->sighand->siglock);
    // Another thread may have stored a record since the first look. The first one stored wins and
    // the spare is freed after unlocking.
    stats = sig->stats;
    if (!stats) {
        stats = stats_new;
        // Pairs with the acquire load above: a thread that sees the pointer without the lock also
        // sees the zeroed contents.
        __atomic_store_n(&sig->stats, stats_new, __ATOMIC_RELEASE);
        stats_new = nullptr;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (stats_new)
        kmem_cache_free(taskstats_cache, stats_new);
    return stats;
}

} // namespace

// With parallel_ops false, genetlink runs this family's handlers one at a time. The id of 0 is
// replaced at registration.
genl_family taskstats_family = {
    .hdrsize = 0,
    .name = TASKSTATS_GENL_NAME,
    .version = TASKSTATS_GENL_VERSION,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = false,
    .n_ops = sizeof(taskstats_ops) / sizeof(taskstats_ops[0]),
    .n_small_ops = 0,
    .n_split_ops = 0,
    .n_mcgrps = 0,
    .resv_start_op = CGROUPSTATS_CMD_NEW,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = taskstats_ops,
    .small_ops = nullptr,
    .split_ops = nullptr,
    .mcgrps = nullptr,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// Only the first attribute found, in the order tested, is acted on: a request with both a pid and
// a thread-group id is answered for the pid alone.
int taskstats_user_cmd(skbuff *, genl_request *info)
{
    if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, REGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, DEREGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_PID])
        return cmd_attr_id(info, TASKSTATS_CMD_ATTR_PID, TASKSTATS_TYPE_PID, fill_stats_for_pid);
    if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
        return cmd_attr_id(info, TASKSTATS_CMD_ATTR_TGID, TASKSTATS_TYPE_TGID, fill_stats_for_tgid);
    return -EINVAL;
}

int cgroupstats_user_cmd(skbuff *, genl_request *info)
{
    nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
    if (!na)
        return -EINVAL;
    fd f = fdget(nla_get_u32(na));
    if (fd_empty(f))
        return 0;
    skbuff *rep_skb;
    int rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, size_t(nla_total_size(sizeof(cgroupstats))));
    if (rc >= 0) {
        nlattr *a = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(cgroupstats));
        if (!a) {
            nlmsg_free(rep_skb);
            rc = -EMSGSIZE;
        } else {
            cgroupstats stats = {};
            // The control group is named by an open descriptor, so the file must stay held until
            // the counts are built from its dentry.
            rc = cgroupstats_build(&stats, fd_file(f)->f_path.dentry);
            if (rc < 0) {
                nlmsg_free(rep_skb);
            } else {
                memcpy(nla_data(a), &stats, sizeof(stats));
                rc = send_reply(rep_skb, info);
            }
        }
    }
    fdput(f);
    return rc;
}

void taskstats_exit(task_struct *tsk, int group_dead)
{
    if (!READ_ONCE(family_registered))
        return;
    size_t size = taskstats_packet_size();
    // Done before looking for listeners, so the process record comes into being at this exit even
    // when nobody is listening.
    bool is_thread_group = taskstats_tgid_alloc(tsk) != nullptr;
    if (is_thread_group)
        size *= 2;
    listener_list *listeners = &listener_array[0];
    // An unlocked look that saves building a message. If the last listener leaves after it,
    // send_cpu_only finds an empty list and frees the buffer.
    if (list_empty(&listeners->list))
        return;

    skbuff *rep_skb;
    if (prepare_reply(nullptr, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
        return;
    // Ids are taken in the initial pid namespace, the only one add_del_listener accepts listeners
    // from.
    void *room = mk_reply(rep_skb, TASKSTATS_TYPE_PID, u32(__task_pid_nr_ns(tsk, PIDKIND_PID, &init_pid_ns)));
    if (!room)
        goto err;
    {
        taskstats stats;
        fill_stats(&init_user_ns, &init_pid_ns, tsk, &stats);
        // Marks the task record of the last thread to exit.
        if (group_dead)
            stats.acct_flags |= TS_AGROUP;
        memcpy(room, &stats, sizeof(stats));
    }
    // The process's record goes with its last thread.
    if (is_thread_group && group_dead) {
        room = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, u32(__task_pid_nr_ns(tsk, PIDKIND_TGID, &init_pid_ns)));
        if (!room)
            goto err;
        memcpy(room, tsk->signal->stats, sizeof(taskstats));
        // The stored record starts out zeroed, so the version is written into its first two bytes
        // in the message.
        const u16 version = TASKSTATS_VERSION;
        memcpy(room, &version, sizeof(version));
    }
    send_cpu_only(listeners, rep_skb);
    return;
err:
    nlmsg_free(rep_skb);
}

// The pointer is not cleared, so this may run only once per signal record, when no thread can
// reach it any more.
void taskstats_tgid_free(signal_cache *sig)
{
    if (sig->stats)
        kmem_cache_free(taskstats_cache, sig->stats);
}

void taskstats_init_early()
{
    // SLABF_PANIC makes a failure here fatal, so the cache pointer is not checked.
    taskstats_cache = kmem_cache_create("taskstats", sizeof(taskstats), alignof(taskstats), SLABF_PANIC, nullptr);
    for (listener_list &l : listener_array) {
        INIT_LIST_HEAD(&l.list);
        init_rwsem(&l.sem);
    }
}

int taskstats_init()
{
    int rc = genl_register_family(&taskstats_family);
    if (rc)
        return rc;
    // Set only after registration has succeeded, so that exit messages are built with a family id
    // that has been assigned.
    WRITE_ONCE(family_registered, true);
    return 0;
}
late_initcall(taskstats_init);

} // namespace vorel
