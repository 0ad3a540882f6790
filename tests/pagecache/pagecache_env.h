// The page cache and the LRU lists on the booted kernel.  Folios come from the real page
// allocator; mappings are the page caches of inodes of the file-system fixture "testfs"
// (tests/fs/fs_env.h), whose bodies run in a kernel thread that may sleep.  Counters are read
// before and after, so a test sees only its own changes.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <tests/fs/fs_env.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>

namespace pc_test {

using namespace vorel;

inline void boot() { test_kernel::boot("", true); }

// A new folio (one reference), or null.
inline folio *alloc_folio(unsigned order = 0)
{
    page *p = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
    return p ? page_folio(p) : nullptr;
}

inline long node_count(node_stat_item item) { return long(node_page_state(NODE_DATA(0), item)); }
inline unsigned long event_count(vm_event_item item)
{
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

// A new folio in the cache at index, unlocked, with the caller's reference dropped.
inline folio *cache_folio(address_space *mapping, pgoff_t index, unsigned order = 0)
{
    folio *f = alloc_folio(order);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(filemap_add_folio(mapping, f, index, GFP_KERNEL), 0) << index;
    folio_unlock(f);
    folio_put(f);
    return f;
}

// Stores a value entry covering the aligned 2^order indexes from index.
inline void store_value(address_space *mapping, pgoff_t index, unsigned order, void *value)
{
    XA_STATE_ORDER(xas, &mapping->page_array, index, order);
    do {
        xa_lock_irq(&mapping->page_array);
        xas_store(&xas, value);
        xa_unlock_irq(&mapping->page_array);
    } while (xas_nomem(&xas, GFP_KERNEL));
    EXPECT_EQ(xas_error(&xas), 0);
}

// Everything a mapping holds: folios (locked and removed) and value entries.
inline void empty_mapping(address_space *mapping)
{
    for (;;) {
        unsigned long index = 0;
        void *entry = xa_find(&mapping->page_array, &index, ~0ul, XA_PRESENT);
        if (!entry)
            break;
        if (xa_is_value(entry)) {
            XA_STATE(xas, &mapping->page_array, index);
            xa_lock_irq(&mapping->page_array);
            xas_load(&xas);
            xas_set_order(&xas, xas.index, unsigned(xas_get_order(&xas)));
            xas_store(&xas, nullptr);
            xa_unlock_irq(&mapping->page_array);
            continue;
        }
        folio *f = static_cast<folio *>(entry);
        folio_get(f);
        folio_clear_writeback(f);
        folio_clear_dirty(f);
        folio_lock(f);
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
    }
}

// The entries of a mapping by index, read through the array.
struct recount {
    unsigned folios = 0, values = 0, pages = 0, swapbacked_pages = 0;
};
inline recount count_entries(address_space *mapping)
{
    recount r;
    unsigned long index = 0;
    for (void *entry = xa_find(&mapping->page_array, &index, ~0ul, XA_PRESENT); entry;
         entry = xa_find_after(&mapping->page_array, &index, ~0ul, XA_PRESENT)) {
        if (xa_is_value(entry)) {
            r.values++;
            continue;
        }
        folio *f = static_cast<folio *>(entry);
        r.folios++;
        r.pages += unsigned(folio_nr_pages(f));
        if (folio_test_swapbacked(f))
            r.swapbacked_pages += unsigned(folio_nr_pages(f));
    }
    return r;
}

// The node counters of the page cache and the LRU lists, to compare before and after.
struct cache_counters {
    long file_pages, shmem, lru[NR_LRU_LISTS];
    static cache_counters now()
    {
        cache_counters c;
        c.file_pages = node_count(NR_FILE_PAGES);
        c.shmem = node_count(NR_SHMEM);
        for (unsigned i = 0; i < NR_LRU_LISTS; i++)
            c.lru[i] = node_count(node_stat_item(NR_INACTIVE_ANON + i));
        return c;
    }
    bool operator==(const cache_counters &o) const
    {
        for (unsigned i = 0; i < NR_LRU_LISTS; i++)
            if (lru[i] != o.lru[i])
                return false;
        return file_pages == o.file_pages && shmem == o.shmem;
    }
};

// A mounted testfs instance and one cached regular-file inode of it: the test body runs with
// them (in a sleepable kernel thread); afterwards the mapping is emptied, the LRU batches are
// drained and the counters must be back where they were.
struct inode_env {
    fs_test::mount_ref m;
    inode *ino = nullptr;
    address_space *mapping = nullptr;
};
inline void with_inode(const std::function<void(inode_env &)> &body)
{
    boot();
    fs_test::run([&] {
        lru_add_drain();
        cache_counters before = cache_counters::now();
        inode_env env;
        env.m = fs_test::mount(&fs_test::testfs_type);
        ASSERT_EQ(env.m.err, 0);
        env.ino = fs_test::cached_inode(env.m.sb, 7);
        ASSERT_NE(env.ino, nullptr);
        env.mapping = env.ino->i_mapping;
        body(env);
        empty_mapping(env.mapping);
        lru_add_drain();
        EXPECT_TRUE(cache_counters::now() == before) << "page-cache or LRU pages left counted";
        iput(env.ino);
        fs_test::unmount(env.m);
    });
}

} // namespace pc_test
