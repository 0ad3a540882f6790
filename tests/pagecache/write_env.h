// A regular file of a testfs instance on a registered writeback-capable device, opened for
// reading and writing with generic_file_write_iter and generic_file_read_iter, and a mapping
// whose operations a script steers: write_begin and write_end (which may reject short copies
// or raise SIGKILL), direct_IO (which may cache a folio in the range while it runs), a
// release_folio that can refuse, writepages that ends writeback at once, and fsync.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <tests/shared/bdi_env.h>
#include <vorel/backing-dev.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/signal.h>
#include <vorel/task_work.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include "pagecache_env.h"

namespace wr_test {

using namespace vorel;

// The operations reach their script through cur without a null check, so they may run only while
// with_file has one installed. One script is current at a time.
struct script {
    static inline script *cur = nullptr;
    int begins = 0;
    // Records what the caller passed, before reject_short turns copied into 0.
    std::vector<unsigned> end_lens, end_copied; // write_end's len and copied, per call
    bool reject_short = false;                  // write_end accepts 0 of a short copy
    // Counted from 0, so 0 means the first call; -1 never matches, because begins starts at 0 and
    // grows.
    int kill_at_begin = -1;                     // raise SIGKILL at this write_begin call
    int direct_calls = 0;
    // Since -1 means "all it consumed", an error whose code is -1 cannot be scripted.
    vorel::ssize_t direct_result = -1;                 // what direct_IO reports (-1: all it consumed; below: an error)
    size_t direct_consume = ~size_t(0);         // bytes direct_IO takes from the iterator
    bool direct_caches = false;                 // direct_IO caches an unreleasable folio
    bool release_ok = true;
    int fsync_calls = 0, fsync_err = 0;
};

// On success the folio is handed over locked and with a reference; t_write_end gives up both.
inline int t_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned, folio **foliop, void **)
{
    script *s = script::cur;
    // The signal is raised before the folio is looked up and the call still goes on, so the writer
    // meets a pending SIGKILL with a prepared folio in hand.
    if (s->begins++ == s->kill_at_begin) {
        sigaddset(&current->pending.signal, SIGKILL);
        // The set bit alone is not noticed: the pending-signal test looks at this thread flag
        // first.
        set_tsk_thread_flag(current, tif_sigpending);
    }
    folio *f = __filemap_get_folio(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), PCF_WRITE_BEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    *foliop = f;
    return 0;
}

// Returns the bytes accepted. On 0 neither the dirty state nor the file size changes, but the
// folio is unlocked and released all the same.
inline int t_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *f,
                       void *)
{
    script *s = script::cur;
    s->end_lens.push_back(len);
    s->end_copied.push_back(copied);
    // A short copy into an uptodate folio is still accepted, since the bytes it did not reach are
    // valid already.
    if (copied < len && s->reject_short && !folio_test_uptodate(f))
        copied = 0;
    if (copied && !folio_test_uptodate(f)) {
        // The bytes around the copy of a new page are zero.
        u8 *p = static_cast<u8 *>(page_address(&f->p));
        size_t off = size_t(pos & loff_t(PAGE_SIZE - 1));
        std::memset(p, 0, off);
        // With 4096-byte pages, pos 5000 and 100 bytes copied, off is 904: bytes 0 to 903 and 1004
        // to 4095 are cleared. The copy must end within the page, or the length here would wrap.
        std::memset(p + off + copied, 0, PAGE_SIZE - off - copied);
        folio_set_uptodate(f);
    }
    if (copied) {
        folio_mark_dirty(f);
        // The size only grows: the same copy makes a shorter file 5100 bytes long, and an
        // overwrite inside the file leaves the size alone.
        if (pos + loff_t(copied) > i_size_read(mapping->host))
            i_size_write(mapping->host, pos + loff_t(copied));
    }
    folio_unlock(f);
    folio_put(f);
    return int(copied);
}

