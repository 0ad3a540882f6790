// Kobjects, uevents, reference-counted lists and /sys/module on the console: start-up made
// the kernel kobject; a kset member's name and path follow the rules and its "add" is the
// first event numbered; the subsys-level initcall makes the "module" kset and the late one the
// built-in directories with their parameter files; a file is read and written by path, a
// "uevent" write synthesises an event, a long chain of kobjects goes with one put, and a list
// walk skips a node deleted under it.  Each prints one line for the system test.
#include "image_test.h"
#include "sysfs_path.h"

#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/klist.h>
#include <vorel/kobject.h>
#include <vorel/module.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

int released = 0;
void count_release(kobject *kobj)
{
    released++;
    kfree(kobj);
}
const kobj_type counted_ktype = {.release = count_release, .sysfs_ops = &kobj_sysfs_ops};

int seen_events = 0;
char last_devpath[64];
int record_event(const kobject *, uevent_env *env)
{
    seen_events++;
    strscpy(last_devpath, env->envp[1]);
    return 0;
}
const kset_uevent_ops image_uevent_ops = {.uevent = record_event};

struct item {
    klist_node node;
    int id;
};
int puts_seen = 0;
void item_put(klist_node *) { puts_seen++; }

} // namespace

IMAGE_TEST(kobject)
{
    char buf[128];

    // Process 1 makes /sys/kernel, and the test image stops before process 1: make it as
    // process 1 would.  No event has been numbered yet.
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    IMAGE_CHECK(kernel_kobj && kernel_kobj->in_sysfs);
    IMAGE_CHECK(!strcmp(kernel_kobj->dir->name, "kernel"));
    printk(KERN_INFO "image-test: kobject: /sys/%s present, parent %s\n", kobject_name(kernel_kobj),
           kernel_kobj->parent ? kobject_name(kernel_kobj->parent) : "none");

    // A kset of its own: a member's slash becomes '!', it lands in the kset's directory, its
    // path is its ancestors', its first put after "add" sends one "remove".
    kset *set = kset_create_and_add("image_kset", &image_uevent_ops, kernel_kobj);
    IMAGE_CHECK(set);
    auto *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    kobject_init(k, &counted_ktype);
    k->kset = set;
    IMAGE_CHECK(kobject_add(k, nullptr, "%s/%d", "dev", 1) == 0);
    char *path = kobject_get_path(k, GFP_KERNEL);
    IMAGE_CHECK(path);
    printk(KERN_INFO "image-test: kobject: member %s at %s\n", kobject_name(k), path);
    kfree(path);
    // A top-level kset has no kset to speak for it: its own "add" was not numbered.
    IMAGE_CHECK(atomic64_read(&uevent_sequence) == 0);
    IMAGE_CHECK(kobject_uevent(k, KOBJ_ADD) == 0);
    printk(KERN_INFO "image-test: kobject: first event SEQNUM=%lld, %d seen\n",
           (long long)atomic64_read(&uevent_sequence), seen_events);
    seen_events = 0;
    kobject_put(k);
    printk(KERN_INFO "image-test: kobject: last put sent %d event for %s, released %d\n", seen_events,
           last_devpath, released);
    IMAGE_CHECK(read_path("kernel/image_kset/dev!1", buf, sizeof(buf)) < 0);

    // The module kset, then the built-in directories, each announced with an "add".
    IMAGE_CHECK(image_in_initcalls(4, param_sysfs_init) && image_in_initcalls(7, param_sysfs_builtin_init));
    IMAGE_CHECK(param_sysfs_init() == 0);
    s64 first = atomic64_read(&uevent_sequence);
    IMAGE_CHECK(param_sysfs_builtin_init() == 0);
    printk(KERN_INFO "image-test: kobject: built-in module directories sent %lld events\n",
           (long long)(atomic64_read(&uevent_sequence) - first));

    ssize_t got = read_path("module/printk/parameters/time", buf, sizeof(buf));
    if (got <= 0)
        printk(KERN_ERR "image-test: kobject: printk.time read %d\n", int(got));
    IMAGE_CHECK(got > 0);
    printk(KERN_INFO "image-test: kobject: printk.time reads %s", buf);
    IMAGE_CHECK(read_path("module/kernel/parameters/panic", buf, sizeof(buf)) > 0);
    char saved[16];
    strscpy(saved, buf);
    IMAGE_CHECK(write_path("module/kernel/parameters/panic", "garbage") == -EINVAL);
    IMAGE_CHECK(write_path("module/kernel/parameters/panic", "17\n") == 3);
    IMAGE_CHECK(read_path("module/kernel/parameters/panic", buf, sizeof(buf)) > 0);
    printk(KERN_INFO "image-test: kobject: panic was %.*s, now %s", int(strlen(saved)) - 1, saved, buf);
    IMAGE_CHECK(write_path("module/kernel/parameters/panic", saved) > 0);

    // A uevent file write numbers one event; a bad one numbers none.
    s64 before = atomic64_read(&uevent_sequence);
    IMAGE_CHECK(write_path("module/printk/uevent", "change\n") == 7);
    IMAGE_CHECK(write_path("module/printk/uevent", "change 1234") == -EINVAL);
    printk(KERN_INFO "image-test: kobject: uevent writes numbered %lld event\n",
           (long long)(atomic64_read(&uevent_sequence) - before));

    // A chain of 2000 nested kobjects goes with one put.
    released = 0;
    kobject *top = nullptr, *prev = nullptr;
    for (int i = 0; i < 2000; i++) {
        auto *c = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
        IMAGE_CHECK(c);
        IMAGE_CHECK(kobject_init_and_add(c, &counted_ktype, prev ? prev : &set->kobj, "c%d", i) == 0);
        if (prev && prev != top)
            kobject_put(prev);
        if (!top)
            top = c;
        prev = c;
    }
    kobject_put(top);
    kobject_put(prev);
    printk(KERN_INFO "image-test: kobject: chain released %d\n", released);
    kset_unregister(set);

    // A list walk passes over a node deleted under it; the iterator releases its node.
    klist list;
    klist_init(&list, nullptr, item_put);
    item items[4];
    for (int i = 0; i < 4; i++) {
        items[i].id = i;
        klist_add_tail(&items[i].node, &list);
    }
    klist_iter it;
    klist_iter_init(&list, &it);
    int sum = 0;
    klist_node *n = klist_next(&it);
    klist_del(n);
    klist_del(&items[2].node);
    while (n) {
        sum = sum * 10 + container_of(n, item, node)->id;
        n = klist_next(&it);
    }
    klist_iter_exit(&it);
    printk(KERN_INFO "image-test: kobject: klist walk %d, %d put, node 0 %s\n", sum, puts_seen,
           klist_node_attached(&items[0].node) ? "attached" : "released");
    return 0;
}

} // namespace vorel
