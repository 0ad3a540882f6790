// User-memory access on the console: the checked copies, clears, strings and zero checks, the
// raw copy's fault returns, the nofault forms, the checksumming copy, and I/O iterators over
// user pages, with faults that the page-fault path turns into exception-table fix-ups.  The
// routine's address space has two pages of data, a read-only page after them and nothing
// after that.
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <vorel/checksum.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long UA = 0x20000000;              // two data pages
constexpr unsigned long RO = UA + 2 * PAGE_SIZE;      // read-only
constexpr unsigned long HOLE = UA + 3 * PAGE_SIZE;    // nothing
constexpr u32 PTE_READ_ONLY = 0x115;                  // present, read, accessed, coherent

void *up(unsigned long a) { return reinterpret_cast<void *>(a); }

// Two pages of data, then a read-only page, then the hole.
bool make_pages(user_pages *u)
{
    static constexpr u32 prot[3] = {PTE_DATA, PTE_DATA, PTE_READ_ONLY};
    return u->make(UA, 3, prot);
}

} // namespace

IMAGE_TEST(uaccess)
{
    user_pages u;
    IMAGE_CHECK(make_pages(&u));
    for (unsigned long a = UA; a < HOLE; a++)
        u.at(a) = u8(a * 7 + 1);

    // Copies: 100 bytes before the hole are copied, the rest zero-filled.
    auto *k = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
    memset(k, 0xee, 512);
    IMAGE_CHECK(copy_from_user(k, up(RO - 100), 200) == 0); // the read-only page reads
    IMAGE_CHECK(__copy_tofrom_user(k, up(HOLE - 100), 300) == 200);
    IMAGE_CHECK(k[0] == u8((HOLE - 100) * 7 + 1) && k[99] == u8((HOLE - 1) * 7 + 1));
    memset(k, 0xee, 512);
    IMAGE_CHECK(copy_from_user(k, up(RO - 100), 300) == 0);
    IMAGE_CHECK(k[0] == u8((RO - 100) * 7 + 1) && k[99] == u8((RO - 1) * 7 + 1));
    IMAGE_CHECK(copy_from_user(k, up(HOLE - 100), 300) == 200 && k[100] == 0 && k[299] == 0);
    IMAGE_CHECK(copy_from_user(k, up(user_addr_limit), 16) == 16 && k[0] == 0);
    memset(k, 0x11, 512);
    // Stores: a fault at the read-only page returns what was left from the faulting unit.
    IMAGE_CHECK(copy_to_user(up(RO - 64), k, 128) == 64);
    IMAGE_CHECK(u.at(RO - 1) == 0x11);
    IMAGE_CHECK(copy_to_user(up(user_addr_limit - 8), k, 16) == 16);
    // Faults inside the whole-line pass at every kind of alignment: a load fault copies each
    // readable byte (the rest of the destination may have been line-allocated, but nothing
    // outside it is touched); a store fault at the read-only page stops at the page boundary
    // (units never straddle it once the destination is line aligned).
    static constexpr unsigned long dists[] = {1, 31, 32, 33, 63, 100, 129, 260};
    static constexpr unsigned long kofss[] = {0, 1, 4, 13};
    for (unsigned long kofs : kofss) {
        for (unsigned long d : dists) {
            memset(k, 0xee, 512);
            unsigned long n = 300;
            IMAGE_CHECK(__copy_tofrom_user(k + kofs, up(HOLE - d), n) == n - d);
            bool same = true;
            for (unsigned long i = 0; i < d; i++)
                same = same && k[kofs + i] == u8((HOLE - d + i) * 7 + 1);
            IMAGE_CHECK(same && k[kofs + n] == 0xee && (kofs == 0 || k[kofs - 1] == 0xee));
            for (unsigned long i = 0; i < 512; i++)
                k[i] = u8(i ^ d);
            IMAGE_CHECK(copy_to_user(up(RO - d), k + kofs, n) == n - d);
            same = true;
            for (unsigned long i = 0; i < d; i++)
                same = same && u.at(RO - d + i) == u8((kofs + i) ^ d);
            IMAGE_CHECK(same);
        }
    }
    memset(k, 0x11, 512);
    // The clear refuses kernel memory: the canary stays.
    memset(k + 256, 0x6b, 64);
    IMAGE_CHECK(clear_user(k + 256, 64) == 64 && k[256] == 0x6b && k[319] == 0x6b);
    IMAGE_CHECK(clear_user(up(UA + 3), 300) == 0 && u.at(UA + 3) == 0 && u.at(UA + 302) == 0);
    IMAGE_CHECK(clear_user(up(RO - 10), 20) == 10);

    // Strings and zero checks.
    memcpy(&u.at(RO - 4), "abc", 4);
    char s[16];
    memset(s, 'x', sizeof(s));
    IMAGE_CHECK(strncpy_from_user(s, static_cast<const char *>(up(RO - 4)), 3) == 3 && s[3] == 'x');
    IMAGE_CHECK(strncpy_from_user(s, static_cast<const char *>(up(RO - 4)), 4) == 3 && s[3] == 0);
    IMAGE_CHECK(strnlen_user(static_cast<const char *>(up(RO - 4)), 100) == 4);
    IMAGE_CHECK(strnlen_user(static_cast<const char *>(up(RO - 4)), 2) > 2);
    IMAGE_CHECK(strnlen_user(static_cast<const char *>(up(HOLE)), 100) == 0);
    IMAGE_CHECK(strncpy_from_user(s, static_cast<const char *>(up(HOLE)), 10) == -EFAULT);
    memcpy(&u.at(HOLE - 3), "ab", 3); // ends at the hole: the unaligned word read faults
    IMAGE_CHECK(strncpy_from_user(s, static_cast<const char *>(up(HOLE - 3)), 10) == 2 && !strcmp(s, "ab"));
    memset(&u.at(UA + 0x100), 0, 64);
    IMAGE_CHECK(check_zeroed_user(up(UA + 0x101), 0) == 1);
    IMAGE_CHECK(check_zeroed_user(up(UA + 0x101), 40) == 1);
    u.at(UA + 0x101 + 39) = 5;
    IMAGE_CHECK(check_zeroed_user(up(UA + 0x101), 40) == 0);
    memset(&u.at(HOLE - 4), 0, 4);
    IMAGE_CHECK(check_zeroed_user(up(HOLE - 4), 4) == 1);
    IMAGE_CHECK(check_zeroed_user(up(HOLE - 4), 8) == -EFAULT);

    // Fault-tolerant forms.
    unsigned long unmapped = kernel_va(PAGE_SIZE, PAGE_SIZE);
    memcpy(k, "abcdef", 7);
    IMAGE_CHECK(copy_from_kernel_nofault(s, up(unmapped), 4) == -EFAULT);
    IMAGE_CHECK(copy_from_kernel_nofault(s, up(UA), 4) == -ERANGE);
    IMAGE_CHECK(copy_to_kernel_nofault(up(unmapped), s, 4) == -EFAULT);
    IMAGE_CHECK(strncpy_from_kernel_nofault(s, k, 4) == 4 && !strcmp(s, "abc"));
    IMAGE_CHECK(strncpy_from_kernel_nofault(s, k, 10) == 7);
    IMAGE_CHECK(strncpy_from_user_nofault(s, up(RO - 4), 10) == 4);
    IMAGE_CHECK(copy_to_user_nofault(up(RO), k, 4) == -EFAULT);
    IMAGE_CHECK(current->pagefault_disabled == 0);
    char *dup = strndup_user(static_cast<const char *>(up(RO - 4)), 10);
    IMAGE_CHECK(!IS_ERR(dup) && !strcmp(dup, "abc"));
    kfree(dup);
    IMAGE_CHECK(PTR_ERR(strndup_user(static_cast<const char *>(up(RO - 4)), 2)) == -EINVAL);
    kfree(k);
    printk(KERN_INFO "image-test: uaccess: copies, clears, strings and nofault forms\n");
    return 0;
}

