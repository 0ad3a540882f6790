// /proc/kcore: kernel memory as a read-only 32-bit big-endian ELF core file.  The file begins
// with the ELF header, one note program header and one loadable header per memory record, then
// four notes (process status, process info, the reader's task record, VMCOREINFO); from the
// data offset on, file position p is kernel virtual address p - data offset + 0xC0000000.
// Headers and notes are built per read; memory is copied a page at a time, and whatever no
// record covers, or cannot be read, reads as zeros.  The RAM records are rebuilt on open when
// memory changed.
#define pr_fmt(fmt) "kcore: " fmt

#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/ioport.h>
#include <vorel/kcore.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <vorel/vmcore_info.h>

namespace vorel {

namespace {

// Presents kernel address ranges as a core file that a debugger can read from the running system.
// One list of records drives it: update_kcore_size derives the file layout from it, build_phdrs
// turns it into headers, and the read path looks up memory in it. kcore_regions_lock covers the
// list and the derived sizes together; a read holds it shared throughout, and a rebuild takes it
// for writing just to swap records. Opening must come first, since it allocates the page that
// reads copy through and rebuilds flagged RAM records.
constexpr u32 KCORE_BASE = 0xc0000000;    // the virtual address of file offset "data offset"
constexpr u32 ELF_HDR_SIZE = 52;
constexpr u32 ELF_PHDR_SIZE = 32;
constexpr u32 NOTE_HDR_SIZE = 12;
constexpr u32 PRSTATUS_SIZE = 268;
constexpr u32 PRPSINFO_SIZE = 128;
constexpr u32 TASK_NOTE_SIZE = 2048;
constexpr u32 NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4;

constexpr u32 align4(u32 x) { return (x + 3) & ~3u; }
// "CORE" with its terminator is 5 bytes, so a process status note takes 12 + 8 + 268 = 288 bytes.
// append_kcore_note advances by the same sum; the two must stay in step.
constexpr u32 note_size(u32 namesz, u32 descsz) { return NOTE_HDR_SIZE + align4(namesz) + align4(descsz); }

constinit list_head kclist_head = LIST_HEAD_INIT(kclist_head);
constinit percpu_rw_semaphore kcore_regions_lock = {};
// Starts at 1 so that the first kcore_update_ram call builds the RAM records.
constinit int kcore_need_update = 1;
constinit proc_dir_entry *proc_root_kcore = nullptr;
constinit u32 kcore_nphdr, kcore_phdrs_len, kcore_notes_len, kcore_data_offset;

// The derived sizes, after a change of the list (under the lock for writing).
void update_kcore_size()
{
    u64 size = 0;
    kcore_nphdr = 1;
    for (auto *m : list_entries(&kclist_head, &kcore_region::list)) {
        kcore_nphdr++;
        // Summed in 64 bits because a record may end at 4 GiB: 0xF0000000 + 0x10000000 gives
        // 0x40000000 bytes above the base, where a 32-bit sum would wrap to 0.
        u64 end = u64(m->addr) + m->size;
        end = end > KCORE_BASE ? end - KCORE_BASE : 0; // below the base: no file position reaches it
        if (end > size)
            size = end;
    }
    kcore_phdrs_len = kcore_nphdr * ELF_PHDR_SIZE;
    kcore_notes_len = note_size(5, PRSTATUS_SIZE) + note_size(5, PRPSINFO_SIZE) + note_size(5, TASK_NOTE_SIZE) +
                      note_size(11, u32(vmcoreinfo_size));
    // Rounded up so that file offsets and virtual addresses agree modulo 4096, as ELF asks of
    // loadable segments. With two records and 1000 bytes of vmcoreinfo, 52 + 96 + (288 + 148 +
    // 2068 + 1024) = 3676 becomes 4096.
    kcore_data_offset = (ELF_HDR_SIZE + kcore_phdrs_len + kcore_notes_len + 4095) & ~4095u;
    if (proc_root_kcore)
        proc_root_kcore->size = s64(kcore_data_offset) + s64(size);
}

bool kcore_direct_address(unsigned long addr)
{
    return addr >= PAGE_OFFSET && addr < reinterpret_cast<unsigned long>(high_memory) &&
           pfn_valid(__pa(addr) >> PAGE_SHIFT);
}

// Callback of walk_system_ram_range, where a nonzero return ends the walk. Ranges outside the
// direct mapping return 0, so they get no record and the walk goes on.
int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
    auto *head = static_cast<list_head *>(arg);
    if (!pfn_valid(pfn))
        return 0;
    unsigned long addr = reinterpret_cast<unsigned long>(__va(phys_addr_t(pfn) << PAGE_SHIFT));
    if (!kcore_direct_address(addr))
        return 0;
    auto *ent = static_cast<kcore_region *>(kmalloc(sizeof(kcore_region), GFP_KERNEL));
    if (!ent)
        return -ENOMEM;
    // Kept in 64 bits for the checks below: 0x20000000 bytes at 0xF0000000 would end at
    // 0x110000000, so the first check cuts the size to 0x10000000.
    u64 size = u64(nr_pages) << PAGE_SHIFT;
    // No wrap past the top of the address space, and nothing of the virtual area above.
    if (u64(addr) + size > 0x100000000ull)
        size = 0x100000000ull - addr;
    if (addr < VMALLOC_START && u64(addr) + size > VMALLOC_START)
        size = VMALLOC_START - addr;
    ent->addr = u32(addr);
    ent->size = u32(size);
    ent->type = KCORE_RAM;
    list_add_tail(&ent->list, head);
    return 0;
}

void free_kclist_ents(list_head *head)
{
    while (!list_empty(head)) {
        kcore_region *m = list_entry(head->next, &kcore_region::list);
        list_del(&m->list);
        kfree(m);
    }
}

} // namespace

