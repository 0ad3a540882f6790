// User-memory access through the software walk of hand-made page tables: translation with the
// hash path's permission rules, the page-fault path on a miss, and the exception-table fix-up
// when the fault is not resolved.
#include <vector>

#include <asm/page.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <hosted/uaccess.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>

using namespace vorel;

namespace {

// Bits the tests below tell apart: 0x1 present, 0x4 read, 0x80 dirty, 0x100 accessed, 0x200
// execute, 0x400 write.
constexpr u32 USER_RW = 0x115 | 0x400; // present, read, coherent, accessed, write
constexpr u32 USER_RO = 0x115;

// Gives each test a fresh two-level page table and points the current task at it. Tests fill
// entries with map(), run an access on the user address, then look at the physical bytes through
// phys() and at the entry's status bits through pte().
struct uaccess_fixture : testing::Test {
    u32 *dir = nullptr, *ptes = nullptr;

    void SetUp() override
    {
        // The allocator returns physical addresses, so __va is needed to touch the page. SetUp
        // clears neither page; the tests count on entries they never map reading as not present.
        dir = static_cast<u32 *>(__va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE)));
        u32 pt = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
        ptes = static_cast<u32 *>(__va(pt));
        // Index 64 is the one directory entry filled, so only 0x10000000-0x103fffff has a page of
        // PTEs. The entry holds the physical address with no flag bits.
        dir[0x10000000 >> 22] = pt;
        current->thread.pgdir = reinterpret_cast<unsigned long>(dir);
    }
    // Drops the top ten address bits, so it is right only inside that 4 MiB range: 0x10001000
    // gives entry 1, but 0x13000000 would give entry 0 as well.
    u32 &pte(u32 ua) { return ptes[(ua >> 12) & 0x3ff]; }
    // The frame and the flags share one word, so pa must be page-aligned. An earlier mapping of
    // the page is overwritten.
    void map(u32 ua, u32 pa, u32 prot) { pte(ua) = pa | prot; }
    u8 *phys(u32 pa) { return static_cast<u8 *>(__va(pa)); }
};

} // namespace

TEST_F(uaccess_fixture, copies_translate_each_page_and_set_accessed_and_dirty)
{
    // Two user pages backed by physical pages that are not adjacent.
    map(0x10000000, 0x10200000, USER_RW & ~0x100u);
    // Both entries start without the accessed bit; finding it set later shows that the walk wrote
    // it.
    map(0x10001000, 0x00500000, USER_RW & ~0x100u);
    u8 *kbuf = phys(0x10300000); // kernel memory
    for (int i = 0; i < 64; i++)
        kbuf[i] = u8(i + 1);
    // 0xfe0 is 32 bytes short of the page's end, so the 64 bytes split evenly: values 1-32 go to
    // the first frame and 33-64 to the second.
    auto *ubuf = reinterpret_cast<void *>(0x10000fe0);
    EXPECT_EQ(__copy_tofrom_user(ubuf, kbuf, 64), 0u);
    EXPECT_EQ(phys(0x10200fe0)[0], 1);
    EXPECT_EQ(phys(0x10200fff)[0], 32);
    EXPECT_EQ(phys(0x00500000)[0], 33) << "the second page comes from its own frame";
    EXPECT_EQ(pte(0x10000000) & 0x180, 0x180u) << "a store sets accessed and dirty";
    u8 back[64] = {};
    u8 *kback = phys(0x10300100);
    // The same function serves both directions; here the user buffer is the source.
    EXPECT_EQ(__copy_tofrom_user(kback, ubuf, 64), 0u);
    memcpy(back, kback, 64);
    EXPECT_EQ(memcmp(back, kbuf, 64), 0);

    // Both status bits start clear, so a load that wrongly marked the page dirty would show.
    map(0x10002000, 0x00501000, USER_RO & ~0x100u);
    u32 v;
    EXPECT_EQ(__get_user_word(&v, reinterpret_cast<void *>(0x10002000), 4), 0);
    EXPECT_EQ(pte(0x10002000) & 0x180, 0x100u) << "a load sets only accessed";
    // The last halfword of the second page: an access that ends exactly at the boundary must not
    // touch the next page.
    EXPECT_EQ(__put_user_word(0xabcd, reinterpret_cast<void *>(0x10001ffe), 2), 0);
    EXPECT_EQ(*reinterpret_cast<u16 *>(phys(0x00500ffe)), 0xabcd);
    // Clears 16 bytes on each side of the page boundary. Offset 0x10 of the second frame is the
    // first byte beyond, still holding kbuf[48] = 49.
    EXPECT_EQ(__arch_clear_user(reinterpret_cast<void *>(0x10000ff0), 0x20), 0u);
    EXPECT_EQ(phys(0x10200ff0)[0], 0);
    EXPECT_EQ(phys(0x00500000)[0], 0);
    EXPECT_EQ(phys(0x00500010)[0], 49) << "the clear stops at its end";
}

