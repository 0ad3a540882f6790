// The control-group core on the booted kernel: the boot state, css_set sharing and counting
// against a plain model, group creation and removal with their errors, the fork hooks, task
// iteration and descendant walks, the permission and domain rules of a move, and the attach
// lock modes.
#include "cgroup_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/image/sysfs_path.h>

#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/kobject.h>
#include <vorel/pid.h>
#include <vorel/sysfs.h>
#include <vorel/task_work.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace vorel;
using namespace cgroup_test;

// The count changes as tasks come and go, so the tests save a baseline first and compare
// differences against it instead of fixed totals.
int cset_refs(css_set *c) { return int(refcount_read(&c->refcount)); }

// ---- boot ----

TEST_F(cgroup_env, start_up_sets_up_the_default_hierarchy_with_init_css_set_in_bucket_0)
{
    // The test body reads the state without run(): it makes and removes no group, so it does not
    // need the groups' workqueues.
    cgroup *root = root_cgrp();
    EXPECT_EQ(cgrp_dfl_root.hierarchy_id, 0);
    EXPECT_EQ(cgroup_root_count, 1);
    EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 1);
    // Masking with both flags and comparing with both means that either one missing fails the
    // check.
    EXPECT_EQ(root->self.flags & (CSS_NO_REF | CSS_ONLINE), CSS_NO_REF | CSS_ONLINE);
    EXPECT_EQ(root->level, 0);
    // 2147483647 is the largest int, so the root starts with no practical limit on depth or
    // number. Later tests put the same value back to lift a limit they set.
    EXPECT_EQ(root->max_depth, 2147483647);
    EXPECT_EQ(root->max_descendants, 2147483647);
    EXPECT_EQ(root->dom_cgrp, root);
    EXPECT_EQ(root->ancestors[0], root);
    ASSERT_NE(root->kn, nullptr);
    EXPECT_TRUE(kernfs_active(root->kn));
    EXPECT_EQ(root->kn->priv, root);
    EXPECT_EQ(css_set_count, 1);
    // The bucket's first entry is init_css_set and that entry has no successor, so it is alone
    // there. The loop below starts at bucket 1 to show that nothing was hashed elsewhere.
    EXPECT_EQ(css_set_table[0].first, &init_css_set.hlist);
    EXPECT_EQ(init_css_set.hlist.next, nullptr);
    for (unsigned b = 1; b < CSS_SET_HASH_BUCKETS; b++)
        EXPECT_TRUE(hlist_empty(&css_set_table[b])) << b;
    // One link, to the root group.
    ASSERT_TRUE(list_is_singular(&init_css_set.cgrp_links));
    EXPECT_EQ(list_first_entry(&init_css_set.cgrp_links, &cgrp_cset_link::cgrp_link)->cgrp, root);
    EXPECT_EQ(current->cgroups, &init_css_set);
    EXPECT_EQ(init_cgroup_ns.root_cset, &init_css_set);
    EXPECT_TRUE(present("/fs/cgroup"));
}

TEST_F(cgroup_env, sys_kernel_cgroup_shows_delegate_and_the_107_byte_features)
{
    run([] {
        // The "cgroup" directory is made below /kernel, so that kobject must exist first. The test
        // makes it just when nothing else in this process has.
        if (!kernel_kobj)
            ASSERT_EQ(ksysfs_init(), 0);
        ASSERT_EQ(cgroup_sysfs_init(), 0);
        char buf[256];
        vorel::ssize_t n = read_path("/kernel/cgroup/features", buf, sizeof(buf));
        // The lengths with their newlines add up: 11 + 13 + 19 + 21 + 26 + 17 = 107. The
        // terminating zero that the string comparison relies on is not counted.
        EXPECT_EQ(n, 107);
        EXPECT_STREQ(buf, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
                          "memory_hugetlb_accounting\npids_localevents\n");
        n = read_path("/kernel/cgroup/delegate", buf, sizeof(buf));
        EXPECT_STREQ(buf, "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\n");
        // Only the sign is checked: a write to the features file has to fail, whatever the error
        // number.
        EXPECT_LT(write_path("/kernel/cgroup/features", "x\n"), 0);
    });
}

// ---- groups ----

TEST_F(cgroup_env, mkdir_links_a_group_under_its_parent_and_removal_frees_it)
{
    run([] {
        cgroup *root = root_cgrp();
        cgroup *a = mk(root, "a");
        ASSERT_NE(a, nullptr);
        cgroup *b = mk(a, "b");
        ASSERT_NE(b, nullptr);
        // Levels count from the root at 0, so a is at 1 and b at 2. The ancestors array is indexed
        // by level, which makes a group's entry at its own level the group itself.
        EXPECT_EQ(b->level, 2);
        EXPECT_EQ(b->ancestors[0], root);
        EXPECT_EQ(b->ancestors[1], a);
        EXPECT_EQ(b->ancestors[2], b);
        EXPECT_TRUE(cgroup_is_descendant(b, a));
        EXPECT_FALSE(cgroup_is_descendant(a, b));
        // Descendants are counted at every depth, so the root counts both a and b while a counts
        // b. The hierarchy's nr_cgrps also includes the root itself, hence 3.
        EXPECT_EQ(root->nr_descendants, 2);
        EXPECT_EQ(a->nr_descendants, 1);
        EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 3);
        // Serial numbers grow in the order of creation. Child walks depend on this to find their
        // place again after the group they stand on has been unlinked.
        EXPECT_LT(a->self.serial_nr, b->self.serial_nr);
        EXPECT_TRUE(kernfs_active(b->kn));

        EXPECT_EQ(rm(a), -EBUSY) << "an online child";
        EXPECT_EQ(rm(b), 0);
        EXPECT_EQ(root->nr_descendants, 1);
        EXPECT_EQ(a->nr_descendants, 0);
        // Removing b takes it out of the live counts at once and makes it dying in every ancestor:
        // one in the root and one in a. This is read before settle() waits for the release that
        // takes it out again.
        EXPECT_EQ(root->nr_dying_descendants + a->nr_dying_descendants, 2) << "until release";
        EXPECT_EQ(rm(a), 0);
        // Release and freeing go through workqueues and grace periods, so the counts below are
        // only final after this wait.
        settle();
        EXPECT_EQ(root->nr_descendants, 0);
        EXPECT_EQ(root->nr_dying_descendants, 0);
        EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 1);
        EXPECT_EQ(kernfs_find_and_get(root->kn, "a"), nullptr);
    });
}

