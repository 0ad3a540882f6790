// The crash-information note on the hosted kernel: the boot-time text with the layouts a dump
// analyser reads, the note built over it, line cutting and the full page, the crash-time
// update through a safe copy, and the hardware-error log.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/mmzone.h>
#include <vorel/timekeeping.h>
#include <vorel/vmcore_info.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;

namespace {

// Each test below begins with this call, so a test also works when run alone. The note is built
// only while vmcoreinfo_data is null, which makes later calls cheap.
void boot_note()
{
    test_kernel::boot();
    if (!vmcoreinfo_data)
        ASSERT_EQ(crash_save_vmcoreinfo_init(), 0);
}

// Takes the length from vmcoreinfo_size and does not look for a terminator, so the string holds
// exactly the text in use.
std::string text() { return std::string(reinterpret_cast<const char *>(vmcoreinfo_data), vmcoreinfo_size); }

// Restores the text after a test that grows it.
struct saved_text {
    // Copies the whole page and not just the used part, so the bytes a test appends past the old
    // size are undone too.
    std::vector<unsigned char> bytes{vmcoreinfo_data, vmcoreinfo_data + VMCOREINFO_BYTES};
    size_t size = vmcoreinfo_size;
    // Writes through vmcoreinfo_data as it stands at that moment, so a test that points it
    // elsewhere must put it back first. Text and size are restored before the note is rebuilt,
    // because the note is made from both.
    ~saved_text()
    {
        std::memcpy(vmcoreinfo_data, bytes.data(), VMCOREINFO_BYTES);
        vmcoreinfo_size = size;
        update_vmcoreinfo_note();
    }
};

} // namespace

TEST(vmcoreinfo, boot_text_describes_the_layouts_dump_tools_read)
{
    boot_note();
    // The expected numbers belong to a 32-bit layout: a list_head of two 4-byte pointers has size
    // 8, with prev at offset 4.
    std::string t = text();
    // Values from the record layouts dump analysers are written against.
    static const char *const lines[] = {
        "PAGESIZE=4096\n",
        "SIZE(page)=32\n",
        "SIZE(list_head)=8\n",
        "OFFSET(page.flags)=0\n",
        "OFFSET(page._refcount)=28\n",
        "OFFSET(page.mapping)=12\n",
        "OFFSET(page.lru)=4\n",
        "OFFSET(page._mapcount)=24\n",
        "OFFSET(page.private)=20\n",
        "OFFSET(page.compound_info)=4\n",
        "OFFSET(list_head.next)=0\n",
        "OFFSET(list_head.prev)=4\n",
        "LENGTH(zone.free_area)=11\n",
        "SIZE(printk_ringbuffer)=44\n",
        "OFFSET(printk_ringbuffer.text_data_ring)=24\n",
        "OFFSET(printk_ringbuffer.fail)=40\n",
        "SIZE(prb_desc_ring)=24\n",
        "OFFSET(prb_desc_ring.tail_id)=16\n",
        "SIZE(prb_desc)=12\n",
        "OFFSET(prb_desc.text_blk_lpos)=4\n",
        "SIZE(prb_data_blk_lpos)=8\n",
        "SIZE(printk_info)=88\n",
        "OFFSET(printk_info.ts_nsec)=8\n",
        "OFFSET(printk_info.text_len)=16\n",
        "OFFSET(printk_info.caller_id)=20\n",
        "OFFSET(printk_info.dev_info)=24\n",
        "SIZE(dev_printk_info)=64\n",
        "LENGTH(printk_info_subsystem)=16\n",
        "OFFSET(dev_printk_info.device)=16\n",
        "LENGTH(printk_info_device)=48\n",
        "SIZE(prb_data_ring)=16\n",
        "OFFSET(prb_data_ring.tail_lpos)=12\n",
        "SIZE(atomic_long_t)=4\n",
        "LENGTH(free_area.free_list)=4\n",
        "NUMBER(NR_FREE_PAGES)=0\n",
        "NUMBER(PG_lru)=5\n",
        "NUMBER(PG_private)=14\n",
        "NUMBER(PG_swapcache)=10\n",
        "NUMBER(PG_swapbacked)=17\n",
        "NUMBER(PAGE_SLAB_MAPCOUNT_VALUE)=-184549376\n",
        "NUMBER(PG_head_mask)=64\n",
        "NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-268435456\n",
        "NUMBER(PAGE_HUGETLB_MAPCOUNT_VALUE)=-201326592\n",
        "NUMBER(PAGE_OFFLINE_MAPCOUNT_VALUE)=-251658240\n",
        "OFFSET(cpu_spec.cpu_features)=12\n",
        "OFFSET(cpu_spec.mmu_features)=24\n",
        "NUMBER(RADIX_MMU)=0\n",
        "KERNELOFFSET=0\n",
    };
    // Each entry includes its newline, so "SIZE(page)=32" cannot match a longer number that begins
    // with 32.
    for (const char *l : lines)
        EXPECT_NE(t.find(l), std::string::npos) << l << t;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(t.rfind("OSRELEASE=", 0), 0u) << "the release comes first";
    EXPECT_LT(t.find("NUMBER(PAGE_OFFLINE_MAPCOUNT_VALUE)"), t.find("SYMBOL(kallsyms_names)"));
    EXPECT_LT(t.find("SYMBOL(kallsyms_offsets)"), t.find("SYMBOL(cur_cpu_spec)")) << "the processor's lines last";
    char sym[64];
    // The address is known only at run time, so this line is built here. It is hexadecimal without
    // a 0x prefix.
    snprintf(sym, sizeof sym, "SYMBOL(contig_page_data)=%lx\n", (unsigned long)&contig_page_data);
    EXPECT_NE(t.find(sym), std::string::npos) << sym;
}