TEST_F(uaccess_fixture, a_miss_takes_the_fault_path_which_may_resolve_it)
{
    // Static because the handler is a lambda without captures. Statics outlive the test, so they
    // are emptied before use.
    static uaccess_fixture *self;
    static std::vector<pt_regs> faults;
    static std::vector<bool> ee_in_handler;
    self = this;
    faults.clear();
    ee_in_handler.clear();
    hosted_page_fault_handler = [](pt_regs *regs) {
        faults.push_back(*regs);
        ee_in_handler.push_back(!irqs_disabled());
        // Maps the page that missed, so the access succeeds when it is tried again after the
        // handler returns.
        self->map(regs->dar & PAGE_MASK, 0x10400000, USER_RW);
    };
    u8 *k = phys(0x10300000);
    memcpy(k, "hello", 6);
    EXPECT_EQ(__copy_tofrom_user(reinterpret_cast<void *>(0x10003004), k, 6), 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(phys(0x10400004)), "hello");
    // One entry means that the retry did not fault again; the checks below index it, hence the
    // assertion.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].trap, 0x300u);
    EXPECT_EQ(faults[0].dar, 0x10003004u);
    // 0x40000000 is the missing entry and 0x02000000 the store.
    EXPECT_EQ(faults[0].dsisr, 0x42000000u) << "no entry, store";
    EXPECT_EQ(faults[0].nip, reinterpret_cast<unsigned long>(hosted_uaccess_insn));
    EXPECT_FALSE(faults[0].msr & MSR_PR);
    EXPECT_TRUE(faults[0].msr & MSR_EE) << "the interrupted context had interrupts on";
    EXPECT_FALSE(ee_in_handler[0]) << "the entry clears EE";
    EXPECT_TRUE(mfmsr() & MSR_EE);
    EXPECT_EQ(mfspr<SPRN_DAR>(), 0x10003004u);
    // The handler reaches the fixture through self, which dangles once this test ends, so it must
    // not stay installed.
    hosted_page_fault_handler = nullptr;
}

TEST_F(uaccess_fixture, unresolved_faults_end_at_the_fixup_with_the_bytes_left)
{
    map(0x10000000, 0x10200000, USER_RW);
    map(0x10001000, 0x10201000, USER_RO);
    u8 *k = phys(0x10300000);
    struct fault_case {
        u32 ua;
        unsigned long n;
        bool to_user;
        unsigned long left;
    };
    // The result counts bytes not copied. In the first row 0x100 bytes fit before 0x10001000,
    // leaving 0x100 of 0x200; the last two rows fault at once and leave everything.
    static const fault_case cases[] = {
        {0x10000f00, 0x200, true, 0x100},   // runs into a read-only page: protection fault
        {0x10001f00, 0x200, false, 0x100},  // a read runs into an unmapped page
        {0x10005000, 0x10, false, 0x10},    // no PTE at all
        {0x13000000, 0x10, true, 0x10},     // no PTE page for the address
    };
    for (auto &c : cases) {
        auto *u = reinterpret_cast<void *>(uintptr_t(c.ua));
        EXPECT_EQ(c.to_user ? __copy_tofrom_user(u, k, c.n) : __copy_tofrom_user(k, u, c.n), c.left)
            << std::hex << c.ua;
    }
    // A value that shows whether the failed load wrote to its destination.
    u32 v = 7;
    EXPECT_EQ(__get_user_word(&v, reinterpret_cast<void *>(0x10005000), 4), -EFAULT);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(__put_user_word(1, reinterpret_cast<void *>(0x10001000), 4), -EFAULT);
    // Eight bytes fit in the writable page; the other eight fall in the read-only one.
    EXPECT_EQ(__arch_clear_user(reinterpret_cast<void *>(0x10000ff8), 16), 8u);
    EXPECT_EQ(hosted_search_exception_table(reinterpret_cast<unsigned long>(hosted_uaccess_insn)),
              reinterpret_cast<unsigned long>(hosted_uaccess_fixup));
    // Only the access instruction has an entry; 0 means none was found.
    EXPECT_EQ(hosted_search_exception_table(reinterpret_cast<unsigned long>(hosted_uaccess_fixup)), 0u);
}

