// System V IPC on the hosted kernel: the highest-index search of removal, the permission check
// with and without the ownership-override capability, message queues' bad input from user
// memory and the queue limit, the release of a namespace's queues, arrays and segments with its
// last reference, semaphore vectors with duplicates, undo records at exit, and bad semaphore
// and shared-memory input, the semaphore lock switch with its hysteresis and the order of wakes.
#include <tests/shared/user_memory.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/wq_env.h>
#include "shared/test_kthread.h"
#include "ipc/sem_internal.h"
#include <asm/alloc_fault.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/ipc.h>
#include <vorel/ipc_namespace.h>
#include <vorel/msg.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/slab.h>
#include <vorel/sched.h>
#include <vorel/task.h>
#include <vorel/task_work.h>
#include <vorel/user_namespace.h>
#include <asm/layout.h>
#include <uapi/vorel/msg.h>
#include <uapi/vorel/sem.h>
#include <uapi/vorel/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vorel;

namespace {

// The boot step the hosted start-up leaves out (it runs no initcalls), once.
void ipc_online()
{
    static bool done = false;
    if (!done) {
        ipc_init();
        done = true;
    }
}

void run(std::function<void()> body)
{
    wq_test::run([&] {
        ipc_online();
        body();
    });
}

// Runs body with the credentials given, then puts the caller's back.
void as_creds(u32 euid, u32 egid, kernel_cap_t caps, const std::function<void()> &body)
{
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    n->euid = n->fsuid = kuid_t(euid);
    n->egid = n->fsgid = kgid_t(egid);
    n->cap_effective = caps;
    const cred *old = override_creds(n);
    body();
    revert_creds(old);
    put_cred(n);
}

struct msgbuf_fixed {
    s32 mtype;
    char text[64];
};

// A message buffer in user memory.
void *user_msg(s32 type, const std::string &text)
{
    std::string rec(sizeof(s32) + text.size(), '\0');
    std::memcpy(rec.data(), &type, sizeof(type));
    std::memcpy(rec.data() + sizeof(type), text.data(), text.size());
    return test_user::place(rec.data(), rec.size());
}

// An operation vector in user memory.
void *user_ops(std::vector<sembuf_record> v) { return test_user::place(v.data(), v.size() * sizeof(sembuf_record)); }

long semval(int id, int num) { return ksys_semctl(id, num, SEM_CMD_GETVAL, 0, IPC_RECORD_64); }

// The kmalloc blocks in use once everything settled (tests/kthread), the frees handed to
// kfree_rcu were done, and the kmalloc caches gave back the sheaves they keep for reuse (a free
// after a grace period may leave one more of them cached).
long settled_kmalloc_uncached()
{
    kthread_test::settled_kmalloc();
    kvfree_rcu_barrier();
    for (size_t size : {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192})
        if (kmem_cache *c = kmalloc_slab(size, GFP_KERNEL))
            kmem_cache_shrink(c);
    return hosted_alloc_faults.live_kmalloc;
}

msqid64_record stat_of(int id)
{
    void *ubuf = test_user::place(nullptr, sizeof(msqid64_record));
    msqid64_record m{};
    EXPECT_EQ(ksys_msgctl(id, IPC_CMD_STAT, ubuf, IPC_RECORD_64), 0);
    std::string back = test_user::read(ubuf, sizeof(m));
    std::memcpy(&m, back.data(), sizeof(m));
    return m;
}

} // namespace

// After each removal the set's highest index is the highest one left (-1 when none), whatever
// the order of removal.
TEST(ipc, removal_finds_the_highest_index_left)
{
    run([] {
        const std::vector<std::vector<int>> cases = {{0}, {5}, {3, 40}, {1, 2, 3}, {0, 5}, {7, 8, 63}};
        for (const auto &indexes : cases) {
            for (bool reverse : {false, true}) {
                ipc_id_set ids;
                ASSERT_EQ(ipc_init_ids(&ids), 0);
                std::vector<ipc_object> objs(indexes.size());
                for (size_t i = 0; i < indexes.size(); i++) {
                    objs[i] = {};
                    ids.last_idx = indexes[i] - 1;
                    ASSERT_EQ(ipc_addid(&ids, &objs[i], 32768), indexes[i]);
                    ipc_unlock_object(&objs[i]);
                    rcu_read_unlock();
                }
                EXPECT_EQ(ids.max_idx, *std::max_element(indexes.begin(), indexes.end()));
                std::vector<int> left = indexes;
                std::vector<size_t> order(indexes.size());
                for (size_t i = 0; i < order.size(); i++)
                    order[i] = reverse ? order.size() - 1 - i : i;
                for (size_t i : order) {
                    ipc_rmid(&ids, &objs[i]);
                    left.erase(std::find(left.begin(), left.end(), indexes[i]));
                    int want = left.empty() ? -1 : *std::max_element(left.begin(), left.end());
                    EXPECT_EQ(ids.max_idx, want) << "removing " << indexes[i] << (reverse ? " (reverse)" : "");
                }
                EXPECT_EQ(ids.in_use, 0);
                ipc_destroy_ids(&ids);
            }
        }
    });
}

// The owner's, group's or others' bits by who the caller is; missing bits are forgiven only
// with capability 15.
TEST(ipc, permission_by_owner_group_and_other)
{
    run([] {
        ipc_object obj{};
        obj.uid = kuid_t(101);
        obj.cuid = kuid_t(100);
        obj.gid = kgid_t(201);
        obj.cgid = kgid_t(200);
        obj.mode = 0640;
        const kernel_cap_t none = 0, owner_override = kernel_cap_t(1) << CAP_IPC_OWNER;
        struct {
            const char *who;
            u32 euid, egid;
            short flag;
            kernel_cap_t caps;
            int want;
        } cases[] = {
            {"creator reads", 100, 999, 0444, none, 0},
            {"owner writes", 101, 999, 0222, none, 0},
            {"owner executes", 101, 999, 0111, none, -1},
            {"owner executes with 15", 101, 999, 0111, owner_override, 0},
            {"creator's group reads", 300, 200, 0444, none, 0},
            {"owner's group reads", 300, 201, 0444, none, 0},
            {"group writes", 300, 200, 0222, none, -1},
            {"group writes with 15", 300, 200, 0222, owner_override, 0},
            {"other reads", 300, 300, 0444, none, -1},
            {"other reads with 15", 300, 300, 0444, owner_override, 0},
            {"other with no bits asked", 300, 300, 0, none, 0},
            {"other with every capability but 15", 300, 300, 0444, CAP_FULL_SET & ~owner_override, -1},
        };
        for (auto &c : cases) {
            int got = 1;
            as_creds(c.euid, c.egid, c.caps, [&] { got = ipcperms(&init_ipc_ns, &obj, c.flag); });
            EXPECT_EQ(got, c.want) << c.who;
        }
    });
}