TEST(vmcoreinfo, the_note_wraps_the_text)
{
    boot_note();
    // The note is an ELF note seen as 32-bit words: name size, text size, type, name, text. The 11
    // name bytes are padded to 12, which is three words, so the text starts at word 3 + 3 = 6.
    const u32 *n = vmcoreinfo_note;
    EXPECT_EQ(n[0], 11u) << "\"VMCOREINFO\" and its terminator";
    EXPECT_EQ(n[1], vmcoreinfo_size);
    EXPECT_EQ(n[2], 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(n + 3), "VMCOREINFO");
    EXPECT_EQ(std::memcmp(n + 6, vmcoreinfo_data, vmcoreinfo_size), 0);
    // Rounds the text up to whole words, so a text of 10 bytes takes (10 + 3) / 4 = 3 words before
    // the closing header.
    const u32 *end = n + 6 + (vmcoreinfo_size + 3) / 4;
    EXPECT_EQ(end[0] | end[1] | end[2], 0u) << "the empty terminating header";
    // The physical address is the virtual one less the kernel's base, 0xc0000000.
    EXPECT_EQ(paddr_vmcoreinfo_note(), phys_addr_t(reinterpret_cast<unsigned long>(n) - 0xc0000000ul));
}

TEST(vmcoreinfo, lines_are_cut_and_the_full_page_warns_once)
{
    boot_note();
    saved_text keep;
    std::string hundred(100, 'x');
    size_t before = vmcoreinfo_size;
    vmcoreinfo_append_str("%s", hundred.c_str());
    // Of the 100 characters only 79 are added, which is the longest line one call can append.
    EXPECT_EQ(vmcoreinfo_size, before + 79);

    warn_capture w;
    // Whole lines while they leave room, whatever the boot's own lines took: the next one fills
    // the page (a line ending exactly at its end fills it too).
    while (vmcoreinfo_size + 79 < VMCOREINFO_BYTES)
        vmcoreinfo_append_str("%s", hundred.c_str());
    // The loop ended with at most 79 bytes left on the page, and no append so far has warned.
    EXPECT_EQ(w.traps, 0) << w.take();
    vmcoreinfo_append_str("%s", hundred.c_str());
    EXPECT_EQ(vmcoreinfo_size, size_t(VMCOREINFO_BYTES)) << "what fits is kept";
    EXPECT_EQ(w.traps, 1);
    EXPECT_NE(w.take().find("vmcoreinfo data exceeds allocated size, truncating"), std::string::npos);
    // With the page full, a further call changes neither the size nor the number of warnings.
    vmcoreinfo_append_str("more\n");
    EXPECT_EQ(vmcoreinfo_size, size_t(VMCOREINFO_BYTES));
    EXPECT_EQ(w.traps, 1) << "once";
}

