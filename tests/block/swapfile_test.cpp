// Swap areas on registered memory disks named by block nodes: headers made by the host's mkswap
// and by hand (both byte orders, bad pages, the refused forms with their messages), swapon and
// swapoff's refusals and undo, the area table's limit, /proc/swaps and its poll, and the slots:
// clusters, consecutive allocation, the available list, equal priorities, cluster discard,
// reclaim of cached slots, the counts with their overflow table, and swap files whose
// mappings come through iomap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <uapi/vorel/poll.h>
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/stat.h>
#include <vorel/sys.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/iomap.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/poll.h>
#include <vorel/proc_fs.h>
#include <vorel/ramfs.h>
#include <vorel/rcutree.h>
#include <vorel/swap.h>
#include <vorel/task_work.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>
#include <vorel/mmzone.h>
#include <vorel/xarray.h>
#include <vorel/shmem_fs.h>

#include "../base/fs_context_env.h"
#include "../../kernel/rcu/rcu.h"
#include "block_env.h"
#include "../../mm/internal.h"
#include "../../mm/swap.h"

using namespace vorel;

namespace swapfile_test {

constexpr unsigned PAGE = 4096;

// The block layer on a kernel with RCU's threads and tick running: swapoff waits for the
// grace period after which the area's user count is gone.
void run(std::function<void()> body)
{
    block_test::run([&] {
        if (!rcu_state.gp_kthread) {
            rcu_spawn_gp_kthread();
            rcu_set_runtime_mode();
        }
        body();
    });
}

void once()
{
    if (!swap_table_cachep)
        swapfile_init();
    static bool proc = false;
    if (!proc) {
        proc = true;
        procswaps_init();
        init_mkdir("/swproc", 0755);
        EXPECT_EQ(init_mount("proc", "/swproc", "proc", 0, nullptr), 0);
        init_mkdir("/swram", 0755);
        // The hosted start-up runs no initcalls: ramfs registers here.
        if (init_mount("ramfs", "/swram", "ramfs", 0, nullptr) == -ENODEV) {
            init_ramfs_fs();
            EXPECT_EQ(init_mount("ramfs", "/swram", "ramfs", 0, nullptr), 0);
        }
    }
}

// A header page: words in the host's order, or swapped.
struct header {
    u32 version = 1;
    u32 last_page = 15;
    std::vector<u32> bad;
    bool swapped = false;
    bool magic = true;
    u32 nr_bad_override = 0; // a bad-page count with no list behind it
};

std::vector<u8> make_header(const header &h)
{
    std::vector<u8> p(PAGE, 0);
    auto put = [&](unsigned off, u32 v) {
        if (h.swapped)
            v = swab32(v);
        memcpy(&p[off], &v, 4);
    };
    put(1024, h.version);
    put(1028, h.last_page);
    put(1032, h.nr_bad_override ? h.nr_bad_override : u32(h.bad.size()));
    for (size_t i = 0; i < h.bad.size() && 1536 + i * 4 + 4 <= 4086; i++)
        put(unsigned(1536 + i * 4), h.bad[i]);
    if (h.magic)
        memcpy(&p[4086], "SWAPSPACE2", 10);
    return p;
}

// A memory disk of `pages` pages with a block node; the header written to its first page.
struct area_disk {
    memdisk::memdisk *md;
    std::string node;
    area_disk(unsigned pages, const std::string &name, const std::vector<u8> &hdr = {}, const std::string &path = "")
    {
        memdisk::disk_config c;
        c.name = name.c_str();
        c.nr_sectors = u64(pages) * 8;
        md = memdisk::create_disk(c);
        node = path.empty() ? "/" + name : path;
        EXPECT_EQ(init_mknod(node.c_str(), S_IFBLK | 0600, new_encode_dev(disk_devt(md->gd))), 0);
        if (!hdr.empty())
            memdisk::write_bytes(md, 0, hdr.data(), hdr.size());
    }
    ~area_disk()
    {
        init_unlink(node.c_str());
        task_work_run();
        flush_delayed_fput();
        memdisk::destroy_disk(md);
    }
};

// The disk turns: its areas keep their own next offsets and take no remembered position.
void make_rotating(memdisk::memdisk *md)
{
    queue_limits lim = queue_limits_start_update(md->q);
    lim.features |= BLK_FEAT_ROTATIONAL;
    EXPECT_EQ(queue_limits_commit_update(md->q, &lim), 0);
}

long swapon(const std::string &path, int flags = 0)
{
    long r = ksys_swapon(static_cast<const char *>(test_user::place(path.c_str(), path.size() + 1)), flags);
    task_work_run();
    flush_delayed_fput();
    return r;
}

long swapoff(const std::string &path)
{
    long r = ksys_swapoff(static_cast<const char *>(test_user::place(path.c_str(), path.size() + 1)));
    task_work_run();
    flush_delayed_fput();
    return r;
}

swap_info_struct *area_of(const std::string &node)
{
    for (unsigned t = 0; t < nr_swapfiles; t++) {
        swap_info_struct *si = swap_info[t];
        if ((si->flags & SWP_WRITEOK) && si->file && si->file->f_path.dentry &&
            std::string("/") + reinterpret_cast<const char *>(si->file->f_path.dentry->d_name.name) == node)
            return si;
    }
    return nullptr;
}

unsigned areas_in_use()
{
    unsigned n = 0;
    for (unsigned t = 0; t < nr_swapfiles; t++)
        n += (swap_info[t]->flags & SWP_USED) != 0;
    return n;
}

std::string read_swaps()
{
    struct file *f = filp_open("/swproc/swaps", O_RDONLY, 0);
    return block_test::read_all(f);
}

template <typename F> void unprivileged(F fn)
{
    cred *n = prepare_creds();
    n->uid = n->euid = n->fsuid = kuid_t(1000);
    n->cap_effective = 0;
    const cred *old = override_creds(n);
    fn();
    revert_creds(old);
    put_cred(n);
}

folio *new_folio()
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    EXPECT_NE(pg, nullptr);
    folio *f = page_folio(pg);
    __folio_set_swapbacked(f);
    return f;
}

softleaf_t entry_of(folio *f) { return softleaf_t{u32(f->p.private_)}; }

// Takes the folio out of the swap cache (its slots freed when no count holds them) and frees it.
void drop_folio(folio *f)
{
    if (folio_test_swapcache(f))
        swap_cache_del_folio(f);
    __folio_clear_locked(f);
    folio_put(f);
}

// A slot for a new folio that a page table also names (count 1, so reclaim cannot take it),
// or null when no slot is free; given back with release_slot.
folio *take_slot()
{
    folio *f = new_folio();
    if (folio_alloc_swap(f)) {
        drop_folio(f);
        return nullptr;
    }
    EXPECT_EQ(folio_dup_swap(f, nullptr), 0);
    return f;
}

void release_slot(folio *f)
{
    folio_put_swap(f, nullptr);
    drop_folio(f);
}

unsigned word_count(swap_info_struct *si, unsigned long off)
{
    return swap_table_get(__swap_offset_to_cluster(si, off), unsigned(off % 256)) >> 28;
}

// ---- headers ------------------------------------------------------------------------------------

TEST(swap_headers, a_16_page_image_made_by_mkswap_gives_15_pages)
{
    dcore_test::give_fs_contexts();
    std::string img = "/tmp/vorel-swap-" + std::to_string(getpid());
    FILE *f = fopen(img.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(truncate(img.c_str(), 16 * PAGE), 0);
    ASSERT_EQ(system(("mkswap " + img + " >/dev/null 2>&1").c_str()), 0);
    std::vector<u8> hdr(PAGE);
    f = fopen(img.c_str(), "rb");
    ASSERT_EQ(fread(hdr.data(), 1, PAGE, f), PAGE);
    fclose(f);
    unlink(img.c_str());
    run([&] {
        once();
        area_disk d(16, "swmk0", hdr);
        test_log::clear();
        ASSERT_EQ(swapon(d.node), 0);
        EXPECT_NE(test_log::plain().find("Adding 60k swap on /swmk0.  Priority:-1 extents:1 across:60k "),
                  std::string::npos)
            << test_log::plain();
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->usable_pages, 15u);
        EXPECT_EQ(si->slot_count, 16u);
        EXPECT_EQ(total_swap_pages, 15ul);
        EXPECT_EQ(get_nr_swap_pages(), 15);
        sysinfo_rec info = {};
        si_swapinfo(&info);
        EXPECT_EQ(info.totalswap, 15u);
        EXPECT_EQ(info.freeswap, 15u);
        EXPECT_EQ(swapoff(d.node), 0);
        EXPECT_EQ(total_swap_pages, 0ul);
        EXPECT_EQ(get_nr_swap_pages(), 0);
        EXPECT_EQ(areas_in_use(), 0u);
    });
}

TEST(swap_headers, each_header_is_accepted_or_refused_with_its_message)
{
    dcore_test::give_fs_contexts();
    std::vector<u32> many(700), limit(638);
    for (u32 i = 0; i < many.size(); i++)
        many[i] = i + 1;
    for (u32 i = 0; i < limit.size(); i++)
        limit[i] = i + 1;
    struct row {
        const char *what;
        unsigned disk_pages;
        header h;
        long result;
        const char *message;
        unsigned usable, slots;
        unsigned long maximum = 0; // the maximum area size for the row (0: the boot's)
    } rows[] = {
        {"last_page 1 on two pages", 2, {1, 1}, 0, "Adding 4k swap on /swh0.  Priority:-1 extents:1 across:4k ", 1, 2},
        {"other byte order, 3 bad pages", 16, {1, 15, {2, 5, 9}, true}, 0, "Adding 48k swap on /swh0.", 12, 16},
        {"other byte order, 700 bad pages", 1024, {1, 1023, many, true}, -EINVAL, nullptr, 0, 0},
        {"638 bad pages", 1024, {1, 1023, limit}, -EINVAL, nullptr, 0, 0},
        {"a bad page twice", 16, {1, 15, {3, 3}}, -EINVAL, "Duplicated bad slot offset 3", 0, 0},
        {"bad page 0", 16, {1, 15, {0}}, -EINVAL, "Bad slot offset is out of border: 0 (last_page: 15)", 0, 0},
        {"a bad page past last_page", 16, {1, 15, {16}}, -EINVAL, "Bad slot offset is out of border: 16 (last_page: 15)", 0, 0},
        {"every page bad", 3, {1, 2, {1, 2}}, -EINVAL, "Empty swap-file", 0, 0},
        {"no signature", 16, {1, 15, {}, false, false}, -EINVAL, "Unable to find swap-space signature", 0, 0},
        {"version 2", 16, {2, 15}, -EINVAL, "Unable to handle swap header version 2", 0, 0},
        {"last_page 0", 16, {1, 0}, -EINVAL, "Empty swap-file", 0, 0},
        {"shorter device", 16, {1, 31}, -EINVAL, "Swap area shorter than signature indicates", 0, 0},
        {"last_page the maximum", 64, {1, 64}, 0, "Adding 252k swap", 63, 64, 64},
        {"last_page past the maximum", 64, {1, 100}, 0, "Truncating oversized swap area, only using 256k out of 400k", 63,
         64, 64},
        {"a bad page one past the truncated size", 64, {1, 100, {64}}, 0, "Adding 252k swap", 63, 64, 64},
    };
    run([&] {
        once();
        unsigned long boot_maximum = swap_maximum_pages;
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            area_disk d(r.disk_pages, "swh0", make_header(r.h));
            swap_maximum_pages = r.maximum ? r.maximum : boot_maximum;
            warn_capture w;
            test_log::clear();
            unsigned used_before = areas_in_use();
            // The table's first record stays for reuse; after that a row leaves no block behind
            // (blocks of earlier rows may be freed meanwhile).
            bool counted = nr_swapfiles > 0;
            long live = hosted_alloc_faults.live_kmalloc;
            EXPECT_EQ(swapon(d.node), r.result);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << test_log::plain();
            else
                EXPECT_EQ(test_log::plain().find("swap"), std::string::npos) << test_log::plain();
            if (!r.result) {
                swap_info_struct *si = area_of(d.node);
                ASSERT_NE(si, nullptr);
                EXPECT_EQ(si->usable_pages, r.usable);
                EXPECT_EQ(si->slot_count, r.slots);
                EXPECT_EQ(total_swap_pages, r.usable);
                EXPECT_EQ(swapoff(d.node), 0);
            }
            EXPECT_EQ(areas_in_use(), used_before);
            EXPECT_EQ(total_swap_pages, 0ul);
            if (counted)
                EXPECT_LE(hosted_alloc_faults.live_kmalloc, live);
            // The device's header is as it was written (the other order is read, not rewritten).
            std::vector<u8> now(PAGE);
            memdisk::read_bytes(d.md, 0, now.data(), PAGE);
            EXPECT_EQ(now, make_header(r.h));
        }
        swap_maximum_pages = boot_maximum;
    });
}

