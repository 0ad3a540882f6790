// /proc/kcore and the page-frame files on the booted kernel: the ELF header and program headers
// against the memory list, the file size, kernel memory read at its file offset, zeros where no
// record is, the raw-I/O capability; the page-frame files' alignment and end, and the flag bits
// of anonymous, slab, free, zero and reserved pages.
#include "../fs/dirops_env.h"

#include <vorel/cred.h>
#include <vorel/gfp.h>
#include <vorel/ioport.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/proc_fs.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/vmalloc.h>

#include "../../fs/proc/internal.h"

namespace vorel {
int proc_kcore_init();
int proc_page_init();
u64 stable_page_flags(const page *p);
u64 get_kpage_count(const page *p);
} // namespace vorel

using namespace vorel;
using namespace dirops_test;

namespace {

struct proc_kcore_page : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        static bool made = false;
        if (!made) {
            made = true;
            EXPECT_EQ(proc_kcore_init(), 0);
            EXPECT_EQ(proc_page_init(), 0);
        }
    }
};

unsigned rd_be16(const u8 *p) { return unsigned(p[0]) << 8 | p[1]; }
u32 rd_be32(const u8 *p) { return u32(rd_be16(p)) << 16 | rd_be16(p + 2); }
u64 rd_be64(const u8 *p) { return u64(rd_be32(p)) << 32 | rd_be32(p + 4); }

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// count bytes at pos of an open file, through a user buffer; the result and the bytes.
std::vector<u8> pread(struct file *f, size_t count, loff_t pos, vorel::ssize_t *result)
{
    char *b = static_cast<char *>(test_user::place(nullptr, count ? count : 1));
    *result = vfs_read(f, b, count, &pos);
    std::vector<u8> v;
    if (*result > 0) {
        std::string s = test_user::read(b, size_t(*result));
        v.assign(s.begin(), s.end());
    }
    return v;
}

int count_ram_range(unsigned long pfn, unsigned long, void *arg)
{
    if (pfn_valid(pfn))
        ++*static_cast<int *>(arg);
    return 0;
}

// The word of frame pfn in one of the page-frame files.
u64 frame_word(const char *file, unsigned long pfn)
{
    struct file *f = filp_open(file, O_RDONLY, 0);
    EXPECT_FALSE(IS_ERR(f));
    if (IS_ERR(f))
        return ~0ull;
    vorel::ssize_t n = 0;
    auto v = pread(f, 8, loff_t(pfn) * 8, &n);
    close_file(f);
    EXPECT_EQ(n, 8) << file << " " << pfn;
    return n == 8 ? rd_be64(v.data()) : ~0ull;
}

} // namespace

TEST_F(proc_kcore_page, kcore_is_an_elf_core_file_of_the_memory_list)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        struct file *f = filp_open("kcore", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        vorel::ssize_t n = 0;
        auto h = pread(f, 52, 0, &n);
        ASSERT_EQ(n, 52);
        static const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
        EXPECT_EQ(::memcmp(h.data(), ident, sizeof(ident)), 0);
        EXPECT_EQ(rd_be16(&h[16]), 4u) << "core";
        EXPECT_EQ(rd_be16(&h[18]), 20u) << "PowerPC";
        EXPECT_EQ(rd_be32(&h[28]), 52u);
        EXPECT_EQ(rd_be16(&h[42]), 32u);
        unsigned phnum = rd_be16(&h[44]);

        // One header per record: the virtual area, the module area (its start is not the
        // module area's here) and one per RAM range with a memory map.
        int ram = 0;
        walk_system_ram_range(0, max_pfn, &ram, count_ram_range);
        EXPECT_EQ(phnum, 1u + 2u + unsigned(ram));

        auto ph = pread(f, 32 * phnum, 52, &n);
        ASSERT_EQ(n, vorel::ssize_t(32 * phnum));
        EXPECT_EQ(rd_be32(&ph[0]), 4u) << "the note header first";
        EXPECT_EQ(rd_be32(&ph[4]), 52u + 32 * phnum);
        u32 data_offset = 0;
        u64 highest = 0;
        u32 ram_vaddr = 0, ram_size = 0, ram_offset = 0;
        for (unsigned i = 1; i < phnum; i++) {
            const u8 *p = &ph[32 * i];
            EXPECT_EQ(rd_be32(p), 1u);
            EXPECT_EQ(rd_be32(p + 24), 7u);
            EXPECT_EQ(rd_be32(p + 28), 4096u);
            u32 vaddr = rd_be32(p + 8);
            data_offset = rd_be32(p + 4) - (vaddr - 0xc0000000u);
            if (vaddr >= 0xc0000000u && u64(vaddr) + rd_be32(p + 16) - 0xc0000000u > highest)
                highest = u64(vaddr) + rd_be32(p + 16) - 0xc0000000u;
            if (vaddr == 0xc0000000u) {
                ram_vaddr = vaddr;
                ram_size = rd_be32(p + 16);
                ram_offset = rd_be32(p + 4);
                EXPECT_EQ(rd_be32(p + 12), 0u) << "RAM's physical address";
            }
        }
        EXPECT_EQ(data_offset % 4096, 0u);
        EXPECT_EQ(i_size_read(f->f_inode), loff_t(data_offset + highest));
        auto offset_of = [&](const void *a) {
            return loff_t(data_offset) + loff_t(u32(reinterpret_cast<unsigned long>(a)) - 0xc0000000u);
        };

        // Kernel memory at its file offset: a variable's bytes, when a RAM record covers it.
        static u32 marker = 0x5a17c0de;
        if (ram_size) {
            u32 at = u32(reinterpret_cast<unsigned long>(&marker));
            if (at >= ram_vaddr && at + 4 <= ram_vaddr + ram_size) {
                auto m = pread(f, 4, loff_t(ram_offset) + (at - ram_vaddr), &n);
                ASSERT_EQ(n, 4);
                EXPECT_EQ(::memcmp(m.data(), &marker, 4), 0);
            }
        } else {
            // No RAM record (the hosted memory has no System RAM resources): the direct map
            // is covered by nothing and reads as zeros.
            auto z = pread(f, 4096, offset_of(reinterpret_cast<void *>(0xc0000000ul)), &n);
            ASSERT_EQ(n, 4096);
            EXPECT_EQ(std::count(z.begin(), z.end(), 0), 4096);
        }

        // The kernel virtual area through its reader: a mapped buffer's bytes, and zeros in the
        // hole behind it.
        auto *v = static_cast<u8 *>(vmalloc(2 * 4096));
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 2 * 4096; i++)
            v[i] = u8(i * 7 + 1);
        auto got = pread(f, 2 * 4096 + 100, offset_of(v) + 100, &n);
        ASSERT_EQ(n, 2 * 4096 + 100);
        EXPECT_EQ(::memcmp(got.data(), v + 100, 2 * 4096 - 100), 0);
        EXPECT_EQ(std::count(got.begin() + (2 * 4096 - 100), got.end(), 0), 200) << "the guard hole";
        vfree(v);
        // Past the end: nothing.
        pread(f, 64, i_size_read(f->f_inode), &n);
        EXPECT_EQ(n, 0);
        close_file(f);

        // Without the raw-I/O capability the open is refused, even for root.
        cred *c = prepare_creds();
        c->cap_effective &= ~(u64(1) << CAP_SYS_RAWIO);
        const cred *old = get_cred(current->cred);
        commit_creds(c);
        struct file *g = filp_open("kcore", O_RDONLY, 0);
        EXPECT_EQ(PTR_ERR(g), -EPERM);
        commit_creds(const_cast<cred *>(old));
    });
}