// Freeing a group drops the reference it holds on its parent, so a removed chain goes one
// level at a time: every level is released and freed in the end, the top last.
TEST_F(cgroup_env, a_removed_chain_eight_deep_is_freed_to_its_top)
{
    run([] {
        cgroup *root = root_cgrp();
        std::vector<cgroup *> chain;
        cgroup *p = root;
        for (int i = 0; i < 8; i++) {
            // The new group becomes the parent of the next, so c0 is the top of the chain and c7
            // the bottom.
            p = mk(p, ("c" + std::to_string(i)).c_str());
            ASSERT_NE(p, nullptr);
            chain.push_back(p);
        }
        // Eight groups and the root.
        EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 9);
        EXPECT_EQ(root->nr_descendants, 8);
        // Bottom up, because a group with an online child refuses rmdir with -EBUSY.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            EXPECT_EQ(rm(*it), 0);
        EXPECT_EQ(root->nr_descendants, 0);
        settle();
        EXPECT_EQ(root->nr_dying_descendants, 0);
        EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 1);
        EXPECT_EQ(kernfs_find_and_get(root->kn, "c0"), nullptr);
    });
}

TEST_F(cgroup_env, mkdir_refuses_a_newline_a_removed_parent_and_the_depth_and_count_limits)
{
    run([] {
        cgroup *root = root_cgrp();
        EXPECT_EQ(mkdir_in(root, "bad\nname"), -EINVAL);
        cgroup *a = mk(root, "a");
        // The limit is relative to a: b sits one below and is allowed, a child of b would sit two
        // below and is refused. The limit is found on an ancestor, not on b, the direct parent.
        a->max_depth = 1;
        cgroup *b = mk(a, "b");
        EXPECT_EQ(mkdir_in(b, "c"), -EAGAIN) << "b's child would be two below a";
        // The depth limit is lifted before the count limit is set, so each -EAGAIN can come from
        // one cause alone.
        a->max_depth = 2147483647;
        a->max_descendants = 1;
        EXPECT_EQ(mkdir_in(a, "d"), -EAGAIN) << "a has its one descendant";
        a->max_descendants = 2147483647;
        // A parent removed while its directory was still reachable.
        kernfs_node *bkn = b->kn;
        // The extra reference keeps the node usable after rmdir has dropped the directory from the
        // tree.
        kernfs_get(bkn);
        EXPECT_EQ(rm(b), 0);
        // Called directly, because mkdir_in() would already return -ENODEV when it fails to get an
        // active reference on the removed node. This way the error comes from the group's own
        // check.
        EXPECT_EQ(cgroup_mkdir(bkn, "e", 0755), -ENODEV);
        EXPECT_EQ(cgroup_rmdir(bkn), 0) << "removing a removed group again changes nothing";
        kernfs_put(bkn);
        EXPECT_EQ(rm(a), 0);
        settle();
        EXPECT_EQ(root->nr_descendants, 0);
        EXPECT_EQ(root->nr_dying_descendants, 0);
    });
}

// A task work that holds an exiting task in do_exit until released.
struct exit_hold {
    // Embedded here rather than on the exiting task's stack, so the test can prepare it before the
    // task exists.
    callback_head work;
    // A two-way handshake: the held task sets reached once it is inside do_exit, and the test sets
    // release to let it go on.
    bool release = false, reached = false;
};
// The work callback captures nothing and the thread is started with a null argument, so both find
// the hold through this pointer.
exit_hold *g_hold;

// The work is queued by the task on itself and runs from within do_exit, after the task has been
// marked exiting but before it leaves its css_set. No notification is needed, as the very next
// call is the exit that runs it.
int exit_held(void *)
{
    task_work_add(current, &g_hold->work, TWA_NONE);
    do_exit(0);
}

TEST_F(cgroup_env, rmdir_is_busy_with_a_live_task_and_allowed_with_only_exiting_ones)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a");
        sleeper s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(move(s.t, a), 0);
        EXPECT_EQ(rm(a), -EBUSY);
        s.end();
        // The ended sleeper's css_set has to be gone before the second half, which counts tasks
        // and css_sets from a fresh start.
        settle();

        // A task past exit_signals (exiting, its group no longer live) but still listed.
        static exit_hold hold;
        // The object is static, so it is reset here to begin with both flags clear.
        hold = {};
        g_hold = &hold;
        init_task_work(&hold.work, [](callback_head *) {
            WRITE_ONCE(g_hold->reached, true);
            while (!READ_ONCE(g_hold->release))
                schedule_timeout_uninterruptible(1);
        });
        // Created without being woken, so that it can be moved into a before it runs its first
        // instruction. Once awake it would go straight to its exit and race with the move.
        task_struct *t = test_kthread(exit_held, nullptr, false, "cg-exiting");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(move(t, a), 0);
        wake_up_new_task(t);
        // The wait is bounded, so a task that never gets to the hold fails the assertion below
        // instead of hanging the test.
        for (int i = 0; i < 1000 && !READ_ONCE(hold.reached); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(hold.reached);
        // Both are true at once: the task is exiting, yet its css_set still counts it. This is the
        // state in which rmdir must not treat the group as busy.
        EXPECT_TRUE(t->flags & PF_EXITING);
        EXPECT_EQ(cset_of(t)->nr_tasks, 1);
        // Iteration keeps it only when asked to.
        css_task_iter it;
        css_task_iter_start(&a->self, CSS_TASK_ITER_KEEP_EXITING, &it);
        EXPECT_EQ(css_task_iter_next(&it), t);
        css_task_iter_end(&it);
        // The removal has to come while the task is still held. Released first, the task would
        // leave the css_set and this would only test an empty group.
        EXPECT_EQ(rm(a), 0);
        WRITE_ONCE(hold.release, true);
        wait_ended(t);
        put_task_struct(t);
        settle();
        EXPECT_EQ(root_cgrp()->nr_dying_descendants, 0);
        // Just init_css_set is left, so the held task's css_set was dropped even though its group
        // had been removed before it.
        EXPECT_EQ(css_set_count, 1);
    });
}

