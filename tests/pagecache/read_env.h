// A regular file of a mounted testfs instance whose page cache is filled from a buffer: its
// read_folio and readahead operations copy the buffer's bytes into the folios they are given
// and record every call (the batches readahead was handed, the window state at that moment,
// the task flags), can fail reads, leave them in flight (folios locked until complete_held)
// or grow a readahead batch.  The file is a pseudo file of a long-term mount, opened read-only.
#pragma once

#include <functional>
#include <vector>

#include <vorel/backing-dev.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/task_work.h>
#include <vorel/uio.h>

#include "pagecache_env.h"

namespace rd_test {

using namespace vorel;

// The byte of the file at a position: different in every page and every byte of a page.
inline u8 byte_at(u64 pos) { return u8(pos * 7 + (pos >> 12) * 13 + 1); }

struct batch_seen {
    pgoff_t index;
    unsigned nr;
    unsigned ra_start, ra_size, ra_async; // the window when the batch was handed over
};

struct source {
    static inline source *cur = nullptr;
    loff_t size = 0;
    int read_folio_calls = 0, readahead_calls = 0;
    std::vector<pgoff_t> read_pages;  // pages filled, in order
    std::vector<batch_seen> batches;  // readahead batches
    std::vector<u32> task_flags;      // current->flags at each readahead or read_folio call
    std::vector<bool> mmap_locked;    // whether the current mm's mmap lock was held at read_folio
    bool fail = false;                // reads end without up-to-date
    bool hold = false;                // reads stay in flight
    std::vector<folio *> held;
    loff_t expand_start = -1;         // readahead grows its batch to this byte range first
    size_t expand_len = 0;

    void fill(folio *f)
    {
        read_pages.push_back(folio_index(f));
        u8 *p = static_cast<u8 *>(page_address(&f->p));
        for (size_t i = 0; i < folio_bytes(f); i++) {
            u64 pos = u64(folio_pos(f)) + i;
            p[i] = pos < u64(size) ? byte_at(pos) : 0;
        }
        if (hold)
            held.push_back(f);
        else
            folio_end_read(f, !fail);
    }
    void complete_held()
    {
        for (folio *f : held)
            folio_end_read(f, !fail);
        held.clear();
    }
};

inline int src_read_folio(struct file *, folio *f)
{
    source *s = source::cur;
    s->read_folio_calls++;
    s->task_flags.push_back(current->flags);
    s->mmap_locked.push_back(current->mm && rwsem_is_locked(&current->mm->mmap_lock));
    s->fill(f);
    return 0;
}

inline void src_readahead(readahead_control *rac)
{
    source *s = source::cur;
    s->readahead_calls++;
    s->task_flags.push_back(current->flags);
    if (s->expand_start >= 0)
        readahead_expand(rac, s->expand_start, s->expand_len);
    file_ra_state *ra = rac->ra;
    s->batches.push_back({rac->index, rac->nr_pages, ra ? ra->start : ~0u, ra ? ra->size : ~0u,
                          ra ? ra->async_size : ~0u});
    while (folio *f = readahead_folio(rac))
        s->fill(f);
}

inline constexpr address_space_ops src_aops = [] {
    address_space_ops a{};
    a.read_folio = src_read_folio;
    a.readahead = src_readahead;
    return a;
}();
inline constexpr address_space_ops src_aops_no_readahead = [] {
    address_space_ops a{};
    a.read_folio = src_read_folio;
    return a;
}();
inline constexpr address_space_ops src_aops_none = {};

inline constexpr file_ops src_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    f.mmap = generic_file_mmap;
    return f;
}();

struct file_env {
    source src;
    vfsmount *mnt = nullptr;
    inode *ino = nullptr;
    struct file *f = nullptr;
    address_space *mapping = nullptr;

    // Whether a folio is cached at index (and it is up to date).
    folio *cached(pgoff_t index)
    {
        void *e = xa_load(&mapping->page_array, index);
        return e && !xa_is_value(e) ? static_cast<folio *>(e) : nullptr;
    }
    std::vector<pgoff_t> cached_pages()
    {
        std::vector<pgoff_t> v;
        unsigned long index = 0;
        for (void *e = xa_find(&mapping->page_array, &index, ~0ul, XA_PRESENT); e;
             e = xa_find_after(&mapping->page_array, &index, ~0ul, XA_PRESENT))
            if (!xa_is_value(e))
                v.push_back(pgoff_t(index));
        return v;
    }
    // A buffered read through the file's read_iter body.
    vorel::ssize_t read(loff_t pos, size_t len, void *buf, int flags = 0, void *waitq = nullptr)
    {
        kiocb k{};
        k.ki_filp = f;
        k.ki_pos = pos;
        k.ki_flags = flags;
        k.ki_waitq = waitq;
        kvec v = {buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
        return generic_file_read_iter(&k, &it);
    }
    // Whether buf holds the file's bytes from pos on.
    static bool matches(const void *buf, loff_t pos, size_t len)
    {
        const u8 *b = static_cast<const u8 *>(buf);
        for (size_t i = 0; i < len; i++)
            if (b[i] != byte_at(u64(pos) + i))
                return false;
        return true;
    }
};

// Runs body with a file of size bytes (ra_pages 32) in a sleepable kernel thread; afterwards
// its cache is emptied and the file, the inode and the mount go.
inline void with_file(loff_t size, const std::function<void(file_env &)> &body,
                      const address_space_ops *aops = &src_aops)
{
    pc_test::boot();
    fs_test::run([&] {
        fs_test::register_testfs();
        file_env env;
        source::cur = &env.src;
        env.src.size = size;
        env.mnt = kern_mount(&fs_test::testfs_type);
        ASSERT_FALSE(IS_ERR(env.mnt));
        static u64 next_ino = 1000;
        env.ino = fs_test::cached_inode(env.mnt->mnt_sb, next_ino++);
        ASSERT_NE(env.ino, nullptr);
        env.mapping = env.ino->i_mapping;
        env.mapping->aops = aops;
        i_size_write(env.ino, size);
        env.f = alloc_file_pseudo(env.ino, env.mnt, "src", O_RDONLY, &src_fops);
        ASSERT_FALSE(IS_ERR(env.f));
        env.f->f_ra.ra_pages = 32;
        body(env);
        env.src.complete_held();
        pc_test::empty_mapping(env.mapping);
        lru_add_drain();
        fput(env.f);
        task_work_run();
        flush_delayed_fput();
        kern_unmount(env.mnt);
        source::cur = nullptr;
    });
}

} // namespace rd_test
