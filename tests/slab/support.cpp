// The slab tests' stand-ins: the page allocator and its neighbours.
#include <tests/shared/page_alloc_standin.cpp>

#include "slab_support.h"

namespace slabtest {
warning_list warnings;
int traps = 0;
std::string boot_log;

static bool note_trap(unsigned long, const vorel::bug_entry *)
{
    traps++;
    return true;
}

void fixture::SetUp()
{
    if (boot_log.empty()) {
        test_log::clear();
        page_standin::boot();
        boot_log = test_log::text();
    }
    traps = 0;
    test_log::clear();
    vorel::hosted_trap_handler = note_trap;
    page_standin::fail_all = false;
    page_standin::fail_after = 0;
    page_standin::max_order = 10;
}

void fixture::TearDown()
{
    vorel::hosted_trap_handler = nullptr;
    page_standin::fail_all = false;
    page_standin::fail_after = 0;
}
} // namespace slabtest
