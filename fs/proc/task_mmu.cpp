// What the process files show of an address space: "maps", "smaps", "smaps_rollup",
// "pagemap" and "clear_refs", the memory lines of "status", the numbers of "statm" and the
// virtual size of "stat".
#include <vorel/atomic.h>
#include <vorel/blkdev.h>
#include <vorel/buildid.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/kstrtox.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/mmu_notifier.h>
#include <vorel/pagewalk.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

#include <asm/tlbflush.h>

#include <uapi/vorel/fs.h>

#include "internal.h"

namespace vorel {

// Bytes of the code range [start_code, end_code), the end raised and the start lowered to pages.
static unsigned long code_bytes(const mm_struct *mm)
{
    // With 4 KB pages, start_code 0x10123 and end_code 0x12345 give 0x13000 - 0x10000 = 0x3000
    // bytes, so a partly used page at either end counts whole.
    return static_cast<unsigned long>(PAGE_ALIGN(mm->end_code)) - (mm->start_code & static_cast<unsigned long>(PAGE_MASK));
}

// Takes a value already in kB. The callers shift page counts left by KB_SHIFT and byte counts
// right by 10 before they get here.
static void put_kb(seq_file *m, const char *label, unsigned long kb)
{
    seq_puts(m, label);
    seq_put_decimal_ull_width(m, "\t", kb, 8);
    seq_puts(m, " kB\n");
}

// Writes the memory lines of "status" from the counters kept in the mm, without walking any page
// table. The counters are read one after another, so the resident total is summed from the same
// three values that are printed and always agrees with them.
void task_mem(seq_file *m, mm_struct *mm)
{
    // Pages to kB: with 4 KB pages the shift is 2, so 5 pages are shown as 20 kB.
    constexpr unsigned KB_SHIFT = PAGE_SHIFT - 10;
    unsigned long anon = static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
    unsigned long file = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES));
    unsigned long shmem = static_cast<unsigned long>(get_mm_counter(mm, MM_SHMEMPAGES));
    unsigned long swap = static_cast<unsigned long>(get_mm_counter(mm, MM_SWAPENTS));
    // The peaks are raised lazily: the current values count when they are higher.
    unsigned long total_vm = mm->total_vm;
    unsigned long hiwater_vm = mm->hiwater_vm > total_vm ? mm->hiwater_vm : total_vm;
    unsigned long total_rss = anon + file + shmem;
    unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
    unsigned long exec_bytes = mm->exec_vm << PAGE_SHIFT;
    unsigned long text = code_bytes(mm);
    // The code range can be larger than what is mapped executable, so it is capped first. Without
    // the cap the subtraction for VmLib would wrap to a huge unsigned value.
    if (text > exec_bytes)
        text = exec_bytes;
    // What is executable but outside the program's own code range is counted as libraries. With 40
    // kB executable and a 12 kB code range, VmExe shows 12 and VmLib 28.
    unsigned long lib = exec_bytes - text;

    put_kb(m, "VmPeak:", hiwater_vm << KB_SHIFT);
    put_kb(m, "VmSize:", total_vm << KB_SHIFT);
    put_kb(m, "VmLck:", mm->locked_vm << KB_SHIFT);
    put_kb(m, "VmPin:", static_cast<unsigned long>(atomic64_read(&mm->pinned_vm)) << KB_SHIFT);
    put_kb(m, "VmHWM:", hiwater_rss << KB_SHIFT);
    put_kb(m, "VmRSS:", total_rss << KB_SHIFT);
    put_kb(m, "RssAnon:", anon << KB_SHIFT);
    put_kb(m, "RssFile:", file << KB_SHIFT);
    put_kb(m, "RssShmem:", shmem << KB_SHIFT);
    put_kb(m, "VmData:", mm->data_vm << KB_SHIFT);
    put_kb(m, "VmStk:", mm->stack_vm << KB_SHIFT);
    put_kb(m, "VmExe:", text >> 10);
    put_kb(m, "VmLib:", lib >> 10);
    put_kb(m, "VmPTE:", static_cast<unsigned long>(atomic_long_read(&mm->pgtables_bytes)) >> 10);
    put_kb(m, "VmSwap:", swap << KB_SHIFT);
}

// In bytes, unlike task_statm(), which returns the same total in pages.
unsigned long task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

// All results are in pages. *resident includes *shared, so *shared must be filled in first. The
// text size here is the page-rounded code range without the cap that task_mem() applies.
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident)
{
    *shared = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES));
    *text = code_bytes(mm) >> PAGE_SHIFT;
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
    return mm->total_vm;
}

// ---- maps and smaps --------------------------------------------------------------------------

// What an open maps, smaps or smaps_rollup file keeps: the inode (to find the task again at
// each read), the task between start and stop of one read, the address space taken at open,
// and the address the last area was found from.
struct proc_maps_private {
    // Kept because the file pins no task between reads: m_start() and show_smaps_rollup() look the
    // task up again through this inode.
    struct inode *inode;
    // Non-null only while a read is in progress. m_stop() takes it as the sign that m_start() got
    // all the way through and that the lock and both references have to be given back.
    task_struct *task;
    // The open file holds only the structure, dropped with mmdrop() at release. The address space
    // may be torn down meanwhile, so users must first succeed with mmget_not_zero(). For maps and
    // smaps it may be null.
    mm_struct *mm;
    // The address the search began at, not the area's own start. Searching from it again yields
    // the same area as long as the mappings have not changed.
    loff_t last_pos;
};

// Positions: the end address of the last area shown; these two mark the end.
constexpr loff_t MAPS_ALL_SHOWN = -2;
constexpr loff_t MAPS_EOF = -1;

// Finds the area to show and moves the position past it. The mmap lock must be held, and the
// returned area is valid only until m_stop() releases it.
static void *maps_find(proc_maps_private *priv, unsigned long addr, loff_t *ppos)
{
    // find_vma() gives the first area that ends above addr. With areas [0x1000, 0x3000) and
    // [0x5000, 0x6000), a search from 0 finds the first and sets the position to 0x3000. The
    // search from 0x3000 finds the second, leaving last_pos 0x3000 and position 0x6000, so a new
    // read at 0x6000 searches from 0x3000 and starts with the second area.
    vm_area_struct *vma = find_vma(priv->mm, addr);
    if (!vma) {
        *ppos = MAPS_ALL_SHOWN;
        return nullptr;
    }
    priv->last_pos = loff_t(addr);
    *ppos = loff_t(vma->end);
    return vma;
}

// Takes the task reference, the address-space reference and the mmap read lock, in that order.
// Each failure undoes what was taken and leaves priv->task null, so that m_stop(), which runs
// after a failed start too, releases nothing twice. When the search finds no area, everything
// stays held and m_stop() gives it back.
static void *m_start(seq_file *m, loff_t *ppos)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_);
    loff_t pos = *ppos;
    // A negative position is one of the end marks: all areas were shown by an earlier read, so
    // nothing is taken and the read ends.
    if (pos < 0)
        return nullptr;
    priv->task = get_pid_task(proc_pid(priv->inode), PIDKIND_PID);
    if (!priv->task)
        return ERR_PTR<void>(-ESRCH);
    mm_struct *mm = priv->mm;
    // An address space without users has no areas left to show. The file then reads as empty
    // instead of failing, whereas a vanished task gives -ESRCH.
    if (!mm || !mmget_not_zero(mm)) {
        put_task_struct(priv->task);
        priv->task = nullptr;
        return nullptr;
    }
    if (mmap_read_lock_killable(mm)) {
        mmput(mm);
        put_task_struct(priv->task);
        priv->task = nullptr;
        return ERR_PTR<void>(-EINTR);
    }
    // A later read finds again the area the previous one found last: it may not have fitted.
    return maps_find(priv, pos > 0 ? static_cast<unsigned long>(priv->last_pos) : 0, ppos);
}