TEST_F(uaccess_fixture, user_mode_and_kernel_stack_rules)
{
    map(0x10000000, 0x10200000, USER_RO);
    EXPECT_NE(hosted_user_translate(0x10000000, hosted_access::load, true), nullptr);
    EXPECT_EQ(hosted_user_translate(0x10000000, hosted_access::store, true), nullptr) << "read-only for user stores";
    EXPECT_EQ(hosted_user_translate(0xafc00000, hosted_access::load, true), nullptr) << "user mode never reaches the kernel";
    EXPECT_EQ(hosted_user_translate(0xc0001000, hosted_access::load, true), nullptr);
    // A kernel thread copies from a buffer on its own stack: a kernel address.
    map(0x10001000, 0x10201000, USER_RW);
    // Static so that the lambda, which captures nothing, can hand its results back.
    static unsigned long left, stack_addr;
    // The function runs as another thread with its own current, so the directory is passed in and
    // installed there before the copy.
    hosted_status st = hosted_run(
        [](void *dir) {
            current->thread.pgdir = reinterpret_cast<unsigned long>(dir); // the same address space
            char buf[32] = "from the kernel stack";
            stack_addr = reinterpret_cast<unsigned long>(buf);
            left = __copy_tofrom_user(reinterpret_cast<void *>(0x10001000), buf, sizeof(buf));
        },
        dir);
    EXPECT_EQ(st, hosted_status::returned);
    // Confirms that the buffer really lay at a kernel address, without which the copy would prove
    // nothing about kernel stacks.
    EXPECT_GE(stack_addr, user_addr_limit);
    EXPECT_EQ(left, 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(phys(0x10201000)), "from the kernel stack");
}

// Instruction fetches: without per-page no-execute, a user fetch needs present and execute or
// read (so a fetch from a readable page does not fault for ever); a kernel fetch needs present
// and execute.  A fetch miss is an instruction-access fault at the fetched address.
TEST_F(uaccess_fixture, fetches_need_execute_or_from_user_mode_read)
{
    struct fetch_case {
        u32 prot;
        bool user_mode;
        bool allowed;
    };
    static constexpr fetch_case cases[] = {
        {0x115, true, true},   // read only: executable from user mode
        {0x311, true, true},   // execute only
        {0x111, true, false},  // present, neither read nor execute
        {0x114, true, false},  // not present
        {0x115, false, false}, // a kernel fetch needs execute
        {0x311, false, true},
    };
    static std::vector<pt_regs> faults;
    // Records the fault without mapping anything, so a refused fetch stays refused and the
    // translation returns null.
    hosted_page_fault_handler = [](pt_regs *regs) { faults.push_back(*regs); };
    for (auto &c : cases) {
        faults.clear();
        // Every row reuses one page, replacing the entry the row before left.
        map(0x10004000, 0x10204000, c.prot);
        void *h = hosted_user_translate(0x10004010, hosted_access::fetch, c.user_mode);
        EXPECT_EQ(h != nullptr, c.allowed) << std::hex << c.prot << " user " << c.user_mode;
        if (c.allowed) {
            // The offset within the page carries over: 0x10004010 becomes frame 0x10204000 plus
            // 0x10.
            EXPECT_EQ(h, phys(0x10204010));
            EXPECT_TRUE(pte(0x10004000) & 0x100) << "accessed";
            EXPECT_TRUE(faults.empty());
            continue;
        }
        ASSERT_FALSE(faults.empty()) << std::hex << c.prot;
        EXPECT_EQ(faults[0].trap, 0x400u);
        EXPECT_EQ(faults[0].nip, 0x10004010u);
        EXPECT_EQ(faults[0].dar, 0x10004010u);
        // Prot 0x111 has the present bit, so the refusal is a protection fault; 0x114 lacks it and
        // counts as no entry.
        EXPECT_EQ(faults[0].dsisr, (c.prot & 1) ? 0x08000000u : 0x40000000u) << "protection or no entry";
        EXPECT_EQ(bool(faults[0].msr & MSR_PR), c.user_mode);
    }
    hosted_page_fault_handler = nullptr;
}

TEST_F(uaccess_fixture, a_fault_handler_that_never_resolves_is_diagnosed)
{
    // Returning without a mapping or a fix-up would make the access fault again without end, so it
    // has to stop with a message.
    hosted_page_fault_handler = [](pt_regs *) {};
    u32 v;
    EXPECT_DEATH(__get_user_word(&v, reinterpret_cast<void *>(0x10005000), 4),
                 "neither resolved nor fixed up a user access at 0x10005000");
    // Address 2 modulo 4 is wrong for a four-byte access. The page is unmapped too, yet the
    // expected message is the alignment one.
    EXPECT_DEATH(__get_user_word(&v, reinterpret_cast<void *>(0x10000002), 4), "naturally aligned");
    hosted_page_fault_handler = nullptr;
}
