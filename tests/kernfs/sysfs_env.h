// sysfs on the booted kernel: kobjects of a kind whose show and store forward to the
// attribute (as device attributes do), each test with its own directory under the sysfs
// root, and reads and writes by path through a mounted sysfs.
#pragma once

#include <tests/shared/wq_env.h>
#include <deque>
#include <functional>
#include <string>

#include "tests/kernfs/kernfs_env.h"

#include <vorel/sysfs.h>
#include "tests/shared/sysfs_vfs.h"

namespace kernfs_test {

using namespace vorel;

struct test_attribute {
    sysfs_attribute attr;
    std::function<vorel::ssize_t(kobject *, char *)> show;
    std::function<vorel::ssize_t(kobject *, const char *, size_t)> store;
};

inline vorel::ssize_t forward_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *ta = reinterpret_cast<test_attribute *>(attr);
    return ta->show ? ta->show(kobj, buf) : -EIO;
}

inline vorel::ssize_t forward_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t n)
{
    auto *ta = reinterpret_cast<test_attribute *>(attr);
    return ta->store ? ta->store(kobj, buf, n) : -EIO;
}

inline const sysfs_ops forward_ops = {forward_show, forward_store};
inline const kobj_type forward_ktype = {.sysfs_ops = &forward_ops};
inline const sysfs_ops show_only_ops = {forward_show, nullptr};
inline const kobj_type show_only_ktype = {.sysfs_ops = &show_only_ops};
inline const kobj_type no_ops_ktype = {};

struct sysfs_env : kernfs_env {
    kobject obj{};
    std::string name;

    void SetUp() override
    {
        kernfs_env::SetUp();
        wq_test::online(); // the notification work runs on the system workqueue
        name = std::string("t_") + testing::UnitTest::GetInstance()->current_test_info()->name();
        name.resize(std::min<size_t>(name.size(), 60));
        add(&obj, name.c_str(), nullptr, &forward_ktype);
    }
    void TearDown() override
    {
        for (kobject *k : added)
            if (k->dir)
                sysfs_remove_dir(k);
        kernfs_env::TearDown();
    }
    std::vector<kobject *> added;
    // Objects a test adds below its directory: they live until the directories are removed.
    std::deque<kobject> locals;
    kobject &local() { return locals.emplace_back(); }
    void add(kobject *k, const char *n, kobject *parent, const kobj_type *kt)
    {
        kobject_init(k, kt);
        k->name = n;
        k->parent = parent;
        ASSERT_EQ(sysfs_create_dir_ns(k, nullptr), 0) << n;
        k->in_sysfs = true;
        added.insert(added.begin(), k);
    }
    // The whole text of a file read through the kernel-side open, in pieces of chunk bytes.
    std::string read(const std::string &path, size_t chunk = 65536, vorel::ssize_t *err = nullptr)
    {
        struct file *f = sysfs_open(path.c_str(), O_RDONLY);
        if (IS_ERR(f)) {
            int e = int(PTR_ERR(f));
            if (err)
                *err = e;
            return "<open " + std::to_string(e) + ">";
        }
        std::string all;
        std::string buf(chunk, '\0');
        vorel::ssize_t n;
        while ((n = sysfs_read(f, buf.data(), chunk)) > 0)
            all.append(buf.data(), size_t(n));
        if (err)
            *err = n;
        sysfs_close(f);
        return all;
    }
    vorel::ssize_t write(const std::string &path, const std::string &data, int *open_err = nullptr)
    {
        struct file *f = sysfs_open(path.c_str(), O_WRONLY);
        int e = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
        if (open_err)
            *open_err = e;
        if (e)
            return e;
        vorel::ssize_t n = sysfs_write(f, data.data(), data.size());
        sysfs_close(f);
        return n;
    }
    std::string sys_tree() { return tree(obj.dir); }
};

} // namespace kernfs_test
