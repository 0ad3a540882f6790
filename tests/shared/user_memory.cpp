// See user_memory.h.  The page directory and tables come from the hosted image area, the pages
// themselves too: they have physical addresses, as the walk needs.
#include <tests/shared/user_memory.h>

#include <cstring>
#include <map>

#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/sched.h>

namespace test_user {

namespace {

constexpr vorel::u32 USER_BASE = 0x10000000;
constexpr vorel::u32 USER_RW = 0x115 | 0x400; // present, read, coherent, accessed, write
constexpr vorel::u32 UNMAPPED = 0x30000000;

struct user_space {
    vorel::u32 *dir = nullptr;
    vorel::u32 next = USER_BASE;
};
std::map<vorel::task_struct *, user_space> spaces;

vorel::u32 *pte_of(user_space &us, vorel::u32 ua)
{
    vorel::u32 &pde = us.dir[ua >> 22];
    if (!pde)
        pde = vorel::hosted_image_alloc(vorel::PAGE_SIZE, vorel::PAGE_SIZE);
    return static_cast<vorel::u32 *>(vorel::__va(pde)) + ((ua >> 12) & 0x3ff);
}

user_space &current_space()
{
    user_space &us = spaces[current];
    if (!us.dir || current->thread.pgdir != reinterpret_cast<unsigned long>(us.dir)) {
        us = {};
        us.dir = static_cast<vorel::u32 *>(vorel::__va(vorel::hosted_image_alloc(vorel::PAGE_SIZE, vorel::PAGE_SIZE)));
        current->thread.pgdir = reinterpret_cast<unsigned long>(us.dir);
    }
    return us;
}

} // namespace

void *place(const void *data, size_t len, bool end_at_page)
{
    user_space &us = current_space();
    size_t pages = (len + vorel::PAGE_SIZE - 1) / vorel::PAGE_SIZE;
    if (!pages)
        pages = 1;
    vorel::u32 start = us.next;
    for (size_t i = 0; i < pages; i++) {
        vorel::u32 pa = vorel::hosted_image_alloc(vorel::PAGE_SIZE, vorel::PAGE_SIZE);
        memset(vorel::__va(pa), 0, vorel::PAGE_SIZE);
        *pte_of(us, start + vorel::u32(i) * vorel::PAGE_SIZE) = pa | USER_RW;
    }
    // One unmapped page after each placement keeps placements apart.
    us.next = start + vorel::u32(pages + 1) * vorel::PAGE_SIZE;
    vorel::u32 ua = start;
    if (end_at_page)
        ua = start + vorel::u32(pages * vorel::PAGE_SIZE - len);
    for (size_t i = 0; data && i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        static_cast<char *>(vorel::__va(pa))[a & 0xfff] = static_cast<const char *>(data)[i];
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(ua));
}

std::string read(const void *uaddr, size_t len)
{
    user_space &us = current_space();
    std::string out;
    auto ua = vorel::u32(reinterpret_cast<uintptr_t>(uaddr));
    for (size_t i = 0; i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        out += static_cast<const char *>(vorel::__va(pa))[a & 0xfff];
    }
    return out;
}

void map_at(unsigned long ua, size_t len)
{
    user_space &us = current_space();
    for (unsigned long a = ua & ~0xffful; a < ua + len; a += vorel::PAGE_SIZE) {
        vorel::u32 *pte = pte_of(us, vorel::u32(a));
        if (*pte)
            continue;
        vorel::u32 pa = vorel::hosted_image_alloc(vorel::PAGE_SIZE, vorel::PAGE_SIZE);
        memset(vorel::__va(pa), 0, vorel::PAGE_SIZE);
        *pte = pa | USER_RW;
    }
}

void write(void *uaddr, const void *data, size_t len)
{
    user_space &us = current_space();
    auto ua = vorel::u32(reinterpret_cast<uintptr_t>(uaddr));
    for (size_t i = 0; i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        static_cast<char *>(vorel::__va(pa))[a & 0xfff] = static_cast<const char *>(data)[i];
    }
}

void *unmapped()
{
    current_space();
    return reinterpret_cast<void *>(static_cast<uintptr_t>(UNMAPPED));
}

} // namespace test_user
