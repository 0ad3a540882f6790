// Inode writeback on the booted kernel: "wbfs", a small test file system whose instances each
// register their own writeback-capable backing device (or share the device of an earlier
// instance), whose writepages writes the folios writeback_iter hands it (declining them, ending
// their writeback at once or leaving it to the test) and whose dirty_inode and write_inode
// record what they are asked.  Bodies run in a kernel thread that may sleep, with the
// workqueues and backing devices online.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tests/fs/fs_env.h>
#include <tests/shared/bdi_env.h>
#include <vorel/backing-dev.h>
#include <vorel/delay.h>
#include <vorel/lru.h>
#include <vorel/pagemap.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace wb_test {

using namespace vorel;

struct wp_call {
    u64 ino;
    long nr_to_write; // at entry
    u32 integrity;
    u8 flags;
};
struct wi_call {
    u64 ino;
    u32 integrity;
};
struct di_call {
    u64 ino;
    int flags;
};

struct wbfs_state {
    std::vector<wp_call> writepages;
    std::vector<wi_call> write_inode;
    std::vector<di_call> dirty_inode;
    int writepages_error = 0;
    int write_inode_error = 0;
    bool decline = false;             // writepages redirties every folio it is given
    bool hold = false;                // folios stay under writeback until end_held()
    unsigned writepages_delay_ms = 0; // virtual time each writepages call takes
    std::vector<folio *> held;
    super_block *share_with = nullptr; // the next instance uses this instance's device
    std::function<void(inode *)> on_writepages, on_write_inode; // run at entry
};
inline wbfs_state wst;

inline int wbfs_writepages(address_space *mapping, writeback_control *wbc)
{
    wst.writepages.push_back({mapping->host->i_ino, wbc->pages_to_write, wbc->integrity, wbc->flags});
    if (wst.on_writepages)
        wst.on_writepages(mapping->host);
    if (wst.writepages_delay_ms)
        msleep(wst.writepages_delay_ms);
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        if (wst.decline) {
            folio_redirty_for_writepage(wbc, f);
            folio_unlock(f);
            continue;
        }
        folio_start_writeback(f);
        folio_unlock(f);
        if (wst.hold) {
            folio_get(f);
            wst.held.push_back(f);
        } else {
            folio_end_writeback(f);
        }
        if (wst.writepages_error) {
            // As a file system's failed write does.
            error = wst.writepages_error;
            mapping_set_error(mapping, error);
        }
    }
    return error;
}

inline void end_held()
{
    std::vector<folio *> held;
    held.swap(wst.held);
    for (folio *f : held) {
        folio_end_writeback(f);
        folio_put(f);
    }
}

inline int wbfs_write_inode(inode *inode, writeback_control *wbc)
{
    wst.write_inode.push_back({inode->i_ino, wbc->integrity});
    if (wst.on_write_inode)
        wst.on_write_inode(inode);
    return wst.write_inode_error;
}

inline void wbfs_dirty_inode(inode *inode, int flags) { wst.dirty_inode.push_back({inode->i_ino, flags}); }

inline constexpr address_space_ops wbfs_aops = {.read_folio = nullptr, .writepages = wbfs_writepages,
                                                .dirty_folio = filemap_dirty_folio};

inline constexpr super_ops wbfs_sops = {
    .alloc_inode = nullptr, .destroy_inode = nullptr, .free_inode = nullptr, .dirty_inode = wbfs_dirty_inode,
    .write_inode = wbfs_write_inode, .drop_inode = nullptr, .evict_inode = nullptr,
    .put_super = nullptr, .sync_fs = nullptr, .freeze_super_op = nullptr, .freeze_fs = nullptr,
    .thaw_super_op = nullptr, .unfreeze_fs = nullptr, .statfs = nullptr, .begin_forced_unmount = nullptr,
    .show_options = nullptr, .show_device_name = nullptr, .show_path = nullptr, .show_statistics = nullptr,
    .count_fs_objects = nullptr, .scan_fs_objects = nullptr, .device_removed = nullptr,
    .shutdown = nullptr, .report_error = nullptr,
};