TEST_F(proc_kcore_page, page_frame_files_check_alignment_and_stop_at_the_end_of_memory)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        for (const char *name : {"kpageflags", "kpagecount"}) {
            struct file *f = filp_open(name, O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(f)) << name;
            vorel::ssize_t n = 0;
            pread(f, 8, 4, &n);
            EXPECT_EQ(n, -EINVAL) << name;
            pread(f, 4, 0, &n);
            EXPECT_EQ(n, -EINVAL) << name;
            pread(f, 8, loff_t(max_pfn) * 8, &n);
            EXPECT_EQ(n, 0) << name;
            pread(f, 64, loff_t(max_pfn) * 8 - 8, &n);
            EXPECT_EQ(n, 8) << name << ": cut to the end";
            pread(f, 16, 8, &n);
            EXPECT_EQ(n, 16) << name;
            EXPECT_EQ(vfs_llseek(f, 16, SEEK_SET), 16);
            EXPECT_EQ(vfs_llseek(f, 8, SEEK_CUR), 24);
            EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
            close_file(f);
        }
    });
}

TEST_F(proc_kcore_page, page_flags_of_anonymous_slab_free_zero_and_reserved_pages)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        constexpr u64 MMAP = 1ull << 11, ANON = 1ull << 12, KSM = 1ull << 21, SLAB = 1ull << 7, BUDDY = 1ull << 10,
                      ZERO = 1ull << 24, RESERVED = 1ull << 32;

        // An anonymous page mapped once: its mapping word carries only the anonymous mark.
        page *anon = alloc_page(GFP_KERNEL);
        ASSERT_NE(anon, nullptr);
        static u32 anon_vma_stand_in[8] __attribute__((aligned(8)));
        void *saved_mapping = anon->mapping;
        anon->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(anon_vma_stand_in) | 1);
        atomic_set(&anon->_mapcount, 0);
        unsigned long pfn = page_to_pfn(anon);
        u64 flags = frame_word("kpageflags", pfn);
        EXPECT_EQ(flags & (MMAP | ANON), MMAP | ANON);
        EXPECT_EQ(flags & KSM, 0u);
        EXPECT_EQ(frame_word("kpagecount", pfn), 1u);
        // With both low bits the page is a KSM page.
        anon->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(anon_vma_stand_in) | 3);
        EXPECT_NE(frame_word("kpageflags", pfn) & KSM, 0u);
        atomic_set(&anon->_mapcount, -1);
        anon->mapping = saved_mapping;
        EXPECT_EQ(frame_word("kpageflags", pfn) & (MMAP | ANON), 0u);
        EXPECT_EQ(frame_word("kpagecount", pfn), 0u);
        __free_page(anon);

        void *obj = kmalloc(64, GFP_KERNEL);
        EXPECT_NE(frame_word("kpageflags", page_to_pfn(virt_to_page(obj))) & SLAB, 0u);
        kfree(obj);

        // The first free block of the buddy allocator, the shared zero page and a reserved page.
        unsigned long free_pfn = 0, reserved_pfn = 0;
        for (unsigned long p = 0; p < max_pfn && (!free_pfn || !reserved_pfn); p++) {
            if (!pfn_valid(p))
                continue;
            if (!free_pfn && PageBuddy(pfn_page(p)))
                free_pfn = p;
            if (!reserved_pfn && PageReserved(pfn_page(p)) && p != zero_pfn)
                reserved_pfn = p;
        }
        ASSERT_NE(free_pfn, 0u);
        EXPECT_NE(frame_word("kpageflags", free_pfn) & BUDDY, 0u);
        EXPECT_NE(frame_word("kpageflags", zero_pfn) & ZERO, 0u);
        ASSERT_NE(reserved_pfn, 0u);
        EXPECT_NE(frame_word("kpageflags", reserved_pfn) & RESERVED, 0u);
    });
}
