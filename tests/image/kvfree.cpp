// Deferred frees, object reports, /sys/kernel/slab and the page fragment cache on the console.
// Process 1 starts the grace-period thread and the run-time mode (which tells the deferred
// frees that the scheduler runs).  A block's worth of kfree_rcu frees pulls the monitor
// forward and the objects go after a grace period without a barrier; a vmalloc area and a
// kmalloc object in its cache's RCU sheaf go at kvfree_rcu_barrier.  The slab sysfs set-up
// names kmalloc-64 by its merge identifier; a fragment round reuses its block.
#include "image_test.h"
#include "sysfs_path.h"
#include "user_space.h"
#include "wq_online.h"

#include "../../kernel/rcu/rcu.h"
#include "../../mm/kvfree_rcu.h"
#include "../../mm/slab.h"

#include <asm/time.h>
#include <vorel/jiffies.h>
#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/page-flags.h>
#include <vorel/page_frag_cache.h>
#include <vorel/rcutree.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

// With 8-byte pointers this is 40 + 16 = 56 bytes, so a kmalloc of it comes from the 64-byte
// cache. The head sits at offset 40, inside the object, so a free that finds no block page can be
// chained without allocating.
struct item {
    char data[40];
    rcu_head rcu;
};

constinit int ctor_runs = 0;
// Having a constructor keeps a cache from being merged with others of its size, so the caches made
// with it stay separate.
void item_ctor(void *) { ctor_runs++; }

