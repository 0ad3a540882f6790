// Task statistics on the booted kernel: the "TASKSTATS" family's record of a task with known
// times, faults, switches, sizes and I/O counts; the memory integrals; exit notifications to
// listeners (two sockets, a closed one, single- and multi-threaded processes and the process
// record's lifetime); pid and thread-group requests; and a table of malformed requests.
#include "net/genl_env.h"

#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <vorel/exit.h>
#include <vorel/kernel_stat.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>
#include <vorel/pid_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/taskstats.h>
#include <vorel/timekeeping.h>
#include <vorel/workqueue.h>

namespace {

using namespace vorel;
using namespace genl_test;

void ensure_taskstats()
{
    static bool done;
    if (!done) {
        done = true;
        ASSERT_EQ(taskstats_init(), 0);
    }
}

struct taskstats_fixture : genl_env {
    void SetUp() override
    {
        genl_env::SetUp();
        ensure_taskstats();
    }
};

u16 fam;

u32 port_of(int fd)
{
    int err = 0;
    socket *s = sockfd_lookup(fd, &err);
    if (!s)
        return 0;
    u32 port = nlk_sk(s->sk)->key.portid;
    fput(s->file);
    return port;
}

// A task statistics socket: the family resolved once.
int ts_socket()
{
    int fd = genl_socket();
    if (!fam)
        fam = family_id(fd, TASKSTATS_GENL_NAME);
    return fd;
}

request ts_request(u16 flags = NLM_F_REQUEST | NLM_F_ACK, u8 cmd = TASKSTATS_CMD_GET)
{
    return request(fam, flags, cmd);
}

// The acknowledgement's error of a request.
int ack_error(int fd, const request &r)
{
    std::string m = ask(fd, r);
    return m.empty() ? 1000 : ack_of(m).error;
}

int reg(int fd, const char *list, u16 attr = TASKSTATS_CMD_ATTR_REGISTER_CPUMASK)
{
    request r = ts_request();
    r.str(attr, list);
    return ack_error(fd, r);
}

// The nest of a notification or reply: its id and record.
struct aggregate {
    bool present = false;
    u32 id = 0;
    taskstats ts{};
};
aggregate nest_of(const std::string &m, u16 nest)
{
    aggregate a;
    auto top = genl_attrs(m);
    auto it = top.find(nest);
    if (it == top.end())
        return a;
    auto inner = parse(it->second);
    u16 id_type = nest == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
    auto id = inner.find(id_type);
    auto st = inner.find(TASKSTATS_TYPE_STATS);
    if (id == inner.end() || st == inner.end() || st->second.size() != sizeof(taskstats))
        return a;
    a.present = true;
    a.id = as_u32(id->second);
    std::memcpy(&a.ts, st->second.data(), sizeof(taskstats));
    return a;
}

// The reply to a pid (or thread-group) request.
std::string ask_id(int fd, u16 attr, u32 id)
{
    request r = ts_request(NLM_F_REQUEST);
    r.u32_attr(attr, id);
    return ask(fd, r);
}

// A user task of a new process that sleeps until told to end (or to start a thread), then exits.
struct subject {
    task_struct *t = nullptr;
    bool stop = false;
    int code = 0;
    static int fn(void *arg)
    {
        auto *s = static_cast<subject *>(arg);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (READ_ONCE(s->stop))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        do_exit(s->code);
    }
    bool start(const char *name = "ts-subject", bool thread = false)
    {
        t = test_user_task(fn, this, name, thread);
        return t;
    }
    void end()
    {
        WRITE_ONCE(stop, true);
        wake_up_process(t);
        for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(test_kthread_ended(t));
        put_task_struct(t);
        t = nullptr;
    }
};

// An address space of ten pages, three of them resident, lent to a sleeping task (which never
// touches it) until given back, which must come before the task exits.
struct lent_mm {
    user_mm um;
    task_struct *t;
    explicit lent_mm(task_struct *task) : t(task)
    {
        um.add(0x10000000, 0x10000000 + 10 * PAGE_SIZE, VM_READ | VM_WRITE);
        add_mm_counter(&um.mm, MM_ANONPAGES, 3);
        t->mm = &um.mm;
    }
    void give_back()
    {
        if (t) {
            t->mm = nullptr;
            add_mm_counter(&um.mm, MM_ANONPAGES, -3);
            t = nullptr;
        }
    }
    ~lent_mm() { give_back(); }
};

// Lets a few ticks pass so that exiting tasks finish.
void settle()
{
    for (int i = 0; i < 5; i++)
        schedule_timeout_uninterruptible(1);
}

TEST_F(taskstats_fixture, the_record_of_a_task_holds_its_fields_in_their_units)
{
    cred_test::as_process1([] {
        int fd = ts_socket();
        ASSERT_NE(fam, 0);
        subject s;
        ASSERT_TRUE(s.start());
        settle();
        task_struct *t = s.t;
        lent_mm lent(t);
        mm_struct *mm = t->mm;
        ASSERT_EQ(mm->total_vm, 10u);
        // Known values on the sleeping task.
        t->utime = 2500999;
        t->stime = 1000999;
        t->acct_timexpd = t->utime + t->stime;
        t->min_flt = 7;
        t->maj_flt = 3;
        t->voluntary_switches = 11;
        t->involuntary_switches = 4;
        t->static_prio = 115;
        t->flags |= PF_SUPERPRIV | PF_DUMPCORE | PF_SIGNALED;
        t->exit_code = 0x55;
        t->ioac = {5000, 1023, 2047, 3, 9 * 1024 + 5, 123456, 4096};
        t->acct_rss_mem1 = 1000000;
        t->acct_vm_mem1 = 250001;
        unsigned long saved_hw_rss = mm->hiwater_rss, saved_hw_vm = mm->hiwater_vm;
        mm->hiwater_rss = 0x40000001; // pages: 4 KiB each overflows 32 bits
        mm->hiwater_vm = 5;              // below the current size, which counts
        u64 real_before = u64(ktime_get_real_seconds());
        u64 mono_before = ktime_get_ns();

        std::string m = ask_id(fd, TASKSTATS_CMD_ATTR_PID, u32(t->pid));
        u64 mono_after = ktime_get_ns();
        u64 real_after = u64(ktime_get_real_seconds());
        mm->hiwater_rss = saved_hw_rss;
        mm->hiwater_vm = saved_hw_vm;
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(header(m).nlmsg_type, fam);
        EXPECT_EQ(genl_cmd(m), TASKSTATS_CMD_NEW);
        aggregate a = nest_of(m, TASKSTATS_TYPE_AGGR_PID);
        ASSERT_TRUE(a.present);
        EXPECT_EQ(a.id, u32(t->pid));
        const taskstats &ts = a.ts;
        struct row {
            const char *field;
            u64 got, want;
        } rows[] = {
            {"version", ts.version, 17},
            {"exit_code (not exiting)", ts.exit_code, 0},
            // Forked without exec on a leader, super-user, core, signal; 0x20 only at exit.
            {"acct_flags", ts.acct_flags, 0x01 | 0x02 | 0x08 | 0x10},
            {"nice -5 as a byte", ts.nice, 0xfb},
            {"sched_policy", ts.sched_policy, 0},
            {"uid", ts.uid, 0},
            {"gid", ts.gid, 0},
            {"pid", ts.pid, u64(t->pid)},
            {"tgid", ts.tgid, u64(t->pid)},
            {"ppid", ts.ppid, u64(current->tgid)},
            {"user_us", ts.user_us, 2500},
            {"system_us", ts.system_us, 1000},
            {"user_scaled_us", ts.user_scaled_us, 2500},
            {"system_scaled_us", ts.system_scaled_us, 1000},
            {"minor_faults", ts.minor_faults, 7},
            {"major_faults", ts.major_faults, 3},
            {"voluntary_switches", ts.voluntary_switches, 11},
            {"involuntary_switches", ts.involuntary_switches, 4},
            // integral * 4096 / 1024000
            {"core_mem", ts.core_mem, 4000},
            {"virt_mem", ts.virt_mem, 1000},
            {"hiwater_rss_kb (32 bits)", ts.hiwater_rss_kb, 4},
            {"hiwater_vm_kb", ts.hiwater_vm_kb, 40},
            {"read_chars", ts.read_chars, 4096},
            {"write_chars", ts.write_chars, 0},
            {"read_syscalls", ts.read_syscalls, 1024},
            {"write_syscalls", ts.write_syscalls, 0},
            {"read_bytes", ts.read_bytes, 9216},
            {"write_bytes", ts.write_bytes, 122880},
            {"cancelled_write_bytes", ts.cancelled_write_bytes, 4096},
            {"exe_dev (no executable)", ts.exe_dev, 0},
            {"exe_inode", ts.exe_inode, 0},
            {"begin_time32 = begin_time", ts.begin_time32, u64(ts.begin_time)},
        };
        for (const row &r : rows)
            EXPECT_EQ(r.got, r.want) << r.field;
        EXPECT_STREQ(ts.comm, "ts-subject");
        for (size_t i = std::strlen("ts-subject"); i < sizeof(ts.comm); i++)
            EXPECT_EQ(ts.comm[i], 0) << "comm byte " << i;
        // Elapsed times between the two readings of the clock around the request.
        EXPECT_GE(ts.elapsed_us, (mono_before - t->start_time) / 1000);
        EXPECT_LE(ts.elapsed_us, (mono_after - t->start_time) / 1000);
        EXPECT_EQ(ts.group_elapsed_us, ts.elapsed_us);
        EXPECT_GE(ts.begin_time, s64(real_before) - s64(ts.elapsed_us / 1000000) - 1);
        EXPECT_LE(ts.begin_time, s64(real_after));
        // Delay accounting is not kept.
        for (u64 v : ts.delay_a)
            EXPECT_EQ(v, 0u);
        for (u64 v : ts.delay_d)
            EXPECT_EQ(v, 0u);
        t->flags &= ~(PF_SUPERPRIV | PF_DUMPCORE | PF_SIGNALED);
        lent.give_back();
        s.end();
        close_now(fd);
    });
}

TEST_F(taskstats_fixture, fields_follow_exit_leadership_namespaces_and_the_pid)
{
    cred_test::as_process1([] {
        subject s, th;
        ASSERT_TRUE(s.start());
        // A thread of the caller's process: not a leader.
        ASSERT_TRUE(th.start("ts-thread", true));
        settle();
        taskstats ts{};
        bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, th.t);
        EXPECT_EQ(ts.acct_flags & TS_AFORK, 0) << "forked-not-exec'd is a leader's";
        EXPECT_EQ(ts.tgid, u32(current->tgid));
        EXPECT_EQ(ts.pid, u32(th.t->pid));

        // exit_code only while exiting.
        s.t->exit_code = 0x1234;
        s.t->flags |= PF_EXITING;
        ts = {};
        bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, s.t);
        s.t->flags &= ~PF_EXITING;
        EXPECT_EQ(ts.exit_code, 0x1234u);
        EXPECT_EQ(ts.acct_flags & TS_AFORK, TS_AFORK);

        // Ids in the requester's user namespace: kuid 0 is 5 in one map, unmapped in another.
        user_namespace *shifted = cred_test::make_userns(&init_user_ns, 0, {5, 0, 1});
        user_namespace *elsewhere = cred_test::make_userns(&init_user_ns, 0, {0, 100000, 65536});
        ts = {};
        bacct_add_tsk(shifted, &init_pid_ns, &ts, s.t);
        EXPECT_EQ(ts.uid, 5u);
        EXPECT_EQ(ts.gid, 5u);
        ts = {};
        bacct_add_tsk(elsewhere, &init_pid_ns, &ts, s.t);
        EXPECT_EQ(ts.uid, 65534u);
        EXPECT_EQ(ts.gid, 65534u);
        put_user_ns(shifted);
        put_user_ns(elsewhere);

        // Once the task's pid is gone there is no parent to name.
        pid *saved = s.t->thread_pid;
        WRITE_ONCE(s.t->thread_pid, nullptr);
        ts = {};
        bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, s.t);
        WRITE_ONCE(s.t->thread_pid, saved);
        EXPECT_EQ(ts.ppid, 0u);