// Bad pointers, ids and commands are refused and leave the queue as it was; a message whose
// copy out faults stays queued.
TEST(ipc, bad_input_leaves_the_queue_unchanged)
{
    run([] {
        int id = int(ksys_msgget(IPC_KEY_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        ASSERT_EQ(ksys_msgsnd(id, user_msg(3, "kept message"), 12, 0), 0);
        // An address above the user limit, where the kernel lives.
        void *kernel_buf = reinterpret_cast<void *>(uintptr_t(user_addr_limit) + 0x1000);
        void *unmapped = test_user::unmapped();
        // The type readable, the text past the end of the mapping.
        void *short_text = test_user::place("\0\0\0\x03" "ab", 6, true);
        void *out = test_user::place(nullptr, 128);
        struct {
            const char *what;
            long got;
            long want;
        } cases[] = {
            {"send from kernel memory", ksys_msgsnd(id, kernel_buf, 4, 0), -EFAULT},
            {"send from unmapped memory", ksys_msgsnd(id, unmapped, 4, 0), -EFAULT},
            {"send with the text past the mapping", ksys_msgsnd(id, short_text, 100, 0), -EFAULT},
            {"send to a negative id", ksys_msgsnd(-1, user_msg(1, "x"), 1, 0), -EINVAL},
            {"send of a negative size", ksys_msgsnd(id, user_msg(1, "x"), size_t(-1), 0), -EINVAL},
            {"send of type 0", ksys_msgsnd(id, user_msg(0, "x"), 1, 0), -EINVAL},
            {"send of type -5", ksys_msgsnd(id, user_msg(-5, "x"), 1, 0), -EINVAL},
            {"send of 8193 bytes", ksys_msgsnd(id, user_msg(1, std::string(8193, 'a')), 8193, 0), -EINVAL},
            {"send with a stale sequence", ksys_msgsnd(id + 32768, user_msg(1, "x"), 1, 0), -EINVAL},
            {"receive into kernel memory", ksys_msgrcv(id, kernel_buf, 64, 0, IPC_NO_WAIT), -EFAULT},
            {"receive into unmapped memory", ksys_msgrcv(id, unmapped, 64, 0, IPC_NO_WAIT), -EFAULT},
            {"receive with a negative id", ksys_msgrcv(-2, out, 64, 0, IPC_NO_WAIT), -EINVAL},
            {"receive of a negative size", ksys_msgrcv(id, out, size_t(-1), 0, IPC_NO_WAIT), -EINVAL},
            {"receive by position without waiting", ksys_msgrcv(id, out, 64, 0, MSG_BY_POSITION | IPC_NO_WAIT),
             -ENOSYS},
            {"receive by position waiting", ksys_msgrcv(id, out, 64, 0, MSG_BY_POSITION), -EINVAL},
            {"receive by position, other type",
             ksys_msgrcv(id, out, 64, 0, MSG_BY_POSITION | IPC_NO_WAIT | MSG_OTHER_TYPE), -EINVAL},
            {"receive into a small buffer", ksys_msgrcv(id, out, 4, 0, IPC_NO_WAIT), -E2BIG},
            {"receive of a missing type", ksys_msgrcv(id, out, 64, 9, IPC_NO_WAIT), -ENOMSG},
            {"control with a negative id", ksys_msgctl(-1, IPC_CMD_STAT, out, IPC_RECORD_64), -EINVAL},
            {"control with a negative command", ksys_msgctl(id, -3, out, IPC_RECORD_64), -EINVAL},
            {"unknown command 4", ksys_msgctl(id, 4, out, IPC_RECORD_64), -EINVAL},
            {"unknown command 99", ksys_msgctl(id, 99, out, IPC_RECORD_64), -EINVAL},
            {"status into kernel memory", ksys_msgctl(id, IPC_CMD_STAT, kernel_buf, IPC_RECORD_64), -EFAULT},
            {"status into unmapped memory", ksys_msgctl(id, IPC_CMD_STAT, unmapped, IPC_RECORD_64), -EFAULT},
            {"limits into unmapped memory", ksys_msgctl(id, IPC_CMD_INFO, unmapped, IPC_RECORD_64), -EFAULT},
            {"set from unmapped memory", ksys_msgctl(id, IPC_CMD_SET, unmapped, IPC_RECORD_64), -EFAULT},
            {"old status of a stale id", ksys_old_msgctl(id + 32768, IPC_CMD_STAT, out), -EINVAL},
        };
        for (auto &c : cases)
            EXPECT_EQ(c.got, c.want) << c.what;
        msqid64_record m = stat_of(id);
        EXPECT_EQ(m.msg_qnum, 1u);
        EXPECT_EQ(m.msg_cbytes, 12u);

        // The text's copy out faults: the message stays on the queue.
        void *type_only = test_user::place(nullptr, 8, true);
        EXPECT_EQ(ksys_msgrcv(id, type_only, 64, 0, IPC_NO_WAIT), -EFAULT);
        m = stat_of(id);
        EXPECT_EQ(m.msg_qnum, 1u);
        EXPECT_EQ(m.msg_cbytes, 12u);
        EXPECT_EQ(ksys_msgrcv(id, out, 64, 0, IPC_NO_WAIT), 12);
        s32 three = 3;
        EXPECT_EQ(test_user::read(out, 16), std::string(reinterpret_cast<char *>(&three), 4) + "kept message");

        // Set: an id the caller's namespace cannot map, and a capacity above "msgmnb" without
        // capability 24.
        msqid64_record set = stat_of(id);
        set.msg_perm.uid = 0xffffffffu;
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_SET, test_user::place(&set, sizeof(set)), IPC_RECORD_64), -EINVAL);
        set = stat_of(id);
        set.msg_qbytes = 16385;
        as_creds(0, 0, CAP_FULL_SET & ~(kernel_cap_t(1) << CAP_SYS_RESOURCE), [&] {
            EXPECT_EQ(ksys_msgctl(id, IPC_CMD_SET, test_user::place(&set, sizeof(set)), IPC_RECORD_64), -EPERM);
        });
        EXPECT_EQ(stat_of(id).msg_qbytes, 16384u);
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_SET, test_user::place(&set, sizeof(set)), IPC_RECORD_64), 0);
        EXPECT_EQ(stat_of(id).msg_qbytes, 16385u);
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_STAT, out, IPC_RECORD_64), -EINVAL);
    });
}