// Takes the queue through chain, blocks, vmalloc channel and sheaf in turn, and empties it between
// stages so that the counts printed belong to their own stage.
int deferred_frees()
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    kmem_cache *s = kmem_cache_create("kvfree_items", sizeof(item), 0, SLABF_NOTRACK, item_ctor);
    // A cache with sheaves could take the frees into its RCU sheaf, as happens to the kmalloc
    // object below; without them they have to go through krcp.
    IMAGE_CHECK(s && !s->sheaf_capacity);
    // The first free finds no block page and no cached one: it is chained through its head,
    // and the block-page cache is refilled on "events_highpri".
    auto *first = static_cast<item *>(kmem_cache_alloc(s, GFP_KERNEL));
    IMAGE_CHECK(first);
    kfree_rcu(first, &item::rcu);
    IMAGE_CHECK(krcp->rcu_heads == &first->rcu);
    unsigned long start = jiffies;
    // Sleeping a jiffy at a time lets the refill work run. Running out of time is no failure here:
    // the line below prints whatever count was reached.
    while (krcp->nr_cached_blocks < rcu_min_cached_objs && time_before(jiffies, start + 1000))
        schedule_timeout_uninterruptible(1);
    printk(KERN_INFO "kvfree-test: first free chained; block cache refilled with %d pages\n", krcp->nr_cached_blocks);
    // The chained object must be gone before the next stage counts pending frees and blocks.
    kvfree_rcu_barrier();
    IMAGE_CHECK(!krcp->rcu_heads);

    // One object more than a block can record, so the last free needs a second block and the first
    // is full. Static, to keep the array off the kernel stack.
    static item *items[KVFREE_BLOCK_RECORDS + 1];
    for (item *&it : items) {
        it = static_cast<item *>(kmem_cache_alloc(s, GFP_KERNEL));
        IMAGE_CHECK(it);
    }
    for (item *it : items)
        kfree_rcu(it, &item::rcu);
    // The timer holds an absolute time, so the current jiffies are taken off to get the remaining
    // delay. A full block should leave at most one jiffy.
    unsigned long delay = krcp->monitor_work.timer.expires - jiffies;
    printk(KERN_INFO "kvfree-test: %lu frees queued in %u blocks, monitor in %lu jiffy\n", kvfree_rcu_pending(krcp),
           unsigned(list_count_nodes(&krcp->blocks[0])), delay);
    IMAGE_CHECK(delay <= 1);
    // Read before the wait, so that the check after it can prove that a full grace period passed
    // in between, not merely that the objects went.
    unsigned long gp = rcu_get_gp_seq();
    start = jiffies;
    // No barrier: the monitor hands the blocks to a batch, freed after the grace period.
    auto in_flight = [krcp] {
        // Objects that have left the pending count can still sit in a batch, either on its block
        // list or behind its queued work, so both are looked at as well as the count.
        for (kvfree_rcu_batch &b : krcp->batches)
            if (!list_empty(&b.batch_blocks[0]) || work_pending(&b.rwork.work))
                return true;
        return kvfree_rcu_pending(krcp) != 0;
    };
    while (in_flight() && time_before(jiffies, start + 2000))
        schedule_timeout_uninterruptible(1);
    // The loop also ends on timeout, so the condition is tested again.
    IMAGE_CHECK(!in_flight());
    IMAGE_CHECK(rcu_seq_done_val(rcu_get_gp_seq(), rcu_seq_snap_val(gp)));
    kmem_cache_destroy(s); // warns if an object was left
    printk(KERN_INFO "kvfree-test: the monitor freed them after a grace period\n");

    void *v = vmalloc(2 * 4096);
    auto *k = static_cast<item *>(kmalloc(sizeof(item), GFP_KERNEL));
    IMAGE_CHECK(v && k);
    // The cast only tells kvfree_rcu where the head lies, 40 bytes into the area; the area holds
    // no real item.
    kvfree_rcu(static_cast<item *>(v), &item::rcu);
    kfree_rcu(k, &item::rcu);
    // Looked up while k is still allocated, since its grace period has not been waited for. After
    // the barrier the checks use k64 and never k.
    kmem_cache *k64 = virt_to_slab(k)->cache;
    bool in_sheaf = k64->sheaf_set->rcu_pending && k64->sheaf_set->rcu_pending->size;
    printk(KERN_INFO "kvfree-test: vmalloc area on channel 1: %d, kmalloc object in the %s RCU sheaf: %s\n",
           atomic_read(&krcp->block_count[1]), k64->name, in_sheaf ? "yes" : "no");
    kvfree_rcu_barrier();
    // Here v serves only as an address to look up; its memory is already unmapped.
    IMAGE_CHECK(!find_vm_area(v) && !k64->sheaf_set->rcu_pending && kvfree_rcu_pending(krcp) == 0);
    printk(KERN_INFO "kvfree-test: kvfree_rcu_barrier returned with everything freed\n");

    auto *obj = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    printk(KERN_INFO "kvfree-test: report:");
    // A pointer 12 bytes into the object, so the report has to find the object's start itself. The
    // line before has no newline and the report continues it.
    mem_dump_obj(obj + 12);
    int local;
    printk(KERN_INFO "kvfree-test: stack address is %s\n", kmem_dump_obj(&local) ? "slab" : "not slab");
    kfree(obj);
    return 0;
}

