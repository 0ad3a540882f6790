// Kobjects on the booted kernel with its sysfs: each test gets a kset of its own under the
// sysfs root whose uevent operations record every event (action and variables, as the kset
// sees them) and a kind whose release counts and frees heap kobjects.
#pragma once

#include <string>
#include <vector>

#include "tests/kernfs/kernfs_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/kobject.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace kobject_test {

using namespace vorel;

struct event {
    std::string action;
    std::vector<std::string> vars; // as the kset's uevent operation sees them
};

inline std::vector<event> events;
inline std::vector<const kobject *> released;

inline int record_uevent(const kobject *, uevent_env *env)
{
    event e;
    for (int i = 0; i < env->envp_idx; i++)
        e.vars.push_back(env->envp[i]);
    e.action = e.vars.empty() ? "" : e.vars[0].substr(7);
    events.push_back(e);
    return 0;
}

inline const kset_uevent_ops recording_ops = {.uevent = record_uevent};

inline void heap_release(kobject *kobj)
{
    released.push_back(kobj);
    kfree(kobj);
}
inline const kobj_type heap_ktype = {.release = heap_release, .sysfs_ops = &kobj_sysfs_ops};

inline kobject *new_kobject()
{
    auto *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    kobject_init(k, &heap_ktype);
    return k;
}

inline int count_actions(const std::string &action)
{
    int n = 0;
    for (auto &e : events)
        n += e.action == action;
    return n;
}

struct kobject_env : lock_test::lock_env {
    kset *set = nullptr;
    std::string name;

    void SetUp() override
    {
        lock_env::SetUp();
        name = std::string("k_") + testing::UnitTest::GetInstance()->current_test_info()->name();
        name.resize(std::min<size_t>(name.size(), 60));
        set = kset_create_and_add(name.c_str(), &recording_ops, nullptr);
        ASSERT_NE(set, nullptr);
        events.clear();
        released.clear();
        test_log::clear();
    }
    void TearDown() override { kset_unregister(set); }

    // A heap kobject of the recording kset, added under parent (the kset's directory for null).
    kobject *member(const char *n, kobject *parent = nullptr, int *err = nullptr)
    {
        kobject *k = new_kobject();
        k->kset = set;
        int e = kobject_add(k, parent, "%s", n);
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, 0) << n;
        return k;
    }
    bool in_sysfs(const std::string &path) { return kernfs_test::exists(sysfs_root_kn, path.c_str()); }
};

} // namespace kobject_test