// ---- css_sets ----

TEST_F(cgroup_env, tasks_with_the_same_groups_share_one_css_set_and_moving_back_reuses_the_old)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a");
        sleeper s1, s2;
        ASSERT_TRUE(s1.start());
        ASSERT_TRUE(s2.start());
        EXPECT_EQ(cset_of(s1.t), &init_css_set);
        // Taken after both sleepers have started, so it includes one reference for each of them.
        // That is why moving both away gives init_refs - 2.
        int init_refs = cset_refs(&init_css_set);
        ASSERT_EQ(move(s1.t, a), 0);
        ASSERT_EQ(move(s2.t, a), 0);
        EXPECT_EQ(cset_of(s1.t), cset_of(s2.t));
        css_set *ca = cset_of(s1.t);
        EXPECT_NE(ca, &init_css_set);
        EXPECT_EQ(css_set_count, 2);
        EXPECT_EQ(ca->nr_tasks, 2);
        EXPECT_EQ(cset_refs(ca), 2) << "one per task";
        EXPECT_EQ(cset_refs(&init_css_set), init_refs - 2);
        EXPECT_EQ(ca->dfl_cgrp, a);
        EXPECT_EQ(ca->dom_cset, ca);
        // This counts css_sets that have tasks, not tasks: two sleepers sharing one css_set make
        // 1. In the same way the root counts one populated child, not two tasks.
        EXPECT_EQ(a->nr_populated_csets, 1);
        EXPECT_EQ(root_cgrp()->nr_populated_domain_children, 1);

        // Into the group it is in: nothing changes.
        ASSERT_EQ(move(s1.t, a), 0);
        EXPECT_EQ(cset_of(s1.t), ca);
        EXPECT_EQ(cset_refs(ca), 2);
        EXPECT_EQ(css_set_count, 2);

        // Back: the old css_set is alive and reused.
        ASSERT_EQ(move(s1.t, root_cgrp()), 0);
        EXPECT_EQ(cset_of(s1.t), &init_css_set);
        EXPECT_EQ(ca->nr_tasks, 1);
        ASSERT_EQ(move(s2.t, root_cgrp()), 0);
        EXPECT_EQ(css_set_count, 1) << "the last task's move dropped the group's css_set";
        EXPECT_EQ(a->nr_populated_csets, 0);
        EXPECT_EQ(root_cgrp()->nr_populated_domain_children, 0);
        s1.end();
        s2.end();
        EXPECT_EQ(rm(a), 0);
        settle();
        // Moving both sleepers back brought the count up to init_refs again, and their ends took
        // off two. The settle() before matters because a task's references are dropped after a
        // grace period.
        EXPECT_EQ(cset_refs(&init_css_set), init_refs - 2 + 0) << "the ended tasks' references went with them";
    });
}

// The model: every task's group; groups as a tree.
struct model {
    // The climbs below use parent.at(), which needs every ancestor of a listed group to be listed
    // too. The test keeps to this by erasing only groups that have no descendants.
    std::map<cgroup *, cgroup *> parent; // live groups (the root maps to null)
    // Holds the running sleepers only: an entry is added after a successful start and erased when
    // the sleeper ends.
    std::map<sleeper *, cgroup *> where;
    // Climbs from each task's group to the root and counts the task if g is on the way. A task
    // directly in g counts as well, and the break ends the climb at the first match.
    int tasks_below(cgroup *g) const
    {
        int n = 0;
        for (auto &[s, c] : where)
            for (cgroup *x = c; x; x = parent.at(x))
                if (x == g) {
                    n++;
                    break;
                }
        return n;
    }
    // Tasks directly in g, without those of groups below it.
    int in(cgroup *g) const
    {
        int n = 0;
        for (auto &[s, c] : where)
            n += c == g;
        return n;
    }
    // The climb starts at the parent, so a group does not count as its own descendant. For root, a
    // and a/b, the root gets 2, a gets 1 and b gets 0.
    int descendants(cgroup *g) const
    {
        int n = 0;
        for (auto &[c, p] : parent)
            for (cgroup *x = p; x; x = parent.at(x))
                if (x == g) {
                    n++;
                    break;
                }
        return n;
    }
};