TEST(swap_headers, bad_pages_are_never_allocated)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swbad0", make_header({1, 15, {2, 5, 9}, true}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        std::vector<folio *> got;
        std::vector<unsigned> offsets;
        while (folio *f = take_slot()) {
            got.push_back(f);
            offsets.push_back(softleaf_offset(entry_of(f)));
        }
        EXPECT_EQ(offsets, (std::vector<unsigned>{1, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15}));
        for (folio *f : got)
            release_slot(f);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_headers, a_regular_file_with_bad_pages_or_no_block_map_is_refused)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        struct row {
            header h;
            const char *message;
        } rows[] = {{{1, 15, {3}}, nullptr}, {{1, 15}, "swapon: swapfile has holes"}};
        for (const row &r : rows) {
            struct file *f = filp_open("/swram/swfile", O_RDWR | O_CREAT, 0600);
            ASSERT_FALSE(IS_ERR(f));
            std::vector<u8> hdr = make_header(r.h);
            hdr.resize(16 * PAGE);
            loff_t pos = 0;
            EXPECT_EQ(kernel_write(f, hdr.data(), hdr.size(), &pos), vorel::ssize_t(hdr.size()));
            fput(f);
            task_work_run();
            flush_delayed_fput();
            test_log::clear();
            EXPECT_EQ(swapon("/swram/swfile"), -EINVAL);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << test_log::plain();
            else
                EXPECT_EQ(test_log::plain().find("swap"), std::string::npos) << test_log::plain();
            EXPECT_EQ(areas_in_use(), 0u);
            init_unlink("/swram/swfile");
        }
    });
}

// ---- the calls -------------------------------------------------------------------------------

TEST(swap_calls, refusals_leave_the_area_table_as_it_was)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swc0", make_header({1, 15}));
        area_disk other(16, "swc1", make_header({1, 15}));
        EXPECT_EQ(swapon(d.node, 0x80000), -EINVAL);
        EXPECT_EQ(swapon(d.node, int(0xfff80000)), -EINVAL);
        unprivileged([&] {
            EXPECT_EQ(swapon(d.node), -EPERM);
            EXPECT_EQ(swapoff(d.node), -EPERM);
        });
        EXPECT_EQ(swapon("/absent"), -ENOENT);
        EXPECT_EQ(swapon(""), -ENOENT);
        EXPECT_EQ(ksys_swapon(static_cast<const char *>(test_user::unmapped()), 0), -EFAULT);
        EXPECT_EQ(swapoff(d.node), -EINVAL);
        EXPECT_EQ(areas_in_use(), 0u);

        ASSERT_EQ(swapon(d.node, 0x8000 | 7), 0);
        EXPECT_EQ(swapon(d.node), -EBUSY);
        EXPECT_EQ(swapoff(other.node), -EINVAL);
        EXPECT_EQ(areas_in_use(), 1u);
        // The active device refuses writes through another open.
        {
            struct file *f = filp_open(d.node.c_str(), O_RDWR, 0);
            ASSERT_FALSE(IS_ERR(f));
            char b[512] = {};
            loff_t pos = 8192;
            EXPECT_EQ(kernel_write(f, b, sizeof(b), &pos), -ETXTBSY);
            fput(f);
            task_work_run();
            flush_delayed_fput();
        }

        // The commit limit refuses the pages back: nothing changes.
        int policy = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
        s64 committed = vm_memory_committed();
        sysctl_overcommit_memory = OVERCOMMIT_NEVER;
        sysctl_overcommit_ratio = 0;
        EXPECT_EQ(swapoff(d.node), -ENOMEM);
        sysctl_overcommit_memory = policy;
        sysctl_overcommit_ratio = ratio;
        EXPECT_EQ(vm_memory_committed(), committed);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->priority, 7);
        EXPECT_EQ(total_swap_pages, 15ul);
        EXPECT_EQ(swapoff(d.node), 0);
        EXPECT_EQ(areas_in_use(), 0u);
    });
}

TEST(swap_calls, the_29th_area_is_refused)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        std::vector<area_disk *> disks;
        for (unsigned i = 0; i < MAX_SWAPFILES + 1; i++)
            disks.push_back(new area_disk(2, "swn" + std::to_string(i), make_header({1, 1})));
        for (unsigned i = 0; i < MAX_SWAPFILES; i++)
            ASSERT_EQ(swapon(disks[i]->node), 0) << i;
        EXPECT_EQ(swapon(disks[MAX_SWAPFILES]->node), -EPERM);
        EXPECT_EQ(areas_in_use(), MAX_SWAPFILES);
        EXPECT_EQ(total_swap_pages, MAX_SWAPFILES);
        for (unsigned i = 0; i < MAX_SWAPFILES; i++)
            EXPECT_EQ(swapoff(disks[i]->node), 0) << i;
        for (area_disk *d : disks)
            delete d;
        EXPECT_EQ(areas_in_use(), 0u);
    });
}

TEST(swap_calls, swapoff_with_referenced_slots_gives_the_area_back)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swoff0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node, 0x8000 | 3), 0);
        folio *f = new_folio();
        ASSERT_EQ(folio_alloc_swap(f), 0);
        ASSERT_EQ(folio_dup_swap(f, nullptr), 0);
        // A signal first: -EINTR.
        set_tsk_thread_flag(current, tif_sigpending);
        EXPECT_EQ(swapoff(d.node), -EINTR);
        clear_tsk_thread_flag(current, tif_sigpending);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->priority, 3);
        EXPECT_EQ(total_swap_pages, 15ul);
        EXPECT_NE(read_swaps().find("/swoff0"), std::string::npos);
        // No signal, but a slot nothing here can bring back: -ENOMEM, and the area stays.
        EXPECT_EQ(swapoff(d.node), -ENOMEM);
        EXPECT_NE(area_of(d.node), nullptr);
        // Once the reference goes, the cached folio is freed from the area and swapoff ends.
        folio_put_swap(f, nullptr);
        EXPECT_EQ(swapoff(d.node), 0);
        EXPECT_FALSE(folio_test_swapcache(f));
        EXPECT_TRUE(folio_test_dirty(f));
        drop_folio(f);
        EXPECT_EQ(areas_in_use(), 0u);
    });
}

// ---- /proc/swaps ----------------------------------------------------------------------------

TEST(swap_proc, lines_pad_the_path_and_poll_reports_each_change_once)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        const std::string head = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
        EXPECT_EQ(read_swaps(), head);
        std::string path45 = "/sw" + std::string(42, 'p');
        ASSERT_EQ(path45.size(), 45u);
        area_disk d(16, "swlong0", make_header({1, 15}), path45);
        area_disk s(16, "sws0", make_header({1, 15}));
        struct file *watch = filp_open("/swproc/swaps", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(watch));
        EXPECT_EQ(vfs_poll(watch, nullptr), u32(POLLIN | POLLRDNORM));
        ASSERT_EQ(swapon(d.node, 0x8000 | 2), 0);
        EXPECT_EQ(vfs_poll(watch, nullptr), 0x4bu);
        EXPECT_EQ(vfs_poll(watch, nullptr), 0x41u);
        ASSERT_EQ(swapon(s.node), 0);
        EXPECT_EQ(read_swaps(), head + path45 + " partition\t60\t\t0\t\t2\n" + "/sws0" +
                                    std::string(35, ' ') + "partition\t60\t\t0\t\t-1\n");
        // Sizes from 10,000,000 KiB have no second tab.
        swap_info_struct *si = area_of(s.node);
        ASSERT_NE(si, nullptr);
        unsigned usable = si->usable_pages;
        si->usable_pages = 2500000;
        EXPECT_NE(read_swaps().find("partition\t10000000\t0\t\t-1\n"), std::string::npos) << read_swaps();
        si->usable_pages = 2499999;
        EXPECT_NE(read_swaps().find("partition\t9999996\t\t0\t\t-1\n"), std::string::npos) << read_swaps();
        si->usable_pages = usable;
        EXPECT_EQ(swapoff(d.node), 0);
        EXPECT_EQ(swapoff(s.node), 0);
        EXPECT_EQ(vfs_poll(watch, nullptr), 0x4bu);
        EXPECT_EQ(vfs_poll(watch, nullptr), 0x41u);
        fput(watch);
        task_work_run();
        flush_delayed_fput();
        EXPECT_EQ(read_swaps(), head);
    });
}

// ---- slots ----------------------------------------------------------------------------------

TEST(swap_slots, an_area_of_300_slots_has_two_clusters_the_second_partial)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(300, "sws300", make_header({1, 299}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->usable_pages, 299u);
        swap_cluster *c1 = &si->clusters[1];
        EXPECT_EQ(c1->used_count, 212);
        EXPECT_EQ(c1->state, CLUSTER_PARTIAL);
        EXPECT_EQ(si->clusters[0].used_count, 1); // the header slot
        EXPECT_EQ(swap_table_get(c1, 300 - 256), SWP_TB_BAD);
        EXPECT_EQ(swap_table_get(c1, 299 - 256), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_slots, slots_are_consecutive_and_a_full_area_leaves_the_available_list)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(6, "swfull0", make_header({1, 5}));
        make_rotating(d.md);
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_FALSE(si->flags & SWP_SOLIDSTATE);
        std::vector<folio *> got;
        for (unsigned i = 1; i <= 5; i++) {
            folio *f = take_slot();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(softleaf_offset(entry_of(f)), i);
            EXPECT_EQ(softleaf_swap_type(entry_of(f)), unsigned(si->type));
            got.push_back(f);
        }
        EXPECT_EQ(swap_usage_in_pages(si), 5u);
        EXPECT_TRUE(plist_node_empty(&si->avail_node));
        EXPECT_TRUE(atomic_long_read(&si->used_slots) & SWAP_USAGE_OFFLIST_BIT);
        // Slots 6 to 255 are beyond the area: the cluster is full.
        EXPECT_EQ(si->clusters[0].state, CLUSTER_FULL);
        folio *more = new_folio();
        EXPECT_EQ(folio_alloc_swap(more), -ENOMEM);
        EXPECT_FALSE(folio_test_swapcache(more));
        drop_folio(more);
        // One slot freed: the area is back, and the slot is given again.
        release_slot(got[2]);
        EXPECT_FALSE(plist_node_empty(&si->avail_node));
        EXPECT_EQ(si->clusters[0].state, CLUSTER_PARTIAL);
        got[2] = take_slot();
        ASSERT_NE(got[2], nullptr);
        EXPECT_EQ(softleaf_offset(entry_of(got[2])), 3u);
        for (folio *f : got)
            release_slot(f);
        EXPECT_EQ(get_nr_swap_pages(), 5);
        EXPECT_EQ(swapoff(d.node), 0);
        folio *large = page_folio(alloc_pages(GFP_KERNEL | __GFP_COMP, 1));
        EXPECT_EQ(folio_alloc_swap(large), -EAGAIN);
        folio_put(large);
    });
}