// The checksumming copy with user memory on either side: a copy that reaches the hole or the
// read-only page returns 0; a whole one returns the sum the sum-only routine takes.
IMAGE_TEST(csum_fault)
{
    user_pages u;
    IMAGE_CHECK(make_pages(&u));
    for (unsigned long a = UA; a < HOLE; a++)
        u.at(a) = u8(a * 5 + 3);
    auto *k = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
    IMAGE_CHECK(k);
    struct {
        const char *what;
        unsigned long from, to; // 0: the kernel buffer (at offset 1 for the destination)
        int len;
        bool faults;
    } cases[] = {
        {"from user", UA + 3, 0, 700, false},
        {"from the read-only page", RO - 50, 0, 100, false},
        {"from user into the hole", HOLE - 100, 0, 200, true},
        {"from the hole", HOLE, 0, 16, true},
        {"to user", 0, UA + 1, 500, false},
        {"to the read-only page", 0, RO - 64, 128, true},
        {"to the hole", 0, HOLE + 8, 8, true},
    };
    for (auto &c : cases) {
        memset(k, 0x5c, 1024);
        const void *src = c.from ? up(c.from) : k + 100;
        void *dst = c.to ? up(c.to) : k + 1;
        wsum sum = csum_partial_copy_generic(src, dst, c.len);
        IMAGE_CASE_CHECK(c.what, (sum == 0) == c.faults);
        if (!c.faults) {
            // The bytes as the kernel sees them where they went, and their sum taken apart.
            const u8 *copied = c.to ? &u.at(c.to) : k + 1;
            const u8 *orig = c.from ? &u.at(c.from) : k + 100;
            IMAGE_CASE_CHECK(c.what, !memcmp(copied, orig, size_t(c.len)));
            IMAGE_CASE_CHECK(c.what, sum == csum_partial_copy_sum(copied, dst, c.len));
        }
        printk(KERN_INFO "image-test: csum_fault: %s: %s\n", c.what, sum ? "summed" : "0 (faulted)");
    }
    // What came before the hole was copied.
    memset(k, 0, 1024);
    IMAGE_CHECK(csum_partial_copy_generic(up(HOLE - 100), k, 200) == 0);
    IMAGE_CHECK(k[0] == u8((HOLE - 100) * 5 + 3));
    kfree(k);
    return 0;
}

