// System V message queues: creation, send with the hand-over to a waiting receiver and
// blocked senders, receive by type with blocked receivers, the control commands, removal, the
// namespace's set, the /proc/sysvipc/msg line and the system calls 399 to 402.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mm.h>
#include <vorel/msg.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/msg.h>

namespace vorel {

namespace {

struct msg_queue {
    ipc_object q_perm;
    time64_t q_stime; // last send
    time64_t q_rtime; // last receive
    time64_t q_ctime; // last change
    unsigned long q_cbytes; // bytes queued
    unsigned long q_qnum;   // messages queued
    unsigned long q_qbytes; // capacity in bytes
    pid *q_lspid; // last sender
    pid *q_lrpid; // last receiver
    list_head q_messages;  // oldest first
    list_head q_receivers; // waiting receivers
    list_head q_senders;   // waiting senders
    unsigned long q_seq;   // arrival number of the next message
};

// How a receive picks its message.
enum search_mode { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL };

// A receiver waiting on its own stack.  r_msg is -EAGAIN while it waits; a sender, removal or
// a permission change stores the result with release ordering after taking a reference on
// the task for the wake-up.
struct msg_receiver {
    list_head r_list;
    task_struct *r_tsk;
    int r_mode;
    long r_msgtype;
    long r_maxsize;
    msg_msg *r_msg;
};

// A sender waiting on its own stack for room; list.next is cleared by queue removal.
struct msg_sender {
    list_head list;
    task_struct *tsk;
    size_t msgsz;
};

// The result of a wait, stored after everything it covers.
void publish_result(msg_receiver *msr, msg_msg *result)
{
    smp_wmb();
    WRITE_ONCE(msr->r_msg, result);
}

ipc_id_set *msg_ids(ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }

msg_queue *msq_obtain_object(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_idr(msg_ids(ns), id);
    return IS_ERR(ipcp) ? ERR_CAST<msg_queue>(ipcp) : container_of(ipcp, msg_queue, q_perm);
}

msg_queue *msq_obtain_object_check(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_check(msg_ids(ns), id);
    return IS_ERR(ipcp) ? ERR_CAST<msg_queue>(ipcp) : container_of(ipcp, msg_queue, q_perm);
}

void msg_rcu_free(rcu_head *head)
{
    ipc_object *p = container_of(head, ipc_object, rcu);
    kfree(container_of(p, msg_queue, q_perm));
}

int newque(ipc_namespace *ns, ipc_params *params)
{
    auto *msq = static_cast<msg_queue *>(kmalloc(sizeof(msg_queue), GFP_KERNEL_ACCOUNT));
    if (!msq)
        return -ENOMEM;
    msq->q_perm.mode = u16(params->flg & 0777);
    msq->q_perm.key = params->key;
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = ktime_get_real_seconds();
    msq->q_cbytes = msq->q_qnum = 0;
    msq->q_qbytes = unsigned(ns->msg_ctlmnb);
    msq->q_lspid = msq->q_lrpid = nullptr;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);
    int err = ipc_addid(msg_ids(ns), &msq->q_perm, ns->msg_ctlmni);
    if (err < 0) {
        ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
        return err;
    }
    ipc_unlock_object(&msq->q_perm);
    rcu_read_unlock();
    return msq->q_perm.id;
}

// Room for a message of msgsz bytes: its bytes and one more message within the capacity.
bool msg_fits_inqueue(msg_queue *msq, size_t msgsz)
{
    return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

void ss_add(msg_queue *msq, msg_sender *mss, size_t size)
{
    mss->tsk = current;
    mss->msgsz = size;
    // The state is set before the queue lock is dropped, so a release in between is kept.
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

void ss_del(msg_sender *mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

// Releases waiting senders: all with kill (their links cleared), else each whose message now
// fits; one that still does not fit goes to the tail, and the walk ends at the first one
// moved, so each is looked at once and their order stays.
void ss_wakeup(msg_queue *msq, wake_q_head *wake_q, bool kill)
{
    msg_sender *stop_tsk = nullptr;
    for (msg_sender *mss : list_entries_safe(&msq->q_senders, &msg_sender::list)) {
        if (kill) {
            mss->list.next = nullptr;
        } else if (stop_tsk == mss) {
            break;
        } else if (!msg_fits_inqueue(msq, mss->msgsz)) {
            if (!stop_tsk)
                stop_tsk = mss;
            list_move_tail(&mss->list, &msq->q_senders);
            continue;
        }
        wake_q_add(wake_q, mss->tsk);
    }
}

// Every waiting receiver gets the error and is woken.
void expunge_all(msg_queue *msq, int res, wake_q_head *wake_q)
{
    for (msg_receiver *msr : list_entries_safe(&msq->q_receivers, &msg_receiver::r_list)) {
        // The receiver unlinks itself when it sees -EAGAIN; any other result ends its wait
        // on a queue that is being removed.
        wake_q_add(wake_q, msr->r_tsk);
        publish_result(msr, ERR_PTR<msg_msg>(res));
    }
}

// With the queue locked and the RCU read lock held: releases everything waiting on it,
// removes its identifier, unlocks, and frees its messages and its last reference.
void freeque(ipc_namespace *ns, ipc_object *ipcp)
{
    msg_queue *msq = container_of(ipcp, msg_queue, q_perm);
    DEFINE_WAKE_Q(wake_q);
    expunge_all(msq, -EIDRM, &wake_q);
    ss_wakeup(msq, &wake_q, true);
    ipc_rmid(msg_ids(ns), &msq->q_perm);
    ipc_unlock_object(&msq->q_perm);
    wake_up_q(&wake_q);
    rcu_read_unlock();

    for (msg_msg *msg : list_entries_safe(&msq->q_messages, &msg_msg::m_list)) {
        atomic64_dec(&ns->msg_hdrs);
        free_msg(msg);
    }
    atomic64_sub(s64(msq->q_cbytes), &ns->msg_bytes);
    ipc_update_pid(&msq->q_lspid, nullptr);
    ipc_update_pid(&msq->q_lrpid, nullptr);
    ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

const ipc_ops msg_ops = {
    .getnew = newque,
    .associate = nullptr,
    .more_checks = nullptr,
};

// ---- control ----------------------------------------------------------------------------------

// The set command's record in either version: owner, mode and capacity.
struct msq_setbuf {
    ipc64_perm_record perm;
    unsigned long qbytes;
};

long copy_msqid_to_user(void *buf, const msqid64_record *in, int version)
{
    if (version == IPC_RECORD_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    msqid_record_old out{};
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_cbytes = u16(min(in->msg_cbytes, 0xffffu));
    out.msg_lqbytes = in->msg_qbytes;
    out.msg_qbytes = u16(min(in->msg_qbytes, 0xffffu));
    out.msg_qnum = u16(min(in->msg_qnum, 0xffffu));
    out.msg_lspid = u16(in->msg_lspid);
    out.msg_lrpid = u16(in->msg_lrpid);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_msqid_from_user(msq_setbuf *out, const void *buf, int version)
{
    if (version == IPC_RECORD_64) {
        msqid64_record in;
        if (copy_from_user(&in, buf, sizeof(in)))
            return -EFAULT;
        out->perm = in.msg_perm;
        out->qbytes = in.msg_qbytes;
        return 0;
    }
    msqid_record_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    out->perm = {};
    out->perm.uid = in.msg_perm.uid;
    out->perm.gid = in.msg_perm.gid;
    out->perm.mode = in.msg_perm.mode;
    out->qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
    return 0;
}

// Removal (0) and set (1), under the set's semaphore.
long msgctl_down(ipc_namespace *ns, int msqid, int cmd, msq_setbuf *set)
{
    long err;
    down_write(&msg_ids(ns)->rw_sem);
    rcu_read_lock();
    ipc_object *ipcp = ipcctl_obtain_check(ns, msg_ids(ns), msqid, cmd, set ? &set->perm : nullptr, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    if (cmd == IPC_CMD_REMOVE) {
        ipc_lock_object(ipcp);
        // freeque unlocks and leaves the RCU section.
        freeque(ns, ipcp);
        err = 0;
        goto out_up;
    }
    {
        msg_queue *msq = container_of(ipcp, msg_queue, q_perm);
        if (set->qbytes > unsigned(ns->msg_ctlmnb) && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
            goto out_unlock1;
        }
        DEFINE_WAKE_Q(wake_q);
        ipc_lock_object(ipcp);
        err = ipc_update_perm(&set->perm, ipcp);
        if (!err) {
            msq->q_qbytes = set->qbytes;
            msq->q_ctime = ktime_get_real_seconds();
            // Receivers check their permission again; senders that now fit go on.
            expunge_all(msq, -EAGAIN, &wake_q);
            ss_wakeup(msq, &wake_q, false);
        }
        ipc_unlock_object(ipcp);
        wake_up_q(&wake_q);
    }
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&msg_ids(ns)->rw_sem);
    return err;
}

// The limits (3) or usage (12) record; the highest index in use (0 with none).
long msgctl_info(ipc_namespace *ns, int cmd, msginfo_record *info)
{
    *info = {};
    info->msgmni = ns->msg_ctlmni;
    info->msgmax = ns->msg_ctlmax;
    info->msgmnb = ns->msg_ctlmnb;
    info->msgssz = 16;
    info->msgseg = 0xffff;
    down_read(&msg_ids(ns)->rw_sem);
    if (cmd == MSG_CMD_USAGE) {
        info->msgpool = msg_ids(ns)->in_use;
        info->msgmap = int(atomic64_read(&ns->msg_hdrs));
        info->msgtql = int(atomic64_read(&ns->msg_bytes));
    } else {
        info->msgmap = 16384;
        info->msgpool = 512000;
        info->msgtql = 16384;
    }
    int max_idx = ipc_get_maxidx(msg_ids(ns));
    up_read(&msg_ids(ns)->rw_sem);
    return max_idx < 0 ? 0 : max_idx;
}

// Status (2) by identifier, or by index (11 with the permission check, 13 without).
long msgctl_stat(ipc_namespace *ns, int msqid, int cmd, msqid64_record *p)
{
    *p = {};
    rcu_read_guard rcu;
    msg_queue *msq = (cmd == MSG_CMD_STAT_INDEX || cmd == MSG_CMD_STAT_INDEX_ANY) ? msq_obtain_object(ns, msqid)
                                                                                  : msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq))
        return PTR_ERR(msq);
    if (cmd != MSG_CMD_STAT_INDEX_ANY && ipcperms(ns, &msq->q_perm, 0444))
        return -EACCES;
    ipc_lock_object(&msq->q_perm);
    if (!ipc_valid_object(&msq->q_perm)) {
        ipc_unlock_object(&msq->q_perm);
        return -EIDRM;
    }
    kernel_to_ipc64_perm(&msq->q_perm, &p->msg_perm);
    p->msg_stime_high = u32(u64(msq->q_stime) >> 32);
    p->msg_stime = u32(msq->q_stime);
    p->msg_rtime_high = u32(u64(msq->q_rtime) >> 32);
    p->msg_rtime = u32(msq->q_rtime);
    p->msg_ctime_high = u32(u64(msq->q_ctime) >> 32);
    p->msg_ctime = u32(msq->q_ctime);
    p->msg_cbytes = u32(msq->q_cbytes);
    p->msg_qnum = u32(msq->q_qnum);
    p->msg_qbytes = u32(msq->q_qbytes);
    p->msg_lspid = pid_vnr(msq->q_lspid);
    p->msg_lrpid = pid_vnr(msq->q_lrpid);
    long ret = cmd == IPC_CMD_STAT ? 0 : msq->q_perm.id;
    ipc_unlock_object(&msq->q_perm);
    return ret;
}

// ---- send and receive -------------------------------------------------------------------------

bool testmsg(msg_msg *msg, long type, int mode)
{
    switch (mode) {
    case SEARCH_ANY: return true;
    case SEARCH_LESSEQUAL: return msg->m_type <= type;
    case SEARCH_EQUAL: return msg->m_type == type;
    case SEARCH_NOTEQUAL: return msg->m_type != type;
    }
    return false;
}

// Hands the message to the first waiting receiver that accepts it: true when one took it.
// Accepting receivers whose buffer is too small are woken with -E2BIG on the way.
bool pipelined_send(msg_queue *msq, msg_msg *msg, wake_q_head *wake_q)
{
    for (msg_receiver *msr : list_entries_safe(&msq->q_receivers, &msg_receiver::r_list)) {
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
            continue;
        list_del(&msr->r_list);
        if (size_t(msr->r_maxsize) < msg->m_ts) {
            wake_q_add(wake_q, msr->r_tsk);
            publish_result(msr, ERR_PTR<msg_msg>(-E2BIG));
            continue;
        }
        ipc_update_pid(&msq->q_lrpid, task_pid(msr->r_tsk));
        msq->q_rtime = ktime_get_real_seconds();
        wake_q_add(wake_q, msr->r_tsk);
        publish_result(msr, msg);
        return true;
    }
    return false;
}

// Links a message into the queue before the first one that arrived after it, and counts it.
void enqueue_msg(ipc_namespace *ns, msg_queue *msq, msg_msg *msg)
{
    list_head *before = &msq->q_messages;
    for (msg_msg *m : list_entries_reverse(&msq->q_messages, &msg_msg::m_list)) {
        if (long(msg->m_seq - m->m_seq) > 0)
            break;
        before = &m->m_list;
    }
    list_add_tail(&msg->m_list, before);
    msq->q_cbytes += msg->m_ts;
    msq->q_qnum++;
    atomic64_add(s64(msg->m_ts), &ns->msg_bytes);
    atomic64_inc(&ns->msg_hdrs);
}

// Queues a message with the queue locked: to a waiting receiver, or at the tail.
void queue_msg(ipc_namespace *ns, msg_queue *msq, msg_msg *msg, wake_q_head *wake_q)
{
    msg->m_seq = msq->q_seq++;
    if (pipelined_send(msq, msg, wake_q))
        return;
    enqueue_msg(ns, msq, msg);
}

// A message handed straight to a waiting receiver whose buffer then faulted goes to another
// waiting receiver, or into the queue at the place its arrival gave it.  Its sender was told
// it was sent, so it goes in even when the queue filled up meanwhile: the queue is over its
// capacity by that message until a receive takes it.  It is freed when its queue is gone.
void putback_msg(ipc_namespace *ns, int msqid, msg_msg *msg)
{
    DEFINE_WAKE_Q(wake_q);
    rcu_read_lock();
    msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (!IS_ERR(msq)) {
        ipc_lock_object(&msq->q_perm);
        if (ipc_valid_object(&msq->q_perm)) {
            if (!pipelined_send(msq, msg, &wake_q))
                enqueue_msg(ns, msq, msg);
            msg = nullptr;
        }
        ipc_unlock_object(&msq->q_perm);
    }
    rcu_read_unlock();
    wake_up_q(&wake_q);
    if (msg)
        free_msg(msg);
}

// The search mode of a receive type; *type is made the bound of a less-or-equal search.
int convert_mode(long *msgtyp, int msgflg)
{
    if (*msgtyp == 0)
        return SEARCH_ANY;
    if (*msgtyp < 0) {
        *msgtyp = *msgtyp == -0x7fffffffL - 1 ? 0x7fffffff : -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    if (msgflg & MSG_OTHER_TYPE)
        return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

// The first matching message, or for less-or-equal the one with the lowest type (the first
// among equals); -EAGAIN when none.
msg_msg *find_msg(msg_queue *msq, long msgtyp, int mode)
{
    msg_msg *found = nullptr;
    for (msg_msg *msg : list_entries(&msq->q_messages, &msg_msg::m_list)) {
        if (!testmsg(msg, msgtyp, mode))
            continue;
        if (mode != SEARCH_LESSEQUAL || msg->m_type == 1)
            return msg;
        if (!found || msg->m_type < found->m_type) {
            found = msg;
            msgtyp = msg->m_type - 1;
        }
    }
    return found ? found : ERR_PTR<msg_msg>(-EAGAIN);
}

// Stores the type and min(bufsz, size) bytes of text: the bytes copied or -EFAULT.
long do_msg_fill(void *dest, msg_msg *msg, size_t bufsz)
{
    auto *msgp = static_cast<char *>(dest);
    s32 type = msg->m_type;
    if (copy_to_user(msgp, &type, sizeof(type)))
        return -EFAULT;
    size_t msgsz = min(bufsz, msg->m_ts);
    if (store_msg(msgp + sizeof(s32), msg, msgsz))
        return -EFAULT;
    return long(msgsz);
}

} // namespace

// ---- the calls ----------------------------------------------------------------------------------

long ksys_msgget(int key, int msgflg)
{
    ipc_namespace *ns = current_ipc_ns();
    ipc_params params = {.key = key, .flg = msgflg, .size = 0};
    return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

long ksys_msgsnd(int msqid, const void *msgp, size_t msgsz, int msgflg)
{
    ipc_namespace *ns = current_ipc_ns();
    // User buffers need not be aligned: the type and text are reached by byte offsets.
    auto *ubuf = static_cast<const char *>(msgp);
    s32 mtype;
    if (copy_from_user(&mtype, ubuf, sizeof(mtype)))
        return -EFAULT;
    if (msgsz > size_t(ns->msg_ctlmax) || ssize_t(msgsz) < 0 || msqid < 0)
        return -EINVAL;
    if (mtype < 1)
        return -EINVAL;
    msg_msg *msg = load_msg(ubuf + sizeof(s32), msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    DEFINE_WAKE_Q(wake_q);
    long err;
    rcu_read_lock();
    msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        rcu_read_unlock();
        free_msg(msg);
        return err;
    }
    ipc_lock_object(&msq->q_perm);
    for (;;) {
        msg_sender s;
        err = -EACCES;
        if (ipcperms(ns, &msq->q_perm, 0222))
            goto out_unlock;
        if (!ipc_valid_object(&msq->q_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (msg_fits_inqueue(msq, msgsz))
            break;
        if (msgflg & IPC_NO_WAIT) {
            err = -EAGAIN;
            goto out_unlock;
        }
        ss_add(msq, &s, msgsz);
        if (!ipc_rcu_getref(&msq->q_perm)) {
            ss_del(&s);
            __set_current_state(TASK_RUNNING);
            err = -EIDRM;
            goto out_unlock;
        }
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        ipc_lock_object(&msq->q_perm);
        ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
        // Removed while asleep: the removal cleared the link.
        if (!ipc_valid_object(&msq->q_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        ss_del(&s);
        if (signal_pending(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock;
        }
    }
    ipc_update_pid(&msq->q_lspid, ipc_task_tgid(current));
    msq->q_stime = ktime_get_real_seconds();
    queue_msg(ns, msq, msg, &wake_q);
    msg = nullptr;
    err = 0;
out_unlock:
    ipc_unlock_object(&msq->q_perm);
    wake_up_q(&wake_q);
    rcu_read_unlock();
    if (msg)
        free_msg(msg);
    return err;
}

long ksys_msgrcv(int msqid, void *buf, size_t bufsz, long msgtyp_in, int msgflg)
{
    ipc_namespace *ns = current_ipc_ns();
    if (msqid < 0 || ssize_t(bufsz) < 0)
        return -EINVAL;
    if (msgflg & MSG_BY_POSITION)
        return ((msgflg & IPC_NO_WAIT) && !(msgflg & MSG_OTHER_TYPE)) ? -ENOSYS : -EINVAL;
    // The type and text go to the caller's memory only: a kernel address takes nothing off
    // the queue.
    if (!access_ok(buf, sizeof(s32)))
        return -EFAULT;
    long msgtyp = s32(msgtyp_in);
    int mode = convert_mode(&msgtyp, msgflg);

    DEFINE_WAKE_Q(wake_q);
    msg_msg *msg;
    long copied = -1; // the bytes copied out while the message was still queued
    rcu_read_lock();
    msg_queue *msq;
lookup:
    msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        rcu_read_unlock();
        return PTR_ERR(msq);
    }
    for (;;) {
        msg_receiver msr_d;
        msg = ERR_PTR<msg_msg>(-EACCES);
        if (ipcperms(ns, &msq->q_perm, 0444))
            goto out_unlock1;
        ipc_lock_object(&msq->q_perm);
        if (!ipc_valid_object(&msq->q_perm)) {
            msg = ERR_PTR<msg_msg>(-EIDRM);
            goto out_unlock0;
        }
        msg = find_msg(msq, msgtyp, mode);
        if (!IS_ERR(msg)) {
            if (bufsz < msg->m_ts && !(msgflg & MSG_TRUNCATE)) {
                msg = ERR_PTR<msg_msg>(-E2BIG);
                goto out_unlock0;
            }
            // The message is copied out before it leaves its place, with page faults off
            // under the lock: when the buffer's pages are not all there it stays queued,
            // they are brought in with the lock dropped and the search starts again; a
            // buffer that cannot be made writable takes nothing off the queue.
            pagefault_disable();
            copied = do_msg_fill(buf, msg, bufsz);
            pagefault_enable();
            if (copied < 0) {
                size_t need = sizeof(s32) + min(bufsz, msg->m_ts);
                ipc_unlock_object(&msq->q_perm);
                rcu_read_unlock();
                if (fault_in_safe_writeable(buf, need))
                    return -EFAULT;
                rcu_read_lock();
                goto lookup;
            }
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = ktime_get_real_seconds();
            ipc_update_pid(&msq->q_lrpid, ipc_task_tgid(current));
            msq->q_cbytes -= msg->m_ts;
            atomic64_sub(s64(msg->m_ts), &ns->msg_bytes);
            atomic64_dec(&ns->msg_hdrs);
            ss_wakeup(msq, &wake_q, false);
            goto out_unlock0;
        }
        if (msgflg & IPC_NO_WAIT) {
            msg = ERR_PTR<msg_msg>(-ENOMSG);
            goto out_unlock0;
        }
        list_add_tail(&msr_d.r_list, &msq->q_receivers);
        msr_d.r_tsk = current;
        msr_d.r_msgtype = msgtyp;
        msr_d.r_mode = mode;
        msr_d.r_maxsize = (msgflg & MSG_TRUNCATE) ? 0x7fffffff : long(bufsz);
        WRITE_ONCE(msr_d.r_msg, ERR_PTR<msg_msg>(-EAGAIN));
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();

        // A result published by a sender, removal or a change is taken without the lock: the
        // queue's memory lives on until a grace period after its removal.
        rcu_read_lock();
        msg = READ_ONCE(msr_d.r_msg);
        if (msg != ERR_PTR<msg_msg>(-EAGAIN)) {
            smp_rmb(); // pairs with publish_result
            goto out_unlock1;
        }
        ipc_lock_object(&msq->q_perm);
        msg = READ_ONCE(msr_d.r_msg);
        if (msg != ERR_PTR<msg_msg>(-EAGAIN))
            goto out_unlock0;
        list_del(&msr_d.r_list);
        if (signal_pending(current)) {
            msg = ERR_PTR<msg_msg>(-ERESTARTNOHAND);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
    }
out_unlock0:
    ipc_unlock_object(&msq->q_perm);
    wake_up_q(&wake_q);
out_unlock1:
    rcu_read_unlock();
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    // A message handed over by a sender while this receiver slept is copied out here.
    if (copied < 0) {
        copied = do_msg_fill(buf, msg, bufsz);
        if (copied < 0) {
            putback_msg(ns, msqid, msg);
            return copied;
        }
    }
    free_msg(msg);
    return copied;
}

long ksys_msgctl(int msqid, int cmd, void *buf, int version)
{
    ipc_namespace *ns = current_ipc_ns();
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_CMD_INFO:
    case MSG_CMD_USAGE: {
        msginfo_record info;
        long err = msgctl_info(ns, cmd, &info);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return err;
    }
    case MSG_CMD_STAT_INDEX:
    case MSG_CMD_STAT_INDEX_ANY:
    case IPC_CMD_STAT: {
        msqid64_record m;
        long err = msgctl_stat(ns, msqid, cmd, &m);
        if (err < 0)
            return err;
        if (long f = copy_msqid_to_user(buf, &m, version))
            return f;
        return err;
    }
    case IPC_CMD_SET: {
        msq_setbuf set;
        if (long f = copy_msqid_from_user(&set, buf, version))
            return f;
        return msgctl_down(ns, msqid, cmd, &set);
    }
    case IPC_CMD_REMOVE: return msgctl_down(ns, msqid, cmd, nullptr);
    default: return -EINVAL;
    }
}

long ksys_old_msgctl(int msqid, int cmd, void *buf)
{
    int version = ipc_parse_version(&cmd);
    return ksys_msgctl(msqid, cmd, buf, version);
}

long sys_msgget(const pt_regs *regs) { return ksys_msgget(int(regs->gpr[3]), int(regs->gpr[4])); }

long sys_msgsnd(const pt_regs *regs)
{
    return ksys_msgsnd(int(regs->gpr[3]), reinterpret_cast<const void *>(regs->gpr[4]), size_t(regs->gpr[5]),
                       int(regs->gpr[6]));
}

long sys_msgrcv(const pt_regs *regs)
{
    return ksys_msgrcv(int(regs->gpr[3]), reinterpret_cast<void *>(regs->gpr[4]), size_t(regs->gpr[5]),
                       long(s32(regs->gpr[6])), int(regs->gpr[7]));
}

long sys_msgctl(const pt_regs *regs)
{
    return ksys_msgctl(int(regs->gpr[3]), int(regs->gpr[4]), reinterpret_cast<void *>(regs->gpr[5]), IPC_RECORD_64);
}

// ---- namespaces, /proc -------------------------------------------------------------------------

int msg_init_ns(ipc_namespace *ns)
{
    ns->msg_ctlmax = MSGMAX_DEFAULT;
    ns->msg_ctlmnb = MSGMNB_DEFAULT;
    ns->msg_ctlmni = MSGMNI_DEFAULT;
    atomic64_set(&ns->msg_bytes, 0);
    atomic64_set(&ns->msg_hdrs, 0);
    return ipc_init_ids(msg_ids(ns));
}

void msg_exit_ns(ipc_namespace *ns)
{
    free_ipcs(ns, msg_ids(ns), freeque);
    ipc_destroy_ids(msg_ids(ns));
}

static int sysvipc_msg_proc_show(seq_file *s, void *it)
{
    pid_namespace *pid_ns = ipc_seq_pid_ns(s);
    user_namespace *user_ns = s->file->f_cred->user_ns;
    msg_queue *msq = container_of(static_cast<ipc_object *>(it), msg_queue, q_perm);
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", msq->q_perm.key,
               msq->q_perm.id, unsigned(msq->q_perm.mode), msq->q_cbytes, msq->q_qnum,
               unsigned(pid_nr_ns(msq->q_lspid, pid_ns)), unsigned(pid_nr_ns(msq->q_lrpid, pid_ns)),
               from_kuid_munged(user_ns, msq->q_perm.uid), from_kgid_munged(user_ns, msq->q_perm.gid),
               from_kuid_munged(user_ns, msq->q_perm.cuid), from_kgid_munged(user_ns, msq->q_perm.cgid),
               (unsigned long long)msq->q_stime, (unsigned long long)msq->q_rtime,
               (unsigned long long)msq->q_ctime);
    return 0;
}

void msg_init()
{
    ipc_init_proc_interface("sysvipc/msg",
                            "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
                            "      stime      rtime      ctime\n",
                            IPC_MSG_IDS, sysvipc_msg_proc_show);
}

} // namespace vorel