// Links the caller's record itself, so it must live as long as it is listed. The derived sizes are
// not touched; update_kcore_size has to run afterwards. A record of type KCORE_RAM or
// KCORE_VMEMMAP is passed to kfree at the next rebuild, so a static record needs another type.
void kclist_add(kcore_region *record, void *addr, size_t size, int type)
{
    record->addr = u32(reinterpret_cast<unsigned long>(addr));
    record->size = u32(size);
    record->type = type;
    list_add_tail(&record->list, &kclist_head);
}

// Builds the new records on a private list before taking the lock, so that allocation does not
// hold up readers, and frees the old ones after dropping it.
int kcore_update_ram()
{
    // One rebuild serves every opener that saw the flag.
    if (!xchg(&kcore_need_update, 0))
        return 0;
    list_head list = LIST_HEAD_INIT(list);
    list_head garbage = LIST_HEAD_INIT(garbage);
    int ret = walk_system_ram_range(0, max_pfn, &list, kclist_add_private);
    // The old list is still in place here; setting the flag again makes a later open retry.
    if (ret == -ENOMEM) {
        free_kclist_ents(&list);
        WRITE_ONCE(kcore_need_update, 1);
        return ret;
    }
    percpu_down_write(&kcore_regions_lock);
    // The successor is saved before the body, since moving a record to garbage overwrites its
    // links.
    for (list_head *l = kclist_head.next, *n = l->next; l != &kclist_head; l = n, n = l->next) {
        kcore_region *m = list_entry(l, &kcore_region::list);
        if (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP) {
            list_del(&m->list);
            list_add(&m->list, &garbage);
        }
    }
    while (!list_empty(&list)) {
        list_head *l = list.next;
        list_del(l);
        list_add_tail(l, &kclist_head);
    }
    // Must run before readers return: they size their buffer from kcore_phdrs_len, while
    // build_phdrs writes one header per listed record.
    update_kcore_size();
    percpu_up_write(&kcore_regions_lock);
    free_kclist_ents(&garbage);
    return 0;
}

namespace {

int open_kcore(inode *inode, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    filp->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!filp->private_data)
        return -ENOMEM;
    int ret = kcore_update_ram();
    // Release is not called for a failed open, so the page is freed here.
    if (ret) {
        kfree(filp->private_data);
        return ret;
    }
    // A rebuild stores the size in the proc entry; the inode's copy is refreshed here so that
    // seeking from the end uses it.
    if (i_size_read(inode) != proc_root_kcore->size) {
        inode_lock(inode);
        i_size_write(inode, proc_root_kcore->size);
        inode_unlock(inode);
    }
    return 0;
}