// Compares the whole kernel state with the model after one step. It expects removals to have been
// settled and process 1 to be back in the root, since the model does not list process 1.
void check_against(const model &m, cgroup *root_c, int step)
{
    SCOPED_TRACE("step " + std::to_string(step));
    // Every removal settles, so no removed group is left unfreed.
    EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), int(m.parent.size()));
    std::set<cgroup *> with_tasks;
    for (auto &[s, c] : m.where)
        if (c != root_c)
            with_tasks.insert(c);
    // Tasks in the root use init_css_set, the constant 1, and each other group with tasks adds
    // one. With tasks in the root, a, a and b the count is 3.
    EXPECT_EQ(css_set_count, 1 + int(with_tasks.size()));
    std::map<cgroup *, css_set *> cset_of_group;
    for (auto &[s, c] : m.where) {
        EXPECT_EQ(cgrp_of(s->t), c);
        // emplace keeps the first css_set seen for a group and leaves it in place for later tasks,
        // so a second css_set for the same group shows up in the comparison below.
        auto [it, fresh] = cset_of_group.emplace(c, cset_of(s->t));
        EXPECT_EQ(it->second, cset_of(s->t)) << "one css_set per group";
    }
    for (auto &[g, p] : m.parent) {
        EXPECT_EQ(g->nr_descendants, m.descendants(g));
        EXPECT_EQ(g->nr_dying_descendants, 0);
        int tasks = m.in(g);
        // The root also holds the kernel's own tasks.
        if (g != root_c) {
            EXPECT_EQ(__cgroup_task_count(g), tasks);
            EXPECT_EQ(g->nr_populated_csets, tasks ? 1 : 0);
        }
        // Counts direct children that have a task at or below them. With one task in root/a/b the
        // root and a each expect 1 and b expects 0, because a group's own tasks do not count for
        // itself.
        int populated_children = 0;
        for (auto &[c, cp] : m.parent)
            if (cp == g && m.tasks_below(c))
                populated_children++;
        EXPECT_EQ(g->nr_populated_domain_children, populated_children);
        EXPECT_EQ(g->nr_populated_threaded_children, 0);
    }
}

TEST_F(cgroup_env, counts_follow_a_model_through_random_mkdir_rmdir_migrate_fork_and_exit)
{
    run([] {
        // Fixed, so that every run makes the same choices and a failing step can be reached again.
        // The trace prints it next to the step number.
        constexpr unsigned seed = 20261228;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        cgroup *root = root_cgrp();
        int base_csets = css_set_count;
        ASSERT_EQ(base_csets, 1);
        model m;
        m.parent[root] = nullptr;
        std::vector<cgroup *> groups{root};
        std::vector<std::unique_ptr<sleeper>> owned;
        int names = 0;
        // Needs a container that is not empty, as the index is taken modulo its size. The branches
        // that pick from live check for that first, and groups always holds the root.
        auto pick = [&](auto &v) { return v[rng() % v.size()]; };
        for (int step = 0; step < 160; step++) {
            // An operation whose condition does not hold falls through and changes nothing. The
            // state is still checked after it.
            unsigned op = rng() % 6;
            // Picked from in the order the tasks were made, so the sequence of operations
            // does not depend on where the allocator put them.
            std::vector<sleeper *> live;
            for (auto &s : owned)
                if (m.where.count(s.get()))
                    live.push_back(s.get());
            if (op == 0 && groups.size() < 10) {
                cgroup *p = pick(groups);
                // The number only goes up, so a new group cannot collide with the name of an older
                // one.
                std::string name = "g" + std::to_string(names++);
                cgroup *c = mk(p, name.c_str());
                ASSERT_NE(c, nullptr);
                m.parent[c] = p;
                groups.push_back(c);
            } else if (op == 1 && groups.size() > 1) {
                // Index 0 is the root, which must not be removed. With four groups, 1 + rng() % 3
                // gives 1 to 3.
                cgroup *g = groups[1 + rng() % (groups.size() - 1)];
                // The model predicts the result: a group with a task or a live child must refuse,
                // and a refused removal must leave all counts as they were.
                bool busy = m.in(g) || m.descendants(g);
                EXPECT_EQ(rm(g), busy ? -EBUSY : 0);
                if (!busy) {
                    m.parent.erase(g);
                    groups.erase(std::find(groups.begin(), groups.end(), g));
                    // check_against() expects no dying groups, so the removal has to be finished
                    // within this step.
                    settle();
                }
            } else if (op == 2 && !live.empty()) {
                sleeper *s = pick(live);
                cgroup *g = pick(groups);
                ASSERT_EQ(move(s->t, g), 0);
                m.where[s] = g;
            } else if (op == 3 || op == 4) {
                // A fork from inside a group: the child starts in its parent's groups.
                cgroup *g = pick(groups);
                // Process 1 itself enters the group, starts the child there and goes back. It must
                // return before the check, or its own css_set membership would appear in counts
                // the model does not know about.
                ASSERT_EQ(move(current, g), 0);
                owned.push_back(std::make_unique<sleeper>());
                ASSERT_TRUE(owned.back()->start());
                ASSERT_EQ(move(current, root), 0);
                m.where[owned.back().get()] = g;
            } else if (op == 5 && !live.empty()) {
                sleeper *s = pick(live);
                s->end();
                m.where.erase(s);
                // The sleeper's css_set may have lost its last task, and css_set_count is compared
                // right after this.
                settle();
            }
            check_against(m, root, step);
            // Stops at the first step that disagrees, as later steps would build on a state that
            // no longer matches the model.
            if (HasFailure())
                return;
        }
        for (auto &s : owned)
            if (m.where.count(s.get()))
                s->end();
        m.where.clear();
        settle();
        // Leaves first.
        while (groups.size() > 1) {
            // Removes one leaf and starts over, since the erase shifts the indexes and may have
            // turned the parent into a leaf. A tree with more than the root has a leaf, so every
            // pass removes one group.
            for (size_t i = 1; i < groups.size(); i++)
                if (!m.descendants(groups[i])) {
                    EXPECT_EQ(rm(groups[i]), 0);
                    m.parent.erase(groups[i]);
                    groups.erase(groups.begin() + long(i));
                    break;
                }
        }
        settle();
        EXPECT_EQ(css_set_count, base_csets);
        EXPECT_EQ(atomic_read(&cgrp_dfl_root.nr_cgrps), 1);
        EXPECT_EQ(root->nr_descendants, 0);
        EXPECT_EQ(root->nr_dying_descendants, 0);
        EXPECT_EQ(root->nr_populated_domain_children, 0);
    });
}