TEST(swap_slots, equal_priorities_take_turns_and_higher_ones_come_first)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk a(16, "swpa", make_header({1, 15})), b(16, "swpb", make_header({1, 15})),
            low(16, "swpl", make_header({1, 15}));
        for (auto *d : {&a, &b, &low})
            make_rotating(d->md);
        ASSERT_EQ(swapon(low.node, 0x8000 | 1), 0);
        ASSERT_EQ(swapon(a.node, 0x8000 | 5), 0);
        ASSERT_EQ(swapon(b.node, 0x8000 | 5), 0);
        int ta = area_of(a.node)->type, tb = area_of(b.node)->type;
        std::vector<int> types;
        std::vector<folio *> got;
        for (int i = 0; i < 6; i++) {
            folio *f = new_folio();
            ASSERT_EQ(folio_alloc_swap(f), 0);
            types.push_back(int(softleaf_swap_type(entry_of(f))));
            got.push_back(f);
        }
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(types[i], i % 2 ? (types[0] == ta ? tb : ta) : types[0]) << i;
        EXPECT_TRUE(types[0] == ta || types[0] == tb);
        for (folio *f : got)
            drop_folio(f);
        for (auto *d : {&a, &b, &low})
            EXPECT_EQ(swapoff(d->node), 0);
    });
}

TEST(swap_slots, an_emptied_cluster_waits_for_its_discard_and_an_empty_search_runs_it)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(512, "swdis0", make_header({1, 511}));
        queue_limits lim = queue_limits_start_update(d.md->q);
        lim.max_hw_discard_sectors = 1u << 16;
        lim.max_user_discard_sectors = 1u << 16;
        ASSERT_EQ(queue_limits_commit_update(d.md->q, &lim), 0);
        ASSERT_EQ(swapon(d.node, 0x10000 | 0x40000), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        EXPECT_TRUE(si->flags & SWP_PAGE_DISCARD);
        EXPECT_FALSE(si->flags & SWP_AREA_DISCARD);
        std::vector<folio *> got;
        for (unsigned i = 0; i < 511; i++) {
            folio *f = take_slot();
            ASSERT_NE(f, nullptr) << i;
            got.push_back(f);
        }
        // The second cluster's 256 slots freed: it waits on the discard list, unused.
        cancel_work_sync(&si->discard_worker);
        std::vector<folio *> kept;
        for (folio *f : got) {
            if (softleaf_offset(entry_of(f)) >= 256)
                release_slot(f);
            else
                kept.push_back(f);
        }
        EXPECT_EQ(si->clusters[1].state, CLUSTER_DISCARD);
        cancel_work_sync(&si->discard_worker);
        EXPECT_EQ(si->clusters[1].state, CLUSTER_DISCARD);
        d.md->seen.clear();
        // Nothing else is free: the allocation runs the discard itself and takes the cluster.
        folio *f = new_folio();
        ASSERT_EQ(folio_alloc_swap(f), 0);
        EXPECT_EQ(softleaf_offset(entry_of(f)), 256u);
        bool discarded = false;
        for (auto &s : d.md->seen)
            discarded |= (s.opf & REQ_OP_MASK) == REQ_OP_DISCARD && s.sector == 256 * 8 && s.size == 256 * PAGE;
        EXPECT_TRUE(discarded);
        drop_folio(f);
        for (folio *g : kept)
            release_slot(g);
        flush_work(&si->discard_worker);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_slots, cached_slots_without_a_count_are_reclaimed_only_above_half_use)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(8, "swrec0", make_header({1, 7}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        std::vector<folio *> got;
        auto alloc = [&] {
            folio *f = new_folio();
            EXPECT_EQ(folio_alloc_swap(f), 0);
            got.push_back(f);
            return f;
        };
        alloc(); // slot 1: cached, no count
        // 1 of 7 in use: slot 1 is passed over.
        folio *f = new_folio();
        swap_cluster *ci = swap_cluster_lock(si, 1);
        EXPECT_EQ(alloc_swap_scan_cluster(si, ci, f, 1), 2u);
        got.push_back(f);
        alloc();
        alloc(); // slots 3 and 4: 4 of 7 in use, more than half
        EXPECT_TRUE(vm_swap_full());
        EXPECT_EQ(__try_to_reclaim_swap(si, 6, TTRS_ANYWAY), 0); // no folio there
        // A mapped folio is kept by the unmapped-only flag.
        atomic_set(&got[0]->p._mapcount, 0);
        EXPECT_EQ(__try_to_reclaim_swap(si, 1, TTRS_UNMAPPED), -1);
        atomic_set(&got[0]->p._mapcount, -1);
        folio *g = new_folio();
        ci = swap_cluster_lock(si, 1);
        EXPECT_EQ(alloc_swap_scan_cluster(si, ci, g, 1), 1u);
        EXPECT_FALSE(folio_test_swapcache(got[0]));
        EXPECT_TRUE(folio_test_dirty(got[0]));
        drop_folio(got[0]);
        got[0] = g;
        for (folio *h : got)
            drop_folio(h);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

// ---- counts ---------------------------------------------------------------------------------

TEST(swap_counts, counts_past_14_use_the_overflow_table_and_fall_back)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swcnt0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        folio *f = new_folio();
        ASSERT_EQ(folio_alloc_swap(f), 0);
        softleaf_t e = entry_of(f);
        unsigned off = softleaf_offset(e);
        swap_cluster *ci = __swap_offset_to_cluster(si, off);
        // The page's first mapping, then the folio leaves the cache: only the count holds it.
        ASSERT_EQ(folio_dup_swap(f, nullptr), 0);
        swap_cache_del_folio(f);
        EXPECT_EQ(word_count(si, off), 1u);
        EXPECT_TRUE(swap_table_get(ci, off % 256) & 1);
        // Sixteen more references (the forks of a process with the page swapped out).
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(swap_dup_entry_direct(e), 0) << i;
        EXPECT_EQ(word_count(si, off), 15u);
        EXPECT_EQ(swap_overflow_count(ci, off % 256), 17u);
        EXPECT_EQ(swp_swapcount(e), 17);
        EXPECT_EQ(__swap_count(e), 15);
        for (int i = 0; i < 16; i++)
            swap_put_entries_direct(e, 1);
        EXPECT_EQ(word_count(si, off), 1u);
        EXPECT_EQ(ci->overflow, nullptr);
        EXPECT_TRUE(swap_entry_swapped(si, e));
        unsigned used = ci->used_count;
        swap_put_entries_direct(e, 1);
        EXPECT_EQ(swap_table_get(ci, off % 256), 0u);
        EXPECT_EQ(ci->used_count, used - 1);
        EXPECT_FALSE(swap_entry_swapped(si, e));
        __folio_clear_locked(f);
        folio_put(f);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_counts, a_failed_overflow_table_changes_nothing_and_the_retry_passes)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swovf0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        folio *f = new_folio();
        ASSERT_EQ(folio_alloc_swap(f), 0);
        softleaf_t e = entry_of(f);
        unsigned off = softleaf_offset(e);
        swap_cluster *ci = __swap_offset_to_cluster(si, off);
        for (int i = 0; i < 14; i++)
            ASSERT_EQ(folio_dup_swap(f, nullptr), 0) << i;
        EXPECT_EQ(word_count(si, off), 14u);
        u32 before = swap_table_get(ci, off % 256);
        hosted_alloc_faults.fail_kmalloc_after = 1;
        EXPECT_EQ(swap_dup_entry_direct(e), -ENOMEM);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        EXPECT_EQ(swap_table_get(ci, off % 256), before);
        EXPECT_EQ(ci->overflow, nullptr);
        EXPECT_EQ(swap_retry_table_alloc(e, GFP_KERNEL), 0);
        EXPECT_NE(ci->overflow, nullptr);
        EXPECT_EQ(swap_dup_entry_direct(e), 0);
        EXPECT_EQ(word_count(si, off), 15u);
        EXPECT_EQ(swp_swapcount(e), 15);
        for (int i = 0; i < 15; i++)
            folio_put_swap(f, nullptr);
        EXPECT_EQ(ci->overflow, nullptr);
        EXPECT_EQ(word_count(si, off), 0u);
        drop_folio(f);
        EXPECT_EQ(get_nr_swap_pages(), 15);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_slots, a_cluster_table_that_cannot_be_had_leaves_the_cluster_free)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(512, "swtab0", make_header({1, 511}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        std::vector<folio *> got;
        for (unsigned i = 0; i < 255; i++) {
            folio *f = new_folio();
            ASSERT_EQ(folio_alloc_swap(f), 0) << i;
            got.push_back(f);
        }
        EXPECT_EQ(si->clusters[1].table, nullptr);
        // Both the allocation without sleeping and the sleeping one fail: no slot, the
        // cluster back on the free list.
        hosted_alloc_faults.fail_slab_gfp = __GFP_NOMEMALLOC;
        folio *f = new_folio();
        EXPECT_EQ(folio_alloc_swap(f), -ENOMEM);
        hosted_alloc_faults.fail_slab_gfp = 0;
        EXPECT_EQ(si->clusters[1].state, CLUSTER_FREE);
        EXPECT_EQ(si->clusters[1].table, nullptr);
        // Only the first fails: the sleeping one gives the table.
        hosted_alloc_faults.fail_slab_after = 1;
        EXPECT_EQ(folio_alloc_swap(f), 0);
        hosted_alloc_faults.fail_slab_after = 0;
        EXPECT_EQ(softleaf_offset(entry_of(f)), 256u);
        EXPECT_NE(si->clusters[1].table, nullptr);
        got.push_back(f);
        for (folio *g : got)
            drop_folio(g);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_counts, refused_entries_and_a_folio_under_writeback)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        warn_capture w;
        test_log::clear();
        EXPECT_EQ(swap_dup_entry_direct(softleaf_mk(30, 5)), -EINVAL);
        EXPECT_NE(test_log::plain().find("Bad swap file entry 78000005"), std::string::npos) << test_log::plain();
        test_log::clear();
        EXPECT_EQ(get_swap_device(softleaf_mk(20, 1)), nullptr);
        EXPECT_NE(test_log::plain().find("get_swap_device: Bad swap file entry 50000001"), std::string::npos);
        EXPECT_EQ(get_swap_device(softleaf_t{0}), nullptr);

        area_disk d(16, "swwb0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        test_log::clear();
        EXPECT_EQ(get_swap_device(softleaf_mk(unsigned(si->type), 16)), nullptr);
        EXPECT_NE(test_log::plain().find("Bad swap offset entry "), std::string::npos);
        swap_info_struct *pinned = get_swap_device(softleaf_mk(unsigned(si->type), 15));
        EXPECT_EQ(pinned, si);
        put_swap_device(pinned);
        folio *f = new_folio();
        ASSERT_EQ(folio_alloc_swap(f), 0);
        __folio_set_writeback(f);
        EXPECT_FALSE(folio_free_swap(f));
        __folio_clear_writeback(f);
        EXPECT_TRUE(folio_free_swap(f));
        EXPECT_FALSE(folio_test_swapcache(f));
        EXPECT_EQ(get_nr_swap_pages(), 15);
        drop_folio(f);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}


// ---- the swap cache, readahead and swap I/O -------------------------------------------------


unsigned long events(vm_event_item item) { return vm_event_states.event[item]; }

// A locked new folio of the area's slot (count 1, as a page table would hold it) filled with
// word fill (0: a page of zeroes; last_word: only the last word set).
folio *slot_folio(u32 fill, u32 last_word = 0)
{
    folio *f = new_folio();
    u32 *w = static_cast<u32 *>(page_address(&f->p));
    for (unsigned i = 0; i < PAGE / 4; i++)
        w[i] = fill;
    w[PAGE / 4 - 1] = last_word ? last_word : fill;
    __folio_set_locked(f);
    if (folio_alloc_swap(f)) {
        drop_folio(f);
        return nullptr;
    }
    EXPECT_EQ(folio_dup_swap(f, nullptr), 0);
    return f;
}

// Writes the folio to its slot and lets it go: the slot stays swapped out with its count.
softleaf_t page_out(folio *f)
{
    softleaf_t e = entry_of(f);
    folio_set_dirty(f);
    EXPECT_EQ(swap_writeout(f, nullptr), 0);
    folio_lock(f);
    folio_wait_writeback(f);
    swap_cache_del_folio(f);
    folio_unlock(f);
    folio_put(f);
    return e;
}

// The slot read back into a new swap-cache folio (waited for), or null.
folio *page_in(softleaf_t e)
{
    folio *f = read_swap_cache_async(e, GFP_KERNEL, nullptr);
    if (f) {
        folio_lock(f);
        folio_unlock(f);
    }
    return f;
}

void forget(folio *f, softleaf_t e)
{
    if (f) {
        folio_lock(f);
        if (folio_test_swapcache(f))
            swap_cache_del_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
    swap_put_entries_direct(e, 1);
}


TEST(swap_cache, removal_frees_uncounted_slots_and_keeps_counted_ones_swapped_out)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swcache0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        // Slots 1, 2 and 3 in turn; 2 and 3 make an aligned pair for a folio of two pages.
        folio *a = new_folio(), *b = new_folio(), *c = new_folio();
        ASSERT_EQ(folio_alloc_swap(a), 0);
        ASSERT_EQ(folio_alloc_swap(b), 0);
        ASSERT_EQ(folio_alloc_swap(c), 0);
        ASSERT_EQ(softleaf_offset(entry_of(b)), 2u);
        ASSERT_EQ(folio_dup_swap(c, nullptr), 0);
        ASSERT_EQ(folio_dup_swap(c, nullptr), 0);
        // The pair's words become a two-page folio's: counts 0 and 2.
        folio *pair = __folio_alloc_noprof(GFP_KERNEL, 1, 0, nullptr);
        ASSERT_NE(pair, nullptr);
        ASSERT_EQ(folio_nr_pages(pair), 2ul);
        swap_cluster *ci = swap_cluster_lock(si, 2);
        for (folio *f : {b, c}) {
            folio_clear_owner_priv_1(f);
            f->p.private_ = 0;
            __mod_node_page_state(folio_pgdat(f), NR_SWAPCACHE, -1);
            __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, -1);
            folio_put(f);
        }
        __swap_cache_add_folio(ci, pair, softleaf_mk(unsigned(si->type), 2));
        unsigned used = swap_usage_in_pages(si);
        __swap_cache_del_folio(ci, pair, softleaf_mk(unsigned(si->type), 2));
        EXPECT_EQ(swap_table_get(ci, 2), 0u);
        EXPECT_EQ(swap_table_get(ci, 3), (2u << 28) | 1u);
        swap_cluster_unlock(ci);
        EXPECT_EQ(swap_usage_in_pages(si), used - 1);
        EXPECT_FALSE(folio_test_swapcache(pair));
        folio_put_refs(pair, 2);
        folio_put(pair);
        swap_put_entries_direct(softleaf_mk(unsigned(si->type), 3), 1);
        swap_put_entries_direct(softleaf_mk(unsigned(si->type), 3), 1);
        drop_folio(b);
        drop_folio(c);
        drop_folio(a);
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_cache, a_released_slot_gives_no_folio_and_two_lookups_share_one)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swcache1", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        softleaf_t e = page_out(slot_folio(0x5a5a0001));
        // Two swap-ins of one slot: one folio, read once.
        unsigned long in = events(PSWPIN);
        folio *f1 = page_in(e), *f2 = page_in(e);
        ASSERT_NE(f1, nullptr);
        EXPECT_EQ(f1, f2);
        EXPECT_EQ(events(PSWPIN), in + 1);
        EXPECT_TRUE(folio_test_uptodate(f1));
        EXPECT_EQ(static_cast<u32 *>(page_address(&f1->p))[7], 0x5a5a0001u);
        folio_put(f2);
        forget(f1, e);
        // The slot's last reference went: a swap-in finds nobody referring to it.
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        bool allocated = true;
        EXPECT_EQ(swap_cache_alloc_folio(e, GFP_KERNEL, nullptr, 0, &allocated), nullptr);
        EXPECT_FALSE(allocated);
        // Racing the release: the slot freed after the count was checked.
        folio *g = slot_folio(0x11);
        softleaf_t e2 = page_out(g);
        swap_put_entries_direct(e2, 1);
        folio *n = new_folio();
        EXPECT_EQ(swapin_folio(e2, n), nullptr);
        EXPECT_FALSE(folio_test_locked(n));
        folio_put(n);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_cache, a_migrated_folio_takes_its_slots_words_with_it)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swcache2", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        folio *src = slot_folio(0x600d600d);
        ASSERT_NE(src, nullptr);
        softleaf_t e = entry_of(src);
        folio *dst = new_folio();
        __folio_set_locked(dst);
        // The caller's reference and the cache's, as migration finds them.
        ASSERT_EQ(migrate_folio(&swap_space, dst, src, 0), 0);
        EXPECT_TRUE(folio_test_swapcache(dst));
        EXPECT_FALSE(folio_test_swapcache(src));
        folio *found = swap_cache_get_folio(e);
        EXPECT_EQ(found, dst);
        if (found)
            folio_put(found);
        EXPECT_EQ(static_cast<u32 *>(page_address(&dst->p))[9], 0x600d600du);
        __folio_clear_locked(src);
        folio_put(src);
        folio_unlock(dst);
        forget(dst, e);
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_readahead, windows_follow_hits_and_neighbours)
{
    struct step {
        unsigned long prev, cur;
        int hits, max, prev_win;
        unsigned want;
    } steps[] = {
        {0, 100, 4, 8, 0, 8},  // the first fault after boot: hits start at 4
        {100, 200, 0, 8, 8, 4}, // no hits: one page, but never below half the last window
        {200, 300, 0, 8, 4, 2},
        {300, 400, 0, 8, 2, 1},
        {400, 401, 0, 8, 1, 2}, // the next slot: two
        {400, 399, 0, 8, 1, 2},
        {0, 50, 7, 8, 0, 8},    // hits + 2 rounded up to a power of two, at most the maximum
        {0, 50, 3, 32, 0, 8},
        {0, 50, 1, 32, 0, 4},
    };
    for (const step &s : steps)
        EXPECT_EQ(__swapin_nr_pages(s.prev, s.cur, s.hits, s.max, s.prev_win), s.want)
            << s.prev << " " << s.cur << " " << s.hits;
}