// Compares a cache merged before the sysfs set-up with one merged after it, then follows a cache
// with its own directory through to its removal.
int slab_sysfs()
{
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    // Must come before slab_sysfs_init: at this point there is no directory to link into, so the
    // set-up has to make the link for this name later.
    kmem_cache *early = kmem_cache_create("kvfree_early_alias", 64, 0, 0, nullptr);
    IMAGE_CHECK(early);
    IMAGE_CHECK(slab_sysfs_init() == 0);
    // The lookup takes a reference, which kernfs_put gives back once the link's target name has
    // been printed.
    kernfs_node *kn = kernfs_find_and_get_ns(slab_kset->kobj.dir, "kmalloc-64", nullptr);
    IMAGE_CHECK(kn && kernfs_type(kn) == KERNFS_LINK);
    printk(KERN_INFO "kvfree-test: /sys/kernel/slab/kmalloc-64 -> %s\n", kn->symlink.target_kn->name);
    kernfs_put(kn);
    kn = kernfs_find_and_get_ns(slab_kset->kobj.dir, "kvfree_early_alias", nullptr);
    IMAGE_CHECK(kn && kernfs_type(kn) == KERNFS_LINK);
    printk(KERN_INFO "kvfree-test: /sys/kernel/slab/kvfree_early_alias -> %s\n", kn->symlink.target_kn->name);
    kernfs_put(kn);
    char buf[64];
    static const char *const files[] = {"slab/:0000064/object_size", "slab/kmem_cache/objs_per_slab"};
    for (const char *f : files) {
        char path[64];
        snprintf(path, sizeof(path), "kernel/%s", f);
        IMAGE_CHECK(read_path(path, buf, sizeof(buf)) > 0);
        printk(KERN_INFO "kvfree-test: %s reads %s", f, buf);
    }
    // A merge once sysfs is up links the name at once and counts one more alias.
    IMAGE_CHECK(read_path("kernel/slab/:0000064/aliases", buf, sizeof(buf)) > 0);
    // Only the rise is compared, as the starting count depends on which other caches have merged
    // into this one.
    int before = int(simple_strtol(buf, nullptr, 10));
    // 60 bytes round up to 64 with 8-byte alignment, so this request still merges with the 64-byte
    // cache.
    kmem_cache *late = kmem_cache_create("kvfree_late_alias", 60, 0, 0, nullptr);
    IMAGE_CHECK(late && read_path("kernel/slab/:0000064/aliases", buf, sizeof(buf)) > 0);
    kn = kernfs_find_and_get_ns(slab_kset->kobj.dir, "kvfree_late_alias", nullptr);
    IMAGE_CHECK(kn && kernfs_type(kn) == KERNFS_LINK);
    printk(KERN_INFO "kvfree-test: kvfree_late_alias -> %s; aliases rose by %d\n", kn->symlink.target_kn->name,
           int(simple_strtol(buf, nullptr, 10)) - before);
    kernfs_put(kn);
    kmem_cache_destroy(late);
    // The constructor rules out merging, so the directory carries the cache's own name and
    // disappears with it.
    kmem_cache *own = kmem_cache_create("kvfree_ctor", 48, 0, 0, item_ctor);
    IMAGE_CHECK(own && read_path("kernel/slab/kvfree_ctor/ctor", buf, sizeof(buf)) > 0);
    printk(KERN_INFO "kvfree-test: kvfree_ctor/ctor reads %s", buf);
    IMAGE_CHECK(write_path("kernel/slab/kvfree_ctor/cpu_partial", "5") == -EINVAL);
    // A write returns the number of bytes taken, here the single character.
    IMAGE_CHECK(write_path("kernel/slab/kvfree_ctor/shrink", "1") == 1);
    kmem_cache_destroy(own);
    IMAGE_CHECK(read_path("kernel/slab/kvfree_ctor/ctor", buf, sizeof(buf)) == -ENOENT);
    printk(KERN_INFO "kvfree-test: a destroyed cache's directory is gone\n");
    kmem_cache_destroy(early);
    return 0;
}

// Eight pieces of 4000 bytes take 32000, which fits a 32768-byte block (order 3 with 4 KiB pages),
// but a ninth would need 36000. With the eight freed first, the cache can start the same block
// again instead of getting a new one.
int page_fragments()
{
    page_frag_cache nc = {};
    void *pieces[8];
    for (void *&p : pieces) {
        p = page_frag_alloc(&nc, 4000, GFP_KERNEL);
        IMAGE_CHECK(p);
    }
    // A piece may begin in a tail page, while the order and the reference count belong to the head
    // page.
    page *block = compound_head(virt_to_page(pieces[0]));
    unsigned order = compound_order(block);
    for (void *p : pieces)
        page_frag_free(p);
    void *again = page_frag_alloc(&nc, 4000, GFP_KERNEL);
    printk(KERN_INFO "kvfree-test: 8 fragments from an order-%u block; the next one reuses it at offset %d\n", order,
           int(static_cast<char *>(again) - static_cast<char *>(page_address(block))));
    page_frag_free(again);
    page_frag_cache_drain(&nc);
    // The fragments and the cache have all given up their references, so the count must be zero.
    IMAGE_CHECK(page_ref_count(block) == 0);
    return 0;
}