// ---- fork ----

TEST_F(cgroup_env, clone_in_cgroup_with_an_unopened_descriptor_fails_ebadf_and_leaves_no_reference)
{
    run([] {
        // The baseline for the failed fork, which must give back whatever reference it took on the
        // parent's css_set.
        int refs = cset_refs(&init_css_set);
        kargs a{};
        a.flags = CLONE_IN_CGROUP;
        a.cgroup = 77;
        a.exit_signal = 17;
        a.kthread = 1;
        a.thread_fn = [](void *) -> int { do_exit(0); };
        // Failure comes back as an error pointer, not null, so PTR_ERR yields the error number.
        task_struct *p = copy_process(nullptr, 0, -1, &a);
        EXPECT_EQ(PTR_ERR(p), -EBADF);
        EXPECT_EQ(cset_refs(&init_css_set), refs);
        EXPECT_FALSE(mutex_is_locked(&cgroup_mutex));
        EXPECT_EQ(a.cset, nullptr);
        EXPECT_EQ(a.cgrp, nullptr);
        // The read side was left: a writer gets the lock.
        percpu_down_write(&cgroup_threadgroup_percpu_rwsem);
        percpu_up_write(&cgroup_threadgroup_percpu_rwsem);
    });
}

// Lets the fork hook, which captures nothing, reach the group.
cgroup *g_kill_target;

TEST_F(cgroup_env, a_fork_racing_a_kill_of_its_group_gets_sigkill_and_one_into_a_freezing_group_the_trap)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a");
        // Process 1 joins the group so that the tasks it forks below are born in it.
        ASSERT_EQ(move(current, a), 0);
        // A kill of the group between the fork's sampling and the child's linking.
        g_kill_target = a;
        vorel::hosted_fork_fault_hook = [](const char *step) {
            // The fork samples the group's kill_seq early and compares it when the child is
            // linked. Raising it at this step in between looks to the fork like a kill of the
            // group that has not seen the new child.
            if (!vorel::strcmp(step, "sched_cgroup_fork"))
                g_kill_target->kill_seq++;
            return 0;
        };
        user_prog p;
        ASSERT_TRUE(p.start());
        // Taken out right after the one fork, so the next one, for q, runs without a kill and
        // serves as the control.
        vorel::hosted_fork_fault_hook = nullptr;
        EXPECT_EQ(cgrp_of(p.t), a);
        // The signal may still be pending or may already have started the group's exit, so either
        // sign is accepted.
        EXPECT_TRUE(sigismember(&p.t->signal->shared_pending.signal, SIGKILL) ||
                    (p.t->signal->flags & SIGREC_GROUP_EXIT));
        EXPECT_TRUE(wait_ended(p.t));
        put_task_struct(p.t);

        // Without a kill in between: no signal.
        user_prog q;
        ASSERT_TRUE(q.start());
        EXPECT_FALSE(sigismember(&q.t->signal->shared_pending.signal, SIGKILL));

        // Freezing: the fork's child comes with the trap and stops at its first return.  The
        // parent is a kernel thread of the group, which the freezer leaves running.
        static user_prog r;
        r = {};
        static bool fork_now;
        fork_now = false;
        // Forked while process 1 is still in a, so this thread starts there too, and what it forks
        // later is born in the freezing group.
        task_struct *forker = test_kthread(
            [](void *) -> int {
                while (!READ_ONCE(fork_now))
                    schedule_timeout_uninterruptible(1);
                r.start();
                do_exit(0);
            },
            nullptr, true, "cg-forker");
        ASSERT_NE(forker, nullptr);
        // Process 1 leaves before the freeze, so it is neither trapped itself nor among the tasks
        // the group must wait for to count as frozen.
        ASSERT_EQ(move(current, root_cgrp()), 0);
        cgroup_lock();
        cgroup_freeze(a, true);
        cgroup_unlock();
        let_run();
        // Set only after the freeze has begun and q has had time to stop, so r is forked into a
        // group that is already frozen or freezing.
        WRITE_ONCE(fork_now, true);
        wait_ended(forker);
        put_task_struct(forker);
        ASSERT_NE(r.t, nullptr);
        EXPECT_TRUE(r.t->jobctl & JOB_TRAP_FREEZE);
        let_run();
        EXPECT_TRUE(r.t->frozen);
        // The counter goes up after user_return() comes back, so 0 means that r is stopped in its
        // first return and has not got past it.
        EXPECT_EQ(r.returns, 0);
        // These are q and r. The forking thread is not counted and has already ended.
        EXPECT_EQ(a->freezer.nr_frozen_tasks, 2);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &a->flags));
        cgroup_lock();
        cgroup_freeze(a, false);
        cgroup_unlock();
        let_run();
        EXPECT_FALSE(r.t->frozen);
        q.kill();
        r.kill();
        settle();
        EXPECT_EQ(rm(a), 0);
        settle();
        EXPECT_EQ(css_set_count, 1);
    });
}

// ---- iteration ----

std::vector<task_struct *> all_of(cgroup *g, unsigned flags)
{
    // The walk's references to the tasks are not kept, so the pointers returned are for comparing,
    // or for tasks the caller holds itself.
    std::vector<task_struct *> v;
    css_task_iter it;
    css_task_iter_start(&g->self, flags, &it);
    while (task_struct *t = css_task_iter_next(&it))
        v.push_back(t);
    css_task_iter_end(&it);
    return v;
}

