// /proc/kpagecount and /proc/kpageflags: one 64-bit big-endian word per physical page frame,
// at position frame * 8, up to the end of memory: how many page-table entries map the page,
// and the page's state as a stable set of bits.  Both are computed from a consistent snapshot
// of the page and its folio, so a page that changes meanwhile gives a coherent answer.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/proc_fs.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/uaccess.h>

#include "internal.h"

namespace vorel {

constexpr unsigned KPF_LOCKED = 0, KPF_REFERENCED = 2, KPF_UPTODATE = 3, KPF_DIRTY = 4, KPF_LRU = 5,
                   KPF_ACTIVE = 6, KPF_SLAB = 7, KPF_WRITEBACK = 8, KPF_RECLAIM = 9, KPF_BUDDY = 10,
                   KPF_MMAP = 11, KPF_ANON = 12, KPF_SWAPCACHE = 13, KPF_SWAPBACKED = 14,
                   KPF_COMPOUND_HEAD = 15, KPF_COMPOUND_TAIL = 16, KPF_UNEVICTABLE = 18, KPF_KSM = 21,
                   KPF_OFFLINE = 23, KPF_ZERO_PAGE = 24, KPF_PGTABLE = 26, KPF_RESERVED = 32, KPF_MLOCKED = 33,
                   KPF_OWNER_2 = 34, KPF_PRIVATE = 35, KPF_PRIVATE_2 = 36, KPF_OWNER_PRIVATE = 37, KPF_ARCH = 38;

constexpr unsigned long PAGE_MAPPING_KSM_MARK = 0x3; // both low bits of the mapping word

static u64 kpf_copy_bit(unsigned long flags, unsigned kpf, unsigned pg)
{
    return u64((flags >> pg) & 1) << kpf;
}

u64 get_kpage_count(const page *p)
{
    page_snapshot ps;
    snapshot_page(&ps, p);
    const page *pg = &ps.page_desc;
    // A large folio could also be mapped whole; no page table of this processor maps more than
    // a page with one entry, so that count is always zero here.
    return u64(s64(page_mapcount(pg)));
}

u64 stable_page_flags(const page *p)
{
    if (!p)
        return 0;
    page_snapshot ps;
    snapshot_page(&ps, p);
    const page *head = &ps.folio_desc[0];
    const page *pg = &ps.page_desc;
    unsigned long k = head->flags;
    u64 u = 0;
    unsigned long mapping = reinterpret_cast<unsigned long>(head->mapping);
    bool large = PageHead(head);

    // Mapped by a process: a large folio's own count, else the page's.  The snapshot keeps the
    // head and first tail side by side, as the folio lies in the page map.
    int mapcount = large ? folio_mapcount(reinterpret_cast<const folio *>(ps.folio_desc)) : page_mapcount(pg);
    if (mapcount > 0)
        u |= 1ull << KPF_MMAP;
    if (mapping & PAGE_MAPPING_ANON) {
        u |= 1ull << KPF_ANON;
        if ((mapping & PAGE_MAPPING_KSM_MARK) == PAGE_MAPPING_KSM_MARK)
            u |= 1ull << KPF_KSM;
    }
    if (large) {
        if (ps.idx == 0)
            u |= 1ull << KPF_COMPOUND_HEAD;
        else
            u |= 1ull << KPF_COMPOUND_TAIL;
    }
    if (ps.flags & PAGE_SNAPSHOT_PG_BUDDY)
        u |= 1ull << KPF_BUDDY;
    if (page_type_is(head, PGTY_slab))
        u |= 1ull << KPF_SLAB;
    if (page_type_is(pg, PGTY_offline))
        u |= 1ull << KPF_OFFLINE;
    if (page_type_is(head, PGTY_table))
        u |= 1ull << KPF_PGTABLE;
    if (ps.pfn == zero_pfn)
        u |= 1ull << KPF_ZERO_PAGE;

    u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
    u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
    u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
    u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
    u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
    u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
    u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
    u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
    // In the swap cache: swap-backed with the cache's owner flag.
    if ((k & (1ul << PG_swapbacked)) && (k & (1ul << PG_owner_priv_1)))
        u |= 1ull << KPF_SWAPCACHE;
    u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
    u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
    u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
    u |= kpf_copy_bit(pg->flags, KPF_RESERVED, PG_reserved);
    u |= kpf_copy_bit(k, KPF_OWNER_2, PG_owner_2);
    u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
    u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
    u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
    u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
    return u;
}

static ssize_t kpage_read(struct file *file, char *buf, size_t count, loff_t *ppos, u64 (*value)(const page *))
{
    constexpr size_t KPMSIZE = sizeof(u64);
    if ((*ppos % loff_t(KPMSIZE)) || (count % KPMSIZE))
        return -EINVAL;
    loff_t end = loff_t(max_pfn) * loff_t(KPMSIZE);
    if (*ppos < 0)
        return -EINVAL;
    if (*ppos >= end)
        return 0;
    if (loff_t(count) > end - *ppos)
        count = size_t(end - *ppos);

    unsigned long pfn = (unsigned long)(*ppos / loff_t(KPMSIZE));
    char *out = buf;
    ssize_t ret = 0;
    while (count > 0) {
        u64 v = pfn_valid(pfn) ? value(pfn_page(pfn)) : 0;
        // The processor's own byte order: big-endian.
        u8 word[8];
        for (int i = 0; i < 8; i++)
            word[i] = u8(v >> (56 - 8 * i));
        if (copy_to_user(out, word, KPMSIZE)) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out += KPMSIZE;
        count -= KPMSIZE;
        cond_resched();
    }
    *ppos += out - buf;
    return ret ? ret : ssize_t(out - buf);
}

static ssize_t kpagecount_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, get_kpage_count);
}

static ssize_t kpageflags_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, stable_page_flags);
}

static constinit const proc_ops kpagecount_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .read = kpagecount_read,
    .lseek = mem_lseek,
};

static constinit const proc_ops kpageflags_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .read = kpageflags_read,
    .lseek = mem_lseek,
};

int proc_page_init()
{
    proc_create("kpagecount", 0400, nullptr, &kpagecount_proc_ops);
    proc_create("kpageflags", 0400, nullptr, &kpageflags_proc_ops);
    return 0;
}
fs_initcall(proc_page_init);

} // namespace vorel