TEST(swap_readahead, a_window_of_8_around_offset_5_reads_slots_1_to_7)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(32, "swra0", make_header({1, 31}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        std::vector<softleaf_t> out;
        for (u32 i = 1; i <= 9; i++)
            out.push_back(page_out(slot_folio(0x1000 + i)));
        ASSERT_EQ(softleaf_offset(out[4]), 5u);
        int cluster = page_cluster;
        page_cluster = 3;
        atomic_set(&swapin_ra_state.hits, 4);
        swapin_ra_state.prev_offset = 0;
        swapin_ra_state.prev_win = 0;
        unsigned long ra = events(SWAP_RA), hit = events(SWAP_RA_HIT);
        folio *f = swap_cluster_readahead(out[4], GFP_KERNEL, nullptr, 0);
        ASSERT_NE(f, nullptr);
        folio_lock(f);
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_EQ(static_cast<u32 *>(page_address(&f->p))[0], 0x1005u);
        folio_unlock(f);
        EXPECT_EQ(swapin_ra_state.prev_win, 8u);
        for (unsigned off = 1; off <= 9; off++)
            EXPECT_EQ(swap_cache_has_folio(softleaf_mk(unsigned(si->type), off)), off <= 7) << off;
        EXPECT_EQ(events(SWAP_RA), ra + 6);
        // A later hit on a read-ahead folio counts once.
        folio *g = swap_cache_get_folio(out[2]);
        ASSERT_NE(g, nullptr);
        swap_update_readahead(g, nullptr, 0);
        swap_update_readahead(g, nullptr, 0);
        EXPECT_EQ(events(SWAP_RA_HIT), hit + 1);
        EXPECT_EQ(atomic_read(&swapin_ra_state.hits), 1);
        folio_put(g);
        page_cluster = cluster;
        for (unsigned i = 0; i < out.size(); i++)
            forget(i == 4 ? f : swap_cache_get_folio(out[i]), out[i]);
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_io, zero_pages_are_not_written_and_read_back_as_zeroes)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swio0", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        struct page_case {
            u32 fill, last;
            bool zero;
        } cases[] = {{0, 0, true}, {0, 0x1, false}, {0xdeadbeef, 0, false}};
        for (const page_case &c : cases) {
            unsigned long out = events(PSWPOUT), zout = events(SWPOUT_ZERO), zin = events(SWPIN_ZERO);
            softleaf_t e = page_out(slot_folio(c.fill, c.last));
            EXPECT_EQ(events(PSWPOUT), out + (c.zero ? 0 : 1)) << c.last;
            EXPECT_EQ(events(SWPOUT_ZERO), zout + (c.zero ? 1 : 0)) << c.last;
            folio *f = page_in(e);
            ASSERT_NE(f, nullptr);
            u32 *w = static_cast<u32 *>(page_address(&f->p));
            EXPECT_EQ(w[0], c.fill);
            EXPECT_EQ(w[PAGE / 4 - 1], c.last ? c.last : c.fill);
            EXPECT_EQ(events(SWPIN_ZERO), zin + (c.zero ? 1 : 0));
            forget(f, e);
        }
        // A written page in a slot that last held zeroes: its bit goes first.
        folio *f = slot_folio(0);
        EXPECT_EQ(swap_writeout(f, nullptr), 0);
        folio_lock(f);
        static_cast<u32 *>(page_address(&f->p))[3] = 0x77777777;
        softleaf_t e = page_out(f);
        folio *back = page_in(e);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(static_cast<u32 *>(page_address(&back->p))[3], 0x77777777u);
        forget(back, e);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_io, a_failed_write_stays_dirty_and_a_failed_read_is_not_up_to_date)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(16, "swio1", make_header({1, 15}));
        ASSERT_EQ(swapon(d.node), 0);
        folio *f = slot_folio(0x1234);
        softleaf_t e = entry_of(f);
        sector_t sector = sector_t(softleaf_offset(e)) * 8;
        d.md->inject.push_back({sector, BLK_STS_IOERR});
        test_log::clear();
        folio_set_dirty(f);
        folio_get(f);
        EXPECT_EQ(swap_writeout(f, nullptr), 0);
        folio_wait_writeback(f);
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_TRUE(folio_test_swapcache(f));
        EXPECT_FALSE(folio_test_reclaim(f));
        char want[80];
        std::snprintf(want, sizeof(want), "Write-error on swap-device (%u:%u:%llu)", MAJOR(disk_devt(d.md->gd)),
                 MINOR(disk_devt(d.md->gd)), (unsigned long long)sector);
        EXPECT_NE(test_log::plain().find(want), std::string::npos) << test_log::plain();
        // The read of the same slot fails too.
        folio_lock(f);
        swap_cache_del_folio(f);
        folio_unlock(f);
        folio_put(f);
        drop_folio(f);
        folio *r = page_in(e);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(folio_test_uptodate(r));
        EXPECT_FALSE(folio_test_locked(r));
        EXPECT_NE(test_log::plain().find("Read-error on swap-device ("), std::string::npos);
        d.md->inject.clear();
        forget(r, e);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}


// ---- anonymous pages through reclaim and faults ---------------------------------------------