int process1_body()
{
    // Both calls come before deferred_frees, which waits for grace periods and would otherwise
    // time out or hang.
    rcu_spawn_gp_kthread();
    rcu_set_runtime_mode();
    if (int r = deferred_frees())
        return r;
    if (int r = slab_sysfs())
        return r;
    return page_fragments();
}

} // namespace

IMAGE_TEST(kvfree)
{
    // The waits in the body count jiffies, which need the timer interrupt.
    local_irq_enable();
    // The benchmark has the same guard: whichever test runs first in a boot starts the RCU
    // scheduler state, and the other leaves it alone.
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    return image_run_as_process1(process1_body, "kvfree-test", true);
}

namespace {

// The costs in guest instructions: kvfree_call_rcu of 64-byte kmalloc objects (the queueing
// alone, then with the barrier that frees them), and 256-byte fragment pairs beside kmalloc
// pairs of the same size.
int bench_body()
{
    rcu_spawn_gp_kthread();
    rcu_set_runtime_mode();
    constexpr unsigned long N = 1000;
    static item *objs[N];
    // Clears frees left over from earlier so that the timed barrier pays only for this run's
    // objects.
    kvfree_rcu_barrier();
    for (item *&o : objs) {
        // 64 bytes leave room for the 56-byte item, whose head the queueing uses.
        o = static_cast<item *>(kmalloc(64, GFP_KERNEL));
        IMAGE_CHECK(o);
    }
    u64 t0 = get_tb();
    for (item *o : objs)
        kvfree_call_rcu(&o->rcu, o);
    u64 t1 = get_tb();
    kvfree_rcu_barrier();
    // Measured from t0, so the second figure includes the queueing cost as well as the barrier.
    u64 t2 = get_tb();
    printk(KERN_INFO "bench: kvfree_call_rcu 64 bytes, queueing: %lu guest instructions\n",
           image::instructions_per_op(t1 - t0, N));
    printk(KERN_INFO "bench: kvfree_call_rcu 64 bytes, queue and barrier: %lu guest instructions per object\n",
           image::instructions_per_op(t2 - t0, N));

    constexpr unsigned long PAIRS = 2000;
    page_frag_cache nc = {};
    // One untimed pair of each kind first, so that setting up the fragment block and the first
    // slab is not charged to the loops.
    page_frag_free(page_frag_alloc(&nc, 256, GFP_KERNEL));
    kfree(kmalloc(256, GFP_KERNEL));
    u64 f0 = get_tb();
    for (unsigned long i = 0; i < PAIRS; i++) {
        void *p = page_frag_alloc(&nc, 256, GFP_KERNEL);
        IMAGE_CHECK(p);
        page_frag_free(p);
    }
    u64 f1 = get_tb();
    for (unsigned long i = 0; i < PAIRS; i++) {
        void *p = kmalloc(256, GFP_KERNEL);
        IMAGE_CHECK(p);
        kfree(p);
    }
    u64 f2 = get_tb();
    page_frag_cache_drain(&nc);
    unsigned long frag = image::instructions_per_op(f1 - f0, PAIRS), km = image::instructions_per_op(f2 - f1, PAIRS);
    printk(KERN_INFO "bench: page_frag_alloc/page_frag_free 256 bytes: %lu guest instructions\n", frag);
    // The ratio is printed in integer arithmetic: 150 against 60 gives 150 / 60 = 2 and 15000 / 60
    // % 100 = 50, shown as 2.50. A km of zero is replaced by 1 to avoid dividing by zero.
    printk(KERN_INFO "bench: kmalloc/kfree 256 bytes: %lu guest instructions (fragments/kmalloc %lu.%02lu)\n", km,
           frag / (km ? km : 1), frag * 100 / (km ? km : 1) % 100);
    return 0;
}

} // namespace

IMAGE_TEST(kvfree_bench)
{
    local_irq_enable();
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    return image_run_as_process1(bench_body, "kvfree-bench", true);
}

} // namespace vorel