IMAGE_TEST(iov_iter)
{
    user_pages u;
    IMAGE_CHECK(make_pages(&u));
    // A user vector: three ranges, the last running into the read-only page.
    iovec vec[3] = {{up(UA + 0x10), 0x20}, {up(UA + 0x800), 0}, {up(RO - 0x10), 0x40}};
    memcpy(&u.at(UA + 0x1000), vec, sizeof(vec));
    iovec fast[UIO_FASTIOV], *iov = fast;
    iov_iter it;
    IMAGE_CHECK(import_iovec(READ, static_cast<iovec *>(up(UA + 0x1000)), 3, UIO_FASTIOV, &iov, &it) == 0x60);
    IMAGE_CHECK(it.kind == ITER_IOVEC && iov == nullptr);
    u8 data[0x60];
    for (unsigned n = 0; n < sizeof(data); n++)
        data[n] = u8(n + 1);
    IMAGE_CHECK(copy_to_iter(data, sizeof(data), &it) == 0x30); // short at the read-only page
    IMAGE_CHECK(it.count == 0x30 && it.iov == &fast[2] && it.seg_offset == 0x10);
    IMAGE_CHECK(u.at(UA + 0x10) == 1 && u.at(RO - 1) == 0x30);
    iov_iter_revert(&it, 0x30);
    IMAGE_CHECK(it.count == 0x60 && it.iov == &fast[0] && it.seg_offset == 0);
    IMAGE_CHECK(import_iovec(READ, static_cast<iovec *>(up(HOLE)), 3, UIO_FASTIOV, &iov, &it) == -EFAULT);

    // A source: the pages behind it, referenced through the user-page calls, which serve the
    // current task's address space: one of the kernel's making over this routine's directory.
    mm_struct *mm = mm_alloc();
    IMAGE_CHECK(mm);
    u32 *own_pgd = mm->pgd;
    mm_struct *saved_mm = current->mm;
    // The routine marks the pages it owns with a software bit that is the special bit to the
    // user-page calls (which refuse special entries): it is off for the call.
    mm->pgd = u.as.pgdir;
    current->mm = mm;
    u32 *owned[2] = {pte_of(u.as.pgdir, UA, false), pte_of(u.as.pgdir, UA + PAGE_SIZE, false)};
    for (u32 *e : owned)
        *e &= ~PTE_OWNED;
    iov_iter_ubuf(&it, WRITE, up(UA + 0xff0), 0x20);
    page *pages[2];
    size_t start;
    int ref = page_ref_count(virt_to_page(u.kview[1]));
    long got = iov_iter_get_pages2(&it, pages, 0x20, 2, &start);
    for (u32 *e : owned)
        *e |= PTE_OWNED;
    current->mm = saved_mm;
    mm->pgd = own_pgd;
    mmput(mm);
    IMAGE_CHECK(got == 0x20);
    IMAGE_CHECK(start == 0xff0 && pages[0] == virt_to_page(u.kview[0]) && pages[1] == virt_to_page(u.kview[1]));
    IMAGE_CHECK(page_ref_count(pages[1]) == ref + 1);
    put_page(pages[0]);
    put_page(pages[1]);
    IMAGE_CHECK(page_ref_count(virt_to_page(u.kview[1])) == ref);
    // And a kernel vector into it.
    u8 back[0x20] = {};
    iov_iter_ubuf(&it, WRITE, up(UA + 0x10), 0x20);
    IMAGE_CHECK(copy_from_iter(back, 0x20, &it) == 0x20 && back[0] == 1 && back[0x1f] == 0x20);
    printk(KERN_INFO "image-test: iov_iter: import, short copy, revert and user pages\n");
    return 0;
}