constexpr unsigned FAULT_READ = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned FAULT_WRITE = FAULT_READ | FAULT_REQ_WRITE;
constexpr unsigned long AREA_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// The address space of a child after dup_mmap, dropped by exit or at the end.
struct child_space {
    mm_struct *mm;
    explicit child_space(user_mm &parent) : mm(mm_alloc())
    {
        mm->mmap_base = parent.mm.mmap_base;
        mm->flags |= parent.mm.flags & MMF_TOPDOWN;
    }
    ~child_space()
    {
        if (mm)
            exit();
    }
    void exit()
    {
        mmput(mm);
        mm = nullptr;
    }
    u32 pte(unsigned long addr) const
    {
        u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
        return pmd ? *pte_offset_kernel(&pmd, addr) : 0;
    }
};

// Reclaim of the folio mapped at addr, as MADV_PAGEOUT runs it: unmapped from every page
// table, written to swap and freed.
void reclaim_mapped(user_mm &u, unsigned long addr)
{
    lru_add_drain();
    folio *f = page_folio(virt_to_page(u.page_of(addr)));
    LIST_HEAD(list);
    // The isolation's reference is reclaim's.
    ASSERT_TRUE(folio_isolate_lru(f));
    list_add(&f->p.lru, &list);
    reclaim_pages(&list);
}

// The swap entry of a page-table entry with the exclusive marker ignored.
u32 swap_word(u32 pte) { return pte & ~PTE_SWP_EXCLUSIVE; }

u32 fill_word(unsigned page, unsigned i) { return 0xc0de0000u + page * 0x1000 + i; }

bool page_holds(const void *p, unsigned page)
{
    const u32 *w = static_cast<const u32 *>(p);
    for (unsigned i = 0; i < PAGE / 4; i++)
        if (w[i] != fill_word(page, i))
            return false;
    return true;
}

// A writable anonymous area of n pages at start, each written with its pattern; false when
// the area or a fault failed.
bool fill_area(user_mm &u, unsigned long start, unsigned n)
{
    if (!u.add(start, start + n * PAGE, AREA_RW))
        return false;
    for (unsigned p = 0; p < n; p++) {
        if (u.fault(start + p * PAGE, FAULT_WRITE))
            return false;
        u32 *w = static_cast<u32 *>(u.page_of(start + p * PAGE));
        for (unsigned i = 0; i < PAGE / 4; i++)
            w[i] = fill_word(p, i);
    }
    return true;
}

// fill_area, then each page written out to swap by reclaim; false when the area failed.
bool fill_and_swap_out(user_mm &u, unsigned long start, unsigned n)
{
    if (!fill_area(u, start, n))
        return false;
    for (unsigned p = 0; p < n; p++)
        reclaim_mapped(u, start + p * PAGE);
    return true;
}

TEST(swap_faults, anonymous_pages_come_back_through_faults_shared_exclusive_or_failed)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(64, "swfault0", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        unsigned long cached = global_node_page_state(NR_SWAPCACHE);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        // Each fault reads only its own page.
        int cluster = page_cluster;
        page_cluster = 0;
        constexpr unsigned long base = 0x10000000;
        {
            user_mm u;
            ASSERT_TRUE(fill_area(u, base, 3));
            // A child shares page 0; pages 1 and 2 become the parent's own by its writes.
            child_space c(u);
            ASSERT_EQ(dup_mmap(c.mm, &u.mm), 0);
            for (unsigned p = 1; p < 3; p++)
                ASSERT_EQ(u.fault(base + p * PAGE, FAULT_WRITE), 0u);
            ASSERT_TRUE(page_holds(u.page_of(base + PAGE), 1));
            unsigned long out = events(PSWPOUT);
            for (unsigned p = 0; p < 3; p++)
                reclaim_mapped(u, base + p * PAGE);
            EXPECT_EQ(events(PSWPOUT), out + 3);
            for (unsigned p = 0; p < 3; p++) {
                u32 pte = u.pte(base + p * PAGE);
                ASSERT_FALSE(pte_present(pte)) << p;
                ASSERT_TRUE(softleaf_is_swap(softleaf_from_pte(pte))) << p;
                EXPECT_FALSE(swap_cache_has_folio(softleaf_from_pte(pte))) << p;
            }
            // The shared page: one entry in both tables, counted twice.
            softleaf_t shared = softleaf_from_pte(u.pte(base));
            EXPECT_EQ(swap_word(c.pte(base)), swap_word(u.pte(base)));
            EXPECT_EQ(word_count(si, softleaf_offset(shared)), 2u);
            EXPECT_TRUE(pte_swp_exclusive(u.pte(base + PAGE)));

            // A read fault on the exclusive entry of a writable area maps it writable and clean.
            unsigned long in = events(PSWPIN), major = events(PGMAJFAULT);
            EXPECT_EQ(u.fault(base + PAGE, FAULT_READ), VM_FAULT_MAJOR_IO);
            u32 back = u.pte(base + PAGE);
            ASSERT_TRUE(pte_present(back));
            EXPECT_TRUE(pte_write(back));
            EXPECT_FALSE(pte_dirty(back));
            EXPECT_TRUE(page_holds(u.page_of(base + PAGE), 1));
            EXPECT_EQ(events(PSWPIN), in + 1);
            EXPECT_EQ(events(PGMAJFAULT), major + 1);

            // The shared entry: the child's fault reads it, the parent's finds the same folio.
            mm_struct *parent_mm = &u.mm;
            {
                mmap_read_lock(c.mm);
                vm_area_struct *vma = vma_lookup(c.mm, base);
                ASSERT_NE(vma, nullptr);
                EXPECT_EQ(handle_mm_fault(vma, base, FAULT_READ, nullptr), VM_FAULT_MAJOR_IO);
                mmap_read_unlock(c.mm);
            }
            EXPECT_EQ(u.fault(base, FAULT_READ), 0u);
            EXPECT_EQ(pte_pfn(u.pte(base)), pte_pfn(c.pte(base)));
            EXPECT_FALSE(pte_write(u.pte(base)));
            EXPECT_TRUE(page_holds(u.page_of(base), 0));
            EXPECT_EQ(events(PSWPIN), in + 2);
            (void)parent_mm;

            // A read that fails: the fault gives a bus error and the entry stays.
            u32 failing = u.pte(base + 2 * PAGE);
            d.md->inject.push_back({sector_t(softleaf_offset(softleaf_from_pte(failing))) * 8, BLK_STS_IOERR});
            test_log::clear();
            EXPECT_EQ(u.fault(base + 2 * PAGE, FAULT_READ) & VM_FAULT_BUS_ERROR, VM_FAULT_BUS_ERROR);
            EXPECT_EQ(u.pte(base + 2 * PAGE), failing);
            EXPECT_NE(test_log::plain().find("Read-error on swap-device ("), std::string::npos);
            // Again from the swap cache's copy, which was never read.
            EXPECT_EQ(u.fault(base + 2 * PAGE, FAULT_WRITE) & VM_FAULT_BUS_ERROR, VM_FAULT_BUS_ERROR);
            d.md->inject.clear();
            c.exit();
        }
        page_cluster = cluster;
        // Unmapping gave every slot back, and nothing stayed in the swap cache.
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(global_node_page_state(NR_SWAPCACHE), cached);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}



TEST(swap_faults, swapoff_maps_pages_back_or_stops_with_eintr_or_enomem_and_reenables)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(64, "swfault1", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node, int(SWAP_FLAG_PREFER | 7)), 0);
        unsigned long cached = global_node_page_state(NR_SWAPCACHE);
        swap_info_struct *si = area_of(d.node);
        int cluster = page_cluster;
        page_cluster = 0;
        constexpr unsigned long base = 0x10000000;
        {
            user_mm u;
            ASSERT_TRUE(fill_and_swap_out(u, base, 3));
            ASSERT_EQ(swap_usage_in_pages(si), 3u);
            const std::string listed = "/swfault1" + std::string(31, ' ') + "partition\t252\t\t12\t\t7\n";
            // A signal first: -EINTR, the area listed again as it was, nothing lost.
            set_tsk_thread_flag(current, tif_sigpending);
            EXPECT_EQ(swapoff(d.node), -EINTR);
            clear_tsk_thread_flag(current, tif_sigpending);
            EXPECT_EQ(area_of(d.node), si);
            EXPECT_NE(read_swaps().find(listed), std::string::npos) << read_swaps();
            EXPECT_EQ(swap_usage_in_pages(si), 3u);
            // No page to read an entry into: -ENOMEM, and again the area is back.
            hosted_alloc_faults.fail_pages = true;
            long r = swapoff(d.node);
            hosted_alloc_faults.fail_pages = false;
            EXPECT_EQ(r, -ENOMEM);
            EXPECT_EQ(area_of(d.node), si);
            EXPECT_NE(read_swaps().find(listed), std::string::npos) << read_swaps();
            EXPECT_EQ(get_nr_swap_pages() + long(swap_usage_in_pages(si)), 63);
            // The read of page 2 fails: swapoff ends, the page's entry becomes the poisoned
            // marker, the others are mapped again with their contents.
            u32 failing = u.pte(base + 2 * PAGE);
            d.md->inject.push_back({sector_t(softleaf_offset(softleaf_from_pte(failing))) * 8, BLK_STS_IOERR});
            EXPECT_EQ(swapoff(d.node), 0);
            d.md->inject.clear();
            EXPECT_EQ(area_of(d.node), nullptr);
            EXPECT_EQ(read_swaps().find("/swfault1"), std::string::npos);
            for (unsigned p = 0; p < 2; p++) {
                ASSERT_TRUE(pte_present(u.pte(base + p * PAGE))) << p;
                EXPECT_TRUE(page_holds(u.page_of(base + p * PAGE), p)) << p;
            }
            EXPECT_EQ(u.pte(base + 2 * PAGE), softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, PTE_MARKER_POISONED), false));
            EXPECT_EQ(u.fault(base + 2 * PAGE, FAULT_READ), VM_FAULT_POISONED);
            EXPECT_EQ(get_mm_counter(&u.mm, MM_SWAPENTS), 0);
            EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
        }
        page_cluster = cluster;
        EXPECT_EQ(global_node_page_state(NR_SWAPCACHE), cached);
    });
}


// The free-swap figures seen at each read swapoff makes: the free slots (kB, as the memory
// report prints them) and the system-information record's free and total.
struct swapoff_figures {
    long free_kb;
    u32 info_free, info_total;
    unsigned in_use; // slots of the area being removed still in use
};
std::vector<swapoff_figures> seen_during_swapoff;
swap_info_struct *area_being_removed;

void note_free_swap(memdisk::memdisk *, bio *)
{
    sysinfo_rec info{};
    si_swapinfo(&info);
    seen_during_swapoff.push_back({get_nr_swap_pages() << (PAGE_SHIFT - 10), info.freeswap, info.totalswap,
                                   swap_usage_in_pages(area_being_removed)});
    show_swap_cache_info();
}