// Continues from the end of the area just shown. The lock taken in m_start() is still held, so v
// is still valid here.
static void *m_next(seq_file *m, void *v, loff_t *ppos)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_);
    if (*ppos == MAPS_ALL_SHOWN) {
        *ppos = MAPS_EOF;
        return nullptr;
    }
    return maps_find(priv, static_cast<vm_area_struct *>(v)->end, ppos);
}

// Gives back in reverse order what m_start() took, and clears the task so that a second call does
// nothing.
static void m_stop(seq_file *m, void *)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_);
    if (!priv->task)
        return;
    mmap_read_unlock(priv->mm);
    mmput(priv->mm);
    put_task_struct(priv->task);
    priv->task = nullptr;
}

// Shared by maps and smaps, which differ only in their operations. The access check is made once,
// here, by proc_mem_open(); later reads use the address space it returned.
static int proc_maps_open(inode *inode, struct file *file, const seq_operations *ops, int psize)
{
    auto *priv = static_cast<proc_maps_private *>(__seq_open_private(file, ops, psize));
    if (!priv)
        return -ENOMEM;
    priv->inode = inode;
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    // Only an error pointer fails the open. A null address space is accepted, and m_start() then
    // shows an empty file. The private data is released here because a failed open gets no release
    // call.
    if (IS_ERR(priv->mm)) {
        int err = int(PTR_ERR(priv->mm));
        seq_release_private(inode, file);
        return err;
    }
    return 0;
}

// The address space is dropped first, because seq_release_private() frees the structure that holds
// the pointer.
static int proc_map_release(inode *inode, struct file *file)
{
    auto *priv = static_cast<proc_maps_private *>(static_cast<seq_file *>(file->private_data)->private_);
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(inode, file);
}

// The start of a "maps" line: range, permissions, offset, device, inode and a space, with the
// padding for a name measured from the line's start.
static void show_vma_header_prefix(seq_file *m, unsigned long start, unsigned long end, unsigned long flags,
                                   unsigned long long pgoff, u32 dev, unsigned long ino)
{
    // The eight-digit range, permissions, offset, device and a one-digit inode take 40 columns, so
    // a name that follows is padded by 8 to column 48. Longer addresses or inode numbers use up
    // the padding.
    m->pad_until = m->count + 48;
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, (flags & VM_READ) ? 'r' : '-',
               (flags & VM_WRITE) ? 'w' : '-', (flags & VM_EXEC) ? 'x' : '-', (flags & VM_MAYSHARE) ? 's' : 'p',
               pgoff, MAJOR(dev), MINOR(dev), ino);
}

// The name of an area without a file: its operations' name, or what it is to the process.
static const char *area_special_name(vm_area_struct *vma)
{
    // The first match wins: a name from the area's operations, then the missing mm, then the heap,
    // then the stack. Null means the line ends without a name.
    if (vma->ops && vma->ops->name) {
        if (const char *name = vma->ops->name(vma))
            return name;
    }
    mm_struct *mm = vma->mm;
    if (!mm)
        return "[vdso]";
    // An overlap test with both ends inclusive, so each area that touches the range from start_brk
    // to brk gets the name, not just one that equals it.
    if (vma->start <= mm->brk && vma->end >= mm->start_brk)
        return "[heap]";
    if (vma->start <= mm->start_stack && vma->end >= mm->start_stack)
        return "[stack]";
    return nullptr;
}

// Writes the whole "maps" line, which is also the heading of each smaps entry. The caller holds
// the mmap lock, which keeps the area and its file in place.
static void show_map_vma(seq_file *m, vm_area_struct *vma)
{
    struct file *file = vma->file;
    u32 dev = 0;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    // Device, inode and offset stay 0 for an area without a file, even when its pgoff is not 0.
    if (file) {
        const inode *inode = file->f_inode;
        dev = inode->i_sb->s_dev;
        ino = static_cast<unsigned long>(inode->i_ino);
        pgoff = static_cast<unsigned long long>(vma->pgoff) << PAGE_SHIFT;
    }
    show_vma_header_prefix(m, vma->start, vma->end, vma->flags, pgoff, dev, ino);
    if (file) {
        seq_pad(m, ' ');
        // The "\n" asks seq_path() to escape newlines in the path, so that a file name cannot
        // break the one-line-per-area format.
        seq_path(m, file_user_path(file), "\n");
    } else if (const char *name = area_special_name(vma)) {
        seq_pad(m, ' ');
        seq_puts(m, name);
    }
    seq_putc(m, '\n');
}

static int show_map(seq_file *m, void *v)
{
    show_map_vma(m, static_cast<vm_area_struct *>(v));
    return 0;
}

static constinit const seq_operations proc_pid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_map,
};

static int pid_maps_open(inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_maps_op, sizeof(proc_maps_private));
}

// The statistics of an area or of them all; sizes in bytes, the proportional ones in bytes
// shifted left by PSS_SHIFT.
constexpr unsigned PSS_SHIFT = 12;
// Each resident page adds its size to exactly one of the four shared/private, clean/dirty fields,
// so those four sum to resident. In the same way pss is the sum of its anon, file and shmem parts,
// while pss_dirty and pss_locked are overlapping subsets of it.
struct mem_size_stats {
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous, lazyfree,
        anonymous_thp, shmem_thp, file_thp, swap, shared_hugetlb, private_hugetlb, ksm;
    u64 pss, pss_anon, pss_file, pss_shmem, pss_dirty, pss_locked, swap_pss;
};

// Files one page under its kinds. The size goes in whole, while pss is the share already divided
// among the mappers by smaps_account().
static void smaps_page_accumulate(mem_size_stats *mss, folio *f, unsigned long size, u64 pss, bool dirty,
                                  bool locked, bool is_private)
{
    mss->pss += pss;
    // Shared memory is swap-backed without being anonymous, so the anonymous test has to come
    // first; what is neither counts as file pages.
    if (folio_test_anon(f))
        mss->pss_anon += pss;
    else if (folio_test_swapbacked(f))
        mss->pss_shmem += pss;
    else
        mss->pss_file += pss;
    if (locked)
        mss->pss_locked += pss;
    // A page is dirty if either this mapping's entry or the folio says so: the entry's bit may not
    // have been passed on to the folio yet, and another mapping may have dirtied it.
    if (dirty || folio_test_dirty(f)) {
        mss->pss_dirty += pss;
        if (is_private)
            mss->private_dirty += size;
        else
            mss->shared_dirty += size;
    } else {
        if (is_private)
            mss->private_clean += size;
        else
            mss->shared_clean += size;
    }
}

