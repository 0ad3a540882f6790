// Network namespaces on the booted kernel, run as process 1 with the workqueues online
// (cred/cred_env.h): the per-namespace operations list (order, late registration, a failing
// init and its undo, data slots), creation through unshare and its failures, counting and the
// batched cleanup on the "netns" queue, peer ids, the lookups, setns, and the /proc/net anchor.
#include "cred/cred_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/err.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/preempt.h>
#include <vorel/proc_fs.h>
#include <vorel/proc_ns.h>
#include <vorel/utsname.h>
#include <vorel/workqueue.h>

#include <string>
#include <vector>

#include "net/net_env.h"
#include "net/nl_env.h"

namespace {

using namespace vorel;
using namespace cred_test;
using namespace net_test;

constexpr unsigned long NR_UNSHARE = 282, NR_SETNS = 350, NR_CLOSE = 6;

// What the probe records saw, in order: "<name>.<hook>:<namespace cookie>".
std::vector<std::string> events;
// Appended to only by the exit_batch hooks that PROBE generates, one entry per call, so its length
// is the number of batch runs and each value is the number of namespaces in that run.
std::vector<size_t> batch_sizes;
int fail_on_call = 0; // the probe "F" init fails on this call (1-based), 0 never
// Counts calls of F_init, the failing one included. It keeps its value from one test to the next,
// so a test that sets fail_on_call has to reset it first.
int init_calls = 0;

// The cookie tells namespaces apart in the recorded text: a namespace with cookie 12 gives
// "D.init:12" for the init hook of D.
std::string ev(const char *who, const char *hook, const net *n)
{
    return std::string(who) + "." + hook + ":" + std::to_string(n->cookie);
}

// Generates the four hooks of one probe record, with NAME pasted into the function names and
// turned into the event prefix. The init hook always succeeds. The batch hook gets one list linked
// through exit_link, counts its entries and records that count, not the cookies.
#define PROBE(NAME)                                                                                \
    int NAME##_init(net *n)                                                                        \
    {                                                                                              \
        events.push_back(ev(#NAME, "init", n));                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    void NAME##_pre_exit(net *n) { events.push_back(ev(#NAME, "pre_exit", n)); }                   \
    void NAME##_exit(net *n) { events.push_back(ev(#NAME, "exit", n)); }                           \
    void NAME##_exit_batch(list_head *l)                                                           \
    {                                                                                              \
        size_t k = 0;                                                                              \
        for (net *n : list_entries(l, &net::exit_link))                                            \
            (void)n, k++;                                                                          \
        events.push_back(std::string(#NAME) + ".exit_batch:" + std::to_string(k));                 \
        batch_sizes.push_back(k);                                                                  \
    }
// S is registered as a subsystem record and D as a device record throughout, so the prefix of an
// event also tells the kind of record it came from.
PROBE(S)
PROBE(D)

int F_init(net *n)
{
    // The increment comes first, so the first call compares as 1 and a fail_on_call of 0 never
    // matches. The failing call returns before recording anything, which is why the expected lists
    // hold no init event for the namespace that failed.
    if (++init_calls == fail_on_call)
        return -ENOSPC;
    events.push_back(ev("F", "init", n));
    return 0;
}
void F_pre_exit(net *n) { events.push_back(ev("F", "pre_exit", n)); }
void F_exit(net *n) { events.push_back(ev("F", "exit", n)); }
// Like the generated batch hooks, but leaves batch_sizes alone.
void F_exit_batch(list_head *l)
{
    size_t k = 0;
    for (net *n : list_entries(l, &net::exit_link))
        (void)n, k++;
    events.push_back("F.exit_batch:" + std::to_string(k));
}

struct slot_data {
    u64 word[4];
};

// Hooks may be null, and a record without id and size asks for no data slot. The result is a plain
// value: the caller registers its own local copy by address, so that copy has to stay in place
// until it is unregistered.
pernet_operations make_ops(int (*init)(net *), void (*pre)(net *), void (*ex)(net *), void (*batch)(list_head *),
                           unsigned int *id = nullptr, size_t size = 0)
{
    pernet_operations o{};
    o.init = init;
    o.pre_exit = pre;
    o.exit = ex;
    o.exit_batch = batch;
    o.id = id;
    o.size = size;
    return o;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (auto &x : v)
        if (x == s)
            return true;
    return false;
}
// Returns v.size() when s is missing, so a missing event ranks after all recorded ones. In the
// EXPECT_LT checks the left-hand event therefore has to be present for the check to pass.
size_t index_of(const std::vector<std::string> &v, const std::string &s)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == s)
            return i;
    return v.size();
}

// D is registered before S on purpose: the order checked further down then follows from the kind
// of record, not from the time of registration.
TEST_F(netns_env, a_late_subsystem_record_runs_in_every_namespace_and_precedes_the_device_records)
{
    as_process1([] {
        events.clear();
        pernet_operations d = make_ops(D_init, D_pre_exit, D_exit, D_exit_batch);
        ASSERT_EQ(register_pernet_device(&d), 0);
        net *a = new_net();
        net *b = new_net();
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        unsigned int sid = 0;
        pernet_operations s = make_ops(S_init, S_pre_exit, S_exit, S_exit_batch, &sid, sizeof(slot_data));
        // Drops the init events D left for the existing namespaces, so that only what the
        // registration of S causes is compared.
        events.clear();
        ASSERT_EQ(register_pernet_subsys(&s), 0);
        // Registered late: its init ran for every live namespace, in creation order.
        EXPECT_EQ(events, (std::vector<std::string>{ev("S", "init", &init_net), ev("S", "init", a), ev("S", "init", b)}));
        // Its slot: from 3 up, zeroed data of its size in each namespace.
        EXPECT_GE(sid, MIN_PERNET_OPS_ID);
        for (net *n : {&init_net, a, b}) {
            auto *data = static_cast<slot_data *>(net_generic(n, sid));
            ASSERT_NE(data, nullptr);
            // The first and the last word of the 32 bytes are checked together; the OR is zero
            // only if both are.
            EXPECT_EQ(data->word[0] | data->word[3], 0u);
        }
        // A new namespace runs the subsystem record before the device record, exits the other way.
        events.clear();
        net *c = new_net();
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_LT(index_of(events, ev("S", "init", c)), index_of(events, ev("D", "init", c))) << join(events);
        events.clear();
        // Dropping the last reference only queues the cleanup. The exit hooks have run for certain
        // only once settle_netns returns, so the order is checked after it.
        put_net(c);
        settle_netns();
        EXPECT_LT(index_of(events, ev("D", "pre_exit", c)), index_of(events, ev("S", "pre_exit", c))) << join(events);
        EXPECT_LT(index_of(events, ev("D", "exit", c)), index_of(events, ev("S", "exit", c))) << join(events);
        // S has the last pre_exit and D the first exit, so this one comparison separates the two
        // phases for both records.
        EXPECT_LT(index_of(events, ev("S", "pre_exit", c)), index_of(events, ev("D", "exit", c)))
            << "every pre_exit before any exit\n" << join(events);
        put_net(a);
        put_net(b);
        settle_netns();
        unregister_pernet_subsys(&s);
        unregister_pernet_device(&d);
    });
}

TEST_F(netns_env, an_init_failing_in_the_third_namespace_undoes_the_other_two_and_frees_the_slot)
{
    as_process1([] {
        net *a = new_net();
        net *b = new_net();
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        // The live namespaces in order: the initial one, a, b and whatever else lives.
        std::vector<net *> live;
        // The walk needs net_rwsem held. The snapshot is taken before registering because its
        // order decides which namespace gets the failing third call.
        down_read(&net_rwsem);
        for_each_net(n) live.push_back(n);
        up_read(&net_rwsem);
        ASSERT_GE(live.size(), 3u);
        events.clear();
        init_calls = 0;
        fail_on_call = 3;
        unsigned int fid = 0;
        pernet_operations f = make_ops(F_init, F_pre_exit, F_exit, F_exit_batch, &fid, 16);
        EXPECT_EQ(register_pernet_subsys(&f), -ENOSPC);
        fail_on_call = 0;
        // The first two namespaces are undone phase by phase: both pre_exits, both exits, then one
        // batch of 2. The third, whose init failed, appears nowhere, as none of its exit hooks
        // run.
        const std::vector<std::string> want = {ev("F", "init", live[0]),     ev("F", "init", live[1]),
                                               ev("F", "pre_exit", live[0]), ev("F", "pre_exit", live[1]),
                                               ev("F", "exit", live[0]),     ev("F", "exit", live[1]),
                                               "F.exit_batch:2"};
        EXPECT_EQ(events, want) << join(events);
        // The slot number was given back: the next record with data gets it again.
        const unsigned int failed_slot = fid;
        // A separate variable receives the new number, so the comparison is between two
        // independent assignments.
        unsigned int sid = 0;
        pernet_operations s = make_ops(S_init, nullptr, nullptr, nullptr, &sid, 8);
        ASSERT_EQ(register_pernet_subsys(&s), 0);
        EXPECT_EQ(sid, failed_slot);
        unregister_pernet_subsys(&s);
        // A record with an id and no size, or the reverse, is refused.
        pernet_operations half = make_ops(nullptr, nullptr, nullptr, nullptr, &sid, 0);
        {
            warn_guard w;
            EXPECT_EQ(register_pernet_subsys(&half), -EINVAL);
        }
        put_net(a);
        put_net(b);
        settle_netns();
    });
}

TEST_F(netns_env, two_last_puts_queue_the_cleanup_once_and_one_run_exits_both)
{
    as_process1([] {
        pernet_operations d = make_ops(D_init, D_pre_exit, D_exit, D_exit_batch);
        ASSERT_EQ(register_pernet_device(&d), 0);
        net *a = new_net();
        net *b = new_net();
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        events.clear();
        batch_sizes.clear();
        // Nothing can run between the two puts: the first queues the work, the second only
        // joins the list.
        preempt_disable();
        put_net(a);
        put_net(b);
        preempt_enable();
        settle_netns();
        // The braces make a vector with the single element 2, not two zeros. Two separate cleanup
        // runs would have given {1, 1}.
        EXPECT_EQ(batch_sizes, std::vector<size_t>{2}) << join(events);
        EXPECT_TRUE(has(events, ev("D", "exit", a)));
        EXPECT_TRUE(has(events, ev("D", "exit", b)));
        EXPECT_EQ(cleanup_net_task, nullptr);
        unregister_pernet_device(&d);
    });
}

TEST_F(netns_env, peer_ids_count_from_zero_reuse_a_freed_id_and_bad_ids_find_nothing)
{
    // New and deleted ids are announced on each namespace's routing netlink socket.
    nl_test::ensure_netlink_family();
    as_process1([] {
        net *host = new_net();
        net *p[3];
        for (net *&x : p)
            x = new_net();
        // Ids are handed out lowest first, so the three peers get 0, 1 and 2 in the order of the
        // calls.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(peernet2id_alloc(host, p[i], GFP_KERNEL), i);
        EXPECT_EQ(peernet2id_alloc(host, p[1], GFP_KERNEL), 1) << "an existing id is kept";
        EXPECT_EQ(peernet2id(host, p[0]), 0) << "id 0 is found";
        EXPECT_TRUE(peernet_has_id(host, p[2]));
        // peernet2id only looks up and assigns nothing; -1 means that no id exists, here because
        // host never got one for itself.
        EXPECT_EQ(peernet2id(host, host), -1);
        // A successful lookup returns the namespace with a reference taken. Without the put below,
        // p[2] would outlive the final puts of this test.
        net *got = get_net_ns_by_id(host, 2);
        EXPECT_EQ(got, p[2]);
        if (got)
            put_net(got);
        EXPECT_EQ(get_net_ns_by_id(host, -1), nullptr);
        EXPECT_EQ(get_net_ns_by_id(host, 7), nullptr);
        // The dying peer's id is removed by the cleanup and the lowest free id is used again.
        put_net(p[0]);
        settle_netns();
        EXPECT_EQ(get_net_ns_by_id(host, 0), nullptr);
        net *q = new_net();
        // Ids 1 and 2 are still held by p[1] and p[2], so 0 is the lowest free one. This depends
        // on the settle above, since the id is released by the cleanup and not by the put.
        EXPECT_EQ(peernet2id_alloc(host, q, GFP_KERNEL), 0);
        // p[0] is left out because its reference was already dropped above.
        for (net *x : {q, p[1], p[2], host})
            put_net(x);
        settle_netns();
    });
}

TEST_F(netns_env, unshare_makes_a_namespace_and_setns_joins_the_initial_one_under_the_capability_rule)
{
    as_process1([] {
        own_netns_fs fs;
        // Holds a reference to the starting proxy while unshare and setns replace the current one,
        // and switches back to it on leaving the scope, also when an ASSERT returns early.
        saved_netns_proxy keep;
        const long count = net_ucount(&init_user_ns, 0);
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_NET_NS), 0);
        net *mine = current->nsproxy->net_ns;
        ASSERT_NE(mine, &init_net);
        EXPECT_NE(mine->ns.inum, NET_NS_INIT_INO);
        EXPECT_GT(mine->ns.ns_id, NS_LAST_INIT_ID);
        EXPECT_EQ(mine->cookie, mine->ns.ns_id);
        EXPECT_EQ(mine->owner_user_ns, &init_user_ns);
        EXPECT_EQ(net_ucount(&init_user_ns, 0), count + 1);
        EXPECT_EQ(mine->somaxconn, 4096);
        EXPECT_EQ(mine->optmem_max, 131072);
        EXPECT_EQ(mine->dev_list_gen, 1u);
        ASSERT_NE(mine->proc_net, nullptr) << "the /proc/net anchor";
        EXPECT_STREQ(mine->proc_net->name, "net");
        ASSERT_NE(mine->proc_net_stat, nullptr);
        EXPECT_STREQ(mine->proc_net_stat->name, "stat");
        EXPECT_TRUE(mine->proc_net_stat->flags & PDE_FORCE_LOOKUP);
        ASSERT_NE(init_net.proc_net, nullptr);

        // Lookups: by descriptor, by process.
        long init_fd = ns_fd(&init_net.ns);
        // A valid namespace file of the wrong kind, used to tell -EINVAL from the -EBADF of a
        // descriptor that is not open.
        long uts_fd = ns_fd(&init_uts_ns.ns);
        ASSERT_GE(init_fd, 0);
        ASSERT_GE(uts_fd, 0);
        EXPECT_EQ(get_net_ns_by_fd(9999), ERR_PTR<net>(-EBADF));
        EXPECT_EQ(get_net_ns_by_fd(int(uts_fd)), ERR_PTR<net>(-EINVAL));
        EXPECT_EQ(get_net_ns_by_fd(int(init_fd)), &init_net);
        net *by_pid = get_net_ns_by_pid(task_pid_vnr(current));
        EXPECT_EQ(by_pid, mine);
        if (!IS_ERR(by_pid))
            put_net(by_pid);
        EXPECT_EQ(get_net_ns_by_pid(99999), ERR_PTR<net>(-ESRCH));

        // setns: a file of another kind, no capability over the target, then the way back.
        EXPECT_EQ(usys(NR_SETNS, unsigned(uts_fd), CLONE_NEW_NET_NS), -EINVAL);
        // With the effective capabilities gone the switch is refused, and the namespace must stay
        // as it was. The credentials are restored before the next setns, which needs them.
        commit_changed([](cred *n) { n->cap_effective = 0; });
        EXPECT_EQ(usys(NR_SETNS, unsigned(init_fd), CLONE_NEW_NET_NS), -EPERM);
        EXPECT_EQ(current->nsproxy->net_ns, mine);
        restore_init_creds();
        // Flags of 0 accept whatever kind the file is, whereas CLONE_NEW_NET_NS above insisted on
        // a network namespace.
        EXPECT_EQ(usys(NR_SETNS, unsigned(init_fd), 0), 0);
        EXPECT_EQ(current->nsproxy->net_ns, &init_net);
        usys(NR_CLOSE, unsigned(init_fd));
        usys(NR_CLOSE, unsigned(uts_fd));
        settle_netns();
        EXPECT_EQ(net_ucount(&init_user_ns, 0), count) << "the left namespace was cleaned up";
    });
}

TEST_F(netns_env, creation_failures_return_their_error_and_leave_nothing_behind)
{
    as_process1([] {
        own_netns_fs fs;
        saved_netns_proxy keep;
        pernet_operations d = make_ops(D_init, D_pre_exit, D_exit, D_exit_batch);
        ASSERT_EQ(register_pernet_device(&d), 0);
        const long count = net_ucount(&init_user_ns, 0);
        const int max = init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES];
        const size_t live = live_namespaces();
        nsproxy *proxy = current->nsproxy;

        // Past the limit: -ENOSPC before anything was made.
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = int(count);
        events.clear();
        EXPECT_EQ(usys(NR_UNSHARE, CLONE_NEW_NET_NS), -ENOSPC);
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = max;
        EXPECT_TRUE(events.empty()) << join(events);

        // A failing init: every hook that ran before it exits again.
        init_calls = 0;
        fail_on_call = 1;
        pernet_operations f = make_ops(F_init, F_pre_exit, F_exit, F_exit_batch);
        // Registered with no failure (the count starts after it), then made to fail.
        fail_on_call = 0;
        // Registering runs F_init for each live namespace, so it must not fail here. D was
        // registered earlier, so in a new namespace its init runs before that of F.
        ASSERT_EQ(register_pernet_device(&f), 0);
        // Restarts the count so that the F_init call made by unshare is call 1, the one set to
        // fail. The error equals that of the limit case, and the events tell the two apart.
        init_calls = 0;
        fail_on_call = 1;
        events.clear();
        EXPECT_EQ(usys(NR_UNSHARE, CLONE_NEW_NET_NS), -ENOSPC);
        fail_on_call = 0;
        // An ASSERT because the next lines index events[0]. The four entries all belong to D, as F
        // fails before recording.
        ASSERT_EQ(events.size(), 4u) << join(events);
        EXPECT_EQ(events[0].rfind("D.init:", 0), 0u) << join(events);
        // "D.init:" is 7 characters long, so the rest is the cookie: "D.init:12" leaves "12". The
        // test never gets a pointer to the failed namespace, so this is where it learns the
        // cookie.
        const std::string cookie = events[0].substr(7);
        EXPECT_EQ(events, (std::vector<std::string>{"D.init:" + cookie, "D.pre_exit:" + cookie, "D.exit:" + cookie,
                                                   "D.exit_batch:1"}));
        // The same proxy pointer as before both attempts: a failed unshare leaves the caller in
        // its old namespaces.
        EXPECT_EQ(current->nsproxy, proxy);
        settle_netns();
        EXPECT_EQ(net_ucount(&init_user_ns, 0), count);
        EXPECT_EQ(live_namespaces(), live);
        unregister_pernet_device(&f);
        unregister_pernet_device(&d);
    });
}

} // namespace
