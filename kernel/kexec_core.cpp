// Loaded kernel images: the image record, its pages (reserved while the image holds them), the
// entry list the relocation code walks with translation off, the checks of a segment list,
// the loading of a segment, the start of the loaded image from the reboot call,
// /sys/kernel/kexec and the "elfcorehdr" option.
#include <vorel/capability.h>
#include <vorel/cmdline.h>
#include <vorel/cpu_device.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kexec.h>
#include <vorel/kmsg_dump.h>
#include <vorel/kobject.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>
#include <asm/page.h>

namespace vorel {

constinit kimage *kexec_image = nullptr;
constinit kimage *kexec_crash_image = nullptr;
constinit bool kexec_in_progress = false;
static constinit atomic_t kexec_lock_word = ATOMIC_INIT(0);

bool kexec_trylock() { return atomic_cmpxchg(&kexec_lock_word, 0, 1) == 0; }
void kexec_unlock() { atomic_set(&kexec_lock_word, 0); }

// ---- pages ----

static unsigned long page_phys(page *p) { return page_to_pfn(p) << PAGE_SHIFT; }
static page *phys_page(unsigned long addr) { return pfn_to_page(addr >> PAGE_SHIFT); }
static kimage_entry_t *phys_words(unsigned long addr) { return static_cast<kimage_entry_t *>(page_address(phys_page(addr))); }

// 2^order pages, not zeroed, the order in the first, every page reserved; none for a task
// that is being killed.
static page *kimage_alloc_pages(gfp_t gfp_mask, unsigned order)
{
    if (fatal_signal_pending(current))
        return nullptr;
    page *pages = alloc_pages(gfp_mask & ~__GFP_ZERO, order);
    if (!pages)
        return nullptr;
    pages->private_ = order;
    for (unsigned i = 0; i < (1u << order); i++)
        SetPageReserved(pages + i);
    return pages;
}

static void kimage_free_pages(page *pages)
{
    unsigned order = unsigned(pages->private_);
    for (unsigned i = 0; i < (1u << order); i++)
        ClearPageReserved(pages + i);
    pages->private_ = 0;
    __free_pages(pages, order);
}

static void kimage_free_page_list(list_head *list)
{
    for (page *p : list_entries_safe(list, &page::lru)) {
        list_del(&p->lru);
        kimage_free_pages(p);
    }
}

bool kimage_is_destination_range(kimage *image, unsigned long start, unsigned long end)
{
    for (unsigned long i = 0; i < image->nr_segments; i++) {
        unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz - 1;
        if (image->segment[i].memsz && end >= mstart && start <= mend)
            return true;
    }
    return false;
}

page *kimage_alloc_control_pages(kimage *image, unsigned order)
{
    LIST_HEAD(extra_pages);
    page *pages = nullptr;
    const unsigned long count = 1ul << order;
    for (;;) {
        page *p = kimage_alloc_pages(GFP_KERNEL | __GFP_NORETRY, order);
        if (!p)
            break;
        unsigned long addr = page_phys(p), eaddr = addr + (count << PAGE_SHIFT) - 1;
        if (eaddr >= KEXEC_CONTROL_MEMORY_LIMIT || kimage_is_destination_range(image, addr, eaddr)) {
            list_add(&p->lru, &extra_pages);
            continue;
        }
        pages = p;
        list_add(&pages->lru, &image->control_pages);
        break;
    }
    kimage_free_page_list(&extra_pages);
    return pages;
}

// ---- the entry list ----

#define for_each_kimage_entry(image, ptr, entry)                                                   \
    for (ptr = &(image)->head; (entry = *ptr) && !(entry & IND_DONE);                              \
         ptr = (entry & IND_INDIRECTION) ? phys_words(entry & PAGE_MASK) : ptr + 1)

// The source entry whose destination is the page at addr, or null.
static kimage_entry_t *kimage_dst_used(kimage *image, unsigned long addr)
{
    kimage_entry_t *ptr, entry;
    unsigned long destination = 0;
    for_each_kimage_entry(image, ptr, entry) {
        if (entry & IND_DESTINATION) {
            destination = entry & PAGE_MASK;
        } else if (entry & IND_SOURCE) {
            if (addr == destination)
                return ptr;
            destination += PAGE_SIZE;
        }
    }
    return nullptr;
}

page *kimage_alloc_page(kimage *image, gfp_t gfp_mask, unsigned long destination)
{
    // A page set aside earlier because it is this destination.
    for (page *p : list_entries(&image->dest_pages, &page::lru)) {
        if (page_phys(p) == destination) {
            list_del(&p->lru);
            return p;
        }
    }
    for (;;) {
        page *p = kimage_alloc_pages(gfp_mask, 0);
        if (!p)
            return nullptr;
        unsigned long addr = page_phys(p);
        if (addr == destination)
            return p;
        if (!kimage_is_destination_range(image, addr, addr + PAGE_SIZE - 1))
            return p;
        // Some segment lands here.  If that page's data is loaded already, it moves into this
        // page (its own destination) and its old page is used instead.
        if (kimage_entry_t *old = kimage_dst_used(image, addr)) {
            page *old_page = phys_page(*old & PAGE_MASK);
            memcpy(page_address(p), page_address(old_page), PAGE_SIZE);
            *old = kimage_entry_t(addr | (*old & ~PAGE_MASK));
            return old_page;
        }
        // Not loaded yet: kept for when it is.
        list_add(&p->lru, &image->dest_pages);
    }
}

static int kimage_add_entry(kimage *image, kimage_entry_t entry)
{
    if (*image->entry != 0)
        image->entry++;
    if (image->entry == image->last_entry) {
        page *p = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);
        if (!p)
            return -ENOMEM;
        auto *ind_page = static_cast<kimage_entry_t *>(page_address(p));
        *image->entry = kimage_entry_t(page_phys(p) | IND_INDIRECTION);
        image->entry = ind_page;
        image->last_entry = ind_page + (PAGE_SIZE / sizeof(kimage_entry_t)) - 1;
    }
    *image->entry = entry;
    image->entry++;
    *image->entry = 0;
    return 0;
}