// Decides how much of a page this address space is charged for, and whether it counts as private,
// then leaves the sorting to smaps_page_accumulate().
static void smaps_account(mem_size_stats *mss, page *pg, bool young, bool dirty, bool locked, bool present)
{
    folio *f = page_folio(pg);
    constexpr unsigned long size = PAGE_SIZE;
    if (folio_test_anon(f)) {
        mss->anonymous += size;
        // Anonymous, no longer swap-backed and clean in both places: the page can be dropped
        // without being written out. A write makes it dirty and takes it out of this count.
        if (!folio_test_swapbacked(f) && !dirty && !folio_test_dirty(f))
            mss->lazyfree += size;
    }
    mss->resident += size;
    if (young || folio_test_referenced(f))
        mss->referenced += size;
    // A single reference means that nobody else can be mapping the page, so it is charged in full
    // without asking for the map count.
    if (folio_ref_count(f) == 1 || !present) {
        smaps_page_accumulate(mss, f, size, u64(size) << PSS_SHIFT, dirty, locked, present);
        return;
    }
    int mapcount = page_mapcount(pg);
    u64 pss = u64(size) << PSS_SHIFT;
    // The fixed-point shift keeps the fractions. A 4 KB page with three mappers is 4096 << 12 =
    // 16777216, a third of which is 5592405: shown alone as 1 kB, but three such shares add up to
    // nearly 4 kB instead of 3. A map count below 2 leaves the share whole and also avoids a
    // division by zero.
    if (mapcount >= 2)
        pss /= unsigned(mapcount);
    smaps_page_accumulate(mss, f, size, pss, dirty, locked, mapcount < 2);
}

static int smaps_pte_entry(u32 *pte, unsigned long addr, unsigned long, mm_walk *walk)
{
    auto *mss = static_cast<mem_size_stats *>(walk->private_);
    vm_area_struct *vma = walk->vma;
    u32 e = *pte;
    if (pte_present(e)) {
        // Null for a mapping with no ordinary page behind it. Such entries add to no count, so Rss
        // can be smaller than the memory that is actually mapped.
        page *pg = vm_normal_page(vma, addr, e);
        if (pg)
            smaps_account(mss, pg, pte_young(e), pte_dirty(e), vma->flags & VM_LOCKED, true);
    } else if (!pte_none(e)) {
        // A swapped-out page, counted once.
        mss->swap += PAGE_SIZE;
        // Charged in full with no division among sharers, so SwapPss equals Swap.
        mss->swap_pss += u64(PAGE_SIZE) << PSS_SHIFT;
    }
    return 0;
}

static constinit const mm_walk_ops smaps_walk_ops = {
    .pte_entry = smaps_pte_entry,
    .walk_lock = PGWALK_RDLOCK,
};

// Adds to *mss and never clears it. show_smap() passes fresh statistics for each area, and the
// rollup passes the same ones for all areas to get its total. The mmap lock must be held.
static void smap_gather_stats(vm_area_struct *vma, mem_size_stats *mss, unsigned long start)
{
    if (start >= vma->end)
        return;
    if (start == 0)
        walk_page_vma(vma, &smaps_walk_ops, mss);
    else
        walk_page_range_vma(vma, start, vma->end, &smaps_walk_ops, mss);
}

// One statistics line: the label padded to 16 columns, the kB value in 8.
static void smap_line(seq_file *m, const char *label, unsigned long long kb, unsigned width = 8,
                      unsigned label_width = 16)
{
    seq_puts(m, label);
    for (size_t l = strlen(label); l < label_width; l++)
        seq_putc(m, ' ');
    seq_put_decimal_ull_width(m, "", kb, width);
    seq_puts(m, " kB\n");
}

// Plain byte counts are shifted by 10 to get kB; the proportional ones by 10 + PSS_SHIFT, which
// also removes the fraction. Rounding down happens only here, after all pages were added.
static void __show_smap(seq_file *m, const mem_size_stats *mss, bool rollup)
{
    smap_line(m, "Rss:", mss->resident >> 10);
    smap_line(m, "Pss:", mss->pss >> (10 + PSS_SHIFT));
    smap_line(m, "Pss_Dirty:", mss->pss_dirty >> (10 + PSS_SHIFT));
    if (rollup) {
        smap_line(m, "Pss_Anon:", mss->pss_anon >> (10 + PSS_SHIFT));
        smap_line(m, "Pss_File:", mss->pss_file >> (10 + PSS_SHIFT));
        smap_line(m, "Pss_Shmem:", mss->pss_shmem >> (10 + PSS_SHIFT));
    }
    smap_line(m, "Shared_Clean:", mss->shared_clean >> 10);
    smap_line(m, "Shared_Dirty:", mss->shared_dirty >> 10);
    smap_line(m, "Private_Clean:", mss->private_clean >> 10);
    smap_line(m, "Private_Dirty:", mss->private_dirty >> 10);
    smap_line(m, "Referenced:", mss->referenced >> 10);
    smap_line(m, "Anonymous:", mss->anonymous >> 10);
    smap_line(m, "KSM:", mss->ksm >> 10);
    smap_line(m, "LazyFree:", mss->lazyfree >> 10);
    smap_line(m, "AnonHugePages:", mss->anonymous_thp >> 10);
    smap_line(m, "ShmemPmdMapped:", mss->shmem_thp >> 10);
    smap_line(m, "FilePmdMapped:", mss->file_thp >> 10);
    smap_line(m, "Shared_Hugetlb:", mss->shared_hugetlb >> 10);
    // This label already fills 16 columns and would run into an eight-digit number. With 17 and 7
    // the line keeps the same total of 24 columns.
    smap_line(m, "Private_Hugetlb:", mss->private_hugetlb >> 10, 7, 17);
    smap_line(m, "Swap:", mss->swap >> 10);
    smap_line(m, "SwapPss:", mss->swap_pss >> (10 + PSS_SHIFT));
    smap_line(m, "Locked:", mss->pss_locked >> (10 + PSS_SHIFT));
}

// The two-letter names of the area flags, by bit.
static const char vm_flag_mnemonics[32][3] = {
    "rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "um", "pf", "gu", "uw", "lo", "io", "sr",
    "rr", "dc", "de", "lf", "ac", "nr", "ht", "sf", "dp", "wf", "dd", "??", "mm", "hg", "nh", "mg",
};

static void show_smap_vma_flags(seq_file *m, vm_area_struct *vma)
{
    seq_puts(m, "VmFlags: ");
    for (unsigned i = 0; i < 32; i++) {
        // Bit i selects entry i of the table, so flags 0x3 print as "rd wr ". The table and this
        // loop must cover the same 32 bits.
        if (vma->flags & (1UL << i)) {
            seq_write(m, vm_flag_mnemonics[i], 2);
            seq_putc(m, ' ');
        }
    }
    seq_putc(m, '\n');
}

// An area whose operations name no page size uses the normal one.
static unsigned long vma_kernel_pagesize(vm_area_struct *vma)
{
    return vma->ops && vma->ops->pagesize ? vma->ops->pagesize(vma) : PAGE_SIZE;
}