int release_kcore(inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

// Fields left at zero mean no entry point and no section table. The header count comes from
// kcore_nphdr, so the caller must hold the lock.
void build_elf_header(u8 *h)
{
    memset(h, 0, ELF_HDR_SIZE);
    h[0] = 0x7f;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = 1; // 32-bit
    h[5] = 2; // big-endian
    h[6] = 1; // version
    put_unaligned_be16(4, h + 16);  // core file
    put_unaligned_be16(20, h + 18); // PowerPC
    put_unaligned_be32(1, h + 20);
    put_unaligned_be32(ELF_HDR_SIZE, h + 28); // program headers right after
    put_unaligned_be16(ELF_HDR_SIZE, h + 40);
    put_unaligned_be16(ELF_PHDR_SIZE, h + 42);
    put_unaligned_be16(u16(kcore_nphdr), h + 44);
}

void put_phdr(u8 *p, u32 type, u32 offset, u32 vaddr, u32 paddr, u32 filesz, u32 memsz, u32 flags, u32 align)
{
    const u32 f[] = {type, offset, vaddr, paddr, filesz, memsz, flags, align};
    for (unsigned i = 0; i < 8; i++)
        put_unaligned_be32(f[i], p + 4 * i);
}

void build_phdrs(u8 *buf)
{
    put_phdr(buf, 4, ELF_HDR_SIZE + kcore_phdrs_len, 0, 0, kcore_notes_len, 0, 0, 0);
    u8 *p = buf + ELF_PHDR_SIZE;
    for (auto *m : list_entries(&kclist_head, &kcore_region::list)) {
        // RAM and text have a physical address equal to their distance from the base: 0xC0100000
        // gives 0x00100000. Other types get all ones instead of an address.
        u32 paddr = (m->type == KCORE_TEXT || m->type == KCORE_RAM) ? m->addr - KCORE_BASE : ~0u;
        put_phdr(p, 1, m->addr - KCORE_BASE + kcore_data_offset, m->addr, paddr, m->size, m->size, 7, PAGE_SIZE);
        p += ELF_PHDR_SIZE;
    }
}

// One note at p: its header, the name and the descriptor, each padded to 4 bytes; returns the
// end.  The descriptor is cut to the room left.
u8 *append_kcore_note(u8 *p, u8 *end, const char *name, u32 type, const void *desc, u32 descsz)
{
    u32 namesz = u32(strlen(name)) + 1;
    put_unaligned_be32(namesz, p);
    put_unaligned_be32(descsz, p + 4);
    put_unaligned_be32(type, p + 8);
    p += NOTE_HDR_SIZE;
    memcpy(p, name, namesz);
    p += align4(namesz);
    if (descsz > u32(end - p))
        descsz = u32(end - p);
    // Without a descriptor its room is still skipped, and keeps the zeros of the caller's buffer.
    if (desc)
        memcpy(p, desc, descsz);
    return p + align4(descsz);
}

void build_notes(u8 *notes, u32 len)
{
    u8 *end = notes + len;
    u8 *p = append_kcore_note(notes, end, "CORE", NT_PRSTATUS, nullptr, PRSTATUS_SIZE);

    // Process info: state 0, state letter 'R', file name "vmvorel", the boot command line.
    u8 prpsinfo[PRPSINFO_SIZE] = {};
    prpsinfo[1] = 'R';
    strscpy(reinterpret_cast<char *>(prpsinfo + 32), "vmvorel", 16);
    if (saved_cmdline)
        strscpy(reinterpret_cast<char *>(prpsinfo + 48), saved_cmdline, 80);
    p = append_kcore_note(p, end, "CORE", NT_PRPSINFO, prpsinfo, PRPSINFO_SIZE);

    // The first bytes of the reader's task record (the rest of the descriptor stays zero when
    // the record is smaller).
    u8 *task_desc = p + NOTE_HDR_SIZE + align4(5);
    // task_desc is computed before this call because the call moves p past the whole note.
    p = append_kcore_note(p, end, "CORE", NT_TASKSTRUCT, nullptr, TASK_NOTE_SIZE);
    // The smaller size bounds the copy, so it neither reads past the task record nor writes past
    // the descriptor.
    memcpy(task_desc, current, sizeof(task_struct) < TASK_NOTE_SIZE ? sizeof(task_struct) : TASK_NOTE_SIZE);

    append_kcore_note(p, end, "VMCOREINFO", 0, vmcoreinfo_data, u32(vmcoreinfo_size));
}

// Serves up to four parts in file order: ELF header, program headers, notes, memory. Each part
// runs if the position lies before its end, advances the position and falls through, so one call
// can span them all. Holding the lock throughout keeps the layout the same from part to part.
ssize_t read_kcore_iter(kiocb *iocb, iov_iter *iter)
{
    struct file *file = iocb->ki_filp;
    char *buf = static_cast<char *>(file->private_data);
    loff_t *fpos = &iocb->ki_pos;
    size_t buflen = iov_iter_count(iter);
    ssize_t ret = 0;

    percpu_down_read(&kcore_regions_lock);
    u64 size = u64(proc_root_kcore->size);
    if (*fpos < 0 || u64(*fpos) >= size)
        buflen = 0;
    else if (buflen > size - u64(*fpos))
        buflen = size_t(size - u64(*fpos));
    size_t wanted = buflen; // what this read produces when nothing fails

    // The ELF header.
    if (buflen && *fpos < ELF_HDR_SIZE) {
        u8 ehdr[ELF_HDR_SIZE];
        build_elf_header(ehdr);
        // At position 10 this gives at most 42 bytes, leaving the position at 52, where the next
        // part begins.
        size_t tsz = min<size_t>(ELF_HDR_SIZE - size_t(*fpos), buflen);
        if (copy_to_iter(ehdr + *fpos, tsz, iter) != tsz) {
            ret = -EFAULT;
            goto out;
        }
        buflen -= tsz;
        *fpos += tsz;
    }

    // The program headers.
    if (buflen && *fpos < ELF_HDR_SIZE + kcore_phdrs_len) {
        u8 *phdrs = static_cast<u8 *>(kzalloc(kcore_phdrs_len, GFP_KERNEL));
        if (!phdrs) {
            ret = -ENOMEM;
            goto out;
        }
        build_phdrs(phdrs);
        size_t off = size_t(*fpos) - ELF_HDR_SIZE;
        size_t tsz = min<size_t>(kcore_phdrs_len - off, buflen);
        size_t copied = copy_to_iter(phdrs + off, tsz, iter);
        kfree(phdrs);
        if (copied != tsz) {
            ret = -EFAULT;
            goto out;
        }
        buflen -= tsz;
        *fpos += tsz;
    }

    // The notes, and the zeros up to the data offset.
    if (buflen && *fpos < kcore_data_offset) {
        u32 notes_offset = ELF_HDR_SIZE + kcore_phdrs_len;
        // Reaches to the data offset, so the padding comes from the same zeroed buffer: with
        // headers ending at 148 and data at 4096 that is 3948 bytes, of which 3528 bytes of notes
        // leave 420 zeros.
        u32 len = kcore_data_offset - notes_offset;
        u8 *notes = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
        if (!notes) {
            ret = -ENOMEM;
            goto out;
        }
        build_notes(notes, kcore_notes_len);
        size_t off = size_t(*fpos) - notes_offset;
        size_t tsz = min<size_t>(len - off, buflen);
        size_t copied = copy_to_iter(notes + off, tsz, iter);
        kfree(notes);
        if (copied != tsz) {
            ret = -EFAULT;
            goto out;
        }
        buflen -= tsz;
        *fpos += tsz;
    }

    if (buflen) {
        // Memory, a page at a time.
        unsigned long start = (unsigned long)(*fpos - kcore_data_offset) + KCORE_BASE;
        // The first piece stops at a page boundary: with 4096-byte pages, 0xC0000F00 gives at most
        // 256 bytes. Later pieces start on a boundary and fit the one-page buffer.
        size_t tsz = min<size_t>(PAGE_SIZE - (start & (PAGE_SIZE - 1)), buflen);
        kcore_region *m = nullptr;
        unsigned count = 0;
        // Keeps a page from being marked offline between the PageOffline test and the copy.
        page_offline_freeze();
        while (buflen) {
            // Lifts the freeze once every 1024 pieces so that those waiting on it, and other
            // tasks, get a turn. The records lock stays held, so m remains valid.
            if (++count % 1024 == 0) {
                page_offline_thaw();
                cond_resched();
                page_offline_freeze();
            }
            // The last record found is reused, so the list is searched again only when start
            // leaves it or no record matched.
            if (!m || start < m->addr || u64(start) >= u64(m->addr) + m->size) {
                m = nullptr;
                for (auto *r : list_entries(&kclist_head, &kcore_region::list))
                    if (start >= r->addr && u64(start) < u64(r->addr) + r->size) {
                        m = r;
                        break;
                    }
            }
            bool zeros = !m;
            if (m) {
                switch (m->type) {
                case KCORE_VMALLOC: {
                    size_t done = vread_iter(iter, reinterpret_cast<const char *>(start), tsz);
                    if (done != tsz) {
                        ret = -EFAULT;
                        goto out_thaw;
                    }
                    break;
                }
                case KCORE_USER:
                    if (copy_to_iter(reinterpret_cast<const void *>(start), tsz, iter) != tsz) {
                        ret = -EFAULT;
                        goto out_thaw;
                    }
                    break;
                case KCORE_RAM: {
                    unsigned long pfn = __pa(start) >> PAGE_SHIFT;
                    // The break leaves the switch with zeros set, so the page is not touched;
                    // other pages fall through to the copy by way of buf.
                    if (pfn > max_pfn || !pfn_valid(pfn) || PageOffline(pfn_page(pfn))) {
                        zeros = true;
                        break;
                    }
                    fallthrough;
                }
                case KCORE_VMEMMAP:
                case KCORE_TEXT:
                    // A fault while reading gives zeros rather than an error.
                    if (copy_from_kernel_nofault(buf, reinterpret_cast<const void *>(start), tsz))
                        memset(buf, 0, tsz);
                    if (copy_to_iter(buf, tsz, iter) != tsz) {
                        ret = -EFAULT;
                        goto out_thaw;
                    }
                    break;
                default:
                    pr_warn_once("Unhandled KCORE type: %d\n", m->type);
                    zeros = true;
                }
            }
            if (zeros && iov_iter_zero(tsz, iter) != tsz) {
                ret = -EFAULT;
                goto out_thaw;
            }
            buflen -= tsz;
            *fpos += tsz;
            start += tsz;
            tsz = min<size_t>(buflen, PAGE_SIZE);
        }
    out_thaw:
        page_offline_thaw();
    }
out:
    percpu_up_read(&kcore_regions_lock);
    if (ret)
        return ret;
    return ssize_t(wanted - buflen);
}

constinit const proc_ops kcore_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = open_kcore,
    .read_iter = read_kcore_iter,
    .lseek = default_llseek,
    .release = release_kcore,
};

constinit kcore_region kcore_vmalloc = {};
constinit kcore_region kcore_modules = {};

} // namespace

// The entry is created first so that update_kcore_size can store the file size in it, and the
// virtual-area records are added before kcore_update_ram so that its size computation counts them.
// Its result is not needed: running out of memory sets the flag again, and a later open retries.
int proc_kcore_init()
{
    proc_root_kcore = proc_create("kcore", 0400, nullptr, &kcore_proc_ops);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    percpu_init_rwsem(&kcore_regions_lock);
    kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(VMALLOC_START), VMALLOC_END - VMALLOC_START, KCORE_VMALLOC);
    if (VMALLOC_START != MODULES_VADDR && VMALLOC_END != KCORE_BASE)
        kclist_add(&kcore_modules, reinterpret_cast<void *>(MODULES_VADDR), KCORE_BASE - MODULES_VADDR,
                   KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
fs_initcall(proc_kcore_init);

} // namespace vorel
