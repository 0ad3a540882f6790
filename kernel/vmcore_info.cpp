// The crash-information note.  The text lives in one zeroed page; the note buffer holds the
// ELF note built over it, rebuilt whenever the text changes at boot and once more at crash
// time, when a safe copy registered by the kexec code (one that survives the crash) takes the
// place of the page.
#include <vorel/buildid.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kallsyms.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/printk.h>
#include <vorel/sections.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/vmalloc.h>
#include <vorel/vmcore_info.h>
#include <vorel/vmstat.h>
#include <asm/mmu_32.h>
#include <asm/page.h>

namespace vorel {

// Null until crash_save_vmcoreinfo_init has allocated the page, and null again if that function
// has to back out; the appender treats null as nowhere to write and drops the line. At crash time
// the pointer may move to the safe copy while vmcoreinfo_size carries over, so both buffers must
// agree on the text up to that length.
constinit unsigned char *vmcoreinfo_data = nullptr;
constinit size_t vmcoreinfo_size = 0;
constinit u32 *vmcoreinfo_note = nullptr;
constinit hwerr_info hwerr_data[HWERR_TYPES] = {};

namespace {

constinit unsigned char *vmcoreinfo_data_safecopy = nullptr;

// Rounds up to the next multiple of four, the alignment of the name and data parts of a note: 11
// becomes (11 + 3) & ~3 = 12, while 8 stays 8.
constexpr size_t note_pad(size_t n) { return (n + 3) & ~size_t(3); }

// The image's own build id, from its ELF notes (zeros when the image carries none).
void image_build_id(unsigned char id[BUILD_ID_SIZE_MAX])
{
    memset(id, 0, BUILD_ID_SIZE_MAX);
    u32 size = u32(reinterpret_cast<unsigned long>(__stop_notes) - reinterpret_cast<unsigned long>(__start_notes));
    if (size)
        build_id_parse_buf(__start_notes, id, size);
}

} // namespace

// Formats into a stack buffer first and then copies the result to the end of the text, so a line
// longer than VMCOREINFO_LINE_MAX is cut there. No terminating zero is copied; vmcoreinfo_size
// alone marks the end.
void vmcoreinfo_append_str(const char *fmt, ...)
{
    if (!vmcoreinfo_data)
        return;
    char line[VMCOREINFO_LINE_MAX];
    va_list args;
    va_start(args, fmt);
    size_t r = size_t(vscnprintf(line, sizeof line, fmt, args));
    va_end(args);
    // Clamps the copy to the room that is left: with 6 bytes free, a 20-byte line contributes its
    // first 6 bytes. This keeps the size from passing VMCOREINFO_BYTES, so the equality test below
    // is enough to detect a full buffer, and a text that fits exactly triggers it too.
    r = min(r, VMCOREINFO_BYTES - vmcoreinfo_size);
    memcpy(&vmcoreinfo_data[vmcoreinfo_size], line, r);
    vmcoreinfo_size += r;
    WARN_ONCE(vmcoreinfo_size == VMCOREINFO_BYTES, "vmcoreinfo data exceeds allocated size, truncating");
}

// Writes three header words, then the padded name, then the padded data, and returns the address
// just after them, where another note can follow. The header stores the unpadded lengths. For
// "VMCOREINFO" the name length is 11 with its zero, padded to 12, so the data begins 24 bytes into
// the buffer.
u32 *append_elf_note(u32 *buf, const char *name, unsigned type, const void *data, size_t data_len)
{
    size_t name_len = strlen(name) + 1;
    buf[0] = u32(name_len);
    buf[1] = u32(data_len);
    buf[2] = type;
    unsigned char *p = reinterpret_cast<unsigned char *>(buf + 3);
    memcpy(p, name, name_len);
    memset(p + name_len, 0, note_pad(name_len) - name_len);
    p += note_pad(name_len);
    memcpy(p, data, data_len);
    memset(p + data_len, 0, note_pad(data_len) - data_len);
    return reinterpret_cast<u32 *>(p + note_pad(data_len));
}

// An all-zero header ends the sequence of notes, so buf must still have VMCOREINFO_NOTE_HEAD_BYTES
// of room behind the last note.
void final_note(u32 *buf) { memset(buf, 0, VMCOREINFO_NOTE_HEAD_BYTES); }

void update_vmcoreinfo_note()
{
    if (!vmcoreinfo_size || !vmcoreinfo_note)
        return;
    // The note is written from the start of the buffer on each call, so a repeated call replaces
    // the earlier note rather than adding one.
    u32 *buf = append_elf_note(vmcoreinfo_note, "VMCOREINFO", 0, vmcoreinfo_data, vmcoreinfo_size);
    final_note(buf);
}

// The copy is filled before its address is published, because the crash path switches to it as
// soon as the pointer is set. The crash-time line is appended there as well, so ptr needs
// VMCOREINFO_BYTES of writable space. A null ptr withdraws the safe copy.
void crash_update_vmcoreinfo_safecopy(void *ptr)
{
    if (ptr && vmcoreinfo_data)
        memcpy(ptr, vmcoreinfo_data, vmcoreinfo_size);
    vmcoreinfo_data_safecopy = static_cast<unsigned char *>(ptr);
}

void crash_save_vmcoreinfo()
{
    if (!vmcoreinfo_note)
        return;
    // The crash may have overwritten the page; the safe copy holds the same text.
    if (vmcoreinfo_data_safecopy)
        vmcoreinfo_data = vmcoreinfo_data_safecopy;
    vmcoreinfo_append_str("CRASHTIME=%lld\n", (long long)ktime_get_real_seconds());
    update_vmcoreinfo_note();
}

phys_addr_t paddr_vmcoreinfo_note() { return __pa(reinterpret_cast<unsigned long>(vmcoreinfo_note)); }

void hwerr_log_error_type(int type)
{
    if (type < 0 || type >= HWERR_TYPES)
        return;
    // The counter is atomic, so concurrent reports of one type are all counted. The timestamp is a
    // separate store where the last writer wins, so a reader can see a new count with an older
    // time.
    atomic_inc(&hwerr_data[type].count);
    WRITE_ONCE(hwerr_data[type].timestamp, s64(ktime_get_real_seconds()));
}

int crash_save_vmcoreinfo_init()
{
    vmcoreinfo_data = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
    if (!vmcoreinfo_data) {
        pr_warn("Memory allocation for vmcoreinfo_data failed\n");
        return -ENOMEM;
    }
    vmcoreinfo_note = static_cast<u32 *>(alloc_pages_exact(VMCOREINFO_NOTE_SIZE, GFP_KERNEL | __GFP_ZERO));
    if (!vmcoreinfo_note) {
        // Undoes the first allocation and clears the pointer, so later appends return early
        // instead of writing to a freed page.
        free_page(reinterpret_cast<unsigned long>(vmcoreinfo_data));
        vmcoreinfo_data = nullptr;
        pr_warn("Memory allocation for vmcoreinfo_note failed\n");
        return -ENOMEM;
    }

    unsigned char build_id[BUILD_ID_SIZE_MAX];
    image_build_id(build_id);
    vmcoreinfo_append_str("OSRELEASE=%s\n", kernel_release());
    vmcoreinfo_append_str("BUILD-ID=%20phN\n", build_id);
    vmcoreinfo_append_str("PAGESIZE=%ld\n", long(PAGE_SIZE));

    VMCOREINFO_SYMBOL_ARRAY(swapper_pg_dir);
    VMCOREINFO_SYMBOL_ARRAY(_stext);
    vmcoreinfo_append_str("NUMBER(VMALLOC_START)=0x%lx\n", (unsigned long)VMALLOC_START);
    VMCOREINFO_SYMBOL(mem_map);
    VMCOREINFO_SYMBOL(contig_page_data);

    VMCOREINFO_STRUCT_SIZE(page);
    VMCOREINFO_STRUCT_SIZE(pglist_data);
    VMCOREINFO_STRUCT_SIZE(zone);
    VMCOREINFO_STRUCT_SIZE(free_area);
    VMCOREINFO_STRUCT_SIZE(list_head);

    VMCOREINFO_OFFSET(page, flags);
    VMCOREINFO_OFFSET(page, _refcount);
    VMCOREINFO_OFFSET(page, mapping);
    VMCOREINFO_OFFSET(page, lru);
    VMCOREINFO_OFFSET(page, _mapcount);
    VMCOREINFO_OFFSET_AS(page, private, private_);
    // A tail page's second word holds its head's address with bit 0 set.
    VMCOREINFO_OFFSET_AS(page, compound_info, lru.next);
    VMCOREINFO_OFFSET(pglist_data, node_zones);
    VMCOREINFO_OFFSET(pglist_data, nr_zones);
    VMCOREINFO_OFFSET(pglist_data, node_mem_map);
    VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
    VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
    VMCOREINFO_OFFSET(pglist_data, node_id);
    VMCOREINFO_OFFSET(zone, free_area);
    VMCOREINFO_OFFSET(zone, vm_stat);
    VMCOREINFO_OFFSET(zone, spanned_pages);
    VMCOREINFO_OFFSET(free_area, free_list);
    VMCOREINFO_OFFSET(list_head, next);
    VMCOREINFO_OFFSET(list_head, prev);
    VMCOREINFO_LENGTH(zone.free_area, NR_PAGE_ORDERS);

    log_buf_vmcoreinfo_setup();

    VMCOREINFO_LENGTH(free_area.free_list, MIGRATE_TYPES);
    VMCOREINFO_NUMBER(NR_FREE_PAGES);
    VMCOREINFO_NUMBER(PG_lru);
    VMCOREINFO_NUMBER(PG_private);
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_swapcache", long(PG_owner_priv_1));
    VMCOREINFO_NUMBER(PG_swapbacked);
    // The type value goes into the top byte, and the cast to int makes the printed number signed:
    // a type byte of 0xf5 would appear as -184549376.
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_SLAB_MAPCOUNT_VALUE", long(int(PGTY_slab << 24)));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_head_mask", long(1ul << PG_head));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_BUDDY_MAPCOUNT_VALUE", long(int(PGTY_buddy << 24)));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_HUGETLB_MAPCOUNT_VALUE", long(int(PGTY_hugetlb << 24)));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_OFFLINE_MAPCOUNT_VALUE", long(int(PGTY_offline << 24)));

    VMCOREINFO_SYMBOL_ARRAY(kallsyms_names);
    VMCOREINFO_SYMBOL(kallsyms_num_syms);
    VMCOREINFO_SYMBOL_ARRAY(kallsyms_token_table);
    VMCOREINFO_SYMBOL_ARRAY(kallsyms_token_index);
    VMCOREINFO_SYMBOL_ARRAY(kallsyms_offsets);

    arch_crash_save_vmcoreinfo();
    // Must follow the last append, since the note is a snapshot: text added later stays out of it
    // until the next rebuild.
    update_vmcoreinfo_note();
    return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

} // namespace vorel