// One smaps entry: the walk is finished before anything is printed, so the numbers come from one
// pass under the lock that m_start() took. If the entry does not fit in the buffer, it is gathered
// again from zeroed statistics.
static int show_smap(seq_file *m, void *v)
{
    auto *vma = static_cast<vm_area_struct *>(v);
    mem_size_stats mss = {};
    smap_gather_stats(vma, &mss, 0);
    show_map_vma(m, vma);
    smap_line(m, "Size:", (vma->end - vma->start) >> 10);
    smap_line(m, "KernelPageSize:", vma_kernel_pagesize(vma) >> 10);
    smap_line(m, "MMUPageSize:", vma_kernel_pagesize(vma) >> 10);
    __show_smap(m, &mss, false);
    // Written directly, with the spaces in the text giving the same 16 and 8 columns as
    // smap_line().
    seq_printf(m, "THPeligible:    %8u\n", 0u);
    show_smap_vma_flags(m, vma);
    return 0;
}

static constinit const seq_operations proc_pid_smaps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_smap,
};

static int pid_smaps_open(inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_smaps_op, sizeof(proc_maps_private));
}

// Prints one entry for the whole address space, so it does the locking of m_start() and m_stop()
// itself within a single call. The labels undo the steps in reverse, and the success path falls
// through them with ret at 0.
static int show_smaps_rollup(seq_file *m, void *)
{
    auto *priv = static_cast<proc_maps_private *>(m->private_);
    priv->task = get_pid_task(proc_pid(priv->inode), PIDKIND_PID);
    if (!priv->task)
        return -ESRCH;
    int ret = 0;
    mm_struct *mm = priv->mm;
    mem_size_stats mss = {};
    unsigned long first = 0, last_end = 0;
    // Fails with -ESRCH where m_start() would end the file quietly: there is no empty form of the
    // rollup.
    if (!mm || !mmget_not_zero(mm)) {
        ret = -ESRCH;
        goto out_put_task;
    }
    ret = mmap_read_lock_killable(mm);
    if (ret)
        goto out_put_mm;
    {
        // The block keeps the iterator's scope closed before the labels, since C++ does not let a
        // goto jump past an initialization into its scope.
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        bool seen = false;
        for_each_vma(vmi, vma) {
            // The heading runs from the start of the first area to the end of the last, gaps
            // included. With no areas, both stay 0.
            if (!seen)
                first = vma->start;
            seen = true;
            smap_gather_stats(vma, &mss, 0);
            last_end = vma->end;
        }
    }
    // The totals are in local variables by now, so the printing needs no lock.
    mmap_read_unlock(mm);
    show_vma_header_prefix(m, first, last_end, 0, 0, 0, 0);
    seq_pad(m, ' ');
    seq_puts(m, "[rollup]\n");
    __show_smap(m, &mss, true);
out_put_mm:
    mmput(mm);
out_put_task:
    put_task_struct(priv->task);
    priv->task = nullptr;
    return ret;
}