TEST_F(cgroup_env, an_open_iterator_survives_the_exit_and_the_move_of_the_task_it_points_at)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a"), *b = mk(root_cgrp(), "b");
        sleeper s[4];
        for (sleeper &x : s) {
            ASSERT_TRUE(x.start());
            ASSERT_EQ(move(x.t, a), 0);
        }
        css_task_iter it;
        css_task_iter_start(&a->self, 0, &it);
        EXPECT_EQ(css_task_iter_next(&it), s[0].t);
        // The iterator now stands on s[1]: it exits, then s[2] moves away.
        task_struct *gone = s[1].t;
        // end() drops the sleeper's reference, so this one keeps the record of the task valid
        // while the iterator is still positioned on it.
        get_task_struct(gone);
        s[1].end();
        ASSERT_EQ(move(s[2].t, b), 0);
        std::vector<task_struct *> rest;
        while (task_struct *t = css_task_iter_next(&it))
            rest.push_back(t);
        css_task_iter_end(&it);
        // s[0] was returned before, s[1] has ended and s[2] left for b before the walk got there,
        // so s[3] is what remains.
        EXPECT_EQ(rest, std::vector<task_struct *>{s[3].t});
        put_task_struct(gone);
        // Ending the walk must take the iterator off the css_set's list, which is how exits and
        // moves find the iterators to advance.
        EXPECT_TRUE(list_empty(&cset_of(s[0].t)->task_iters));

        // Random exits and moves during walks never return a task twice.
        std::mt19937 rng(7);
        std::vector<std::unique_ptr<sleeper>> many;
        for (int i = 0; i < 12; i++) {
            many.push_back(std::make_unique<sleeper>());
            ASSERT_TRUE(many.back()->start());
            ASSERT_EQ(move(many.back()->t, a), 0);
        }
        css_task_iter_start(&a->self, 0, &it);
        std::set<task_struct *> seen;
        while (task_struct *t = css_task_iter_next(&it)) {
            // insert() reports false for a pointer already in the set, so a task returned twice
            // fails here.
            EXPECT_TRUE(seen.insert(t).second);
            // Makes at most one change per step and leaves the task just returned alone. Ended
            // sleepers have a null t and are skipped, while one already in b may be moved there
            // again, which succeeds without effect. Both end() and move() can sleep, so the walk
            // must not hold a lock between steps.
            for (auto &m : many)
                if (m->t && m->t != t && rng() % 4 == 0) {
                    if (rng() % 2)
                        m->end();
                    else
                        EXPECT_EQ(move(m->t, b), 0);
                    break;
                }
        }
        css_task_iter_end(&it);
        for (auto &m : many)
            if (m->t)
                m->end();
        // s[1] is left out because it was ended during the first walk.
        s[0].end();
        s[2].end();
        s[3].end();
        settle();
        EXPECT_EQ(rm(a), 0);
        EXPECT_EQ(rm(b), 0);
        settle();
        EXPECT_EQ(css_set_count, 1);
    });
}

// A process of two threads: the leader ends itself (not its group) when told.
struct two_threads {
    task_struct *leader = nullptr, *thread = nullptr;
    bool leader_exit = false;
    // The thread functions get a null argument, so they find the object through this pointer. It
    // has to be set before the leader is started.
    static two_threads *self;
    static int thread_fn(void *) { user_loop(nullptr); }
    static int leader_fn(void *)
    {
        // The leader makes the second thread itself, because a new thread joins the process of the
        // task that creates it.
        self->thread = test_user_task(thread_fn, nullptr, "cg-thread", true);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (READ_ONCE(self->leader_exit))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        // Ends the calling thread alone. The other thread goes on, which leaves a process whose
        // leader is dead.
        do_exit(0);
    }
};
two_threads *two_threads::self;

TEST_F(cgroup_env, process_iteration_returns_leaders_and_dying_leaders_of_live_groups_only)
{
    run([] {
        static two_threads p;
        p = {};
        two_threads::self = &p;
        p.leader = test_user_task(two_threads::leader_fn, nullptr, "cg-leader");
        ASSERT_NE(p.leader, nullptr);
        // Gives the leader time to run and create its thread before p.thread is read.
        let_run();
        ASSERT_NE(p.thread, nullptr);
        cgroup *a = mk(root_cgrp(), "a");
        // The threadgroup argument makes the move take the whole process, so the second thread
        // follows without being named.
        ASSERT_EQ(move(p.leader, a, true), 0);
        EXPECT_EQ(cgrp_of(p.thread), a);
        EXPECT_EQ(all_of(a, CSS_TASK_ITER_PROCS), std::vector<task_struct *>{p.leader});
        EXPECT_EQ(all_of(a, 0).size(), 2u);

        WRITE_ONCE(p.leader_exit, true);
        wake_up_process(p.leader);
        ASSERT_TRUE(wait_ended(p.leader));
        // The dead leader is off the counted tasks, hence 1 below, but stays on the dying list
        // while its thread lives. Process iteration reads it from there, plain task iteration does
        // not return it.
        EXPECT_FALSE(list_empty(&cset_of(p.thread)->dying_tasks));
        EXPECT_EQ(cset_of(p.thread)->nr_tasks, 1);
        EXPECT_EQ(all_of(a, CSS_TASK_ITER_PROCS), std::vector<task_struct *>{p.leader}) << "the process stays shown";
        EXPECT_EQ(all_of(a, 0), std::vector<task_struct *>{p.thread});
        EXPECT_EQ(rm(a), -EBUSY);

        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p.thread, PIDKIND_PID);
        wait_ended(p.thread);
        // With the last thread gone the process is over, so the leader disappears from process
        // iteration too.
        EXPECT_TRUE(all_of(a, CSS_TASK_ITER_PROCS).empty());
        EXPECT_TRUE(all_of(a, 0).empty());
        // The test's references are kept until here because the task pointers were still being
        // compared above.
        put_task_struct(p.leader);
        put_task_struct(p.thread);
        settle();
        EXPECT_EQ(rm(a), 0);
        settle();
        EXPECT_EQ(css_set_count, 1);
    });
}