void kimage_terminate(kimage *image)
{
    if (*image->entry != 0)
        image->entry++;
    *image->entry = IND_DONE;
}

static void kimage_free_entry(kimage_entry_t entry) { kimage_free_pages(phys_page(entry & PAGE_MASK)); }

void kimage_free(kimage *image)
{
    if (!image)
        return;
    kimage_free_page_list(&image->dest_pages);
    kimage_entry_t *ptr, entry, ind = 0;
    for_each_kimage_entry(image, ptr, entry) {
        if (entry & IND_INDIRECTION) {
            // The list page the walk has just left.
            if (ind & IND_INDIRECTION)
                kimage_free_entry(ind);
            ind = entry;
        } else if (entry & IND_SOURCE) {
            kimage_free_entry(entry);
        }
    }
    if (ind & IND_INDIRECTION)
        kimage_free_entry(ind);
    machine_kexec_cleanup(image);
    kimage_free_page_list(&image->control_pages);
    kfree(image);
}

// ---- images and segments ----

int sanity_check_segment_list(kimage *image)
{
    const unsigned long nr = image->nr_segments;
    for (unsigned long i = 0; i < nr; i++) {
        unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz;
        if (mstart > mend)
            return -EADDRNOTAVAIL;
        if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK))
            return -EADDRNOTAVAIL;
    }
    for (unsigned long i = 0; i < nr; i++) {
        unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz;
        for (unsigned long j = 0; j < i; j++) {
            unsigned long pstart = image->segment[j].mem, pend = pstart + image->segment[j].memsz;
            if (mend > pstart && mstart < pend)
                return -EINVAL;
        }
    }
    for (unsigned long i = 0; i < nr; i++)
        if (image->segment[i].bufsz > image->segment[i].memsz)
            return -EINVAL;
    const unsigned long half = totalram_pages() / 2;
    unsigned long total = 0;
    for (unsigned long i = 0; i < nr; i++) {
        unsigned long pages = PAGE_ALIGN(u64(image->segment[i].memsz)) >> PAGE_SHIFT;
        if (pages > half)
            return -EINVAL;
        total += pages;
    }
    if (total > half)
        return -EINVAL;
    return 0;
}

int kimage_alloc_init(kimage **rimage, unsigned long entry, unsigned long nr_segments,
                      const kexec_segment *segments, unsigned long flags)
{
    const bool on_crash = flags & KEXEC_ON_CRASH;
    auto *image = static_cast<kimage *>(kzalloc(sizeof(kimage), GFP_KERNEL));
    if (!image)
        return -ENOMEM;
    image->head = 0;
    image->entry = &image->head;
    image->last_entry = &image->head;
    image->start = entry;
    image->nr_segments = nr_segments;
    memcpy(image->segment, segments, nr_segments * sizeof(kexec_segment));
    INIT_LIST_HEAD(&image->control_pages);
    INIT_LIST_HEAD(&image->dest_pages);

    int ret = sanity_check_segment_list(image);
    if (ret) {
        kfree(image);
        return ret;
    }
    image->control_code_page = kimage_alloc_control_pages(image, 0);
    if (!image->control_code_page) {
        pr_err("kexec: Could not allocate control_code_buffer\n");
        kimage_free(image);
        return -ENOMEM;
    }
    if (!on_crash) {
        image->swap_page = kimage_alloc_control_pages(image, 0);
        if (!image->swap_page) {
            pr_err("kexec: Could not allocate swap buffer\n");
            kimage_free(image);
            return -ENOMEM;
        }
    }
    *rimage = image;
    return 0;
}

