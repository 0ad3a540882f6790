// Swap-file activation through iomap: the file's mappings, read with the report flag, are
// merged where they continue each other on disk and turned into page-aligned runs of the swap
// area.  Files with holes, delayed allocation, inline data, shared blocks, uncommitted metadata
// or blocks on another device are refused, each with its own message.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/iomap.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/swap.h>

namespace vorel {

namespace {

// What the walk has collected so far.
struct iomap_swap_info {
    struct iomap iomap; // the accumulated mapping (length 0: nothing yet)
    swap_info_struct *sis;
    u64 lowest_ppage;  // lowest physical page reported
    u64 highest_ppage; // highest physical page reported
    u32 nr_pages;      // pages collected
    int nr_extents;    // extents added
    struct file *file;
};

// Adds the page-aligned part of the accumulated mapping to the area.
int iomap_swapfile_add_extent(iomap_swap_info *isi)
{
    struct iomap *m = &isi->iomap;
    u64 max_pages = isi->sis->slot_count;
    if (isi->nr_pages >= max_pages)
        return 0;
    u64 first_ppage = (m->addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u64 next_ppage = (m->addr + m->length) >> PAGE_SHIFT;
    // No whole page inside the mapping.
    if (first_ppage >= next_ppage)
        return 0;
    u64 nr_pages = next_ppage - first_ppage;
    if (nr_pages > max_pages - isi->nr_pages)
        nr_pages = max_pages - isi->nr_pages;
    // The swap header at the start of the file is not a swap page.
    u64 first_reported = m->offset == 0 ? first_ppage + 1 : first_ppage;
    if (first_reported < isi->lowest_ppage)
        isi->lowest_ppage = first_reported;
    if (next_ppage - 1 > isi->highest_ppage)
        isi->highest_ppage = next_ppage - 1;
    int error = add_swap_extent(isi->sis, isi->nr_pages, nr_pages, first_ppage);
    if (error < 0)
        return error;
    isi->nr_extents += error;
    isi->nr_pages += u32(nr_pages);
    return 0;
}

// Logs why the file cannot be a swap area, with its path.
int iomap_swapfile_fail(iomap_swap_info *isi, const char *str)
{
    char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    const char *p = "<unknown>";
    if (buf) {
        char *path = file_path(isi->file, buf, PATH_MAX);
        if (!IS_ERR(path))
            p = path;
    }
    pr_err("swapon: file %s %s\n", p, str);
    kfree(buf);
    return -EINVAL;
}

// One mapping of the walk: checked, then merged into the accumulated one or started anew.
int iomap_swapfile_iter(struct iomap_iter *iter, struct iomap *m, iomap_swap_info *isi)
{
    switch (m->type) {
    case IOMAP_MAPPED:
    case IOMAP_UNWRITTEN:
        break;
    case IOMAP_INLINE:
        return iomap_swapfile_fail(isi, "is inline");
    default:
        return iomap_swapfile_fail(isi, "has unallocated extents");
    }
    if (m->flags & IOMAP_F_DIRTY)
        return iomap_swapfile_fail(isi, "is not committed");
    if (m->flags & IOMAP_F_SHARED)
        return iomap_swapfile_fail(isi, "has shared extents");
    if (m->bdev != isi->sis->device)
        return iomap_swapfile_fail(isi, "outside the main device");
    if (isi->iomap.length == 0) {
        isi->iomap = *m;
    } else if (isi->iomap.addr + isi->iomap.length == m->addr) {
        isi->iomap.length += m->length;
    } else {
        int error = iomap_swapfile_add_extent(isi);
        if (error)
            return error;
        isi->iomap = *m;
    }
    return iomap_iter_advance_full(iter);
}

} // namespace

int iomap_swapfile_activate(swap_info_struct *sis, struct file *swap_file, sector_t *pagespan, const iomap_ops *ops)
{
    struct inode *inode = swap_file->f_mapping->host;
    iomap_swap_info isi = {};
    isi.sis = sis;
    isi.lowest_ppage = ~u64(0);
    isi.file = swap_file;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = 0;
    iter.len = u64(i_size_read(inode)) & ~u64(PAGE_SIZE - 1);
    iter.flags = IOMAP_REPORT;

    // No mapping may carry metadata that is not yet on disk.
    int ret = vfs_fsync(swap_file, 1);
    if (ret)
        return ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_swapfile_iter(&iter, &iter.iomap, &isi);
    if (ret < 0)
        return ret;
    if (isi.iomap.length) {
        ret = iomap_swapfile_add_extent(&isi);
        if (ret)
            return ret;
    }
    if (isi.nr_pages == 0) {
        pr_warn("swapon: Cannot find a single usable page in file.\n");
        return -EINVAL;
    }
    *pagespan = 1 + isi.highest_ppage - isi.lowest_ppage;
    sis->slot_count = isi.nr_pages;
    sis->usable_pages = isi.nr_pages - 1;
    return isi.nr_extents;
}

} // namespace vorel