// While swapoff brings pages back, free swap is the other areas' free slots: the area being
// removed has none to offer, and the slots its pages leave are not counted as free.  Its pages
// still in use count as both free and total in the system-information record.
TEST(swap_faults, free_swap_never_goes_below_the_other_areas_free_slots_during_swapoff)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk other(16, "swfree0", make_header({1, 15}));
        area_disk d(64, "swfree1", make_header({1, 63}));
        ASSERT_EQ(swapon(other.node, int(SWAP_FLAG_PREFER | 1)), 0);
        ASSERT_EQ(swapon(d.node, int(SWAP_FLAG_PREFER | 7)), 0);
        swap_info_struct *si = area_of(d.node);
        ASSERT_NE(si, nullptr);
        int cluster = page_cluster;
        page_cluster = 0;
        constexpr unsigned long base = 0x10000000;
        {
            user_mm u;
            ASSERT_TRUE(fill_and_swap_out(u, base, 3));
            ASSERT_EQ(swap_usage_in_pages(si), 3u);
            EXPECT_EQ(get_nr_swap_pages(), 15 + 60);
            seen_during_swapoff.clear();
            area_being_removed = si;
            test_log::clear();
            d.md->on_submit = note_free_swap;
            EXPECT_EQ(swapoff(d.node), 0);
            d.md->on_submit = nullptr;
            ASSERT_EQ(seen_during_swapoff.size(), 3u);
            for (size_t i = 0; i < seen_during_swapoff.size(); i++) {
                const swapoff_figures &f = seen_during_swapoff[i];
                EXPECT_EQ(f.free_kb, 15 * 4) << i;
                EXPECT_GT(f.in_use, 0u) << i;
                EXPECT_EQ(f.info_free, 15 + f.in_use) << i;
                EXPECT_EQ(f.info_total, 15 + f.in_use) << i;
            }
            std::string log = test_log::plain();
            EXPECT_NE(log.find("Free swap  = 60kB"), std::string::npos) << log;
            EXPECT_EQ(log.find("Free swap  = -"), std::string::npos) << log;
            EXPECT_EQ(get_nr_swap_pages(), 15);
            for (unsigned p = 0; p < 3; p++)
                EXPECT_TRUE(page_holds(u.page_of(base + p * PAGE), p)) << p;
        }
        page_cluster = cluster;
        EXPECT_EQ(swapoff(other.node), 0);
        EXPECT_EQ(get_nr_swap_pages(), 0);
    });
}

TEST(swap_readahead, the_address_window_stays_in_its_area_and_4_mib_block_and_can_be_turned_off)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(64, "swra1", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        int cluster = page_cluster;
        // Eight pages: four below a 4 MiB boundary (the area starts there), four above it.
        constexpr unsigned long start = 0x103fc000, boundary = 0x10400000;
        {
            user_mm u;
            ASSERT_TRUE(fill_area(u, start, 8));
            softleaf_t entry[8];
            for (unsigned p = 0; p < 8; p++) {
                reclaim_mapped(u, start + p * PAGE);
                entry[p] = softleaf_from_pte(u.pte(start + p * PAGE));
                ASSERT_TRUE(softleaf_is_swap(entry[p])) << p;
            }
            page_cluster = 3;
            ASSERT_TRUE(swap_use_vma_readahead());
            // The first fault's window is 8 pages starting 3 below page 1: the area's start and
            // the block's end clip it to pages 0..3.
            unsigned long ra = events(SWAP_RA), hit = events(SWAP_RA_HIT);
            EXPECT_EQ(u.fault(start + PAGE, FAULT_READ), VM_FAULT_MAJOR_IO);
            EXPECT_TRUE(page_holds(u.page_of(start + PAGE), 1));
            for (unsigned p = 0; p < 8; p++)
                if (p != 1)
                    EXPECT_EQ(swap_cache_has_folio(entry[p]), start + p * PAGE < boundary) << p;
            EXPECT_EQ(events(SWAP_RA), ra + 3);
            // The next page is a hit on a read-ahead folio: no read, counted once.
            EXPECT_EQ(u.fault(start + 2 * PAGE, FAULT_READ), 0u);
            EXPECT_TRUE(page_holds(u.page_of(start + 2 * PAGE), 2));
            EXPECT_EQ(events(SWAP_RA_HIT), hit + 1);

            // Address readahead off: faults read around the slot, across the block boundary.
            vma_ra_enabled = false;
            EXPECT_FALSE(swap_use_vma_readahead());
            atomic_set(&swapin_ra_state.hits, 4);
            swapin_ra_state.prev_offset = 0;
            swapin_ra_state.prev_win = 0;
            unsigned long off = softleaf_offset(entry[5]);
            EXPECT_EQ(u.fault(start + 5 * PAGE, FAULT_READ), VM_FAULT_MAJOR_IO);
            EXPECT_TRUE(page_holds(u.page_of(start + 5 * PAGE), 5));
            for (unsigned p = 4; p < 8; p++)
                if (p != 5)
                    EXPECT_EQ(swap_cache_has_folio(entry[p]), (softleaf_offset(entry[p]) & ~7ul) == (off & ~7ul)) << p;
            vma_ra_enabled = true;
            page_cluster = cluster;
            for (unsigned p = 0; p < 8; p++) {
                EXPECT_EQ(u.fault(start + p * PAGE, FAULT_READ) & VM_FAULT_ERROR_MASK, 0u) << p;
                EXPECT_TRUE(page_holds(u.page_of(start + p * PAGE), p)) << p;
            }
        }
        // The read-ahead folios went with the slots they held.
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}


TEST(swap_faults, a_synchronous_area_reads_at_the_fault_and_keeps_no_cached_copy)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        area_disk d(64, "swfault2", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        // The flag swapon gives an area on a device that completes its I/O synchronously.
        si->flags |= SWP_SYNCHRONOUS_IO;
        constexpr unsigned long base = 0x10000000;
        {
            user_mm u;
            ASSERT_TRUE(fill_area(u, base, 2));
            d.md->seen.clear();
            for (unsigned p = 0; p < 2; p++)
                reclaim_mapped(u, base + p * PAGE);
            ASSERT_EQ(d.md->seen.size(), 2u);
            softleaf_t e = softleaf_from_pte(u.pte(base));
            // The swap write, with the hint of a waited-for request.
            EXPECT_EQ(d.md->seen[0].opf, 0x1000001u | REQ_SYNC);
            EXPECT_EQ(d.md->seen[0].sector, u64(softleaf_offset(e)) * 8);
            EXPECT_EQ(d.md->seen[0].size, PAGE);
            // Only the faulting page is read, and its slot goes with the cached copy.
            d.md->seen.clear();
            EXPECT_EQ(u.fault(base, FAULT_READ), VM_FAULT_MAJOR_IO);
            ASSERT_EQ(d.md->seen.size(), 1u);
            EXPECT_EQ(d.md->seen[0].opf, u32(REQ_OP_READ) | REQ_SYNC);
            EXPECT_TRUE(page_holds(u.page_of(base), 0));
            EXPECT_TRUE(pte_write(u.pte(base)));
            EXPECT_FALSE(swap_cache_has_folio(e));
            EXPECT_EQ(swap_usage_in_pages(si), 1u);
            EXPECT_EQ(u.fault(base + PAGE, FAULT_WRITE), VM_FAULT_MAJOR_IO);
            EXPECT_TRUE(page_holds(u.page_of(base + PAGE), 1));
            EXPECT_EQ(swap_usage_in_pages(si), 0u);
        }
        si->flags &= ~SWP_SYNCHRONOUS_IO;
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

// ---- tmpfs pages in swap --------------------------------------------------------------------


// Mounts a tmpfs instance (with options) on a new directory once.
void mount_tmpfs(const char *dir, const char *options)
{
    if (init_mkdir(dir, 0755) == -EEXIST)
        return;
    // The option text comes in a page of its own, parsed in place.
    std::vector<char> page(PAGE, 0);
    if (options)
        strncpy(page.data(), options, PAGE - 1);
    EXPECT_EQ(init_mount("tmpfs", dir, "tmpfs", 0, options ? page.data() : nullptr), 0) << dir;
}

// Reclaim of a file's folio at index, as MADV_PAGEOUT runs it.
void reclaim_index(address_space *mapping, pgoff_t index)
{
    lru_add_drain();
    folio *f = filemap_get_folio(mapping, index);
    ASSERT_FALSE(IS_ERR_OR_NULL(f)) << index;
    LIST_HEAD(list);
    ASSERT_TRUE(folio_isolate_lru(f)) << index;
    list_add(&f->p.lru, &list);
    // The isolation's reference is reclaim's; the look-up's goes.
    folio_put(f);
    reclaim_pages(&list);
}

// A folio of a mapping kept in memory: on the unevictable list, and shmem_writeout refuses it
// (dirty, locked, activation asked for) as reclaim would meet it.
void refused_writeout(address_space *mapping, pgoff_t index)
{
    lru_add_drain();
    folio *f = filemap_get_folio(mapping, index);
    ASSERT_FALSE(IS_ERR_OR_NULL(f)) << index;
    EXPECT_TRUE(mapping_unevictable(mapping));
    folio_lock(f);
    ASSERT_TRUE(folio_clear_dirty_for_io(f));
    EXPECT_EQ(shmem_writeout(f, nullptr, nullptr), AOP_WRITEPAGE_ACTIVATE);
    EXPECT_TRUE(folio_test_locked(f));
    EXPECT_TRUE(folio_test_dirty(f));
    EXPECT_FALSE(folio_test_swapcache(f));
    folio_unlock(f);
    folio_put(f);
}

// What the file's page-cache slot holds: a folio, a swap value (its entry), or nothing.
enum slot_kind { slot_empty, slot_page, slot_swap };
slot_kind slot_of(address_space *mapping, pgoff_t index, softleaf_t *entry = nullptr)
{
    rcu_read_lock();
    void *v = xa_load(&mapping->page_array, index);
    rcu_read_unlock();
    if (!v)
        return slot_empty;
    if (!xa_is_value(v))
        return slot_page;
    if (entry)
        *entry = softleaf_t{u32(xa_to_value(v))};
    return slot_swap;
}

struct tmpfs_file {
    struct file *f;
    explicit tmpfs_file(const std::string &path) : f(filp_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600))
    {
        EXPECT_FALSE(IS_ERR(f)) << path;
    }
    ~tmpfs_file()
    {
        fput(f);
        task_work_run();
        flush_delayed_fput();
    }
    address_space *mapping() const { return f->f_mapping; }
    shmem_inode_info *info() const { return SHMEM_I(f->f_inode); }
    void write_page(unsigned page)
    {
        std::vector<u32> w(PAGE / 4);
        for (unsigned i = 0; i < PAGE / 4; i++)
            w[i] = fill_word(page, i);
        loff_t pos = loff_t(page) * PAGE;
        EXPECT_EQ(kernel_write(f, w.data(), PAGE, &pos), vorel::ssize_t(PAGE));
    }
    // The page read back: 1 with the pattern, 0 with other contents, or the read's error.
    long read_page(unsigned page, bool zeroes = false)
    {
        std::vector<u32> w(PAGE / 4, 0x55555555);
        loff_t pos = loff_t(page) * PAGE;
        vorel::ssize_t n = kernel_read(f, w.data(), PAGE, &pos);
        if (n < 0)
            return long(n);
        if (n != vorel::ssize_t(PAGE))
            return 0;
        for (unsigned i = 0; i < PAGE / 4; i++)
            if (w[i] != (zeroes ? 0 : fill_word(page, i)))
                return 0;
        return 1;
    }
};