namespace {

// Receives of each type in turn, without waiting: the types that came back, in order.
std::vector<long> drain_types(int id)
{
    std::vector<long> types;
    void *out = test_user::place(nullptr, 128);
    while (ksys_msgrcv(id, out, 64, 0, IPC_NO_WAIT) >= 0) {
        s32 t;
        std::memcpy(&t, test_user::read(out, 4).data(), 4);
        types.push_back(t);
    }
    return types;
}

int faulting_receiver(void *arg)
{
    auto *r = static_cast<std::pair<int, long> *>(arg);
    // The type fits the mapping, the text does not.
    void *type_only = test_user::place(nullptr, 4, true);
    r->second = ksys_msgrcv(r->first, type_only, 64, 2, 0);
    do_exit(0);
}

} // namespace

// A receive whose buffer faults takes nothing off the queue: with types 1, 2 and 3 queued, a
// receive of type 3 into a buffer whose text is not mapped, or that nothing maps, fails with
// -EFAULT and the queue's order and counts stay.  A message handed straight to a waiting
// receiver whose buffer faults goes in at the place of its arrival.
TEST(ipc, a_faulting_receive_leaves_the_queue_s_order_and_counts)
{
    run([] {
        int id = int(ksys_msgget(IPC_KEY_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        const char *texts[] = {"one", "two", "three"};
        for (int t = 1; t <= 3; t++)
            ASSERT_EQ(ksys_msgsnd(id, user_msg(t, texts[t - 1]), std::strlen(texts[t - 1]), 0), 0);
        msqid64_record before = stat_of(id);
        ASSERT_EQ(before.msg_qnum, 3u);
        ASSERT_EQ(before.msg_cbytes, 11u);
        struct {
            const char *what;
            void *buf;
        } bufs[] = {
            {"the text past the mapping", test_user::place(nullptr, 4, true)},
            {"nothing mapped", test_user::unmapped()},
        };
        for (auto &b : bufs) {
            EXPECT_EQ(ksys_msgrcv(id, b.buf, 64, 3, IPC_NO_WAIT), -EFAULT) << b.what;
            msqid64_record after = stat_of(id);
            EXPECT_EQ(after.msg_qnum, before.msg_qnum) << b.what;
            EXPECT_EQ(after.msg_cbytes, before.msg_cbytes) << b.what;
        }
        EXPECT_EQ(drain_types(id), (std::vector<long>{1, 2, 3}));

        // A receiver of type 2 waits; 2 arrives after 1 and is handed to it, 3 after that;
        // the receiver's copy faults and 2 goes back between 1 and 3.
        ASSERT_EQ(ksys_msgsnd(id, user_msg(1, "one"), 3, 0), 0);
        std::pair<int, long> r{id, 1};
        task_struct *rt = test_kthread(faulting_receiver, &r, true, "msg-receiver");
        ASSERT_NE(rt, nullptr);
        kthread_test::let_others_run();
        ASSERT_EQ(r.second, 1) << "the receiver waits";
        ASSERT_EQ(ksys_msgsnd(id, user_msg(2, "two"), 3, 0), 0);
        ASSERT_EQ(ksys_msgsnd(id, user_msg(3, "three"), 5, 0), 0);
        kthread_test::let_others_run();
        EXPECT_EQ(r.second, -EFAULT);
        put_task_struct(rt);
        msqid64_record after = stat_of(id);
        EXPECT_EQ(after.msg_qnum, 3u);
        EXPECT_EQ(after.msg_cbytes, 11u);
        EXPECT_EQ(drain_types(id), (std::vector<long>{1, 2, 3}));
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
    });
}

// In a namespace of its own: 32000 queues fill the kind, one more is -ENOSPC, and the last
// reference to the namespace frees every queue and every message: after a first round (which
// leaves the index map's preload reserve filled for its depth) a second leaves nothing
// allocated.
TEST(ipc, the_last_namespace_put_frees_every_queue)
{
    run([] {
        for (int round = 0; round < 2; round++) {
            long before = kthread_test::settled_kmalloc();
            nsproxy *home = current->nsproxy;
            get_nsproxy(home);
            ASSERT_EQ(ksys_unshare(CLONE_NEW_IPC_NS), 0);
            ipc_namespace *ns = current->nsproxy->ipc_ns;
            ASSERT_NE(ns, &init_ipc_ns);
            EXPECT_GT(ns->ns.ns_id, NS_LAST_INIT_ID);
            ns->msg_ctlmax = 10000; // as "msgmax" would be set: room for three-piece messages
            for (int i = 0; i < 32000; i++) {
                long id = ksys_msgget(i % 2 ? IPC_KEY_PRIVATE : 0x10000 + i, IPC_GET_CREATE | 0600);
                ASSERT_GE(id, 0) << i;
                if (i < 3)
                    ASSERT_EQ(ksys_msgsnd(int(id), user_msg(1 + i, std::string(10000, char('a' + i))), 10000, 0), 0);
            }
            EXPECT_EQ(ksys_msgget(IPC_KEY_PRIVATE, 0600), -ENOSPC);
            EXPECT_EQ(ksys_msgget(0x7777, IPC_GET_CREATE | 0600), -ENOSPC);
            void *info = test_user::place(nullptr, sizeof(msginfo_record));
            EXPECT_EQ(ksys_msgctl(0, MSG_CMD_USAGE, info, IPC_RECORD_64), 31999);
            msginfo_record mi;
            std::memcpy(&mi, test_user::read(info, sizeof(mi)).data(), sizeof(mi));
            EXPECT_EQ(mi.msgpool, 32000);
            EXPECT_EQ(mi.msgmap, 3);
            EXPECT_EQ(mi.msgtql, 30000);
            // The initial namespace sees none of them.
            switch_task_namespaces(current, home);
            EXPECT_EQ(ksys_msgget(0x10000, 0), -ENOENT);
            kthread_test::let_others_run();
            flush_workqueue(system_wq);
            if (round == 1)
                EXPECT_EQ(kthread_test::settled_kmalloc(), before);
        }
    });
}

// The old records (command without bit 0x100) and the 64-bit ones: the 16-bit fields show
// 0xffff when the value is larger, and an old set takes the 32-bit capacity when the 16-bit
// one is 0.
TEST(ipc, control_records_in_both_versions)
{
    run([] {
        int cmd = IPC_CMD_STAT | IPC_RECORD_64;
        EXPECT_EQ(ipc_parse_version(&cmd), IPC_RECORD_64);
        EXPECT_EQ(cmd, IPC_CMD_STAT);
        EXPECT_EQ(ipc_parse_version(&cmd), 0);
        EXPECT_EQ(cmd, IPC_CMD_STAT);

        int id = int(ksys_msgget(IPC_KEY_PRIVATE, 0640));
        ASSERT_GE(id, 0);
        msqid_record_old old{};
        void *uold = test_user::place(nullptr, sizeof(old));
        auto read_old = [&] {
            std::memcpy(&old, test_user::read(uold, sizeof(old)).data(), sizeof(old));
        };
        // Room for 65536 bytes and more in old-record terms.
        old.msg_perm.uid = 0;
        old.msg_perm.gid = 0;
        old.msg_perm.mode = 0600;
        old.msg_qbytes = 0;
        old.msg_lqbytes = 70000;
        test_user::write(uold, &old, sizeof(old));
        ASSERT_EQ(ksys_old_msgctl(id, IPC_CMD_SET, uold), 0);
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(ksys_msgsnd(id, user_msg(1, std::string(8192, 'x')), 8192, 0), 0);
        ASSERT_EQ(ksys_msgsnd(id, user_msg(2, "tail"), 4, 0), 0);
        EXPECT_EQ(ksys_old_msgctl(id, IPC_CMD_STAT, uold), 0);
        read_old();
        EXPECT_EQ(old.msg_perm.mode, 0600u);
        EXPECT_EQ(old.msg_lcbytes, 65540u);
        EXPECT_EQ(old.msg_cbytes, 0xffffu);
        EXPECT_EQ(old.msg_qnum, 9u);
        EXPECT_EQ(old.msg_lqbytes, 70000u);
        EXPECT_EQ(old.msg_qbytes, 0xffffu);
        EXPECT_EQ(old.msg_lspid, u16(__task_pid_nr_ns(current, PIDKIND_TGID, nullptr)));
        EXPECT_EQ(old.msg_lrpid, 0u);

        msqid64_record m = stat_of(id);
        EXPECT_EQ(m.msg_cbytes, 65540u);
        EXPECT_EQ(m.msg_qnum, 9u);
        EXPECT_EQ(m.msg_qbytes, 70000u);
        EXPECT_EQ(m.msg_perm.seq, u32(id) >> 15);
        void *u64rec = test_user::place(nullptr, sizeof(msqid64_record));
        EXPECT_EQ(ksys_old_msgctl(id, IPC_CMD_STAT | IPC_RECORD_64, u64rec), 0);
        msqid64_record via_old;
        std::memcpy(&via_old, test_user::read(u64rec, sizeof(via_old)).data(), sizeof(via_old));
        EXPECT_EQ(std::memcmp(&via_old, &m, sizeof(m)), 0);
        // By index: the full identifier, with and without the permission check.
        EXPECT_EQ(ksys_msgctl(id & 0x7fff, MSG_CMD_STAT_INDEX, u64rec, IPC_RECORD_64), id);
        as_creds(300, 300, 0, [&] {
            EXPECT_EQ(ksys_msgctl(id & 0x7fff, MSG_CMD_STAT_INDEX, u64rec, IPC_RECORD_64), -EACCES);
            EXPECT_EQ(ksys_msgctl(id & 0x7fff, MSG_CMD_STAT_INDEX_ANY, u64rec, IPC_RECORD_64), id);
            EXPECT_EQ(ksys_msgctl(id, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), -EPERM);
        });
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
    });
}

// Making a namespace with each of its allocations failing in turn: -ENOMEM with nothing left
// allocated, until one succeeds; and a send whose message pieces cannot all be allocated
// leaves the queue as it was.
TEST(ipc, allocation_failures_leave_nothing_behind)
{
    run([] {
        bool made = false;
        int failures = 0;
        for (int k = 1; k < 200 && !made; k++) {
            long before = kthread_test::settled_kmalloc();
            hosted_alloc_faults.fail_kmalloc_after = k;
            ipc_namespace *ns = copy_ipcs(CLONE_NEW_IPC_NS, &init_user_ns, &init_ipc_ns);
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (IS_ERR(ns)) {
                EXPECT_EQ(PTR_ERR(ns), -ENOMEM) << k;
                failures++;
            } else {
                made = true;
                put_ipc_ns(ns);
                flush_workqueue(system_wq);
            }
            EXPECT_EQ(kthread_test::settled_kmalloc(), before) << "failing allocation " << k;
        }
        EXPECT_TRUE(made);
        // The namespace, its sysctl table copy and the table registration at least.
        EXPECT_GE(failures, 3);

        int id = int(ksys_msgget(IPC_KEY_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        init_ipc_ns.msg_ctlmax = 10000;
        void *big = user_msg(4, std::string(10000, 'q'));
        for (int k = 1; k <= 3; k++) {
            hosted_alloc_faults.fail_kmalloc_after = k;
            EXPECT_EQ(ksys_msgsnd(id, big, 10000, 0), -ENOMEM) << k;
            hosted_alloc_faults.fail_kmalloc_after = 0;
            EXPECT_EQ(stat_of(id).msg_qnum, 0u);
        }
        EXPECT_EQ(ksys_msgsnd(id, big, 10000, 0), 0);
        init_ipc_ns.msg_ctlmax = MSGMAX_DEFAULT;
        void *out = test_user::place(nullptr, 10004);
        EXPECT_EQ(ksys_msgrcv(id, out, 10000, 4, IPC_NO_WAIT), 10000);
        EXPECT_EQ(test_user::read(out, 10004).substr(4), std::string(10000, 'q'));
        EXPECT_EQ(ksys_msgctl(id, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
    });
}

// A vector that names a semaphore twice applies its operations in turn; when a later one would
// block, the earlier ones are reverted, values and undo adjustments both: the adjustments the
// exit applies are those of the vectors that succeeded only.
TEST(ipc, semaphore_vectors_with_duplicates_revert_and_undo_at_exit)
{
    run([] {
        int id = int(ksys_semget(IPC_KEY_PRIVATE, 2, 0600));
        ASSERT_GE(id, 0);
        ASSERT_EQ(ksys_semctl(id, 0, SEM_CMD_SETVAL, 10, IPC_RECORD_64), 0);
        EXPECT_EQ(do_semtimedop(id, user_ops({{0, 2, SEM_UNDO}, {0, -1, SEM_UNDO}, {0, -12, SEM_UNDO | IPC_NO_WAIT}}),
                                3, nullptr),
                  -EAGAIN);
        EXPECT_EQ(semval(id, 0), 10);
        // The second operation sees the first one's value.
        EXPECT_EQ(do_semtimedop(id, user_ops({{0, 2, SEM_UNDO}, {0, -12, SEM_UNDO}}), 2, nullptr), 0);
        EXPECT_EQ(semval(id, 0), 0);
        // Out of range on the second: the first is reverted too.
        EXPECT_EQ(do_semtimedop(id, user_ops({{1, 32767, 0}, {1, 1, 0}}), 2, nullptr), -ERANGE);
        EXPECT_EQ(semval(id, 1), 0);
        // Operations on different semaphores with equal numbers modulo 32 take the same path.
        EXPECT_EQ(do_semtimedop(id, user_ops({{1, 5, SEM_UNDO}, {1, -2, 0}}), 2, nullptr), 0);
        EXPECT_EQ(semval(id, 1), 3);
        ASSERT_NE(current->sysvsem, nullptr);
        exit_sem(current);
        EXPECT_EQ(current->sysvsem, nullptr);
        EXPECT_EQ(semval(id, 0), 10); // 0 + 12 - 2
        EXPECT_EQ(semval(id, 1), 0);  // 3 - 5, clamped at 0
        EXPECT_EQ(ksys_semctl(id, 0, SEM_CMD_GETPID, 0, IPC_RECORD_64), pid_vnr(ipc_task_tgid(current)));
        EXPECT_EQ(ksys_semctl(id, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
    });
}

// Removal detaches the array's undo records: the exit skips them and applies the others'.
TEST(ipc, undo_records_of_a_removed_array_are_skipped_at_exit)
{
    run([] {
        int a = int(ksys_semget(IPC_KEY_PRIVATE, 1, 0600));
        int b = int(ksys_semget(IPC_KEY_PRIVATE, 3, 0600));
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(do_semtimedop(a, user_ops({{0, 1, SEM_UNDO}}), 1, nullptr), 0);
        EXPECT_EQ(do_semtimedop(b, user_ops({{2, 4, SEM_UNDO}}), 1, nullptr), 0);
        EXPECT_EQ(do_semtimedop(b, user_ops({{2, 1, 0}}), 1, nullptr), 0);
        EXPECT_EQ(ksys_semctl(a, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
        // A new array may take the removed one's index; its identifier differs.
        int c = int(ksys_semget(IPC_KEY_PRIVATE, 1, 0600));
        ASSERT_GE(c, 0);
        exit_sem(current);
        EXPECT_EQ(semval(b, 2), 1);
        EXPECT_EQ(semval(c, 0), 0);
        EXPECT_EQ(ksys_semctl(b, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
        EXPECT_EQ(ksys_semctl(c, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
    });
}

// A namespace's last put frees its arrays and its segments (one attached, removed and detached
// before); leaving it applies and frees the undo records the task holds for 20 of the arrays,
// and their list.
TEST(ipc, the_last_namespace_put_frees_every_array_and_segment)
{
    run([] {
        for (int round = 0; round < 4; round++) {
            long before = settled_kmalloc_uncached();
            nsproxy *home = current->nsproxy;
            get_nsproxy(home);
            ASSERT_EQ(ksys_unshare(CLONE_NEW_IPC_NS), 0);
            ipc_namespace *ns = current->nsproxy->ipc_ns;
            ASSERT_NE(ns, &init_ipc_ns);
            for (int i = 0; i < 300; i++) {
                long id = ksys_semget(i % 2 ? IPC_KEY_PRIVATE : 0x20000 + i, 1 + i % 300, IPC_GET_CREATE | 0600);
                ASSERT_GE(id, 0) << i;
                if (i < 20)
                    ASSERT_EQ(do_semtimedop(int(id), user_ops({{0, 1, SEM_UNDO}}), 1, nullptr), 0);
            }
            for (int i = 0; i < 8; i++) {
                long id = ksys_shmget(i % 2 ? IPC_KEY_PRIVATE : 0x30000 + i, 4096 * (1 + i), IPC_GET_CREATE | 0600);
                ASSERT_GE(id, 0) << i;
                if (i == 3) {
                    // Attached, removed, detached: freed at the detach.
                    void *st = test_user::place(nullptr, 128);
                    {
                        user_mm um;
                        um.use();
                        unsigned long addr = 0;
                        ASSERT_EQ(do_shmat(int(id), 0, 0, &addr, 4096), 0);
                        EXPECT_EQ(ksys_shmctl(int(id), IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
                        EXPECT_EQ(ksys_shmctl(int(id), IPC_CMD_STAT, st, IPC_RECORD_64), 0);
                        EXPECT_EQ(ksys_shmdt(addr), 0);
                    }
                    // The attachment file's last put, as at the return to user mode.
                    task_work_run();
                    EXPECT_EQ(ksys_shmctl(int(id), IPC_CMD_STAT, st, IPC_RECORD_64), -EINVAL);
                }
            }
            EXPECT_EQ(ns->used_sems, 300 * 301 / 2);
            EXPECT_EQ(ns->shm_tot, 1u + 2 + 3 + 5 + 6 + 7 + 8);
            ASSERT_NE(current->sysvsem, nullptr);
            // As unshare and setns do.
            ipc_leave_namespace(current);
            EXPECT_EQ(current->sysvsem, nullptr);
            switch_task_namespaces(current, home);
            EXPECT_EQ(ksys_semget(0x20000, 0, 0), -ENOENT);
            EXPECT_EQ(ksys_shmget(0x30000, 0, 0), -ENOENT);
            // The namespace's release and the backing files' final puts run from work items.
            kthread_test::let_others_run();
            flush_workqueue(system_wq);
            flush_delayed_fput(); // the backing files put from the release work
            if (round >= 1)
                EXPECT_EQ(settled_kmalloc_uncached(), before) << round;
        }
    });
}

// Bad input: operations and records at bad addresses change nothing, values above the maximum
// are refused whole, hostile attach addresses and sizes map nothing.
TEST(ipc, bad_semaphore_and_shared_memory_input)
{
    run([] {
        int id = int(ksys_semget(IPC_KEY_PRIVATE, 3, 0600));
        ASSERT_GE(id, 0);
        u16 vals[3] = {1, 2, 3};
        ASSERT_EQ(ksys_semctl(id, 0, SEM_CMD_SETALL, uintptr_t(test_user::place(vals, sizeof vals)), IPC_RECORD_64), 0);
        void *kernel_buf = reinterpret_cast<void *>(uintptr_t(user_addr_limit) + 0x1000);
        void *unmapped = test_user::unmapped();
        u16 big[3] = {4, 32768, 5};
        void *big_vals = test_user::place(big, sizeof big);
        // The second operation past the end of the mapping.
        sembuf_record one = {0, 1, 0};
        void *short_ops = test_user::place(&one, sizeof one, true);
        int shm = int(ksys_shmget(IPC_KEY_PRIVATE, 8192, 0600));
        ASSERT_GE(shm, 0);
        unsigned long addr = 0;
        struct {
            const char *what;
            long got;
            long want;
        } cases[] = {
            {"operations in kernel memory", do_semtimedop(id, kernel_buf, 1, nullptr), -EFAULT},
            {"operations in unmapped memory", do_semtimedop(id, unmapped, 1, nullptr), -EFAULT},
            {"operations past the mapping", do_semtimedop(id, short_ops, 2, nullptr), -EFAULT},
            {"a timeout in kernel memory", ksys_semtimedop(id, short_ops, 1, kernel_buf), -EFAULT},
            {"501 operations", do_semtimedop(id, unmapped, 501, nullptr), -E2BIG},
            {"no operations", do_semtimedop(id, short_ops, 0, nullptr), -EINVAL},
            {"a negative identifier", do_semtimedop(-1, short_ops, 1, nullptr), -EINVAL},
            {"a stale sequence", do_semtimedop(id + 32768, short_ops, 1, nullptr), -EINVAL},
            {"setall above the maximum", ksys_semctl(id, 0, SEM_CMD_SETALL, uintptr_t(big_vals), IPC_RECORD_64), -ERANGE},
            {"setall from kernel memory", ksys_semctl(id, 0, SEM_CMD_SETALL, uintptr_t(kernel_buf), IPC_RECORD_64), -EFAULT},
            {"getall into kernel memory", ksys_semctl(id, 0, SEM_CMD_GETALL, uintptr_t(kernel_buf), IPC_RECORD_64), -EFAULT},
            {"stat into unmapped memory", ksys_semctl(id, 0, IPC_CMD_STAT, uintptr_t(unmapped), IPC_RECORD_64), -EFAULT},
            {"set from unmapped memory", ksys_semctl(id, 0, IPC_CMD_SET, uintptr_t(unmapped), IPC_RECORD_64), -EFAULT},
            {"getval of semaphore 3", ksys_semctl(id, 3, SEM_CMD_GETVAL, 0, IPC_RECORD_64), -EINVAL},
            {"getval of semaphore -1", ksys_semctl(id, -1, SEM_CMD_GETVAL, 0, IPC_RECORD_64), -EINVAL},
            {"an unknown command", ksys_semctl(id, 0, 21, 0, IPC_RECORD_64), -EINVAL},
            {"an array of 32001", ksys_semget(IPC_KEY_PRIVATE, 32001, 0600), -EINVAL},
            {"a negative count", ksys_semget(IPC_KEY_PRIVATE, -1, 0600), -EINVAL},
            {"a segment of 0 bytes", ksys_shmget(IPC_KEY_PRIVATE, 0, 0600), -EINVAL},
            {"a segment near 4 GiB", ksys_shmget(IPC_KEY_PRIVATE, 0xfffff001ul, 0600), -EINVAL},
            {"stat into kernel memory", ksys_shmctl(shm, IPC_CMD_STAT, kernel_buf, IPC_RECORD_64), -EFAULT},
            {"info into kernel memory", ksys_shmctl(shm, IPC_CMD_INFO, kernel_buf, 0), -EFAULT},
            {"set from unmapped memory", ksys_shmctl(shm, IPC_CMD_SET, unmapped, IPC_RECORD_64), -EFAULT},
            {"a negative command", ksys_shmctl(shm, -1, nullptr, IPC_RECORD_64), -EINVAL},
            {"the multiplexer's operation 25", ksys_ipc(25, 0, 0, 0, nullptr, 0), -ENOSYS},
            {"semctl through it without a pointer", ksys_ipc(3, id, 0, 16, nullptr, 0), -EINVAL},
        };
        for (auto &c : cases)
            EXPECT_EQ(c.got, c.want) << c.what;
        {
            user_mm um;
            um.use();
            struct {
                const char *what;
                long got;
            } attach_cases[] = {
                {"attach in kernel space", do_shmat(shm, uintptr_t(user_addr_limit), 0, &addr, 4096)},
                {"attach replacing kernel space", do_shmat(shm, uintptr_t(user_addr_limit), SHM_REPLACE, &addr, 4096)},
                {"attach over the top", do_shmat(shm, 0xfffff000ul, 0, &addr, 4096)},
                {"attach replacing over the top", do_shmat(shm, 0xfffff000ul, SHM_REPLACE, &addr, 4096)},
                {"attach unaligned", do_shmat(shm, 0x10000001ul, 0, &addr, 4096)},
                {"detach unaligned", ksys_shmdt(0x10000001ul)},
                {"detach kernel space", ksys_shmdt(uintptr_t(user_addr_limit))},
                {"detach at the top", ksys_shmdt(0xfffff000ul)},
                {"detach where nothing is attached", ksys_shmdt(0x10000000ul)},
            };
            for (auto &c : attach_cases)
                EXPECT_TRUE(c.got == -EINVAL || c.got == -ENOMEM) << c.what << ": " << c.got;
            EXPECT_EQ(um.mm.map_count, 0);
        }
        u16 got[3] = {};
        void *out = test_user::place(nullptr, sizeof got);
        ASSERT_EQ(ksys_semctl(id, 0, SEM_CMD_GETALL, uintptr_t(out), IPC_RECORD_64), 0);
        std::memcpy(got, test_user::read(out, sizeof got).data(), sizeof got);
        EXPECT_EQ(got[0], 1);
        EXPECT_EQ(got[1], 2);
        EXPECT_EQ(got[2], 3);
        void *st = test_user::place(nullptr, sizeof(shmid64_record));
        ASSERT_EQ(ksys_shmctl(shm, IPC_CMD_STAT, st, IPC_RECORD_64), 0);
        shmid64_record rec;
        std::memcpy(&rec, test_user::read(st, sizeof rec).data(), sizeof rec);
        EXPECT_EQ(rec.shm_nattch, 0u);
        EXPECT_EQ(ksys_shmctl(shm, IPC_CMD_REMOVE, nullptr, IPC_RECORD_64), 0);
        EXPECT_EQ(ksys_semctl(id, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
    });
}

namespace {

sem_array *array_of(int id)
{
    rcu_read_guard rcu;
    sem_array *sma = sem_obtain_object_check(&init_ipc_ns, id);
    EXPECT_FALSE(IS_ERR(sma));
    return sma;
}

unsigned global_lock_count(sem_array *sma) { return READ_ONCE(sma->use_global_lock); }

// The lock a simple operation on the semaphore takes: its number (the semaphore's lock) or -1
// (the object lock), dropped again as the operation call drops it.
int simple_lock_of(sem_array *sma, int semnum)
{
    rcu_read_guard rcu;
    sembuf_k op = {u16(semnum), 1, 0};
    int locknum = sem_lock(sma, &op, 1);
    sem_unlock(sma, locknum);
    return locknum;
}

// A process sleeping in one operation vector, as a program would: its own user memory holds
// the vector; result is 1 until the call returned.
struct sleeper {
    std::vector<sembuf_record> ops;
    int id;
    long result = 1;
    task_struct *task = nullptr;
    int tgid = 0;

    static int body(void *arg)
    {
        auto *s = static_cast<sleeper *>(arg);
        void *uops = user_ops(s->ops);
        WRITE_ONCE(s->result, do_semtimedop(s->id, uops, unsigned(s->ops.size()), nullptr));
        do_exit(0);
    }
    // Starts it and waits until it sleeps in the call.
    void start(int semid, std::vector<sembuf_record> v)
    {
        id = semid;
        ops = std::move(v);
        task = test_user_task(body, this, "semop");
        ASSERT_NE(task, nullptr);
        tgid = task_tgid_nr(task);
        while (!(READ_ONCE(task->state) & TASK_INTERRUPTIBLE) && READ_ONCE(result) == 1)
            schedule_timeout_uninterruptible(1);
        ASSERT_EQ(READ_ONCE(result), 1) << "the vector did not wait";
    }
    long pid() const { return tgid; }
    bool asleep() const { return READ_ONCE(result) == 1; }
    // Waits for the end of a woken sleeper and reaps it: its call's result.
    long finish()
    {
        while (!test_kthread_ended(task))
            schedule_timeout_uninterruptible(1);
        kernel_wait4(task->pid, nullptr, 0, nullptr);
        put_task_struct(task);
        task = nullptr;
        return result;
    }
};

// An operation vector of the current task, through one page of its user memory placed once
// (placements are not given back).
long op(int id, std::vector<sembuf_record> v)
{
    static task_struct *owner = nullptr;
    static unsigned long owner_pgdir = 0;
    static void *page = nullptr;
    if (owner != current || owner_pgdir != current->thread.pgdir) {
        page = test_user::place(nullptr, 4096);
        owner = current;
        owner_pgdir = current->thread.pgdir;
    }
    test_user::write(page, v.data(), v.size() * sizeof(sembuf_record));
    return do_semtimedop(id, page, unsigned(v.size()), nullptr);
}

} // namespace

// A new array starts in global mode; every global unlock counts the hysteresis down, and at 0
// simple operations take their semaphore's lock.  A complex operation puts the array back in
// global mode for as many unlocks; while one is queued the count stands still, simple
// operations that must wait join the global queue, and they go back to their semaphore's
// queue once no complex operation is left.
TEST(ipc, semaphore_lock_switch_and_its_hysteresis)
{
    run([] {
        int id = int(ksys_semget(IPC_KEY_PRIVATE, 3, 0600));
        ASSERT_GE(id, 0);
        sem_array *sma = array_of(id);
        // The creation's own unlock counted one.
        EXPECT_EQ(global_lock_count(sma), unsigned(USE_GLOBAL_LOCK_HYSTERESIS - 1));
        for (unsigned left = USE_GLOBAL_LOCK_HYSTERESIS - 1; left > 0; left--) {
            EXPECT_EQ(global_lock_count(sma), left);
            EXPECT_EQ(op(id, {{0, 1, 0}}), 0);
            EXPECT_EQ(global_lock_count(sma), left - 1);
        }
        EXPECT_EQ(simple_lock_of(sma, 0), 0);
        EXPECT_EQ(simple_lock_of(sma, 2), 2);
        EXPECT_EQ(op(id, {{2, 1, 0}}), 0);
        EXPECT_EQ(global_lock_count(sma), 0u);
        EXPECT_EQ(semval(id, 0), long(USE_GLOBAL_LOCK_HYSTERESIS - 1));

        // A complex operation: global mode again, for the hysteresis' count of unlocks (its own
        // unlock the first).
        EXPECT_EQ(op(id, {{0, -1, 0}, {1, 1, 0}}), 0);
        EXPECT_EQ(global_lock_count(sma), unsigned(USE_GLOBAL_LOCK_HYSTERESIS - 1));
        EXPECT_EQ(simple_lock_of(sma, 1), -1); // a simple operation's global unlock counts too
        EXPECT_EQ(global_lock_count(sma), unsigned(USE_GLOBAL_LOCK_HYSTERESIS - 2));

        // A complex operation that waits: the count stands still whatever the simple operations.
        ASSERT_EQ(ksys_semctl(id, 0, SEM_CMD_SETVAL, 0, IPC_RECORD_64), 0);
        ASSERT_EQ(ksys_semctl(id, 1, SEM_CMD_SETVAL, 0, IPC_RECORD_64), 0);
        sleeper complex, simple;
        complex.start(id, {{0, -1, 0}, {1, 1, 0}});
        EXPECT_EQ(sma->complex_count, 1);
        for (int i = 0; i < 2 * USE_GLOBAL_LOCK_HYSTERESIS; i++)
            EXPECT_EQ(op(id, {{2, 1, 0}}), 0);
        EXPECT_EQ(global_lock_count(sma), unsigned(USE_GLOBAL_LOCK_HYSTERESIS));
        EXPECT_EQ(simple_lock_of(sma, 2), -1);
        // A simple operation that must wait joins the global altering queue, behind it.
        simple.start(id, {{1, -2, 0}});
        EXPECT_TRUE(list_empty(&sma->sems[1].pending_alter));
        ASSERT_FALSE(list_empty(&sma->pending_alter));
        EXPECT_EQ(list_last_entry(&sma->pending_alter, &sem_queue::list)->nsops, 1);

        // The complex operation completes: the simple one goes back to its semaphore's queue and
        // the count goes on.
        EXPECT_EQ(op(id, {{0, 1, 0}}), 0);
        EXPECT_EQ(complex.finish(), 0);
        EXPECT_EQ(sma->complex_count, 0);
        EXPECT_TRUE(simple.asleep());
        EXPECT_TRUE(list_empty(&sma->pending_alter));
        ASSERT_FALSE(list_empty(&sma->sems[1].pending_alter));
        EXPECT_EQ(list_first_entry(&sma->sems[1].pending_alter, &sem_queue::list)->sops[0].sem_op, -2);
        EXPECT_EQ(global_lock_count(sma), unsigned(USE_GLOBAL_LOCK_HYSTERESIS - 1));
        for (int i = 0; i < USE_GLOBAL_LOCK_HYSTERESIS - 1; i++)
            EXPECT_EQ(op(id, {{2, 1, 0}}), 0);
        EXPECT_EQ(global_lock_count(sma), 0u);
        EXPECT_EQ(simple_lock_of(sma, 1), 1);
        // Woken from its semaphore's queue under that semaphore's lock.
        EXPECT_EQ(op(id, {{1, 1, 0}}), 0);
        EXPECT_EQ(simple.finish(), 0);
        EXPECT_EQ(semval(id, 1), 0);
        EXPECT_EQ(ksys_semctl(id, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
    });
}

// After a change the pending operations are tried in queue order (a semaphore's own queue
// stops at 0); a completion tries the wait-for-zero queues of its semaphores, and the scan
// starts again after a complex completion or while the global queue holds operations.  The
// semaphore's pid is the process whose operation was applied last.
TEST(ipc, smart_update_wakes_in_queue_order_and_restarts)
{
    run([] {
        int id = int(ksys_semget(IPC_KEY_PRIVATE, 3, 0600));
        ASSERT_GE(id, 0);
        auto set = [&](int num, int val) { ASSERT_EQ(ksys_semctl(id, num, SEM_CMD_SETVAL, val, IPC_RECORD_64), 0); };
        auto pid_of = [&](int num) { return ksys_semctl(id, num, SEM_CMD_GETPID, 0, IPC_RECORD_64); };

        // Queue order on one semaphore: +3 lets the first two through and stops at 0.
        {
            sleeper a, b, c;
            a.start(id, {{0, -1, 0}});
            b.start(id, {{0, -2, 0}});
            c.start(id, {{0, -1, 0}});
            EXPECT_EQ(op(id, {{0, 3, 0}}), 0);
            EXPECT_EQ(a.finish(), 0);
            EXPECT_EQ(b.finish(), 0);
            EXPECT_TRUE(c.asleep());
            EXPECT_EQ(pid_of(0), b.pid());
            EXPECT_EQ(semval(id, 0), 0);
            EXPECT_EQ(op(id, {{0, 1, 0}}), 0);
            EXPECT_EQ(c.finish(), 0);
            EXPECT_EQ(pid_of(0), c.pid());
        }
        // A complex completion that leaves a semaphore at 0 completes its waiter for zero,
        // after it.
        {
            set(1, 1);
            sleeper zero, complex;
            zero.start(id, {{1, 0, 0}});
            complex.start(id, {{2, -1, 0}, {1, -1, 0}});
            EXPECT_EQ(op(id, {{2, 1, 0}}), 0);
            EXPECT_EQ(complex.finish(), 0);
            EXPECT_EQ(zero.finish(), 0);
            EXPECT_EQ(pid_of(1), zero.pid());
            EXPECT_EQ(pid_of(2), complex.pid());
        }
        // A complex completion restarts the scan: the simple operation ahead of it in the
        // global queue, blocked before, completes after it.
        {
            set(0, 0);
            set(1, 0);
            sleeper simple, complex;
            simple.start(id, {{1, -1, 0}});
            complex.start(id, {{0, -1, 0}, {1, 1, 0}});
            EXPECT_EQ(op(id, {{0, 1, 0}}), 0);
            EXPECT_EQ(complex.finish(), 0);
            EXPECT_EQ(simple.finish(), 0);
            EXPECT_EQ(pid_of(1), simple.pid());
            EXPECT_EQ(semval(id, 0), 0);
            EXPECT_EQ(semval(id, 1), 0);
        }
        // A simple completion restarts it while the global queue holds operations: the complex
        // one ahead, waiting for 0, completes once the simple one took the value there.
        {
            set(0, 0);
            set(1, 1);
            sleeper complex, simple;
            complex.start(id, {{0, 1, 0}, {1, 0, 0}});
            simple.start(id, {{1, -2, 0}});
            EXPECT_EQ(op(id, {{1, 1, 0}}), 0);
            EXPECT_EQ(simple.finish(), 0);
            EXPECT_EQ(complex.finish(), 0);
            EXPECT_EQ(pid_of(1), complex.pid());
            EXPECT_EQ(semval(id, 0), 1);
            EXPECT_EQ(semval(id, 1), 0);
        }
        EXPECT_EQ(ksys_semctl(id, 0, IPC_CMD_REMOVE, 0, IPC_RECORD_64), 0);
    });
}