TEST(vmcoreinfo, crash_time_goes_to_the_safe_copy)
{
    boot_note();
    saved_text keep;
    // Kept by hand because saved_text restores the bytes through vmcoreinfo_data but does not
    // restore the pointer itself.
    unsigned char *page = vmcoreinfo_data;
    std::vector<unsigned char> copy(VMCOREINFO_BYTES);
    crash_update_vmcoreinfo_safecopy(copy.data());
    // Registering the copy already fills it, so the text is there before any crash happens.
    EXPECT_EQ(std::memcmp(copy.data(), page, vmcoreinfo_size), 0);
    size_t before = vmcoreinfo_size;
    crash_save_vmcoreinfo();
    EXPECT_EQ(vmcoreinfo_data, copy.data());
    // Starts at the old size, so the string holds only what the crash call appended.
    std::string tail(reinterpret_cast<const char *>(copy.data()) + before, vmcoreinfo_size - before);
    EXPECT_EQ(tail.rfind("CRASHTIME=", 0), 0u) << tail;
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_EQ(vmcoreinfo_note[1], vmcoreinfo_size) << "the note was rebuilt";
    EXPECT_EQ(std::memcmp(vmcoreinfo_note + 6, copy.data(), vmcoreinfo_size), 0);
    // The copy is declared after keep and is therefore destroyed before it. The pointer has to be
    // back on the page by then, or keep's destructor would write into freed memory.
    crash_update_vmcoreinfo_safecopy(nullptr);
    vmcoreinfo_data = page;
}

TEST(vmcoreinfo, crash_save_without_a_note_buffer_does_nothing)
{
    boot_note();
    saved_text keep;
    // Put back before the check below, and in time for keep, whose destructor rebuilds the note.
    u32 *note = vmcoreinfo_note;
    size_t before = vmcoreinfo_size;
    vmcoreinfo_note = nullptr;
    crash_save_vmcoreinfo();
    vmcoreinfo_note = note;
    // An unchanged size shows that no CRASHTIME line was appended.
    EXPECT_EQ(vmcoreinfo_size, before);
}

TEST(vmcoreinfo, hardware_errors_are_counted_by_type)
{
    boot_note();
    // Type 4 is counted further down while 5 is ignored here, so the valid types end at 4. The
    // zero counts also require that no earlier test has logged an error.
    for (int type : {-1, 5, 100})
        hwerr_log_error_type(type);
    for (auto &h : hwerr_data)
        EXPECT_EQ(atomic_read(&h.count), 0);
    // Sets the clock to a known second, so the timestamp can be checked against a window of 100
    // seconds.
    timespec64 now = {1700000000, 0};
    ASSERT_EQ(do_settimeofday64(&now), 0);
    hwerr_log_error_type(1);
    hwerr_log_error_type(1);
    hwerr_log_error_type(4);
    EXPECT_EQ(atomic_read(&hwerr_data[1].count), 2);
    EXPECT_EQ(atomic_read(&hwerr_data[4].count), 1);
    EXPECT_EQ(atomic_read(&hwerr_data[0].count), 0);
    EXPECT_GE(hwerr_data[1].timestamp, 1700000000);
    EXPECT_LT(hwerr_data[1].timestamp, 1700000100);
}