TEST(swap_tmpfs, pages_go_out_come_back_and_a_failed_read_gives_eio_until_truncated)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        mount_tmpfs("/swtmp", nullptr);
        area_disk d(64, "swtmp0", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        int cluster = page_cluster;
        page_cluster = 0;
        {
            tmpfs_file t("/swtmp/pattern");
            for (unsigned p = 0; p < 3; p++)
                t.write_page(p);
            unsigned long out = events(PSWPOUT), in = events(PSWPIN), major = events(PGMAJFAULT);
            for (unsigned p = 0; p < 3; p++)
                reclaim_index(t.mapping(), p);
            EXPECT_EQ(events(PSWPOUT), out + 3);
            softleaf_t entries[3];
            for (unsigned p = 0; p < 3; p++) {
                ASSERT_EQ(slot_of(t.mapping(), p, &entries[p]), slot_swap) << p;
                EXPECT_EQ(word_count(si, softleaf_offset(entries[p])), 1u) << p;
            }
            EXPECT_EQ(t.info()->swapped_pages, 3ul);
            EXPECT_EQ(t.info()->allocated_pages, 3ul);
            EXPECT_EQ(swap_usage_in_pages(si), 3u);
            // Page 0 comes back by a read: in the page cache again, its slot released.
            EXPECT_EQ(t.read_page(0), 1);
            EXPECT_EQ(slot_of(t.mapping(), 0), slot_page);
            EXPECT_EQ(events(PSWPIN), in + 1);
            EXPECT_EQ(events(PGMAJFAULT), major + 1);
            EXPECT_EQ(t.info()->swapped_pages, 2ul);
            EXPECT_EQ(swap_usage_in_pages(si), 2u);

            // The read of page 1 fails: an I/O error now and after, the page no longer counted.
            d.md->inject.push_back({sector_t(softleaf_offset(entries[1])) * 8, BLK_STS_IOERR});
            EXPECT_EQ(t.read_page(1), -EIO);
            d.md->inject.clear();
            EXPECT_EQ(t.read_page(1), -EIO);
            EXPECT_EQ(t.info()->allocated_pages, 2ul);
            EXPECT_EQ(t.info()->swapped_pages, 1ul);
            EXPECT_EQ(swap_usage_in_pages(si), 1u);
            // Page 2 is unharmed; truncation removes the marker and the index is a hole again.
            EXPECT_EQ(t.read_page(2), 1);
            EXPECT_EQ(vfs_truncate(&t.f->f_path, 0), 0);
            EXPECT_EQ(slot_of(t.mapping(), 1), slot_empty);
            EXPECT_EQ(t.info()->allocated_pages, 0ul);
            EXPECT_EQ(vfs_truncate(&t.f->f_path, 2 * PAGE), 0);
            EXPECT_EQ(t.read_page(1, true), 1);
        }
        page_cluster = cluster;
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_tmpfs, noswap_locked_and_preallocated_pages)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        mount_tmpfs("/swtmp", nullptr);
        mount_tmpfs("/swtmpns", "noswap");
        area_disk d(64, "swtmp1", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        unsigned long out = events(PSWPOUT);
        {
            // A noswap instance keeps its page in memory: off the reclaimable lists, and handed
            // back for activation if written out all the same.
            tmpfs_file n("/swtmpns/kept");
            n.write_page(0);
            refused_writeout(n.mapping(), 0);
            EXPECT_EQ(slot_of(n.mapping(), 0), slot_page);
            EXPECT_EQ(n.read_page(0), 1);
            // So does a file locked in memory, as a System V segment is locked.
            tmpfs_file l("/swtmp/locked");
            l.write_page(0);
            ucounts *uc = task_ucounts(current);
            ASSERT_EQ(shmem_lock(l.f, true, uc), 0);
            EXPECT_TRUE(l.info()->flags & SHMEM_F_LOCKED);
            refused_writeout(l.mapping(), 0);
            EXPECT_EQ(slot_of(l.mapping(), 0), slot_page);
            EXPECT_EQ(shmem_lock(l.f, false, uc), 0);
            EXPECT_FALSE(l.info()->flags & SHMEM_F_LOCKED);
            shmem_unlock_mapping(l.mapping());
            EXPECT_EQ(events(PSWPOUT), out);
            EXPECT_EQ(swap_usage_in_pages(si), 0u);

            // A preallocated page goes out as zeroes (nothing written) and reads back as zeroes.
            tmpfs_file p("/swtmp/prealloc");
            ASSERT_EQ(p.f->f_op->fallocate(p.f, 0, 0, 2 * PAGE), 0);
            unsigned long zout = events(SWPOUT_ZERO);
            reclaim_index(p.mapping(), 0);
            EXPECT_EQ(slot_of(p.mapping(), 0), slot_swap);
            EXPECT_EQ(events(SWPOUT_ZERO), zout + 1);
            EXPECT_EQ(events(PSWPOUT), out);
            EXPECT_EQ(p.read_page(0, true), 1);
            // While a fallocate still holds page 1 it is refused and counted as not swapped.
            fallocate_progress running = {};
            running.start = 1;
            running.next = 2;
            spin_lock(&p.f->f_inode->inode_spinlock);
            p.f->f_inode->i_private = &running;
            spin_unlock(&p.f->f_inode->inode_spinlock);
            reclaim_index(p.mapping(), 1);
            spin_lock(&p.f->f_inode->inode_spinlock);
            p.f->f_inode->i_private = nullptr;
            spin_unlock(&p.f->f_inode->inode_spinlock);
            EXPECT_EQ(running.not_swapped, 1ul);
            EXPECT_EQ(slot_of(p.mapping(), 1), slot_page);
        }
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff(d.node), 0);
    });
}

TEST(swap_tmpfs, swapoff_of_one_area_brings_its_pages_back_and_leaves_the_others)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        mount_tmpfs("/swtmp", nullptr);
        area_disk a(64, "swtmpa", make_header({1, 63})), b(64, "swtmpb", make_header({1, 63}));
        // The first area turns: allocation remembers no position in it, and the second area's
        // higher priority takes the later pages.
        make_rotating(a.md);
        ASSERT_EQ(swapon(a.node, int(SWAP_FLAG_PREFER | 10)), 0);
        swap_info_struct *sa = area_of(a.node);
        int cluster = page_cluster;
        page_cluster = 0;
        {
            tmpfs_file t("/swtmp/two");
            for (unsigned p = 0; p < 4; p++)
                t.write_page(p);
            reclaim_index(t.mapping(), 0);
            reclaim_index(t.mapping(), 1);
            // The second area is preferred from now on.
            ASSERT_EQ(swapon(b.node, int(SWAP_FLAG_PREFER | 20)), 0);
            swap_info_struct *sb = area_of(b.node);
            reclaim_index(t.mapping(), 2);
            reclaim_index(t.mapping(), 3);
            softleaf_t e;
            for (unsigned p = 0; p < 4; p++) {
                ASSERT_EQ(slot_of(t.mapping(), p, &e), slot_swap) << p;
                EXPECT_EQ(softleaf_swap_type(e), unsigned(p < 2 ? sa->type : sb->type)) << p;
            }
            EXPECT_EQ(swapoff(a.node), 0);
            EXPECT_EQ(slot_of(t.mapping(), 0), slot_page);
            EXPECT_EQ(slot_of(t.mapping(), 1), slot_page);
            EXPECT_EQ(slot_of(t.mapping(), 2), slot_swap);
            EXPECT_EQ(slot_of(t.mapping(), 3), slot_swap);
            EXPECT_EQ(t.info()->swapped_pages, 2ul);
            EXPECT_EQ(swap_usage_in_pages(sb), 2u);
            for (unsigned p = 0; p < 4; p++)
                EXPECT_EQ(t.read_page(p), 1) << p;
            EXPECT_EQ(swap_usage_in_pages(sb), 0u);
            EXPECT_EQ(swapoff(b.node), 0);
        }
        page_cluster = cluster;
    });
}


// The two sides of an eviction that meets swapoff's scan of the inode.
struct eviction_race {
    memdisk::memdisk *md;
    std::string path;
    bool evicting = false, evicted = false, busy_before_read = false, completed = false;
};

// Unlinks the file once swapoff's read of its page is on the disk: the inode goes.
int evict_during_scan(void *arg)
{
    auto *r = static_cast<eviction_race *>(arg);
    while (READ_ONCE(r->md->waiting.empty()))
        schedule_timeout_uninterruptible(1);
    WRITE_ONCE(r->evicting, true);
    EXPECT_EQ(init_unlink(r->path.c_str()), 0);
    WRITE_ONCE(r->evicted, true);
    return 0;
}

// Lets the read finish once the eviction has had time to run into the scan's hold.
int complete_after_eviction_waits(void *arg)
{
    auto *r = static_cast<eviction_race *>(arg);
    while (!READ_ONCE(r->evicting))
        schedule_timeout_uninterruptible(1);
    schedule_timeout_uninterruptible(5);
    WRITE_ONCE(r->busy_before_read, !READ_ONCE(r->evicted));
    memdisk::complete_waiting(r->md);
    WRITE_ONCE(r->completed, true);
    return 0;
}

TEST(swap_tmpfs, an_inode_evicted_during_swapoffs_scan_is_freed_after_the_scan)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        mount_tmpfs("/swtmp", nullptr);
        area_disk d(64, "swtmpe", make_header({1, 63}));
        ASSERT_EQ(swapon(d.node), 0);
        swap_info_struct *si = area_of(d.node);
        int cluster = page_cluster;
        page_cluster = 0;
        {
            tmpfs_file t("/swtmp/evicted");
            t.write_page(0);
            reclaim_index(t.mapping(), 0);
            ASSERT_EQ(slot_of(t.mapping(), 0), slot_swap);
        }
        // Only the name holds the inode now.  swapoff's read of the page waits on the disk.
        eviction_race r{d.md, "/swtmp/evicted"};
        d.md->mode = memdisk::completion::deferred;
        task_struct *evictor = kthread_create(evict_during_scan, &r, "sw-evict");
        task_struct *completer = kthread_create(complete_after_eviction_waits, &r, "sw-complete");
        ASSERT_FALSE(IS_ERR(evictor));
        ASSERT_FALSE(IS_ERR(completer));
        wake_up_process(evictor);
        wake_up_process(completer);
        EXPECT_EQ(swapoff(d.node), 0);
        d.md->mode = memdisk::completion::in_order;
        for (int i = 0; i < 1000 && !(READ_ONCE(r.evicted) && READ_ONCE(r.completed)); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(r.completed);
        EXPECT_TRUE(r.evicted);
        // The eviction waited for the scan, which waited for the read.
        EXPECT_TRUE(r.busy_before_read);
        EXPECT_EQ(area_of(d.node), nullptr);
        (void)si;
        page_cluster = cluster;
    });
}

// ---- a swap file written through its file system's own I/O --------------------------------


// A file system's swap side in its least form: the area is its file's pages 0.. on an extent of
// their own, read and written by swap_io into a store here; each call's direction and size kept.
struct fs_io_call {
    bool write;
    size_t bytes;
    loff_t pos;
};
std::vector<fs_io_call> fs_io_calls;
std::vector<u8> fs_store;
long fs_io_result_override = 0;

int fs_swap_activate(swap_info_struct *si, struct file *, sector_t *span)
{
    si->flags |= SWP_FS_OPS;
    *span = si->slot_count;
    return add_swap_extent(si, 0, si->slot_count, 0);
}

vorel::ssize_t fs_swap_io(kiocb *iocb, iov_iter *iter)
{
    bool write = iter->is_source;
    size_t bytes = iov_iter_count(iter);
    fs_io_calls.push_back({write, bytes, iocb->ki_pos});
    if (fs_io_result_override)
        return fs_io_result_override;
    if (fs_store.size() < size_t(iocb->ki_pos) + bytes)
        fs_store.resize(size_t(iocb->ki_pos) + bytes);
    size_t done = write ? copy_from_iter(&fs_store[size_t(iocb->ki_pos)], bytes, iter)
                        : copy_to_iter(&fs_store[size_t(iocb->ki_pos)], bytes, iter);
    return vorel::ssize_t(done);
}

address_space_ops fs_swap_aops;

// /swram/fsswap of pages pages with a header, its mapping given the swap operations.
void make_fs_swap_file(unsigned pages)
{
    struct file *f = filp_open("/swram/fsswap", O_RDWR | O_CREAT, 0600);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<u8> hdr = make_header({1, pages - 1});
    hdr.resize(size_t(pages) * PAGE);
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, hdr.data(), hdr.size(), &pos), vorel::ssize_t(hdr.size()));
    fs_swap_aops = *f->f_mapping->aops;
    fs_swap_aops.swap_activate = fs_swap_activate;
    fs_swap_aops.swap_io = fs_swap_io;
    f->f_mapping->aops = &fs_swap_aops;
    fput(f);
    task_work_run();
    flush_delayed_fput();
}


