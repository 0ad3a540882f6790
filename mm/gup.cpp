// The user pages of the current task: the pages are those the task's page directory maps,
// found by walking it, and a page that is missing is brought in through the fault path of an
// ordinary user read (which the page-fault handler resolves or fails).  A pin is a reference here.
#include <asm/page.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The page mapped at addr in the current task's directory with the access asked, or null.
page *user_page(unsigned long addr, bool write)
{
    auto *dir = reinterpret_cast<const u32 *>(current->thread.pgdir);
    if (!dir || addr >= user_addr_limit)
        return nullptr;
    u32 table = dir[addr >> PGDIR_SHIFT] & PTE_RPN_MASK;
    if (!table)
        return nullptr;
    u32 pte = static_cast<const u32 *>(__va(table))[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
    u32 need = _PAGE_PRESENT | _PAGE_READ | (write ? _PAGE_RW : 0);
    if ((pte & need) != need || !pfn_valid(pte >> PAGE_SHIFT))
        return nullptr;
    return pfn_to_page(pte >> PAGE_SHIFT);
}

// One user byte read through the fault path: 0 or -EFAULT.
int touch(unsigned long addr)
{
    u32 v;
    return __get_user_word(&v, reinterpret_cast<const void *>(addr), 1);
}

// Walks the pages of [uaddr, uaddr + size) with ok(page address); the bytes not covered.
template <typename Ok> size_t fault_in_pages(const void *uaddr, size_t size, Ok ok)
{
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    auto start = reinterpret_cast<unsigned long>(uaddr), end = start + size;
    unsigned long a = start;
    while (a < end && ok(a))
        a = (a & PAGE_MASK) + PAGE_SIZE;
    return size - (min(a, end) - start);
}

int gup_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (nr_pages <= 0)
        return 0;
    if (!access_ok(reinterpret_cast<const void *>(start), static_cast<unsigned long>(nr_pages) * PAGE_SIZE))
        return -EFAULT;
    bool write = gup_flags & FOLL_WRITE;
    int got = 0;
    for (; got < nr_pages; got++) {
        unsigned long addr = start + static_cast<unsigned long>(got) * PAGE_SIZE;
        page *p = user_page(addr, write);
        if (!p && !(gup_flags & FOLL_NOFAULT)) {
            if (write ? fault_in_safe_writeable(reinterpret_cast<const void *>(addr), PAGE_SIZE)
                      : fault_in_readable(reinterpret_cast<const void *>(addr), PAGE_SIZE))
                break;
            p = user_page(addr, write);
        }
        if (!p)
            break;
        get_page(p);
        pages[got] = p;
    }
    return got ? got : -EFAULT;
}

} // namespace

size_t fault_in_readable(const void *uaddr, size_t size)
{
    return fault_in_pages(uaddr, size, [](unsigned long a) { return touch(a) == 0; });
}

// A page that is not writable yet is read through the fault path; it must be writable then.
// Nothing is written.
size_t fault_in_safe_writeable(const void *uaddr, size_t size)
{
    return fault_in_pages(uaddr, size, [](unsigned long a) {
        return user_page(a, true) || (touch(a) == 0 && user_page(a, true));
    });
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    return gup_fast(start, nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    return gup_fast(start, nr_pages, gup_flags, pages);
}

void unpin_user_page(page *page) { put_page(page); }

} // namespace vorel