// single_open() does not allocate the private structure, so it is made here and every failure path
// frees it by hand.
static int smaps_rollup_open(inode *inode, struct file *file)
{
    auto *priv = static_cast<proc_maps_private *>(kzalloc(sizeof(proc_maps_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    int ret = single_open(file, show_smaps_rollup, priv);
    if (ret) {
        kfree(priv);
        return ret;
    }
    priv->inode = inode;
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    // Unlike maps, a null address space already fails the open with -ESRCH. single_release() frees
    // the seq_file but not priv, hence the separate kfree().
    if (IS_ERR_OR_NULL(priv->mm)) {
        ret = priv->mm ? int(PTR_ERR(priv->mm)) : -ESRCH;
        single_release(inode, file);
        kfree(priv);
        return ret;
    }
    return 0;
}

static int smaps_rollup_release(inode *inode, struct file *file)
{
    // priv has to be fetched before single_release() frees the seq_file that points to it.
    auto *priv = static_cast<proc_maps_private *>(static_cast<seq_file *>(file->private_data)->private_);
    if (priv->mm)
        mmdrop(priv->mm);
    kfree(priv);
    return single_release(inode, file);
}

// ---- The area query ioctl on "maps" -------------------------------------------------------

static_assert(sizeof(procmap_query) == 104);

// Finds the area for a query: the one covering addr or, with PROCMAP_QUERY_COVERING_OR_NEXT_VMA,
// the first at or after it that passes all the filters. With a read-only area [0x1000, 0x2000) and
// a writable one [0x3000, 0x4000), asking for a writable area at 0x1800 gives the second with that
// flag and null without it.
static vm_area_struct *query_matching_vma(mm_struct *mm, unsigned long addr, u64 flags)
{
    for (;;) {
        vm_area_struct *vma = find_vma(mm, addr);
        if (!vma)
            return nullptr;
        bool skip = false;
        if ((flags & PROCMAP_QUERY_FILE_BACKED_VMA) && !vma->file)
            skip = true;
        if ((flags & PROCMAP_QUERY_VMA_READABLE) && !(vma->flags & VM_READ))
            skip = true;
        if ((flags & PROCMAP_QUERY_VMA_WRITABLE) && !(vma->flags & VM_WRITE))
            skip = true;
        if ((flags & PROCMAP_QUERY_VMA_EXECUTABLE) && !(vma->flags & VM_EXEC))
            skip = true;
        if ((flags & PROCMAP_QUERY_VMA_SHARED) && !(vma->flags & VM_MAYSHARE))
            skip = true;
        // find_vma() may return an area that lies wholly above addr; the start test rejects it
        // unless the next area is acceptable.
        if (!skip && ((flags & PROCMAP_QUERY_COVERING_OR_NEXT_VMA) || vma->start <= addr))
            return vma;
        if (!(flags & PROCMAP_QUERY_COVERING_OR_NEXT_VMA))
            return nullptr;
        // Try the next area after this one.
        addr = vma->end;
        // An area that reaches the top of the address space has an end that wraps to 0. Going on
        // from there would start over at the bottom and might never finish.
        if (addr == 0)
            return nullptr;
    }
}

// Answers one query about one area. The facts are collected in karg and in kernel buffers under
// the mmap lock, and copied out only after the lock is released, because a fault on the caller's
// memory may need the same lock.
static int do_procmap_query(mm_struct *mm, void *uarg)
{
    procmap_query karg = {};
    u64 usize;
    // The structure begins with its own size, read first so that callers built with a shorter or
    // longer structure both work. Anything that does not reach past query_addr is refused, as it
    // could not state the question.
    if (copy_from_user(&usize, uarg, sizeof(usize)))
        return -EFAULT;
    if (usize > PAGE_SIZE)
        return -E2BIG;
    if (usize < offsetof(procmap_query, query_addr) + sizeof(karg.query_addr))
        return -EINVAL;
    // From a shorter structure only its own bytes are read; the fields it lacks stay 0 and so ask
    // for nothing. The same length limits the final copy back.
    size_t ksize = usize < sizeof(karg) ? size_t(usize) : sizeof(karg);
    if (copy_from_user(&karg, uarg, ksize))
        return -EFAULT;
    // From a longer structure the extra bytes must be zero. A non-zero one asks for something
    // unknown here and gives -E2BIG.
    if (usize > sizeof(karg)) {
        int z = check_zeroed_user(static_cast<char *>(uarg) + sizeof(karg), size_t(usize) - sizeof(karg));
        if (z < 0)
            return z;
        if (z == 0)
            return -E2BIG;
    }
    if (karg.query_flags & ~PROCMAP_QUERY_VALID_FLAGS)
        return -EINVAL;
    // A buffer address and its size go together: both set or both zero. The build ID pair below
    // follows the same rule.
    if (!!karg.vma_name_size != !!karg.vma_name_addr)
        return -EINVAL;
    if (!!karg.build_id_size != !!karg.build_id_addr)
        return -EINVAL;
    if (!mm || !mmget_not_zero(mm))
        return -ESRCH;
    char *name_buf = nullptr;
    struct file *bid_file = nullptr;
    unsigned char build_id[BUILD_ID_SIZE_MAX];
    u32 name_sz = 0;
    int err = mmap_read_lock_killable(mm);
    if (err) {
        mmput(mm);
        return err;
    }
    // The cast would drop the upper half and turn 0x100001000 into 0x1000, answering for the wrong
    // area. Such an address is treated as having no area.
    vm_area_struct *vma = karg.query_addr >> 32 ? nullptr
                                                : query_matching_vma(mm, static_cast<unsigned long>(karg.query_addr),
                                                                     karg.query_flags);
    if (!vma) {
        err = -ENOENT;
        goto out;
    }
    karg.vma_start = vma->start;
    karg.vma_end = vma->end;
    karg.vma_flags = 0;
    if (vma->flags & VM_READ)
        karg.vma_flags |= PROCMAP_QUERY_VMA_READABLE;
    if (vma->flags & VM_WRITE)
        karg.vma_flags |= PROCMAP_QUERY_VMA_WRITABLE;
    if (vma->flags & VM_EXEC)
        karg.vma_flags |= PROCMAP_QUERY_VMA_EXECUTABLE;
    if (vma->flags & VM_MAYSHARE)
        karg.vma_flags |= PROCMAP_QUERY_VMA_SHARED;
    karg.vma_page_size = vma_kernel_pagesize(vma);
    if (vma->file) {
        const inode *ino = vma->file->f_inode;
        karg.vma_offset = u64(vma->pgoff) << PAGE_SHIFT;
        karg.dev_major = MAJOR(ino->i_sb->s_dev);
        karg.dev_minor = MINOR(ino->i_sb->s_dev);
        karg.inode = ino->i_ino;
    } else {
        karg.vma_offset = 0;
        karg.dev_major = karg.dev_minor = 0;
        karg.inode = 0;
    }
    if (karg.vma_name_size) {
        // A caller may offer any size, but at most one page is allocated.
        size_t name_buf_sz = karg.vma_name_size < PAGE_SIZE ? karg.vma_name_size : PAGE_SIZE;
        const char *name = nullptr;
        name_buf = static_cast<char *>(kmalloc(name_buf_sz, GFP_KERNEL));
        if (!name_buf) {
            err = -ENOMEM;
            goto out;
        }
        if (vma->file) {
            char *p = d_path(file_user_path(vma->file), name_buf, int(name_buf_sz));
            if (IS_ERR(p)) {
                err = int(PTR_ERR(p));
                goto out;
            }
            name = p;
        } else {
            name = area_special_name(vma);
        }
        if (name) {
            size_t len = strlen(name) + 1;
            if (len > name_buf_sz) {
                err = -ENAMETOOLONG;
                goto out;
            }
            // d_path() builds the path at the far end of name_buf, so source and destination may
            // overlap and memcpy() would not do. A special name is copied in from outside the
            // buffer.
            memmove(name_buf, name, len);
            name_sz = u32(len);
        }
        // The size includes the terminator. An area without a name reports 0, which also skips the
        // copy to the caller later.
        karg.vma_name_size = name_sz;
    }
    // The extra reference keeps the file alive once the lock is gone and the area may be unmapped,
    // so the build ID can be read from the file without holding up the address space.
    if (karg.build_id_size && vma->file)
        bid_file = get_file(vma->file);
    mmap_read_unlock(mm);
    mmput(mm);
    if (karg.build_id_size) {
        u32 bsz = 0;
        // No file or no build ID is an answer and not an error: the size is reported as 0. Only an
        // ID larger than the caller's buffer fails the query.
        if (!bid_file || build_id_parse_file(bid_file, build_id, &bsz))
            karg.build_id_size = 0;
        else if (bsz > karg.build_id_size)
            err = -ENAMETOOLONG;
        else
            karg.build_id_size = bsz;
    }
    if (bid_file)
        fput(bid_file);
    if (err)
        goto out_free;
    // The structure goes last, so the sizes in it are written only after the data they describe
    // has arrived. The first failed copy stops the rest.
    if (karg.vma_name_size && copy_to_user(reinterpret_cast<char *>(uintptr_t(karg.vma_name_addr)), name_buf, name_sz))
        err = -EFAULT;
    else if (karg.build_id_size &&
             copy_to_user(reinterpret_cast<char *>(uintptr_t(karg.build_id_addr)), build_id, karg.build_id_size))
        err = -EFAULT;
    else if (copy_to_user(uarg, &karg, ksize))
        err = -EFAULT;
// Reached with the lock and the address-space reference already given back; the other label is for
// failures that still hold both. name_buf may be null at either, which kfree() accepts.
out_free:
    kfree(name_buf);
    return err;
out:
    mmap_read_unlock(mm);
    mmput(mm);
    kfree(name_buf);
    return err;
}

static long procfs_procmap_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *priv = static_cast<proc_maps_private *>(static_cast<seq_file *>(file->private_data)->private_);
    if (cmd != PROCMAP_QUERY)
        return -ENOIOCTLCMD;
    return do_procmap_query(priv->mm, reinterpret_cast<void *>(arg));
}

constinit const file_ops proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .ioctl = procfs_procmap_ioctl,
    .open = pid_maps_open,
    .release = proc_map_release,
};

constinit const file_ops proc_pid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_smaps_open,
    .release = proc_map_release,
};

constinit const file_ops proc_pid_smaps_rollup_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = smaps_rollup_open,
    .release = smaps_rollup_release,
};

// ---- clear_refs ------------------------------------------------------------------------------

enum clear_refs_types {
    // These are the numbers a user writes to the file. The range check in clear_refs_write()
    // relies on them running from 1 to 5 without a gap.
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON = 2,
    CLEAR_REFS_MAPPED = 3,
    CLEAR_REFS_SOFT_DIRTY = 4,
    CLEAR_REFS_MM_HIWATER_RSS = 5,
};

struct clear_refs_private {
    clear_refs_types type;
};

// Clears both marks of use, the entry's young bit and the folio's referenced flag. smaps_account()
// counts a page as referenced if either is set, so clearing just one would leave it counted.
static int clear_refs_pte_entry(u32 *pte, unsigned long addr, unsigned long, mm_walk *walk)
{
    auto *cp = static_cast<clear_refs_private *>(walk->private_);
    // For this type the walk changes no entry; clear_refs_write() does the notifier calls and the
    // flush around it.
    if (cp->type == CLEAR_REFS_SOFT_DIRTY)
        return 0;
    vm_area_struct *vma = walk->vma;
    u32 e = *pte;
    if (!pte_present(e))
        return 0;
    page *pg = vm_normal_page(vma, addr, e);
    if (!pg)
        return 0;
    // Old, and without its hash-table translation, so the next touch marks it again.
    ptep_clear_flush_young(vma, addr, pte);
    folio_clear_referenced(page_folio(pg));
    return 0;
}