TEST(swap_io, a_file_system_area_batches_contiguous_reads_in_32s)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        make_fs_swap_file(64);
        fs_io_calls.clear();
        fs_store.clear();
        ASSERT_EQ(swapon("/swram/fsswap"), 0);
        swap_info_struct *si = nullptr;
        for (unsigned t = 0; t < nr_swapfiles; t++)
            if ((swap_info[t]->flags & SWP_WRITEOK) && (swap_info[t]->flags & SWP_FS_OPS))
                si = swap_info[t];
        ASSERT_NE(si, nullptr);
        // 40 pages written one by one (no plug), then read back under one plug.
        std::vector<softleaf_t> out;
        for (u32 i = 0; i < 40; i++)
            out.push_back(page_out(slot_folio(0xab000000 + i)));
        ASSERT_EQ(fs_io_calls.size(), 40u);
        EXPECT_TRUE(fs_io_calls[0].write);
        EXPECT_EQ(fs_io_calls[0].bytes, size_t(PAGE));
        EXPECT_EQ(fs_io_calls[0].pos, loff_t(softleaf_offset(out[0])) * PAGE);
        fs_io_calls.clear();
        unsigned long in = events(PSWPIN);
        swap_iocb *plug = nullptr;
        std::vector<folio *> back;
        for (softleaf_t e : out)
            back.push_back(read_swap_cache_async(e, GFP_KERNEL, &plug));
        swap_read_unplug(plug);
        ASSERT_EQ(fs_io_calls.size(), 2u);
        EXPECT_FALSE(fs_io_calls[0].write);
        EXPECT_EQ(fs_io_calls[0].bytes, 32u * PAGE);
        EXPECT_EQ(fs_io_calls[1].bytes, 8u * PAGE);
        EXPECT_EQ(fs_io_calls[1].pos, loff_t(softleaf_offset(out[32])) * PAGE);
        EXPECT_EQ(events(PSWPIN), in + 40);
        for (u32 i = 0; i < 40; i++) {
            ASSERT_NE(back[i], nullptr);
            EXPECT_TRUE(folio_test_uptodate(back[i]));
            EXPECT_FALSE(folio_test_locked(back[i]));
            EXPECT_EQ(static_cast<u32 *>(page_address(&back[i]->p))[100], 0xab000000 + i);
        }
        // A short read: every folio of the batch stays not up to date, with the message.
        for (u32 i = 0; i < 2; i++)
            forget(back[i], out[i]);
        softleaf_t a = page_out(slot_folio(0x1)), b = page_out(slot_folio(0x2));
        fs_io_result_override = PAGE;
        test_log::clear();
        plug = nullptr;
        folio *fa = read_swap_cache_async(a, GFP_KERNEL, &plug), *fb = read_swap_cache_async(b, GFP_KERNEL, &plug);
        swap_read_unplug(plug);
        fs_io_result_override = 0;
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        EXPECT_FALSE(folio_test_uptodate(fa));
        EXPECT_FALSE(folio_test_uptodate(fb));
        EXPECT_NE(test_log::plain().find("Read-error on swap-device\n"), std::string::npos) << test_log::plain();
        forget(fa, a);
        forget(fb, b);
        for (u32 i = 2; i < 40; i++)
            forget(back[i], out[i]);
        EXPECT_EQ(swap_usage_in_pages(si), 0u);
        EXPECT_EQ(swapoff("/swram/fsswap"), 0);
        init_unlink("/swram/fsswap");
    });
}

// ---- swap files mapped through iomap -----------------------------------------------------------

// A ramfs instance whose super block lends a memory disk as its device, and whose file answers
// its swap activation through iomap from a table of mappings (file offset, length, type, flags,
// disk byte address, device).
struct iomap_swap_ext {
    loff_t off;
    u64 len;
    u16 type;
    u16 flags = 0;
    u64 addr = 0;
    block_device *bdev = nullptr; // null: the instance's device
};
struct iomap_swap_fs {
    std::vector<iomap_swap_ext> table;
    block_device *dev = nullptr;
    int begin_error = 0;
};
iomap_swap_fs *iswap;

int iswap_begin(inode *, loff_t pos, loff_t, unsigned flags, iomap *m, iomap *)
{
    EXPECT_TRUE(flags & IOMAP_REPORT);
    if (iswap->begin_error)
        return iswap->begin_error;
    for (const iomap_swap_ext &e : iswap->table)
        if (pos >= e.off && u64(pos - e.off) < e.len) {
            m->offset = e.off;
            m->length = e.len;
            m->type = e.type;
            m->flags = e.flags;
            m->addr = e.type == IOMAP_MAPPED || e.type == IOMAP_UNWRITTEN ? e.addr : IOMAP_NULL_ADDR;
            m->bdev = e.bdev ? e.bdev : iswap->dev;
            return 0;
        }
    return -EIO;
}
const iomap_ops iswap_ops = {.iomap_begin = iswap_begin, .iomap_end = nullptr};
int iswap_activate(swap_info_struct *si, struct file *f, sector_t *span)
{
    return iomap_swapfile_activate(si, f, span, &iswap_ops);
}

// The extents of an active area: {first page, pages, first disk page} each.
std::vector<std::vector<u64>> extents_of(swap_info_struct *si)
{
    std::vector<std::vector<u64>> v;
    for (rbtree_node *n = rb_first(&si->extent_tree); n; n = rb_next(n)) {
        swap_extent *se = container_of(n, swap_extent, rb_node);
        v.push_back({se->first_page, se->page_count, se->first_disk_page});
    }
    return v;
}

TEST(swap_iomap, mappings_become_page_aligned_extents_and_bad_files_are_refused_by_name)
{
    dcore_test::give_fs_contexts();
    run([&] {
        once();
        static bool mounted = false;
        if (!mounted) {
            mounted = true;
            init_mkdir("/swiomap", 0755);
            ASSERT_EQ(init_mount("ramfs", "/swiomap", "ramfs", 0, nullptr), 0);
        }
        memdisk::disk_config c;
        c.name = "swiomapdisk";
        c.nr_sectors = 2048; // 1 MiB
        memdisk::memdisk *md = memdisk::create_disk(c);
        memdisk::disk_config c2;
        c2.name = "swiomapother";
        c2.nr_sectors = 64;
        memdisk::memdisk *other = memdisk::create_disk(c2);
        iomap_swap_fs t;
        t.dev = md->whole;
        iswap = &t;

        // The file: a 16-page image whose header allows 16 pages (or 8).
        super_block *sb = nullptr;
        auto make_file = [&](u32 last_page) {
            struct file *f = filp_open("/swiomap/sw", O_RDWR | O_CREAT | O_TRUNC, 0600);
            EXPECT_FALSE(IS_ERR(f));
            std::vector<u8> img = make_header({1, last_page});
            img.resize(16 * PAGE);
            loff_t pos = 0;
            EXPECT_EQ(kernel_write(f, img.data(), img.size(), &pos), vorel::ssize_t(img.size()));
            static address_space_ops aops;
            aops = *f->f_mapping->aops;
            aops.swap_activate = iswap_activate;
            f->f_mapping->aops = &aops;
            sb = f->f_inode->i_sb;
            sb->s_bdev = md->whole;
            fput(f);
            task_work_run();
            flush_delayed_fput();
        };
        const u64 A = 0x10000, B = 0x40000, P = PAGE;
        struct accepted {
            const char *what;
            u32 last_page;
            std::vector<iomap_swap_ext> table;
            std::vector<std::vector<u64>> extents;
            const char *added, *tail; // the swapon line's size and its extents and span
        } ok[] = {
            {"one mapping", 15, {{0, 16 * P, IOMAP_MAPPED, 0, A}}, {{0, 16, A / P}}, "Adding 60k swap on /swiomap/sw.", "extents:1 across:60k SS"},
            // The first extent starts at disk byte 1000: its partial page is lost and the span
            // counts from the next whole page.
            {"unaligned start", 15, {{0, 16 * P, IOMAP_MAPPED, 0, 1000}}, {{0, 15, 1}}, "Adding 56k swap on /swiomap/sw.", "extents:1 across:56k SS"},
            {"contiguous mappings merge", 15,
             {{0, 8 * P, IOMAP_MAPPED, 0, A}, {8 * P, 8 * P, IOMAP_UNWRITTEN, 0, A + 8 * P}},
             {{0, 16, A / P}}, "Adding 60k swap on /swiomap/sw.", "extents:1 across:60k SS"},
            {"apart on disk", 15,
             {{0, 8 * P, IOMAP_MAPPED, 0, A}, {8 * P, 8 * P, IOMAP_MAPPED, 0, B}},
             {{0, 8, A / P}, {8, 8, B / P}}, "Adding 60k swap on /swiomap/sw.", "extents:2 across:220k SS"},
            // The header allows 8 pages: the rest of the file is not used, the span still counts it.
            {"header limit", 7, {{0, 16 * P, IOMAP_MAPPED, 0, A}}, {{0, 8, A / P}}, "Adding 28k swap on /swiomap/sw.", "extents:1 across:60k SS"},
        };
        for (const accepted &r : ok) {
            SCOPED_TRACE(r.what);
            make_file(r.last_page);
            t.table = r.table;
            test_log::clear();
            ASSERT_EQ(swapon("/swiomap/sw"), 0) << test_log::plain();
            EXPECT_NE(test_log::plain().find(r.added), std::string::npos) << test_log::plain();
            EXPECT_NE(test_log::plain().find(r.tail), std::string::npos) << test_log::plain();
            swap_info_struct *si = area_of("/sw");
            ASSERT_NE(si, nullptr);
            EXPECT_EQ(extents_of(si), r.extents);
            EXPECT_EQ(si->usable_pages, si->slot_count - 1);
            EXPECT_EQ(swapoff("/swiomap/sw"), 0);
        }

        std::vector<iomap_swap_ext> half_pages;
        for (unsigned i = 0; i < 32; i++)
            half_pages.push_back({loff_t(i) * 2048, 2048, IOMAP_MAPPED, 0, A + i * 2 * P});
        struct refused {
            const char *what;
            std::vector<iomap_swap_ext> table;
            const char *message;
            int begin_error = 0;
        } bad[] = {
            {"hole", {{0, 8 * P, IOMAP_MAPPED, 0, A}, {8 * P, 8 * P, IOMAP_HOLE}}, "swapon: file /swiomap/sw has unallocated extents"},
            {"delayed", {{0, 16 * P, IOMAP_DELALLOC}}, "swapon: file /swiomap/sw has unallocated extents"},
            {"inline", {{0, 16 * P, IOMAP_INLINE}}, "swapon: file /swiomap/sw is inline"},
            {"uncommitted", {{0, 16 * P, IOMAP_MAPPED, IOMAP_F_DIRTY, A}}, "swapon: file /swiomap/sw is not committed"},
            {"shared", {{0, 16 * P, IOMAP_MAPPED, IOMAP_F_SHARED, A}}, "swapon: file /swiomap/sw has shared extents"},
            {"other device", {{0, 16 * P, IOMAP_MAPPED, 0, 0, other->whole}}, "swapon: file /swiomap/sw outside the main device"},
            // Runs of half a page, none continuing another: no usable page.
            {"no whole page", half_pages, "swapon: Cannot find a single usable page in file."},
            {"begin fails", {}, nullptr, -EIO},
        };
        for (const refused &r : bad) {
            SCOPED_TRACE(r.what);
            make_file(15);
            t.table = r.table;
            t.begin_error = r.begin_error;
            test_log::clear();
            EXPECT_EQ(swapon("/swiomap/sw"), r.begin_error ? r.begin_error : -EINVAL);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << test_log::plain();
            EXPECT_EQ(areas_in_use(), 0u);
            t.begin_error = 0;
        }
        init_unlink("/swiomap/sw");
        if (sb)
            sb->s_bdev = nullptr;
        iswap = nullptr;
        memdisk::destroy_disk(other);
        memdisk::destroy_disk(md);
    });
}

} // namespace swapfile_test