        // A start after 2106 no longer fits the 32-bit field; the 64-bit one stays exact.
        timespec64 saved_now = {ktime_get_real_seconds(), 0};
        timespec64 late = {s64(0x100000000ll) + 1000, 0};
        ASSERT_EQ(do_settimeofday64(&late), 0);
        ts = {};
        bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, s.t);
        ASSERT_EQ(do_settimeofday64(&saved_now), 0);
        EXPECT_EQ(ts.begin_time32, 0xffffffffu);
        EXPECT_GE(ts.begin_time, s64(0x100000000ll) + 1000 - 1 - s64(ts.elapsed_us / 1000000));
        EXPECT_LE(ts.begin_time, s64(0x100000000ll) + 1001);

        th.end();
        s.end();
    });
}

TEST_F(taskstats_fixture, integrals_grow_per_tick_of_cpu_time_for_tasks_with_an_address_space)
{
    cred_test::as_process1([] {
        subject s;
        ASSERT_TRUE(s.start());
        settle();
        task_struct *t = s.t;
        lent_mm lent(t);
        const u64 rss = 3, vm = 10;
        ASSERT_EQ(get_mm_rss(t->mm), rss);
        ASSERT_EQ(t->mm->total_vm, vm);
        struct step {
            const char *what;
            u64 utime, stime;
            u64 delta; // charged, 0: nothing
        } steps[] = {
            {"half a tick: nothing", 300000, 200000, 0},
            {"one tick", 600000, 400000, 1000000},
            {"0.9 ms more: nothing", 1500000, 400000, 0},
            {"2.5 ms more", 3000000, 500000, 2500000},
        };
        acct_clear_integrals(t);
        u64 rss_mem = 0, vm_mem = 0;
        for (const step &st : steps) {
            __acct_update_integrals(t, st.utime, st.stime);
            rss_mem += st.delta * rss / 1024;
            vm_mem += st.delta * vm / 1024;
            EXPECT_EQ(t->acct_rss_mem1, rss_mem) << st.what;
            EXPECT_EQ(t->acct_vm_mem1, vm_mem) << st.what;
        }
        EXPECT_EQ(t->acct_timexpd, 3500000u);

        // The tick's user charge updates them from the task's own times.
        acct_clear_integrals(t);
        t->utime = 0;
        t->stime = 0;
        account_user_time(t, 1000000);
        EXPECT_EQ(t->acct_rss_mem1, 1000000 * rss / 1024);
        account_system_index_time(t, 1000000, CPUTIME_SYSTEM);
        EXPECT_EQ(t->acct_vm_mem1, 2 * (1000000 * vm / 1024));

        // A child starts from zero whatever its parent holds.
        current->acct_rss_mem1 = current->acct_vm_mem1 = current->acct_timexpd = 12345;
        subject c;
        ASSERT_TRUE(c.start("ts-child"));
        acct_clear_integrals(current);
        EXPECT_EQ(c.t->acct_rss_mem1 + c.t->acct_vm_mem1 + c.t->acct_timexpd, 0u);
        c.end();
        lent.give_back();
        s.end();

        // Kernel threads never change; nor do tasks without an address space.
        task_struct *k = test_kthread([](void *) -> int {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule();
            do_exit(0);
        }, nullptr, true, "ts-kthread");
        ASSERT_NE(k, nullptr);
        settle();
        __acct_update_integrals(k, 5000000, 0);
        EXPECT_EQ(k->acct_rss_mem1 + k->acct_vm_mem1 + k->acct_timexpd, 0u);
        k->flags &= ~PF_KTHREAD;
        __acct_update_integrals(k, 5000000, 0);
        k->flags |= PF_KTHREAD;
        EXPECT_EQ(k->acct_rss_mem1 + k->acct_vm_mem1 + k->acct_timexpd, 0u);
        wake_up_process(k);
        for (int i = 0; i < 1000 && !test_kthread_ended(k); i++)
            schedule_timeout_uninterruptible(1);
        put_task_struct(k);
    });
}

