// The page cache on the console: forty folios go into a mapping (the 31st moves the LRU add
// batch, the drain the rest), two batch lookups find them, the boot task holds one folio's
// lock while a kernel thread waits for it and is handed the lock on the unlock (asking for
// hand-off at once, with "page_lock_unfairness" 0), and the thread removes every folio, after
// which the file-page and LRU counters are back where they were.
#include "image_test.h"

#include <vorel/err.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/task.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

constexpr unsigned NR_FOLIOS = 40;
constexpr pgoff_t LOCKED_INDEX = 5;

constinit address_space pc_mapping = {};
constinit task_struct *pc_waiter = nullptr, *pc_boot_task = nullptr;
constinit folio *pc_locked = nullptr;
constinit bool pc_handed = false;
constinit unsigned pc_removed = 0;
constinit int pc_done = 0;

long file_pages() { return long(node_page_state(NODE_DATA(0), NR_FILE_PAGES)); }
long inactive_file() { return long(node_page_state(NODE_DATA(0), NR_INACTIVE_FILE)); }

int waiter_fn(void *)
{
    printk(KERN_INFO "pagecache-test: B locks folio %u\n", LOCKED_INDEX);
    folio *f = filemap_lock_folio(&pc_mapping, LOCKED_INDEX);
    pc_handed = !IS_ERR(f) && f == pc_locked && folio_test_locked(f);
    printk(KERN_INFO "pagecache-test: B holds folio %u: %s\n", LOCKED_INDEX, pc_handed ? "yes" : "no");
    if (!IS_ERR(f)) {
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
        pc_removed++;
    }
    // The rest go too, each locked while it is removed.
    for (pgoff_t i = 0; i < NR_FOLIOS; i++) {
        folio *g = filemap_lock_folio(&pc_mapping, i);
        if (IS_ERR(g))
            continue;
        filemap_remove_folio(g);
        folio_unlock(g);
        folio_put(g);
        pc_removed++;
    }
    printk(KERN_INFO "pagecache-test: B removed %u folios\n", pc_removed);
    WRITE_ONCE(pc_done, 1);
    wake_up_process(pc_boot_task);
    do_exit(0);
}

} // namespace

IMAGE_TEST(pagecache)
{
    local_irq_enable();
    address_space *mapping = &pc_mapping;
    address_space_init_once(mapping);
    static constexpr address_space_ops no_ops = {};
    mapping->aops = &no_ops;
    mapping->alloc_gfp = GFP_HIGHUSER_MOVABLE;
    lru_add_drain();
    long files0 = file_pages(), inactive0 = inactive_file();

    for (pgoff_t i = 0; i < NR_FOLIOS; i++) {
        folio *f = __filemap_get_folio(mapping, i, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
        IMAGE_CHECK(!IS_ERR(f));
        folio_set_uptodate(f);
        folio_unlock(f);
        folio_put(f);
        if (i == 29)
            IMAGE_CHECK(inactive_file() == inactive0); // thirty wait in the add batch
        if (i == 30)
            IMAGE_CHECK(inactive_file() == inactive0 + 31);
    }
    IMAGE_CHECK(mapping->nr_cached_pages == NR_FOLIOS);
    IMAGE_CHECK(file_pages() == files0 + long(NR_FOLIOS));
    lru_add_drain();
    IMAGE_CHECK(inactive_file() == inactive0 + long(NR_FOLIOS));
    printk(KERN_INFO "pagecache-test: added %u folios, %ld file pages, %ld on the inactive file list\n", NR_FOLIOS,
           file_pages() - files0, inactive_file() - inactive0);

    folio_batch fb;
    folio_batch_init(&fb);
    pgoff_t start = 0;
    unsigned first = filemap_get_folios(mapping, &start, NR_FOLIOS - 1, &fb);
    IMAGE_CHECK(first == FOLIO_BATCH_SIZE && start == FOLIO_BATCH_SIZE);
    for (unsigned i = 0; i < first; i++)
        IMAGE_CHECK(folio_index(fb.folios[i]) == i && folio_test_uptodate(fb.folios[i]));
    folio_batch_release(&fb);
    unsigned second = filemap_get_folios(mapping, &start, NR_FOLIOS - 1, &fb);
    IMAGE_CHECK(second == NR_FOLIOS - FOLIO_BATCH_SIZE && start == NR_FOLIOS);
    folio_batch_release(&fb);
    printk(KERN_INFO "pagecache-test: found %u + %u folios\n", first, second);

    // The lock: held here, waited for by B, handed to B on the unlock.
    int saved_unfairness = sysctl_page_lock_unfairness;
    sysctl_page_lock_unfairness = 0;
    pc_locked = filemap_lock_folio(mapping, LOCKED_INDEX);
    IMAGE_CHECK(!IS_ERR(pc_locked));
    pc_boot_task = current;
    int pid = kernel_thread(waiter_fn, nullptr, "pagecache-b", CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD);
    IMAGE_CHECK(pid > 0);
    {
        rcu_read_guard g;
        pc_waiter = find_task_by_pid_ns(pid, &init_pid_ns);
    }
    IMAGE_CHECK(pc_waiter);
    while (!folio_test_waiters(pc_locked))
        schedule_preempt_disabled();
    printk(KERN_INFO "pagecache-test: B waits: state %u\n", pc_waiter->state);
    folio_unlock(pc_locked);
    bool taken_for_b = folio_test_locked(pc_locked) && !folio_trylock(pc_locked);
    printk(KERN_INFO "pagecache-test: unlocked, the lock went to B: %s\n", taken_for_b ? "yes" : "no");
    IMAGE_CHECK(taken_for_b);
    folio_put(pc_locked);
    while (!READ_ONCE(pc_done))
        schedule_preempt_disabled();
    sysctl_page_lock_unfairness = saved_unfairness;

    IMAGE_CHECK(pc_handed);
    IMAGE_CHECK(pc_removed == NR_FOLIOS);
    IMAGE_CHECK(mapping_empty(mapping) && mapping->nr_cached_pages == 0);
    IMAGE_CHECK(file_pages() == files0);
    lru_add_drain();
    IMAGE_CHECK(inactive_file() == inactive0);
    printk(KERN_INFO "pagecache-test: file pages and LRU lists back: %s\n", "yes");
    return 0;
}

} // namespace vorel
