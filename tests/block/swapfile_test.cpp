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

#include "../base/fs_context_env.h"
#include "../../kernel/rcu/rcu.h"
#include "block_env.h"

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