inline int wbfs_fill_super(super_block *sb, fs_context *)
{
    sb->s_op = &wbfs_sops;
    if (wst.share_with) {
        sb->s_bdi = bdi_get(wst.share_with->s_bdi);
    } else {
        int err = super_setup_bdi(sb);
        if (err)
            return err;
    }
    return fixture_make_root(sb);
}
inline int wbfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, wbfs_fill_super); }
inline constexpr fs_context_ops wbfs_ctx_ops = {nullptr, nullptr, nullptr, nullptr, wbfs_get_tree, nullptr};
inline int wbfs_init_fs_context(fs_context *fc)
{
    fc->ops = &wbfs_ctx_ops;
    return 0;
}
inline fs_type wbfs_type = {"wbfs", 0, wbfs_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

// A mounted instance with its umount lock free; the context holds the root.
struct instance {
    fs_test::mount_ref m;
    super_block *sb() const { return m.sb; }
    bdi_writeback *wb() const { return &m.sb->s_bdi->wb; }
};

inline instance mount_wbfs(super_block *share_with = nullptr)
{
    static bool registered = false;
    if (!registered) {
        EXPECT_EQ(register_filesystem(&wbfs_type), 0);
        registered = true;
    }
    wst.share_with = share_with;
    instance in;
    in.m = fs_test::mount(&wbfs_type);
    wst.share_with = nullptr;
    EXPECT_EQ(in.m.err, 0);
    return in;
}

// A hashed regular-file inode of the instance (one reference), with wbfs's mapping operations.
inline inode *wbfs_inode(super_block *sb, u64 ino)
{
    inode *i = iget_locked(sb, ino);
    EXPECT_NE(i, nullptr);
    if (i->i_state & IST_NEW) {
        i->i_mode = S_IFREG | 0644;
        i->i_mapping->aops = &wbfs_aops;
        unlock_new_inode(i);
    }
    return i;
}

// Caches n up-to-date folios from index 0 and dirties them through the generic operation.
inline void dirty_pages(inode *inode, unsigned n)
{
    for (pgoff_t i = 0; i < n; i++) {
        folio *f = __filemap_get_folio(inode->i_mapping, i, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(f));
        folio_set_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
}

inline bool on_list(inode *inode, list_head *head)
{
    for (struct inode *i : list_entries(head, &inode::i_io_list))
        if (i == inode)
            return true;
    return false;
}

// Which of the context's lists holds the inode.
inline std::string list_of(inode *inode, bdi_writeback *wb)
{
    if (on_list(inode, &wb->dirty))
        return "dirty";
    if (on_list(inode, &wb->io))
        return "io";
    if (on_list(inode, &wb->more_io))
        return "more_io";
    if (on_list(inode, &wb->dirty_time))
        return "dirty_time";
    return list_empty(&inode->i_io_list) ? "none" : "other";
}

// The inode numbers of a list from head to tail.
inline std::vector<unsigned long long> inos(list_head *head)
{
    std::vector<unsigned long long> v;
    for (inode *i : list_entries(head, &inode::i_io_list))
        v.push_back(i->i_ino);
    return v;
}

inline unsigned writes_of(u64 ino)
{
    unsigned n = 0;
    for (const wp_call &c : wst.writepages)
        n += c.ino == ino;
    return n;
}
inline unsigned inode_writes_of(u64 ino)
{
    unsigned n = 0;
    for (const wi_call &c : wst.write_inode)
        n += c.ino == ino;
    return n;
}

// Runs body with the workqueues and backing devices online and a fresh recorder; afterwards
// held folios are ended.
inline void run(std::function<void()> body)
{
    fs_test::run([&] {
        bdi_test::online();
        wst = wbfs_state{};
        body();
        end_held();
        wst = wbfs_state{};
    });
}

// Lets the flusher and the other workers run until every task sleeps.
inline void settle() { fs_test::settle(); }

} // namespace wb_test
