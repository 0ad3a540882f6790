// A fixture for the tests of the address-space calls (mprotect, mremap, the locking calls) run
// on the current task: an address space of its own made current, mappings made by the real
// do_mmap, the area of an address, the task's limits and capabilities changed for a test's
// lifetime, and the tunables put back afterwards.
#pragma once

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include <gtest/gtest.h>

namespace vm_calls {

constexpr unsigned long PS = 4096;
constexpr unsigned long PRW = vorel::PROT_READ | vorel::PROT_WRITE;
constexpr unsigned long ANON_FIXED = vorel::MAP_PRIVATE | vorel::MAP_ANONYMOUS | vorel::MAP_FIXED;
constexpr unsigned FAULT_READ = vorel::FAULT_REQ_DEFAULT | vorel::FAULT_REQ_USER;
constexpr unsigned FAULT_WRITE = FAULT_READ | vorel::FAULT_REQ_WRITE;

// The current task's resource limit, set for the object's lifetime.
struct rlimit_set {
    int which;
    vorel::rlimit saved;
    rlimit_set(int w, vorel::u32 cur, vorel::u32 max = vorel::RLIM_INFINITY)
        : which(w), saved(current->signal->rlim[w])
    {
        current->signal->rlim[w] = {cur, max};
    }
    ~rlimit_set() { current->signal->rlim[which] = saved; }
};

// The current task's credentials without one capability, for the object's lifetime.
struct without_cap {
    vorel::cred c;
    const vorel::cred *saved;
    explicit without_cap(int cap) : c(*vorel::current_cred()), saved(current->cred)
    {
        c.cap_effective &= ~(vorel::kernel_cap_t(1) << cap);
        current->cred = &c;
    }
    ~without_cap() { current->cred = saved; }
};

struct env : testing::Test {
    int saved_max_map_count = 0;
    vorel::u32 saved_personality = 0;
    void SetUp() override
    {
        test_kernel::boot();
        saved_max_map_count = vorel::sysctl_max_map_count;
        saved_personality = current->personality;
    }
    void TearDown() override
    {
        vorel::sysctl_max_map_count = saved_max_map_count;
        current->personality = saved_personality;
        vorel::hosted_alloc_faults.fail_pages_after = 0;
        vorel::hosted_alloc_faults.fail_pages = false;
    }
};

// A mapping by the real mmap path: its address or a negative error.
inline long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = ANON_FIXED)
{
    return long(vorel::vm_mmap_pgoff(nullptr, addr, len, prot, flags, 0));
}

inline vorel::vm_area_struct *area_at(user_mm &u, unsigned long addr)
{
    vorel::mmap_read_lock(&u.mm);
    vorel::vm_area_struct *vma = vorel::vma_lookup(&u.mm, addr);
    vorel::mmap_read_unlock(&u.mm);
    return vma;
}

// The area's [start, end) and flags, or zeros when nothing is mapped at addr.
struct area_view {
    unsigned long start, end, flags;
    bool operator==(const area_view &) const = default;
};
inline area_view view(user_mm &u, unsigned long addr)
{
    vorel::vm_area_struct *vma = area_at(u, addr);
    return vma ? area_view{vma->start, vma->end, vma->flags} : area_view{0, 0, 0};
}

// A write fault on each page of [addr, addr + len), storing a word that names the page.
inline void touch(user_mm &u, unsigned long addr, unsigned long len)
{
    for (unsigned long a = addr; a < addr + len; a += PS) {
        ASSERT_EQ(u.fault(a, FAULT_WRITE), 0u) << std::hex << a;
        static_cast<vorel::u32 *>(u.page_of(a))[0] = vorel::u32(a) ^ 0x5a5a0000;
    }
}

} // namespace vm_calls