TEST_F(taskstats_fixture, listeners_get_one_message_per_exit_and_closed_ones_are_dropped)
{
    cred_test::as_process1([] {
        // a first: it gets the process's own port, which a later socket can get again.
        int a = ts_socket(), b = ts_socket(), quiet = ts_socket();
        // No listener: an exit sends nothing.
        {
            subject s;
            ASSERT_TRUE(s.start());
            s.end();
            settle();
            EXPECT_EQ(recv_one(quiet), "");
        }
        ASSERT_EQ(reg(a, "0"), 0);
        ASSERT_EQ(reg(b, "0"), 0);
        ASSERT_EQ(reg(b, "0"), 0) << "a second registration of a port is ignored";
        u32 seq[2][2] = {};
        for (int round = 0; round < 2; round++) {
            subject s;
            ASSERT_TRUE(s.start());
            int pid = s.t->pid;
            s.end();
            settle();
            int k = 0;
            for (int fd : {a, b}) {
                std::string m = recv_one(fd);
                ASSERT_FALSE(m.empty()) << "socket " << k;
                EXPECT_EQ(header(m).nlmsg_pid, 0u);
                EXPECT_EQ(genl_cmd(m), TASKSTATS_CMD_NEW);
                seq[round][k] = header(m).nlmsg_seq;
                aggregate p = nest_of(m, TASKSTATS_TYPE_AGGR_PID);
                ASSERT_TRUE(p.present);
                EXPECT_EQ(p.id, u32(pid));
                EXPECT_EQ(p.ts.acct_flags & TS_AGROUP, TS_AGROUP);
                EXPECT_FALSE(nest_of(m, TASKSTATS_TYPE_AGGR_TGID).present);
                EXPECT_EQ(recv_one(fd), "") << "one message per exit";
                k++;
            }
            EXPECT_EQ(seq[round][0], seq[round][1]);
        }
        EXPECT_EQ(seq[1][0], seq[0][0] + 1);
        EXPECT_EQ(recv_one(quiet), "");

        // A closed listener is dropped at the first notification it refuses: a new socket that
        // gets its port later hears nothing.
        u32 port = port_of(a);
        close_now(a);
        {
            subject s;
            ASSERT_TRUE(s.start());
            s.end();
            settle();
        }
        EXPECT_FALSE(recv_one(b).empty());
        int again = ts_socket();
        EXPECT_EQ(port_of(again), port) << "the port is the process's again";
        {
            subject s;
            ASSERT_TRUE(s.start());
            s.end();
            settle();
        }
        EXPECT_EQ(recv_one(again), "");
        EXPECT_FALSE(recv_one(b).empty());
        EXPECT_EQ(reg(b, "0", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK), 0);
        {
            subject s;
            ASSERT_TRUE(s.start());
            s.end();
            settle();
        }
        EXPECT_EQ(recv_one(b), "") << "deregistered";
        for (int fd : {quiet, b, again})
            close_now(fd);
    });
}