int kimage_load_segment(kimage *image, unsigned long idx)
{
    const kexec_segment *segment = &image->segment[idx];
    const char *buf = static_cast<const char *>(segment->buf);
    unsigned long ubytes = segment->bufsz, mbytes = segment->memsz, maddr = segment->mem;
    int ret = kimage_add_entry(image, kimage_entry_t((maddr & PAGE_MASK) | IND_DESTINATION));
    if (ret < 0)
        return ret;
    while (mbytes) {
        page *p = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
        if (!p)
            return -ENOMEM;
        ret = kimage_add_entry(image, kimage_entry_t(page_phys(p) | IND_SOURCE));
        if (ret < 0) {
            // Not in the list: nothing else would free it.
            kimage_free_pages(p);
            return ret;
        }
        char *ptr = static_cast<char *>(page_address(p));
        memset(ptr, 0, PAGE_SIZE);
        ptr += maddr & ~PAGE_MASK;
        unsigned long mchunk = min(mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
        unsigned long uchunk = min(ubytes, mchunk);
        if (uchunk && copy_from_user(ptr, buf, uchunk))
            return -EFAULT;
        ubytes -= uchunk;
        maddr += mchunk;
        buf += mchunk;
        mbytes -= mchunk;
        cond_resched();
    }
    return 0;
}

void *kimage_map_segment(kimage *image, unsigned long idx)
{
    const unsigned long addr = image->segment[idx].mem, size = image->segment[idx].memsz;
    const unsigned long eaddr = addr + size, npages = PAGE_ALIGN(size) >> PAGE_SHIFT;
    auto **src_pages = static_cast<page **>(kmalloc_array(npages, sizeof(page *), GFP_KERNEL));
    if (!src_pages) {
        pr_err("kexec_core: Could not allocate ima pages array.\n");
        return nullptr;
    }
    unsigned long i = 0, dest = 0;
    kimage_entry_t *ptr, entry;
    for_each_kimage_entry(image, ptr, entry) {
        if (entry & IND_DESTINATION) {
            dest = entry & PAGE_MASK;
        } else if (entry & IND_SOURCE) {
            if (dest >= addr && dest < eaddr && i < npages)
                src_pages[i++] = phys_page(entry & PAGE_MASK);
            dest += PAGE_SIZE;
        }
    }
    void *vaddr = i == npages ? vmap(src_pages, unsigned(npages), VM_MAP, PAGE_KERNEL_PROT) : nullptr;
    kfree(src_pages);
    if (!vaddr)
        pr_err("kexec_core: Could not map ima buffer.\n");
    return vaddr;
}

void kimage_unmap_segment(void *buffer)
{
    if (buffer)
        vunmap(buffer);
}

// ---- starting the image ----

int kernel_kexec()
{
    if (!kexec_trylock())
        return -EBUSY;
    if (!kexec_image) {
        kexec_unlock();
        return -EINVAL;
    }
    kexec_in_progress = true;
    char cmd[] = "kexec reboot";
    kernel_restart_prepare(cmd);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_notice("kexec_core: Starting new kernel\n");
    machine_shutdown();
    kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, "kexec reboot");
    machine_kexec(kexec_image);
}

// ---- /sys/kernel/kexec ----

static ssize_t loaded_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "%d\n", READ_ONCE(kexec_image) != nullptr);
}
static kobj_attr loaded_attr = {{"loaded", 0444}, loaded_show, nullptr};

static sysfs_attribute *kexec_attrs[] = {&loaded_attr.attr, nullptr};
static const attribute_group kexec_attr_group = {.attrs = kexec_attrs};

static int init_kexec_sysctl_sysfs()
{
    kobject *kexec_kobj = kobject_create_and_add("kexec", kernel_kobj);
    if (!kexec_kobj) {
        pr_err("kexec_core: failed to create kexec kobject\n");
        return -ENOMEM;
    }
    int ret = sysfs_create_group(kexec_kobj, &kexec_attr_group);
    if (ret) {
        kobject_put(kexec_kobj);
        return ret;
    }
    ret = compat_only_sysfs_link_entry_to_kobj(kernel_kobj, kexec_kobj, "loaded", "kexec_loaded");
    if (ret)
        pr_err("kexec_core: Unable to create %s symlink (%d)\n", "kexec_loaded", ret);
    return 0;
}
subsys_initcall(init_kexec_sysctl_sysfs);

// ---- the crash header option ----

constinit unsigned long long elfcorehdr_addr = ~0ull, elfcorehdr_size = ~0ull;

static int setup_elfcorehdr(char *arg)
{
    if (!arg || !*arg)
        return -EINVAL;
    char *end;
    elfcorehdr_addr = memparse(arg, &end);
    if (*end == '@') {
        elfcorehdr_size = elfcorehdr_addr;
        elfcorehdr_addr = memparse(end + 1, &end);
    }
    return end > arg ? 0 : -EINVAL;
}
early_param("elfcorehdr", setup_elfcorehdr);

} // namespace vorel