inline int t_writepages(address_space *mapping, writeback_control *wbc)
{
    folio *f = nullptr;
    int error = 0;
    // writeback_iter takes back the previous folio and returns the next one locked; null ends the
    // loop, with the result in error.
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        // Marked before the unlock, so whoever locks the folio next can already see it under
        // writeback.
        folio_start_writeback(f);
        folio_unlock(f);
        folio_end_writeback(f);
    }
    return error;
}

inline bool t_release_folio(folio *f, gfp_t)
{
    // Refusing leaves the private flag set, so the folio cannot be dropped from the cache.
    if (!script::cur->release_ok)
        return false;
    folio_clear_private(f);
    return true;
}

// Moves no data: it only advances the iterator, so a read leaves the caller's buffer as it was.
inline vorel::ssize_t t_direct_io(kiocb *iocb, iov_iter *it)
{
    script *s = script::cur;
    s->direct_calls++;
    size_t n = min(iov_iter_count(it), s->direct_consume);
    // The folio appears while the operation runs, after any invalidation the caller did
    // beforehand, so only a later one can meet it. Its private flag makes dropping it depend on
    // t_release_folio.
    if (s->direct_caches) {
        // A buffered reader caches the first page of the range meanwhile.
        address_space *mapping = iocb->ki_filp->f_mapping;
        folio *f = __filemap_get_folio(mapping, pgoff_t(u64(iocb->ki_pos) >> PAGE_SHIFT), PCF_LOCK | PCF_CREATE,
                                       GFP_KERNEL);
        if (!IS_ERR(f)) {
            folio_set_uptodate(f);
            folio_set_private(f);
            folio_unlock(f);
            folio_put(f);
        }
    }
    // The iterator advances even when an error is scripted. With 8192 bytes offered and
    // direct_consume at 4096, half remains and the result is 4096 unless direct_result overrides
    // it.
    iov_iter_advance(it, n);
    return s->direct_result == -1 ? vorel::ssize_t(n) : s->direct_result;
}

inline int t_fsync(struct file *, loff_t, loff_t, int)
{
    script::cur->fsync_calls++;
    return script::cur->fsync_err;
}

inline constexpr address_space_ops t_aops = [] {
    address_space_ops a{};
    a.writepages = t_writepages;
    a.dirty_folio = filemap_dirty_folio;
    a.write_begin = t_write_begin;
    a.write_end = t_write_end;
    a.release_folio = t_release_folio;
    a.direct_IO = t_direct_io;
    return a;
}();

inline constexpr file_ops t_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    f.write_iter = generic_file_write_iter;
    f.fsync = t_fsync;
    return f;
}();

// Lives on the stack of with_file, and its pointers are torn down after the body, so a test must
// not keep any of them.
struct file_env {
    script s;
    vfsmount *mnt = nullptr;
    inode *ino = nullptr;
    struct file *f = nullptr;
    address_space *mapping = nullptr;
    backing_dev_info *bdi = nullptr;