// A process whose leader starts a thread and lets it exit first.
struct two_threads {
    subject leader;
    subject thread;
    bool started = false;
    static int fn(void *arg)
    {
        auto *p = static_cast<two_threads *>(arg);
        p->thread.start("ts-thread", true);
        WRITE_ONCE(p->started, true);
        return subject::fn(&p->leader);
    }
};

TEST_F(taskstats_fixture, the_last_thread_sends_the_process_record_which_lives_with_the_signal_record)
{
    cred_test::as_process1([] {
        int fd = ts_socket();
        ASSERT_EQ(reg(fd, "0"), 0);
        two_threads p;
        p.leader.t = test_user_task(two_threads::fn, &p, "ts-leader");
        ASSERT_NE(p.leader.t, nullptr);
        for (int i = 0; i < 100 && !READ_ONCE(p.started); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_NE(p.thread.t, nullptr);
        signal_cache *sig = p.leader.t->signal;
        refcount_inc(&sig->sigcnt);
        int leader_pid = p.leader.t->pid, thread_pid = p.thread.t->pid;

        // The thread first: its own record only; the process record is made.
        p.thread.end();
        settle();
        std::string m = recv_one(fd);
        ASSERT_FALSE(m.empty());
        aggregate a = nest_of(m, TASKSTATS_TYPE_AGGR_PID);
        ASSERT_TRUE(a.present);
        EXPECT_EQ(a.id, u32(thread_pid));
        EXPECT_EQ(a.ts.acct_flags & TS_AGROUP, 0);
        EXPECT_FALSE(nest_of(m, TASKSTATS_TYPE_AGGR_TGID).present);
        taskstats *rec = sig->stats;
        ASSERT_NE(rec, nullptr);

        // The request for the live group: the process record plus the leader's times.
        p.leader.t->utime = 3000000;
        p.leader.t->voluntary_switches = 9;
        rec->user_us = 7;
        std::string g = ask_id(fd, TASKSTATS_CMD_ATTR_TGID, u32(leader_pid));
        aggregate ga = nest_of(g, TASKSTATS_TYPE_AGGR_TGID);
        ASSERT_TRUE(ga.present);
        EXPECT_EQ(ga.id, u32(leader_pid));
        EXPECT_EQ(ga.ts.version, 17);
        EXPECT_EQ(ga.ts.user_us, 7u + 3000u);
        EXPECT_GE(ga.ts.voluntary_switches, 9u);
        EXPECT_GT(ga.ts.elapsed_us, 0u);
        rec->user_us = 0;

        // The leader last: its record with 0x20 and the process record, zero but the version.
        p.leader.code = 0x300;
        p.leader.end();
        settle();
        m = recv_one(fd);
        ASSERT_FALSE(m.empty());
        a = nest_of(m, TASKSTATS_TYPE_AGGR_PID);
        ASSERT_TRUE(a.present);
        EXPECT_EQ(a.id, u32(leader_pid));
        EXPECT_EQ(a.ts.acct_flags & TS_AGROUP, TS_AGROUP);
        EXPECT_EQ(a.ts.exit_code, 0x300u);
        aggregate t = nest_of(m, TASKSTATS_TYPE_AGGR_TGID);
        ASSERT_TRUE(t.present);
        EXPECT_EQ(t.id, u32(leader_pid));
        taskstats zero{};
        zero.version = 17;
        EXPECT_EQ(std::memcmp(&t.ts, &zero, sizeof(zero)), 0);

        // The record goes with the signal record: its place is among the next objects the cache
        // hands out (the signal record's may come first when the two caches share slabs).
        for (int round = 0; round < 4; round++) {
            rcu_barrier();
            flush_workqueue(system_wq);
            settle();
        }
        EXPECT_EQ(refcount_read(&sig->sigcnt), 1u);
        EXPECT_EQ(sig->stats, rec);
        put_signal_struct(sig);
        void *next[2] = {kmem_cache_alloc(taskstats_cache, GFP_KERNEL), kmem_cache_alloc(taskstats_cache, GFP_KERNEL)};
        EXPECT_TRUE(next[0] == rec || next[1] == rec) << next[0] << " " << next[1] << " " << rec;
        for (void *o : next)
            kmem_cache_free(taskstats_cache, o);
        EXPECT_EQ(reg(fd, "0", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK), 0);
        close_now(fd);
    });
}

TEST_F(taskstats_fixture, requests_need_rights_and_existing_tasks)
{
    cred_test::as_process1([] {
        int fd = ts_socket();
        // Our own record.
        aggregate self = nest_of(ask_id(fd, TASKSTATS_CMD_ATTR_PID, u32(current->pid)), TASKSTATS_TYPE_AGGR_PID);
        ASSERT_TRUE(self.present);
        EXPECT_EQ(self.ts.pid, u32(current->pid));
        {
            request r = ts_request();
            r.u32_attr(TASKSTATS_CMD_ATTR_PID, 30000);
            EXPECT_EQ(ack_error(fd, r), -ESRCH);
            request g = ts_request();
            g.u32_attr(TASKSTATS_CMD_ATTR_TGID, 30000);
            EXPECT_EQ(ack_error(fd, g), -ESRCH);
        }
        // Without network administration the generic layer refuses command 1.
        cred_test::commit_changed(cred_test::make_unprivileged);
        {
            request r = ts_request();
            r.u32_attr(TASKSTATS_CMD_ATTR_PID, u32(current->pid));
            EXPECT_EQ(ack_error(fd, r), -EPERM);
        }
        cred_test::restore_init_creds();
        close_now(fd);
    });
}

// Runs fn in a new user task (a child process sharing the caller's files and memory) with the
// extra clone flags, and waits for it.
struct in_child {
    int (*fn)(void *);
    void *arg;
    bool done = false;
    static int run(void *self)
    {
        auto *c = static_cast<in_child *>(self);
        c->fn(c->arg);
        WRITE_ONCE(c->done, true);
        do_exit(0);
    }
};
void run_in_child(u64 flags, int (*fn)(void *), void *arg)
{
    in_child c{fn, arg};
    kargs args{};
    args.flags = CLONE_SHARE_VM | CLONE_SHARE_FILES | flags;
    args.exit_signal = SIGCHLD;
    args.name = "ts-ns";
    args.thread_fn = in_child::run;
    args.thread_arg = &c;
    task_struct *p = copy_process(nullptr, 0, -1, &args);
    ASSERT_FALSE(IS_ERR(p)) << PTR_ERR(p);
    get_task_struct(p);
    wake_up_new_task(p);
    for (int i = 0; i < 1000 && !test_kthread_ended(p); i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_TRUE(READ_ONCE(c.done));
    put_task_struct(p);
}

TEST_F(taskstats_fixture, malformed_and_misplaced_requests_get_their_errors_and_leave_no_listener)
{
    cred_test::as_process1([] {
        int fd = ts_socket();
        std::string long_list(107, '0');
        std::string limit_list(106, '0');
        struct attr_case {
            const char *what;
            u16 type;
            std::string payload;
            int error;
        } cases[] = {
            {"a CPU that does not exist", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, std::string("1", 2), -ERANGE},
            {"a list of 107 bytes", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, long_list, -E2BIG},
            {"106 bytes of text", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, limit_list, 0},
            // The policy's string needs a byte: refused before the handler.
            {"an empty list", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "", -ERANGE},
            {"not a list", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, std::string("x", 2), -EINVAL},
            {"a deregistration naming CPU 1", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, std::string("1", 2), -ERANGE},
            {"a deregistration of 107 bytes", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, long_list, -E2BIG},
            {"a pid of 2 bytes", TASKSTATS_CMD_ATTR_PID, std::string("\x01\x00", 2), -ERANGE},
            {"a thread-group id of 3 bytes", TASKSTATS_CMD_ATTR_TGID, std::string("\x01\x00\x00", 3), -ERANGE},
            {"an unknown attribute only", 9, std::string("\0\0\0\0", 4), -EINVAL},
        };
        for (const attr_case &c : cases) {
            request r = ts_request();
            r.put(c.type, c.payload.data(), c.payload.size());
            EXPECT_EQ(ack_error(fd, r), c.error) << c.what;
        }
        {
            request none = ts_request();
            EXPECT_EQ(ack_error(fd, none), -EINVAL) << "no attribute";
        }
        // A pid of 8 bytes is read leniently: its first four.
        {
            u32 wide[2] = {u32(current->pid), 0};
            request r = ts_request(NLM_F_REQUEST);
            r.put(TASKSTATS_CMD_ATTR_PID, wide, 8);
            EXPECT_TRUE(nest_of(ask(fd, r), TASKSTATS_TYPE_AGGR_PID).present);
        }
        // "0" repeated 106 times is CPU 0 and registered this socket: drop it again.
        EXPECT_EQ(reg(fd, "0", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK), 0);

        // Registration from a child user namespace or inside a child pid namespace.
        static int user_ns_result, pid_ns_result;
        static int sock_fd;
        sock_fd = fd;
        cred_test::commit_changed([](cred *n) {
            user_namespace *ns = cred_test::make_userns(&init_user_ns, 0);
            put_user_ns(n->user_ns);
            n->user_ns = ns;
        });
        user_ns_result = reg(fd, "0");
        cred_test::restore_init_creds();
        // Its capabilities hold in the child namespace only: generic netlink refuses it first.
        EXPECT_EQ(user_ns_result, -EPERM) << "child user namespace";
        run_in_child(CLONE_NEW_PID_NS, [](void *) -> int {
            // The child's request goes through user memory of its own directory.
            pid_ns_result = reg(sock_fd, "0");
            return 0;
        }, nullptr);
        EXPECT_EQ(pid_ns_result, -EINVAL) << "child pid namespace";

        // None of them left a listener behind.
        subject s;
        ASSERT_TRUE(s.start());
        s.end();
        settle();
        EXPECT_EQ(recv_one(fd), "");
        close_now(fd);
    });
}

} // namespace