// Returning 1 skips an area and 0 walks it. The choice between anonymous and mapped depends on
// whether the area has a file, not on its pages, so a private copy of a file page goes with the
// mapped ones.
static int clear_refs_test_walk(unsigned long, unsigned long, mm_walk *walk)
{
    auto *cp = static_cast<clear_refs_private *>(walk->private_);
    vm_area_struct *vma = walk->vma;
    if (vma->flags & VM_PFNMAP)
        return 1;
    if (cp->type == CLEAR_REFS_ANON && vma->file)
        return 1;
    if (cp->type == CLEAR_REFS_MAPPED && !vma->file)
        return 1;
    return 0;
}

static constinit const mm_walk_ops clear_refs_walk_ops = {
    .pte_entry = clear_refs_pte_entry,
    .test_walk = clear_refs_test_walk,
    .walk_lock = PGWALK_WRLOCK,
};

static ssize_t clear_refs_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    // Twelve characters and a terminator that is always there, because the array starts zeroed. A
    // longer write is cut to 12 and reports 12 as written; strim() removes the newline that echo
    // adds.
    char buffer[13] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strim(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    if (itype < CLEAR_REFS_ALL || itype > CLEAR_REFS_MM_HIWATER_RSS)
        return -EINVAL;
    auto type = static_cast<clear_refs_types>(itype);
    task_struct *task = get_proc_task(file->f_inode);
    if (!task)
        return -ESRCH;
    mm_struct *mm = get_task_mm(task);
    // A task without an address space has nothing to clear, and the write still succeeds.
    if (mm) {
        clear_refs_private cp = {type};
        if (mmap_write_lock_killable(mm)) {
            // The error travels in count and becomes negative again in the cast at the return, so
            // both outcomes share the cleanup.
            count = size_t(-EINTR);
            goto out_mm;
        }
        if (type == CLEAR_REFS_MM_HIWATER_RSS) {
            // Sets the peak back to the current resident total, the same sum that task_mem()
            // compares it with, so VmHWM restarts from here.
            mm->hiwater_rss = static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES) +
                                                         get_mm_counter(mm, MM_FILEPAGES) +
                                                         get_mm_counter(mm, MM_SHMEMPAGES));
        } else {
            mmu_notifier_range range;
            if (type == CLEAR_REFS_SOFT_DIRTY) {
                mmu_notifier_range_init(&range, MMU_NOTIFY_SOFT_DIRTY, 0, mm, 0, mm->task_size);
                mmu_notifier_invalidate_range_start(&range);
            }
            walk_page_range(mm, 0, mm->task_size, &clear_refs_walk_ops, &cp);
            if (type == CLEAR_REFS_SOFT_DIRTY) {
                mmu_notifier_invalidate_range_end(&range);
                hash__flush_tlb_mm(mm);
            }
        }
        mmap_write_unlock(mm);
    out_mm:
        mmput(mm);
    }
    put_task_struct(task);
    return ssize_t(count);
}

constinit const file_ops proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

// ---- pagemap ---------------------------------------------------------------------------------

constexpr u64 PM_PFRAME_MASK = (u64(1) << 55) - 1;
constexpr u64 PM_MMAP_EXCLUSIVE = u64(1) << 56;
constexpr u64 PM_FILE = u64(1) << 61;
constexpr u64 PM_SWAP = u64(1) << 62;
constexpr u64 PM_PRESENT = u64(1) << 63;
constexpr unsigned PM_ENTRY_BYTES = 8;
constexpr unsigned PAGEMAP_ENTRIES = 1024;
constexpr unsigned long PAGEMAP_WALK_SIZE = 4UL << 20;
// Positive, so that a full buffer is not taken for an error, yet non-zero, so that it stops the
// page walk.
constexpr int PM_END_OF_BUFFER = 1;

// pos is the next free slot and len the capacity. pagemap_read() sets pos back to 0 for each part
// it walks, and afterwards it tells how many entries there are to copy.
struct pagemapread {
    unsigned pos, len;
    u64 *buffer;
    bool show_pfn;
};

// There must be a free slot on entry, since the store comes before the test. The end is reported
// along with the entry that fills the last slot, so the walk stops before a further call.
static int add_to_pagemap(u64 entry, pagemapread *pm)
{
    pm->buffer[pm->pos++] = entry;
    return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// A reader finds a page's entry by its offset, so a gap must produce one zero entry for every
// page. Leaving them out would shift all the entries that follow.
static int pagemap_pte_hole(unsigned long start, unsigned long end, int, mm_walk *walk)
{
    auto *pm = static_cast<pagemapread *>(walk->private_);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(0, pm);
        if (err)
            return err;
        // At the top of the address space the next step wraps to 0, which is below end again, and
        // the loop would start over.
        if (addr + PAGE_SIZE < addr)
            break;
    }
    return 0;
}

// Packs the state of one page into 64 bits. Frame 0x1234 of a file page mapped only here sets bits
// 63, 61 and 56 and reads as 0xA100000000001234. A swapped page shows only the swap bit, with no
// location.
static int pagemap_pte_entry(u32 *pte, unsigned long addr, unsigned long, mm_walk *walk)
{
    auto *pm = static_cast<pagemapread *>(walk->private_);
    u32 e = *pte;
    u64 frame = 0, flags = 0;
    page *pg = nullptr;
    if (pte_present(e)) {
        if (pm->show_pfn)
            frame = pte_pfn(e);
        flags |= PM_PRESENT;
        pg = vm_normal_page(walk->vma, addr, e);
        if (pg && page_mapcount(pg) == 1)
            flags |= PM_MMAP_EXCLUSIVE;
    } else if (!pte_none(e)) {
        flags |= PM_SWAP;
    }
    if (pg && !folio_test_anon(page_folio(pg)))
        flags |= PM_FILE;
    return add_to_pagemap((frame & PM_PFRAME_MASK) | flags, pm);
}

static constinit const mm_walk_ops pagemap_ops = {
    .pte_entry = pagemap_pte_entry,
    .pte_hole = pagemap_pte_hole,
    .walk_lock = PGWALK_RDLOCK,
};