TEST_F(cgroup_env, descendant_walks_visit_pre_and_post_order_and_continue_past_a_released_group)
{
    run([] {
        cgroup *r = mk(root_cgrp(), "r");
        cgroup *a = mk(r, "a"), *a1 = mk(a, "a1"), *a2 = mk(a, "a2"), *b = mk(r, "b");
        std::vector<cgroup *> pre, post;
        {
            // The walks follow RCU-protected sibling lists, so the read side is held from the
            // first step to the last.
            rcu_read_guard g;
            // A null position starts the walk. Pre-order gives r itself first, and the post-order
            // walk below gives it last.
            for (cgroup_subsys_state *c = css_next_descendant_pre(nullptr, &r->self); c;
                 c = css_next_descendant_pre(c, &r->self))
                pre.push_back(c->cgroup);
            for (cgroup_subsys_state *c = css_next_descendant_post(nullptr, &r->self); c;
                 c = css_next_descendant_post(c, &r->self))
                post.push_back(c->cgroup);
        }
        EXPECT_EQ(pre, (std::vector<cgroup *>{r, a, a1, a2, b}));
        EXPECT_EQ(post, (std::vector<cgroup *>{a1, a2, a, b, r}));
        // Rightmost follows the last child down from a, leftmost follows the first child down from
        // r through a to a1.
        EXPECT_EQ(css_rightmost_descendant(&a->self), &a2->self);
        EXPECT_EQ(css_leftmost_descendant(&r->self), &a1->self);
        EXPECT_TRUE(css_has_online_children(&a->self));

        // a1 released while a walk stands on it: the next child is the one made after it.
        cgroup_get(a1);
        EXPECT_EQ(rm(a1), 0);
        settle();
        EXPECT_FALSE(a1->self.flags & CSS_RELEASED) << "still referenced";
        cgroup_subsys_state *pos = &a1->self;
        cgroup_put(a1);
        // The put releases it; after release it is off the list.
        for (int i = 0; i < 100 && !(READ_ONCE(pos->flags) & CSS_RELEASED); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(pos->flags & CSS_RELEASED);
        {
            rcu_read_guard g;
            // A released group is no longer linked, so its own list pointer cannot be followed.
            // The walk looks for the first child with a higher serial number instead, which is a2.
            EXPECT_EQ(css_next_child(pos, &a->self), &a2->self);
        }
        EXPECT_EQ(rm(a2), 0);
        EXPECT_EQ(rm(a), 0);
        EXPECT_EQ(rm(b), 0);
        EXPECT_EQ(rm(r), 0);
        settle();
        EXPECT_EQ(root_cgrp()->nr_dying_descendants, 0);
    });
}

// ---- permission and the attach lock ----

void commit_ids(kuid_t uid, bool caps)
{
    cred *n = prepare_creds();
    n->uid = n->euid = n->suid = n->fsuid = uid;
    n->gid = n->egid = n->sgid = n->fsgid = uid;
    if (!caps)
        n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = 0;
    commit_creds(n);
}

TEST_F(cgroup_env, attach_permission_follows_the_common_ancestor_delegation_and_domains)
{
    run([] {
        cgroup *root = root_cgrp();
        cgroup *a = mk(root, "a"), *a1 = mk(a, "a1"), *a2 = mk(a, "a2"), *b = mk(root, "b");
        // x becomes a thread root: its child y is threaded, w stays a domain below it.
        cgroup *x = mk(a, "x"), *y = mk(x, "y"), *w = mk(x, "w");
        // Sets up by hand the state of a threaded group: y's domain is x and x counts one threaded
        // child. w keeps itself as its domain, which is not allowed as a target below a thread
        // root.
        y->dom_cgrp = x;
        x->nr_threaded_children = 1;

        // A namespace rooted at a, from a css_set of a.
        css_set *ns_cset = find_css_set(&init_css_set, a);
        ASSERT_NE(ns_cset, nullptr);
        // A copy of the initial namespace in which just the root css_set differs, so its root is a
        // instead of the hierarchy's root.
        cgroup_namespace inner = init_cgroup_ns;
        inner.root_cset = ns_cset;

        // The common ancestor decides the rows: for a1 to a2 it is a, so owning a is enough, while
        // for a1 to b it is the root, which user 1000 does not own.
        struct row {
            const char *what;
            cgroup *src, *dst;
            bool threadgroup;
            kuid_t uid;          // 0: root with every capability
            kuid_t a_owner;      // owner of a's directory
            bool nsdelegate;
            cgroup_namespace *ns;
            int expect;
        } rows[] = {
            {"root moves between siblings", a1, a2, true, 0, 0, false, &init_cgroup_ns, 0},
            {"a user without write on the common ancestor", a1, a2, true, 1000, 0, false, &init_cgroup_ns, -EACCES},
            {"a user owning the common ancestor", a1, a2, true, 1000, 1000, false, &init_cgroup_ns, 0},
            {"a user owning a below the common ancestor", a1, b, true, 1000, 1000, false, &init_cgroup_ns, -EACCES},
            {"nsdelegate inside the namespace root", a1, a2, true, 0, 0, true, &inner, 0},
            {"nsdelegate to outside the namespace root", a1, b, true, 0, 0, true, &inner, -ENOENT},
            {"nsdelegate from outside the namespace root", b, a1, true, 0, 0, true, &inner, -ENOENT},
            {"nsdelegate off: the namespace does not limit", a1, b, true, 0, 0, false, &inner, 0},
            {"into a domain below a thread root", a1, w, true, 0, 0, false, &init_cgroup_ns, -EOPNOTSUPP},
            {"a single thread across domains", a1, y, false, 0, 0, false, &init_cgroup_ns, -EOPNOTSUPP},
            {"a whole process into the threaded group", a1, y, true, 0, 0, false, &init_cgroup_ns, 0},
            {"a single thread within its domain", x, y, false, 0, 0, false, &init_cgroup_ns, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            // The owner stays on the directory from one row to the next, so it is set in each row,
            // including those that want 0.
            iattr ia{};
            ia.ia_valid = IA_UID | IA_GID;
            ia.ia_uid = r.a_owner;
            ia.ia_gid = r.a_owner;
            ASSERT_EQ(kernfs_setattr(a->kn, &ia), 0);
            // Delegation hands over the directory and its "cgroup.procs" file.
            kernfs_node *procs = kernfs_find_and_get(a->kn, "cgroup.procs");
            ASSERT_NE(procs, nullptr);
            ASSERT_EQ(kernfs_setattr(procs, &ia), 0);
            kernfs_put(procs);
            if (r.nsdelegate)
                cgrp_dfl_root.flags |= CGRP_ROOT_NS_DELEGATE;
            else
                cgrp_dfl_root.flags &= ~CGRP_ROOT_NS_DELEGATE;
            // The reference taken here is handed over when these credentials are committed again
            // at the end of the row, so the saved set stays valid in between.
            const cred *saved = get_cred(current_cred());
            if (r.uid)
                commit_ids(r.uid, false);
            // Asks for the verdict without moving a task, so the rows do not affect each other's
            // groups.
            EXPECT_EQ(cgroup_attach_permissions(r.src, r.dst, nullptr, r.threadgroup, r.ns), r.expect);
            commit_creds(const_cast<cred *>(saved));
        }
        // The flag lives in the global hierarchy and would carry over into later tests.
        cgrp_dfl_root.flags &= ~CGRP_ROOT_NS_DELEGATE;
        put_css_set(ns_cset);
        // Undone before the removals, so that x and y go as the plain domain groups they were made
        // as.
        y->dom_cgrp = y;
        x->nr_threaded_children = 0;
        // Children come before their parents, as rmdir requires: a1, a2, y and w, then x, then a.
        for (cgroup *c : {a1, a2, y, w, x, a, b})
            EXPECT_EQ(rm(c), 0);
        settle();
        EXPECT_EQ(css_set_count, 1);
    });
}

TEST_F(cgroup_env, procs_write_start_picks_the_attach_lock_mode_and_refuses_bad_pids)
{
    run([] {
        sleeper s;
        ASSERT_TRUE(s.start());
        std::string spid = std::to_string(s.t->pid);
        // "pid" stands for the sleeper's number and "0" for the writer. Moving only the calling
        // thread needs no lock, and every other case takes the global or the per-process one. The
        // favor rows come last because that mode cannot be left once it is on.
        struct row {
            const char *buf;
            bool threadgroup, favor;
            int mode;
        } rows[] = {
            {"0", false, false, CGRP_ATTACH_LOCK_NONE}, {"0", true, false, CGRP_ATTACH_LOCK_GLOBAL},
            {"pid", false, false, CGRP_ATTACH_LOCK_GLOBAL}, {"pid", true, false, CGRP_ATTACH_LOCK_GLOBAL},
            {"0", false, true, CGRP_ATTACH_LOCK_NONE}, {"0", true, true, CGRP_ATTACH_LOCK_PER_THREADGROUP},
            {"pid", false, true, CGRP_ATTACH_LOCK_PER_THREADGROUP}, {"pid", true, true, CGRP_ATTACH_LOCK_PER_THREADGROUP},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.buf) + (r.threadgroup ? " process" : " thread") + (r.favor ? " favordynmods" : ""));
            if (r.favor && !cgroup_enable_per_threadgroup_rwsem)
                cgroup_favor_dynmods(&cgrp_dfl_root, true);
            std::string text = vorel::strcmp(r.buf, "pid") ? r.buf : spid;
            // The blank in front and the newline behind must be accepted, as a shell's echo into
            // the file would send them.
            text = " " + text + "\n";
            int mode = -1;
            task_struct *t = cgroup_procs_write_start(text.data(), r.threadgroup, &mode);
            ASSERT_FALSE(IS_ERR(t));
            // strcmp gives 0 for "pid", so that case expects the sleeper and "0" expects the
            // current task.
            EXPECT_EQ(t, vorel::strcmp(r.buf, "pid") ? current : s.t); // process 1 leads its own group
            EXPECT_EQ(mode, r.mode);
            // Must be given the mode that the start chose, so that the same kind of lock is
            // released.
            cgroup_procs_write_finish(t, mode);
        }
        struct bad {
            // A std::string rather than a literal, because the parser takes a writable buffer.
            std::string buf;
            long err;
        } bads[] = {{"-1", -EINVAL}, {"12x", -EINVAL}, {"", -EINVAL}, {"99999", -ESRCH},
                    {std::to_string(kthreadd_task->pid), -EINVAL}};
        for (bad &b : bads) {
            int mode = -1;
            // No finish call follows, since a failed start returns no task to hand to it.
            EXPECT_EQ(PTR_ERR(cgroup_procs_write_start(b.buf.data(), true, &mode)), b.err) << b.buf;
        }
        // Leaving favordynmods keeps the per-process lock and says so once.
        test_log::clear();
        cgroup_favor_dynmods(&cgrp_dfl_root, false);
        EXPECT_NE(test_log::text().find("cgroup favordynmods: per threadgroup rwsem mechanism can't be disabled"),
                  std::string::npos);
        // The switch to per-process locks stays on although the hierarchy's own flag, checked
        // next, is cleared.
        EXPECT_TRUE(cgroup_enable_per_threadgroup_rwsem);
        EXPECT_FALSE(cgrp_dfl_root.flags & CGRP_ROOT_FAVOR_DYNMODS);
        // The attach lock of an unknown mode does nothing but say so.
        test_log::clear();
        cgroup_attach_lock(7, current);
        cgroup_attach_unlock(7, current);
        EXPECT_NE(test_log::text().find("cgroup: Unexpected attach lock mode."), std::string::npos);
        s.end();
    });
}

} // namespace