    vorel::ssize_t write_kernel(loff_t pos, const void *buf, size_t len, int flags = 0)
    {
        kiocb k{};
        init_sync_kiocb(&k, f);
        k.ki_pos = pos;
        // Added to the flags that init_sync_kiocb derived from the open file, not put in their
        // place.
        k.ki_flags |= flags;
        // Dropping const is sound because an ITER_SOURCE iterator is only read from.
        kvec v = {const_cast<void *>(buf), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
        vorel::ssize_t r = generic_file_write_iter(&k, &it);
        // Stored on failure too, so a test can check that a failed write left the position alone.
        last_pos = k.ki_pos;
        return r;
    }
    // The iterator belongs to the caller, who can see afterwards how much of it was left
    // unconsumed.
    vorel::ssize_t write_iter(loff_t pos, iov_iter *it, int flags = 0)
    {
        kiocb k{};
        init_sync_kiocb(&k, f);
        k.ki_pos = pos;
        k.ki_flags |= flags;
        vorel::ssize_t r = generic_file_write_iter(&k, it);
        last_pos = k.ki_pos;
        return r;
    }
    vorel::ssize_t read(loff_t pos, void *buf, size_t len, int flags = 0)
    {
        kiocb k{};
        init_sync_kiocb(&k, f);
        k.ki_pos = pos;
        k.ki_flags |= flags;
        kvec v = {buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
        vorel::ssize_t r = generic_file_read_iter(&k, &it);
        last_pos = k.ki_pos;
        return r;
    }
    folio *cached(pgoff_t index)
    {
        void *e = xa_load(&mapping->page_array, index);
        // A shadow is a value entry and counts as not cached. No reference is taken, so the
        // pointer holds only as long as the cache keeps the folio.
        return e && !xa_is_value(e) ? static_cast<folio *>(e) : nullptr;
    }
    loff_t last_pos = 0;
};

// Clean every folio of the mapping and let it go.
inline void drop_all(address_space *mapping)
{
    pgoff_t index = 0;
    folio_batch fb;
    folio_batch_init(&fb);
    while (filemap_get_folios(mapping, &index, ~0u, &fb)) {
        for (unsigned i = 0; i < folio_batch_count(&fb); i++) {
            folio *f = fb.folios[i];
            folio_wait_writeback(f);
            // Cleared directly, so that a script with release_ok false cannot keep its folio in
            // the cache at teardown.
            folio_clear_private(f);
            __folio_cancel_dirty(f);
        }
        folio_batch_release(&fb);
        // An index of 0 after a batch means it wrapped past the end. The folios are still cached
        // at this point, so going on would find the first ones again and never finish.
        if (!index)
            break;
    }
    pc_test::empty_mapping(mapping);
}

inline void with_file(const std::function<void(file_env &)> &body, umode_t mode = S_IFREG | 0644)
{
    pc_test::boot();
    fs_test::run([&] {
        fs_test::register_testfs();
        bdi_test::online();
        file_env env;
        script::cur = &env.s;
        env.bdi = bdi_alloc(-1);
        ASSERT_NE(env.bdi, nullptr);
        ASSERT_EQ(bdi_register(env.bdi, "wrtest"), 0);
        env.mnt = kern_mount(&fs_test::testfs_type);
        ASSERT_FALSE(IS_ERR(env.mnt));
        backing_dev_info *saved_bdi = env.mnt->mnt_sb->s_bdi;
        // Makes writes to the file account against the test's own device; the saved one must
        // return before the unmount.
        env.mnt->mnt_sb->s_bdi = env.bdi;
        static u64 next_ino = 3000;
        env.ino = fs_test::cached_inode(env.mnt->mnt_sb, next_ino++);
        ASSERT_NE(env.ino, nullptr);
        env.ino->i_mode = mode;
        env.mapping = env.ino->i_mapping;
        // Installed before the file is opened and before the body caches anything, so the folios
        // the body creates meet the scripted operations.
        env.mapping->aops = &t_aops;
        env.f = alloc_file_pseudo(env.ino, env.mnt, "wr", O_RDWR | O_LARGE_FILE, &t_fops);
        ASSERT_FALSE(IS_ERR(env.f));
        body(env);
        // A script that used kill_at_begin leaves SIGKILL pending on the running thread itself,
        // where it would disturb the teardown and later tests.
        sigdelset(&current->pending.signal, SIGKILL);
        clear_tsk_thread_flag(current, tif_sigpending);
        drop_all(env.mapping);
        // Per-CPU batches can still hold references to folios on their way to the LRU; draining
        // them lets those folios be freed.
        lru_add_drain();
        fput(env.f);
        // The last fput defers the real release to task work or to the delayed list. Running both
        // closes the file before its mount goes away.
        task_work_run();
        flush_delayed_fput();
        env.mnt->mnt_sb->s_bdi = saved_bdi;
        kern_unmount(env.mnt);
        // Both works live inside the bdi, so they are stopped before the final put can free it.
        cancel_delayed_work_sync(&env.bdi->wb.bw_dwork);
        cancel_delayed_work_sync(&env.bdi->wb.dwork);
        bdi_unregister(env.bdi);
        bdi_put(env.bdi);
        // Cleared last, because dropping the folios and unmounting may still call operations that
        // read it.
        script::cur = nullptr;
    });
}

} // namespace wr_test