// The file is an array of 8-byte entries indexed by page number. With 4 KB pages, offset 0x8000 is
// entry 0x1000 and so address 0x1000000, and a count of 16 covers two pages. Offset and count must
// both be multiples of 8.
static ssize_t pagemap_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = static_cast<mm_struct *>(file->private_data);
    if (!mm || !mmget_not_zero(mm))
        return 0;
    ssize_t ret = -EINVAL;
    pagemapread pm;
    size_t copied = 0;
    u64 svpfn, start_vaddr, end_vaddr, task_size = mm->task_size;
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_mm;
    ret = 0;
    if (!count)
        goto out_mm;
    // Without this right the frame numbers read as 0, while the flag bits are still shown.
    pm.show_pfn = file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN);
    pm.len = PAGEMAP_ENTRIES;
    pm.buffer = static_cast<u64 *>(kmalloc(PAGEMAP_ENTRIES * PM_ENTRY_BYTES, GFP_KERNEL));
    ret = -ENOMEM;
    if (!pm.buffer)
        goto out_mm;
    ret = 0;
    svpfn = u64(*ppos) / PM_ENTRY_BYTES;
    // Beyond the last page of a 32-bit address space with 4 KB pages: the read returns 0, as at
    // the end of a file.
    if (svpfn > 0xFFFFF)
        goto out_free;
    start_vaddr = svpfn << PAGE_SHIFT;
    // The end in 64 bits: a large count would wrap a 32-bit sum below the start.
    end_vaddr = start_vaddr + u64(count / PM_ENTRY_BYTES) * PAGE_SIZE;
    if (end_vaddr > task_size)
        end_vaddr = task_size;
    while (count && start_vaddr < end_vaddr) {
        pm.pos = 0;
        // Each part ends at the next 4 MB boundary: from 0x3FF000 it runs just to 0x400000, and
        // from there to 0x800000. With 4 KB pages a part is at most 1024 pages, which is what the
        // buffer holds. The lock is released between parts.
        u64 end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~u64(PAGEMAP_WALK_SIZE - 1);
        if (end > end_vaddr)
            end = end_vaddr;
        ret = mmap_read_lock_killable(mm);
        if (ret)
            goto out_free;
        ret = walk_page_range(mm, static_cast<unsigned long>(start_vaddr), static_cast<unsigned long>(end),
                              &pagemap_ops, &pm);
        mmap_read_unlock(mm);
        start_vaddr = end;
        size_t len = count < size_t(PM_ENTRY_BYTES) * pm.pos ? count : size_t(PM_ENTRY_BYTES) * pm.pos;
        // Copied with the mmap lock released: a process may be reading its own pagemap, and a
        // fault on buf would then need that same lock.
        if (copy_to_user(buf, pm.buffer, len)) {
            ret = -EFAULT;
            goto out_free;
        }
        copied += len;
        buf += len;
        count -= len;
        if (ret < 0 && ret != -EINVAL)
            goto out_free;
    }
    *ppos += loff_t(copied);
    ret = ssize_t(copied);
out_free:
    kfree(pm.buffer);
out_mm:
    mmput(mm);
    return ret;
}

static int pagemap_open(inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }
static int pagemap_release(inode *inode, struct file *file) { return mem_release(inode, file); }

// ---- The page-scan ioctl on "pagemap" ---------------------------------------------------------

static_assert(sizeof(pm_scan_arg) == 96);
static_assert(sizeof(page_region) == 24);
constexpr unsigned PAGEMAP_SCAN_BUF = 1024;

// The state of one scan. found_pages and arg last through all passes, while the buffer index, the
// first slot and walk_end_addr are set anew before each. vec_buf_index is the slot being filled,
// not the number of finished regions.
struct pagemap_scan_private {
    pm_scan_arg arg;
    u64 masks_of_interest, cur_vma_category;
    page_region *vec_buf;
    unsigned long vec_buf_len, vec_buf_index, found_pages;
    u64 walk_end_addr;
};

static bool pagemap_scan_is_interesting_page(u64 categories, const pagemap_scan_private *p)
{
    // The inversion comes first, so a required bit can mean "must be absent". With present and
    // file in category_mask and file in category_inverted, a present anonymous page becomes
    // present plus file and matches, while a present file page loses its file bit and does not.
    categories ^= p->arg.category_inverted;
    if ((categories & p->arg.category_mask) != p->arg.category_mask)
        return false;
    if (p->arg.category_anyof_mask && !(categories & p->arg.category_anyof_mask))
        return false;
    return true;
}

// Only "written" asked and returned: every entry of an existing table counts as written.
static bool pagemap_scan_written_only(const pagemap_scan_private *p)
{
    return p->arg.category_mask == PAGE_IS_WRITTEN && p->arg.return_mask == PAGE_IS_WRITTEN &&
           !p->arg.category_inverted && !p->arg.category_anyof_mask;
}

// Adds [addr, *end) with the categories; -ENOSPC when the buffer or max_pages stops the walk
// (then *end is where it stopped).
static int pagemap_scan_output(u64 categories, pagemap_scan_private *p, unsigned long addr, unsigned long *end)
{
    categories &= p->arg.return_mask;
    unsigned long n_pages = (*end - addr) / PAGE_SIZE;
    // With max_pages 10 and 8 found, a run of 5 pages at 0x10000 is cut to 2 and *end becomes
    // 0x12000, so the next scan can go on from there.
    if (p->found_pages + n_pages > p->arg.max_pages) {
        n_pages = static_cast<unsigned long>(p->arg.max_pages - p->found_pages);
        *end = addr + n_pages * PAGE_SIZE;
    }
    if (!n_pages)
        return -ENOSPC;
    if (p->vec_buf) {
        page_region *cur = &p->vec_buf[p->vec_buf_index];
        // A run joins the current region when it starts where that ends and has the same
        // categories: 0x1000 and 0x2000 become [0x1000, 0x3000). The comparison uses the
        // categories after return_mask, so differences the caller did not ask to see do not split
        // regions.
        if (categories != cur->categories || addr != cur->end) {
            // An end of 0 marks the cleared first slot, which is used in place. Otherwise the
            // index moves on, if there is a slot left.
            if (cur->end) {
                if (p->vec_buf_index >= p->vec_buf_len - 1) {
                    *end = addr;
                    return -ENOSPC;
                }
                cur = &p->vec_buf[++p->vec_buf_index];
            }
            cur->start = addr;
            cur->end = addr;
            cur->categories = categories;
        }
        cur->end = *end;
    }
    p->found_pages += n_pages;
    // Stops the walk as soon as the limit is reached. The pages are recorded already, so *end
    // stays past them.
    if (p->found_pages == p->arg.max_pages)
        return -ENOSPC;
    return 0;
}

// Decides for each area: a negative value ends the whole scan, 1 skips the area and 0 walks it.
static int pagemap_scan_test_walk(unsigned long, unsigned long, mm_walk *walk)
{
    auto *p = static_cast<pagemap_scan_private *>(walk->private_);
    vm_area_struct *vma = walk->vma;
    // No area offers asynchronous write-protect tracking.
    if (p->arg.flags & PM_SCAN_CHECK_WPASYNC)
        return -EPERM;
    if (p->arg.flags & PM_SCAN_WP_MATCHING)
        return 1;
    if (vma->flags & VM_PFNMAP)
        return 1;
    // No page is ever given this category here, so requiring it without inversion can match
    // nothing and the walk is spared.
    if ((p->arg.category_mask & PAGE_IS_WPALLOWED) && !(p->arg.category_inverted & PAGE_IS_WPALLOWED))
        return 1;
    p->cur_vma_category = 0;
    return 0;
}