// Reads of kernel virtual memory: a vm_map_ram block gives its pages in use, the rest of the
// block and I/O areas read as zeros, and the full count comes back.
IMAGE_TEST(vread)
{
    page *pg[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    auto *buf = static_cast<u8 *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
    IMAGE_CHECK(pg[0] && pg[1] && pg[2] && buf);
    for (int k = 0; k < 3; k++)
        memset(page_address(pg[k]), 0x31 + k, PAGE_SIZE);
    auto *m = static_cast<const char *>(vm_map_ram(pg, 2, -1));
    IMAGE_CHECK(m && is_vmalloc_addr(m) && vmalloc_to_page(m + PAGE_SIZE) == pg[1]);
    kvec v{buf, 3 * PAGE_SIZE};
    iov_iter it;
    iov_iter_kvec(&it, READ, &v, 1, 3 * PAGE_SIZE);
    IMAGE_CHECK(vread_iter(&it, m + 8, 3 * PAGE_SIZE) == 3 * PAGE_SIZE && it.count == 0);
    IMAGE_CHECK(buf[0] == 0x31 && buf[PAGE_SIZE - 9] == 0x31 && buf[PAGE_SIZE - 8] == 0x32);
    IMAGE_CHECK(buf[2 * PAGE_SIZE - 9] == 0x32 && buf[2 * PAGE_SIZE - 8] == 0 && buf[3 * PAGE_SIZE - 1] == 0);
    vm_unmap_ram(m, 2);

    // An I/O area with a page behind it still reads as zeros.
    vm_area *io = get_vm_area(PAGE_SIZE, VM_IOREMAP);
    IMAGE_CHECK(io);
    auto a = reinterpret_cast<unsigned long>(io->addr);
    IMAGE_CHECK(vmap_pages_range(a, a + PAGE_SIZE, PAGE_KERNEL_PROT, &pg[2], PAGE_SHIFT) == 0);
    memset(buf, 0xee, PAGE_SIZE);
    iov_iter_kvec(&it, READ, &v, 1, PAGE_SIZE);
    IMAGE_CHECK(vread_iter(&it, static_cast<const char *>(io->addr), PAGE_SIZE) == PAGE_SIZE);
    IMAGE_CHECK(buf[0] == 0 && buf[PAGE_SIZE - 1] == 0);
    free_vm_area(io);
    kfree(buf);
    for (page *p : pg)
        __free_page(p);
    printk(KERN_INFO "image-test: vread: vm_map_ram block and I/O area read\n");
    return 0;
}

} // namespace vorel