static int pagemap_scan_pte_entry(u32 *pte, unsigned long addr, unsigned long next, mm_walk *walk)
{
    auto *p = static_cast<pagemap_scan_private *>(walk->private_);
    u32 e = *pte;
    u64 categories = p->cur_vma_category;
    if (pte_present(e)) {
        categories |= PAGE_IS_WRITTEN | PAGE_IS_PRESENT;
        // The page is looked up only when some mask mentions the file category; otherwise the
        // answer would not be used.
        if (p->masks_of_interest & PAGE_IS_FILE) {
            page *pg = vm_normal_page(walk->vma, addr, e);
            if (pg && !folio_test_anon(page_folio(pg)))
                categories |= PAGE_IS_FILE;
        }
        if (pte_pfn(e) == zero_pfn)
            categories |= PAGE_IS_PFNZERO;
    } else if (!pte_none(e)) {
        categories |= PAGE_IS_WRITTEN | PAGE_IS_SWAPPED;
    } else if (pagemap_scan_written_only(p)) {
        categories |= PAGE_IS_WRITTEN;
    }
    if (!pagemap_scan_is_interesting_page(categories, p))
        return 0;
    unsigned long end = next;
    int ret = pagemap_scan_output(categories, p, addr, &end);
    // Any stop records the address to resume from, which pagemap_scan_output() has put in end.
    if (ret)
        p->walk_end_addr = end;
    return ret;
}

// A gap within an area is reported as one run. It matches when the masks allow a page without
// categories, for example with present both required and inverted. Addresses outside any area are
// skipped.
static int pagemap_scan_pte_hole(unsigned long addr, unsigned long end, int, mm_walk *walk)
{
    auto *p = static_cast<pagemap_scan_private *>(walk->private_);
    if (!walk->vma || !pagemap_scan_is_interesting_page(p->cur_vma_category, p))
        return 0;
    int ret = pagemap_scan_output(p->cur_vma_category, p, addr, &end);
    if (ret)
        p->walk_end_addr = end;
    return ret;
}

static constinit const mm_walk_ops pagemap_scan_ops = {
    .pte_entry = pagemap_scan_pte_entry,
    .pte_hole = pagemap_scan_pte_hole,
    .test_walk = pagemap_scan_test_walk,
    .walk_lock = PGWALK_RDLOCK,
};

// Walks the range in passes: each fills vec_buf under the mmap lock, then releases the lock and
// copies the regions out. Returns the number of regions or an error, and reports through walk_end
// how far the scan got.
static long do_pagemap_scan(mm_struct *mm, void *uarg)
{
    pagemap_scan_private p = {};
    pm_scan_arg &arg = p.arg;
    if (copy_from_user(&arg, uarg, sizeof(arg)))
        return -EFAULT;
    if (arg.size != sizeof(arg))
        return -EINVAL;
    if (arg.flags & ~(PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC))
        return -EINVAL;
    if ((arg.category_inverted | arg.category_mask | arg.category_anyof_mask | arg.return_mask) & ~PM_SCAN_CATEGORIES)
        return -EINVAL;
    if (arg.start & (PAGE_SIZE - 1))
        return -EINVAL;
    const u64 limit = mm->task_size;
    if (arg.end < arg.start || arg.end > limit)
        return -EFAULT;
    if (!arg.vec && arg.vec_len)
        return -EINVAL;
    // Keeps the multiplication by the 24-byte region size below from overflowing 64 bits.
    if (arg.vec_len >= (u64(1) << 32))
        return -EINVAL;
    if (arg.vec && (arg.vec > limit || arg.vec_len * sizeof(page_region) > limit - arg.vec))
        return -EFAULT;
    // An end within a page takes in the whole page: 0x1801 becomes 0x2000 with 4 KB pages. The
    // limit is tested again because the rounding may pass it.
    arg.end = (arg.end + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (arg.end > limit)
        return -EFAULT;
    arg.walk_end = 0;
    // Zero means no limit, so it is turned into the largest number and needs no special case
    // later.
    if (!arg.max_pages)
        arg.max_pages = ~u64(0);
    p.masks_of_interest = arg.category_mask | arg.category_anyof_mask | arg.return_mask;
    p.vec_buf_len = static_cast<unsigned long>(arg.vec_len < PAGEMAP_SCAN_BUF ? arg.vec_len : PAGEMAP_SCAN_BUF);
    // With no room for regions vec_buf stays null. Pages are then still counted against max_pages
    // and walk_end is reported, but the result is 0 regions.
    if (p.vec_buf_len) {
        p.vec_buf = static_cast<page_region *>(kzalloc(p.vec_buf_len * sizeof(page_region), GFP_KERNEL));
        if (!p.vec_buf)
            return -ENOMEM;
    }
    u64 vec_out_len = arg.vec_len;
    auto *vec_out = reinterpret_cast<page_region *>(uintptr_t(arg.vec));
    long ret = 0, regions = 0;
    u64 walk_start = arg.start;
    while (walk_start < arg.end) {
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        ret = mmap_read_lock_killable(mm);
        if (ret)
            break;
        // Assumes the walk will reach the end; the callbacks overwrite it only when they stop
        // early.
        p.walk_end_addr = arg.end;
        p.vec_buf_index = 0;
        // Only the first slot needs clearing, as the others are set in full when the index reaches
        // them. Left over, its old end could join a new run to a region already copied out.
        if (p.vec_buf)
            p.vec_buf[0] = {};
        ret = walk_page_range(mm, static_cast<unsigned long>(walk_start), static_cast<unsigned long>(arg.end),
                              &pagemap_scan_ops, &p);
        mmap_read_unlock(mm);
        // The regions gathered, the last one included when it holds pages.
        unsigned long n = 0;
        if (p.vec_buf) {
            n = p.vec_buf_index;
            // vec_buf_index counts the regions before the current slot. An untouched slot has
            // start and end both 0 and is left out.
            if (p.vec_buf[n].end != p.vec_buf[n].start)
                n++;
            if (n && copy_to_user(vec_out, p.vec_buf, n * sizeof(page_region))) {
                ret = -EFAULT;
                break;
            }
            vec_out += n;
            vec_out_len -= n;
            regions += long(n);
        }
        walk_start = p.walk_end_addr;
        // Only -ENOSPC means that the walk stopped with more to scan. Success and real errors both
        // leave the loop.
        if (ret != -ENOSPC)
            break;
        ret = 0;
        if (!vec_out_len || p.found_pages == arg.max_pages)
            break;
        if (p.vec_buf && n == 0)
            break;
    }
    if (ret == -ENOSPC)
        ret = 0;
    // The resume address is written on interruption too, so the caller can carry on from it. Other
    // errors leave walk_end in the caller's structure as it was.
    if (ret == 0 || ret == -EINTR) {
        u64 walk_end = ret ? walk_start : (walk_start < arg.end ? walk_start : arg.end);
        if (copy_to_user(static_cast<char *>(uarg) + offsetof(pm_scan_arg, walk_end), &walk_end, sizeof(walk_end)))
            ret = -EFAULT;
    }
    kfree(p.vec_buf);
    return ret ? ret : regions;
}

// Holds the address space for the whole scan, so do_pagemap_scan() can take the mmap lock again
// for each pass without checking that it still exists.
static long do_pagemap_cmd(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *mm = static_cast<mm_struct *>(file->private_data);
    if (cmd != PAGEMAP_SCAN)
        return -EINVAL;
    if (!mm || !mmget_not_zero(mm))
        return -ESRCH;
    long r = do_pagemap_scan(mm, reinterpret_cast<void *>(arg));
    mmput(mm);
    return r;
}

constinit const file_ops proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .ioctl = do_pagemap_cmd,
    .open = pagemap_open,
    .release = pagemap_release,
};

} // namespace vorel
