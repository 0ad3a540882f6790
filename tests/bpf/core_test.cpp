// BPF program records: allocation in pages, growth, the deferred free with its maps and
// sub-programs, the run function chosen by stack depth, map compatibility, the digest against
// the host's sha256sum, patching and removal with branch adjustment (the Part's cases, the
// 16-bit overflow refusal and random programs walked before and after), line information,
// program arrays, the negative-offset packet access, the helpers and the loop budget.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <asm/delay.h>
#include <asm/pgtable.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/bpf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mm_types.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>

using namespace vorel;

namespace {

// Builds small BPF programs by hand in page-backed records, passes them to the kernel's record
// functions, and checks return codes, record fields, page table entries and reference counts. The
// usual path is that make_prog fills a record, the call being tested may hand back a moved one,
// and free_and_wait gives the surviving record to the deferred free and waits for it. For patches
// and removals, target_of and check_targets decode jumps on their own, so adjusted offsets are
// judged independently of the code that adjusted them. Program arrays hold plain pointers, so
// their programs must outlive them.
constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn EXIT = insn(0x95, 0, 0, 0, 0);
// MOV0 sets r0 and ADD0 adds to it, and r0 is what a program returns, so MOV0(40), ADD0(2), EXIT
// yields 42. The immediates also act as labels: after a patch or removal they show which
// instruction ended up at an index.
constexpr bpf_insn MOV0(s32 v) { return insn(0xb7, 0, 0, 0, v); }
constexpr bpf_insn ADD0(s32 v) { return insn(0x07, 0, 0, 0, v); }

class bpf_core : public testing::Test {
protected:
    // Runs before each test of the fixture, so boot() is called repeatedly when several tests
    // share one process.
    void SetUp() override { test_kernel::boot(); }
};

// A record holding the given instructions, with statistics.
bpf_prog *make_prog(const std::vector<bpf_insn> &insns)
{
    // The size covers the header plus 8 bytes per instruction, and the allocator rounds it up to
    // whole pages. Small programs therefore have spare room behind them, which the patch tests
    // rely on when a program grows in place.
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(u32(insns.size()))), 0);
    if (!fp)
        return nullptr;
    // A fresh record has len 0, so the length has to be set by hand. insns_of, the digest and the
    // patch functions go by len, not by the size allocated.
    fp->len = u32(insns.size());
    for (size_t i = 0; i < insns.size(); i++)
        fp->insnsi[i] = insns[i];
    return fp;
}

// Frees through the work item and lets it run.
void free_and_wait(bpf_prog *fp)
{
    // The free is finished in a work item, so returning without settling would leave the record
    // and its maps alive for an unknown time. Tests that look at counters or at find_vm_area
    // afterwards need the wait.
    bpf_prog_free(fp);
    wq_test::settle();
}

u32 *kernel_pte(const void *va)
{
    // Walks the kernel's page table for the entry that maps va, so a test can read the protection
    // bits really in force instead of trusting a flag in the record. The entry is per page, so a
    // record of several pages needs one lookup for each.
    return __find_vorel_pte(swapper_pg_dir, reinterpret_cast<unsigned long>(va), nullptr, nullptr);
}

// Copies len instructions out of the record, so the snapshot stays valid when the record is later
// changed, moved or freed.
std::vector<bpf_insn> insns_of(const bpf_prog *fp) { return {fp->insnsi, fp->insnsi + fp->len}; }

// Compares field by field, with both register numbers covered by the packed regs byte. Lengths are
// compared first, so the loop cannot index past the shorter vector.
bool same_insns(const std::vector<bpf_insn> &a, const std::vector<bpf_insn> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].code != b[i].code || a[i].regs != b[i].regs || a[i].off != b[i].off || a[i].imm != b[i].imm)
            return false;
    return true;
}

} // namespace

// ---- records

TEST_F(bpf_core, records_take_whole_pages_with_the_aux_linked_both_ways)
{
    // Sizes sit on both sides of a page boundary: 4096 still takes one page and 4097 takes two.
    // bpf_prog_size(1000) is 72 + 8000 = 8072 bytes, hence two pages, and a size of 0 still gets
    // one.
    struct size_case {
        unsigned size;
        u16 pages;
    } cases[] = {{0, 1}, {72, 1}, {4096, 1}, {4097, 2}, {unsigned(bpf_prog_size(1000)), 2}, {3 * 4096, 3}};
    for (auto &c : cases) {
        bpf_prog *fp = bpf_prog_alloc(c.size, 0);
        ASSERT_NE(fp, nullptr) << c.size;
        EXPECT_EQ(fp->pages, c.pages) << c.size;
        vm_area *area = find_vm_area(fp);
        ASSERT_NE(area, nullptr);
        // The area behind the record must agree with the pages field, because later steps such as
        // locking and growing work from that count.
        EXPECT_EQ(get_vm_area_size(area), size_t(c.pages) * PAGE_SIZE) << c.size;
        ASSERT_NE(fp->aux, nullptr);
        EXPECT_EQ(fp->aux->prog, fp);
        EXPECT_EQ(fp->aux->main_prog_aux, fp->aux);
        EXPECT_NE(fp->stats, nullptr);
        EXPECT_NE(fp->active, nullptr);
        EXPECT_EQ(fp->flags, 0);
        EXPECT_EQ(fp->len, 0u);
        EXPECT_EQ(fp->bpf_func, nullptr);
        EXPECT_TRUE(list_empty(&fp->aux->ksym_lnode));
        free_and_wait(fp);
    }
    // The variant without statistics still has the active counter. It is released directly with
    // __bpf_prog_free, so no work item has to be waited for.
    bpf_prog *fp = bpf_prog_alloc_no_stats(100, 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->stats, nullptr);
    EXPECT_NE(fp->active, nullptr);
    __bpf_prog_free(fp);
    // These two values pin the layout: a 72-byte header and (96 - 72) / 3 = 8 bytes per
    // instruction. The page-filling counts used in the patch tests are derived from it.
    EXPECT_EQ(bpf_prog_size(0), 72u);
    EXPECT_EQ(bpf_prog_size(3), 96u);
}

TEST_F(bpf_core, realloc_keeps_a_record_that_fits_and_moves_a_grown_one)
{
    bpf_prog *fp = make_prog({MOV0(5), ADD0(6), EXIT});
    ASSERT_NE(fp, nullptr);
    fp->aux->stack_depth = 48;
    // One page already holds both requested sizes, so the same pointer must come back and nothing
    // moves. Asking for 100 bytes after 4096 shows that a smaller request does not shrink the
    // record.
    EXPECT_EQ(bpf_prog_realloc(fp, 4096, 0), fp);
    EXPECT_EQ(bpf_prog_realloc(fp, 100, 0), fp);
    // These pointers are saved first because the old record is gone once the growing call
    // succeeds. After that, old is used just as an address to compare and look up, and is not
    // dereferenced.
    bpf_prog_aux *aux = fp->aux;
    void *stats = fp->stats;
    int *active = fp->active;
    bpf_prog *old = fp;
    // 2 * 4096 + 1 bytes is one byte more than two pages, so three are needed and the record has
    // to move. The aux, statistics and active counter are handed over rather than copied, and
    // aux->prog must be turned to the new address.
    bpf_prog *grown = bpf_prog_realloc(fp, 2 * 4096 + 1, 0);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, old);
    EXPECT_EQ(grown->pages, 3);
    EXPECT_EQ(grown->len, 3u);
    EXPECT_EQ(grown->insnsi[1].imm, 6);
    EXPECT_EQ(grown->aux, aux);
    EXPECT_EQ(aux->prog, grown);
    EXPECT_EQ(grown->stats, stats);
    EXPECT_EQ(grown->active, active);
    EXPECT_EQ(find_vm_area(old), nullptr) << "the old buffer is freed";
    // The bytes past the copied pages are zero.
    auto *bytes = reinterpret_cast<u8 *>(grown);
    // The old record had one page, so the copy ends at PAGE_SIZE. The two pages after it must read
    // as zero, because instructions are later written into that room and leftovers there would be
    // taken for data.
    for (size_t i = PAGE_SIZE; i < 3 * PAGE_SIZE; i++)
        ASSERT_EQ(bytes[i], 0) << i;
    free_and_wait(grown);
}

namespace {

// A map whose operations merely count their calls. It lives on the test's stack, so map_free must
// not release memory, and the counters can still be read after the map has been "freed".
struct test_map {
    bpf_map map{};
    int untracked = 0;
    bpf_prog_aux *untracked_aux = nullptr;
    int freed = 0;
};
// Gets from the embedded bpf_map back to the surrounding test_map. It is valid just for maps that
// are members of a test_map, which holds for those given test_map_ops here.
test_map *as_test_map(bpf_map *m) { return container_of(m, test_map, map); }
constexpr bpf_map_ops test_map_ops = {
    .map_free = [](bpf_map *m) { as_test_map(m)->freed++; },
    .map_poke_untrack =
        [](bpf_map *m, bpf_prog_aux *aux) {
            as_test_map(m)->untracked++;
            as_test_map(m)->untracked_aux = aux;
        },
};

// Gives a program references to maps, one count for each, as a loaded program would hold. The
// sleepable flag is read here, so it must be set on the program before this call or the sleepable
// counts will not balance at the free. The pointer table is replaced, so call it once per program.
void use_maps(bpf_prog *fp, std::initializer_list<test_map *> maps)
{
    // The table is heap memory that no test frees itself; it is left to the record.
    fp->aux->used_maps = static_cast<bpf_map **>(kcalloc(maps.size(), sizeof(bpf_map *), GFP_KERNEL));
    for (test_map *m : maps) {
        atomic64_inc(&m->map.refcnt);
        if (fp->flags & BPF_PROG_SLEEPABLE)
            atomic64_inc(&m->map.sleepable_refcnt);
        fp->aux->used_maps[fp->aux->used_map_cnt++] = &m->map;
    }
}

} // namespace

TEST_F(bpf_core, the_deferred_free_releases_maps_and_frees_sub_programs_and_the_record)
{
    // The three maps separate the outcomes. held starts at 1 and rises to 2, so it survives with
    // 1; last goes from 0 to 1 and back to 0, which triggers map_free; plain has no operations, so
    // dropping its last reference must not call through a null table.
    test_map held, last, plain;
    held.map.ops = last.map.ops = &test_map_ops;
    atomic64_set(&held.map.refcnt, 1); // kept by another holder
    bpf_prog *fp = make_prog({MOV0(1), EXIT});
    ASSERT_NE(fp, nullptr);
    fp->flags |= BPF_PROG_SLEEPABLE;
    use_maps(fp, {&held, &last, &plain});
    EXPECT_EQ(atomic64_read(&last.map.sleepable_refcnt), 1);
    // Two sub-programs sharing the main program's code-patch table.
    void *poke_tab = kzalloc(64, GFP_KERNEL);
    // Three records will point at this one allocation, yet it may be released just once. The
    // sub-programs name the main program's aux in main_prog_aux, which tells the sharers from the
    // owner.
    fp->aux->poke_tab = poke_tab;
    fp->aux->func = static_cast<bpf_prog **>(kcalloc(2, sizeof(bpf_prog *), GFP_KERNEL));
    bpf_prog *subs[2];
    for (bpf_prog *&s : subs) {
        s = make_prog({EXIT});
        ASSERT_NE(s, nullptr);
        s->aux->poke_tab = poke_tab;
        s->aux->main_prog_aux = fp->aux;
        // func_cnt is raised together with the slot it covers, so the table never claims a
        // sub-program that has not been stored.
        fp->aux->func[fp->aux->func_cnt++] = s;
    }
    // Saved now because fp is gone by the time it is compared with the aux that the untrack
    // callback recorded. Only the address is used.
    bpf_prog_aux *aux = fp->aux;
    wq_test::online();
    // One free of the main program has to take both sub-programs with it; they are not freed
    // separately, and doing so would be a double free.
    bpf_prog_free(fp);
    wq_test::settle();
    EXPECT_EQ(find_vm_area(fp), nullptr);
    EXPECT_EQ(find_vm_area(subs[0]), nullptr);
    EXPECT_EQ(find_vm_area(subs[1]), nullptr);
    EXPECT_EQ(held.untracked, 1);
    EXPECT_EQ(held.untracked_aux, aux);
    EXPECT_EQ(last.untracked, 1);
    EXPECT_EQ(atomic64_read(&held.map.refcnt), 1);
    EXPECT_EQ(held.freed, 0);
    EXPECT_EQ(last.freed, 1) << "the last reference frees the map";
    EXPECT_EQ(atomic64_read(&held.map.sleepable_refcnt), 0);
    EXPECT_EQ(atomic64_read(&last.map.sleepable_refcnt), 0);
    EXPECT_EQ(atomic64_read(&plain.map.refcnt), 0) << "a map without operations";
}

// ---- runtime selection

TEST_F(bpf_core, the_stack_depth_selects_the_interpreter_entry)
{
    // Depths are rounded up to the next multiple of 32, with 32 as the smallest. So 0, 1 and 32
    // share run32, while 33 moves to run64, 65 to run96 and 481 to run512.
    struct depth_case {
        u32 depth;
        bpf_func_t func;
    } cases[] = {
        {0, __bpf_prog_run32},    {1, __bpf_prog_run32},    {32, __bpf_prog_run32},
        {33, __bpf_prog_run64},   {64, __bpf_prog_run64},   {65, __bpf_prog_run96},
        {256, __bpf_prog_run256}, {481, __bpf_prog_run512}, {512, __bpf_prog_run512},
    };
    for (auto &c : cases) {
        bpf_prog *fp = make_prog({MOV0(40), ADD0(2), EXIT});
        ASSERT_NE(fp, nullptr);
        fp->aux->stack_depth = c.depth;
        // Starts at a value that selection does not produce here, so the check below proves that 0
        // was written and not merely left in place.
        int err = 1;
        EXPECT_EQ(bpf_prog_select_runtime(fp, &err), fp);
        EXPECT_EQ(err, 0) << c.depth;
        EXPECT_EQ(fp->bpf_func, c.func) << c.depth;
        EXPECT_EQ(fp->bpf_func(nullptr, fp->insnsi), 42u);
        // The pages are read-only, and get their permissions back when freed.
        for (unsigned i = 0; i < fp->pages; i++) {
            // Each page is looked up by itself, since locking just the first one would leave the
            // tail of a longer program writable.
            u32 *pte = kernel_pte(reinterpret_cast<u8 *>(fp) + i * PAGE_SIZE);
            ASSERT_NE(pte, nullptr);
            EXPECT_EQ(*pte & _PAGE_RW, 0u) << c.depth;
        }
        EXPECT_TRUE(find_vm_area(fp)->flags & VM_FLUSH_RESET_PERMS);
        free_and_wait(fp);
    }
}

TEST_F(bpf_core, a_stack_deeper_than_512_bytes_gets_the_warning_run_function_and_enotsupp)
{
    // 513 is the first depth past the limit. 0xffffffff rounded up to a multiple of 32 wraps to 0
    // in 32 bits, so it would look like the smallest stack to a selection that rounds before it
    // compares.
    for (u32 depth : {513u, 1024u, 0xffffffffu}) {
        bpf_prog *fp = make_prog({MOV0(1), EXIT});
        ASSERT_NE(fp, nullptr);
        fp->aux->stack_depth = depth;
        // Starts at 0 here, so the error has to be written by the call.
        int err = 0;
        EXPECT_EQ(__bpf_prog_select_runtime(fp, &err), fp);
        EXPECT_EQ(err, -ENOTSUPP) << depth;
        EXPECT_EQ(err, -524);
        EXPECT_EQ(fp->bpf_func, __bpf_prog_ret0_warn);
        // After a refusal the pages stay writable. The record is still a whole one that the caller
        // owns and frees in the ordinary way.
        EXPECT_NE(*kernel_pte(fp) & _PAGE_RW, 0u) << "not locked";
        // The substitute run function reports its use: calling it returns 0 and raises exactly one
        // warning, which the capture counts.
        warn_capture w;
        EXPECT_EQ(fp->bpf_func(nullptr, fp->insnsi), 0u);
        EXPECT_EQ(w.traps, 1);
        free_and_wait(fp);
    }
}

TEST_F(bpf_core, a_run_function_set_elsewhere_is_kept_and_the_record_still_locked)
{
    bpf_prog *fp = make_prog({MOV0(7), EXIT});
    ASSERT_NE(fp, nullptr);
    // With a run function already present, the interpreter choice is skipped. A depth of 4096
    // would otherwise end in -ENOTSUPP, so err 0 together with the unchanged pointer proves the
    // skip, while the page lock must still happen.
    fp->bpf_func = __bpf_prog_ret1;
    fp->aux->stack_depth = 4096; // not looked at
    int err = 1;
    bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fp->bpf_func, __bpf_prog_ret1);
    EXPECT_EQ(*kernel_pte(fp) & _PAGE_RW, 0u);
    free_and_wait(fp);
}

TEST_F(bpf_core, selection_drops_the_unused_compiler_tables)
{
    bpf_prog *fp = make_prog({MOV0(1), EXIT});
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->flags & (BPF_PROG_JIT_REQUESTED | BPF_PROG_BLINDING_REQUESTED), 0);
    bpf_line_info linfo[2] = {{0, 1, 2, 3}, {1, 1, 2, 4}};
    // The line table is a local array, so it is taken out of aux again before the free; the
    // deferred work must not find a pointer into this stack.
    fp->aux->linfo = linfo;
    fp->aux->nr_linfo = 2;
    // kfunc_tab is heap memory of the kind a compiler would consume. As no compiler takes the
    // program, selection has to drop it and clear the pointer, and still succeed with the
    // interpreter.
    fp->aux->kfunc_tab = kzalloc(32, GFP_KERNEL);
    fp->flags |= BPF_PROG_JIT_REQUESTED; // as if a compiler had been asked for
    int err = 1;
    bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fp->aux->jited_linfo, nullptr);
    EXPECT_EQ(fp->aux->kfunc_tab, nullptr);
    EXPECT_EQ(fp->flags & BPF_PROG_JITED, 0);
    fp->aux->linfo = nullptr;
    free_and_wait(fp);
}

// The first program to reach the array becomes its owner with type 1, and the second one of type 2
// then fails with -EINVAL. The two list their maps in opposite order, so the check has to find the
// array in either position and pass over the map that holds no programs.
TEST_F(bpf_core, selection_checks_the_program_holding_maps_it_uses)
{
    test_map array, other_type;
    array.map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
    other_type.map.map_type = 1; // holds no programs: never checked
    bpf_prog *first = make_prog({MOV0(1), EXIT});
    bpf_prog *second = make_prog({MOV0(1), EXIT});
    ASSERT_TRUE(first && second);
    first->type = 1;
    second->type = 2;
    use_maps(first, {&array, &other_type});
    use_maps(second, {&other_type, &array});
    int err = 1;
    bpf_prog_select_runtime(first, &err);
    EXPECT_EQ(err, 0);
    ASSERT_NE(array.map.owner, nullptr);
    EXPECT_EQ(array.map.owner->type, 1u);
    EXPECT_EQ(other_type.map.owner, nullptr);
    bpf_prog_select_runtime(second, &err);
    EXPECT_EQ(err, -EINVAL);
    // Both programs hold a reference to the array, the refused one included, so the count goes
    // from 2 to 0 over these two frees. The owner record must disappear with the second.
    free_and_wait(first);
    free_and_wait(second);
    EXPECT_EQ(array.map.owner, nullptr) << "freed with the map's last reference";
}

// ---- map compatibility

TEST_F(bpf_core, a_map_accepts_programs_like_its_first_one)
{
    // Just two objects with different addresses. The compatibility check compares prototype
    // pointers, so their contents do not matter and the casts are not followed.
    static constexpr int proto_a = 0, proto_b = 0;
    auto *pa = reinterpret_cast<const bpf_func_proto *>(&proto_a);
    auto *pb = reinterpret_cast<const bpf_func_proto *>(&proto_b);
    struct prog_shape {
        u32 type;
        u16 flags;
        bool frags;
        u32 attach;
        const bpf_func_proto *proto;
        u32 dst_type;
    };
    // Each row differs from its owner in one property, so a wrong answer points at one comparison.
    // The rows also fix where a comparison applies: the attach type counts in a program array but
    // not in a DEVMAP_HASH, and the prototype counts for types 26 and 29 but not for their
    // neighbours 25 and 30.
    struct compat_case {
        const char *what;
        u32 map_type;
        prog_shape owner, prog;
        bool compatible;
    } cases[] = {
        {"same", BPF_MAP_TYPE_PROG_ARRAY, {1, 0, false, 0, pa, 0}, {1, 0, false, 0, pb, 0}, true},
        {"type", BPF_MAP_TYPE_PROG_ARRAY, {1, 0, false, 0, pa, 0}, {2, 0, false, 0, pa, 0}, false},
        {"jited", BPF_MAP_TYPE_PROG_ARRAY, {1, 0, false, 0, pa, 0}, {1, BPF_PROG_JITED, false, 0, pa, 0}, false},
        {"frags", BPF_MAP_TYPE_CPUMAP, {1, 0, false, 0, pa, 0}, {1, 0, true, 0, pa, 0}, false},
        {"sleepable", BPF_MAP_TYPE_DEVMAP, {1, 0, false, 0, pa, 0}, {1, BPF_PROG_SLEEPABLE, false, 0, pa, 0}, false},
        {"attach type in a program array", BPF_MAP_TYPE_PROG_ARRAY, {1, 0, false, 5, pa, 0}, {1, 0, false, 6, pa, 0}, false},
        {"attach type elsewhere", BPF_MAP_TYPE_DEVMAP_HASH, {1, 0, false, 5, pa, 0}, {1, 0, false, 6, pa, 0}, true},
        {"prototype, tracing", BPF_MAP_TYPE_PROG_ARRAY, {26, 0, false, 0, pa, 0}, {26, 0, false, 0, pb, 0}, false},
        {"prototype, security module", BPF_MAP_TYPE_PROG_ARRAY, {29, 0, false, 0, pa, 0}, {29, 0, false, 0, pb, 0}, false},
        {"prototype, type 25", BPF_MAP_TYPE_PROG_ARRAY, {25, 0, false, 0, pa, 0}, {25, 0, false, 0, pb, 0}, true},
        {"prototype, type 30", BPF_MAP_TYPE_PROG_ARRAY, {30, 0, false, 0, pa, 0}, {30, 0, false, 0, pb, 0}, true},
        {"an extension has its target's type", BPF_MAP_TYPE_PROG_ARRAY, {3, 0, false, 0, pa, 0},
         {BPF_PROG_TYPE_EXT, 0, false, 0, pb, 3}, true},
        {"an extension of another type", BPF_MAP_TYPE_PROG_ARRAY, {BPF_PROG_TYPE_EXT, 0, false, 0, pa, 4},
         {BPF_PROG_TYPE_EXT, 0, false, 0, pa, 3}, false},
        {"a probe override", BPF_MAP_TYPE_PROG_ARRAY, {1, 0, false, 0, pa, 0}, {1, BPF_PROG_KPROBE_OVERRIDE, false, 0, pa, 0}, false},
    };
    // Spreads a row over the record and its aux. saved_dst_prog_type matters for
    // BPF_PROG_TYPE_EXT: such a program with 3 there is treated as type 3, so it matches an owner
    // of plain type 3 but not an extension of type 4.
    auto shape = [](bpf_prog *fp, const prog_shape &s) {
        fp->type = s.type;
        fp->flags = s.flags;
        fp->expected_attach_type = s.attach;
        fp->aux->xdp_has_frags = s.frags;
        fp->aux->attach_func_proto = s.proto;
        fp->aux->saved_dst_prog_type = s.dst_type;
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bpf_map map{};
        map.map_type = c.map_type;
        bpf_prog *owner = make_prog({EXIT}), *prog = make_prog({EXIT});
        ASSERT_TRUE(owner && prog);
        shape(owner, c.owner);
        shape(prog, c.prog);
        // The map has no owner yet, so this call both accepts the program and records its
        // properties. It has to come before the check of prog, which would otherwise become the
        // owner itself.
        EXPECT_TRUE(bpf_prog_map_compatible(&map, owner)) << "the first program sets the owner";
        ASSERT_NE(map.owner, nullptr);
        EXPECT_EQ(bpf_prog_map_compatible(&map, prog), c.compatible);
        // Asking again with the owner's shape shows that the check in between, whether accepted or
        // refused, did not overwrite the recorded properties.
        EXPECT_TRUE(bpf_prog_map_compatible(&map, owner)) << "the owner is not changed";
        // The map is a local object that never goes through a map free, so the owner allocated by
        // the first check is released here.
        kfree(map.owner);
        free_and_wait(owner);
        free_and_wait(prog);
    }
    // A probe-overriding program is refused even as the first, and sets no owner.
    bpf_map map{};
    bpf_prog *fp = make_prog({EXIT});
    fp->flags = BPF_PROG_KPROBE_OVERRIDE;
    EXPECT_FALSE(__bpf_prog_map_compatible(&map, fp));
    EXPECT_EQ(map.owner, nullptr);
    free_and_wait(fp);
}

// ---- the digest

namespace {

// The host's sha256sum of the bytes, as 32 bytes.
std::vector<u8> host_sha256sum(const std::vector<u8> &bytes)
{
    char path[] = "/tmp/bpf_digest_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ::ssize_t(bytes.size()));
    close(fd);
    std::string cmd = std::string("sha256sum ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    char hex[65] = {};
    EXPECT_EQ(fscanf(p, "%64s", hex), 1);
    pclose(p);
    unlink(path);
    std::vector<u8> out;
    for (int i = 0; i < 32; i++)
        out.push_back(u8(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
    return out;
}

// The instructions as the console stores them: code, registers (destination in the high
// four bits), then offset and immediate most significant byte first.
void append_console_bytes(std::vector<u8> &out, u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    out.push_back(code);
    out.push_back(u8(dst << 4 | src));
    out.push_back(u8(u16(off) >> 8));
    out.push_back(u8(off));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(u8(u32(imm) >> shift));
}

} // namespace

TEST_F(bpf_core, the_digest_is_the_sha256_of_the_console_bytes_with_map_references_cleared)
{
    // imm_cleared marks the rows whose immediate counts as 0 in the digest. A map load clears both
    // its own immediate and the one in its second half, but the half with offset 1 keeps its 10,
    // because it is not recognised as the continuation.
    struct row {
        bpf_insn in;
        bool imm_cleared;
    };
    const row rows[] = {
        {insn(0xb7, 1, 0, 0, 0x12345678), false},
        {insn(0x18, 2, BPF_PSEUDO_MAP_FD, 0, 0x11223344), true}, // a map by descriptor
        {insn(0x00, 0, 0, 0, 0x55667788), true},
        {insn(0x18, 3, BPF_PSEUDO_MAP_VALUE, 0, -2), true}, // a map value
        {insn(0x00, 0, 0, 0, -3), true},
        {insn(0x18, 4, BPF_PSEUDO_MAP_FD, 0, 9), true},
        {insn(0x00, 0, 0, 1, 10), false}, // not a plain second half: kept
        {insn(0x18, 5, BPF_PSEUDO_FUNC, 0, 6), false}, // a function reference: kept
        {insn(0x00, 0, 0, 0, 7), false},
        {insn(0x18, 6, 0, 0, -100), false}, // a plain 64-bit constant
        {insn(0x00, 0, 0, 0, -200), false},
        {insn(0x6b, 10, 1, -8, 0), false},
        {insn(0x15, 1, 0, -1234, -99), false},
        {EXIT, false},
    };
    std::vector<bpf_insn> insns;
    std::vector<u8> console;
    for (auto &r : rows) {
        insns.push_back(r.in);
        append_console_bytes(console, r.in.code, r.in.dst_reg(), r.in.src_reg(), r.in.off, r.imm_cleared ? 0 : r.in.imm);
    }
    bpf_prog *fp = make_prog(insns);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
    std::vector<u8> want = host_sha256sum(console);
    EXPECT_EQ(std::vector<u8>(fp->digest, fp->digest + 32), want);
    // Other maps give the same digest; another constant does not.
    fp->insnsi[1].imm = 77;
    fp->insnsi[4].imm = 78;
    ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
    EXPECT_EQ(std::vector<u8>(fp->digest, fp->digest + 32), want);
    fp->insnsi[0].imm = 0x12345679;
    ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
    EXPECT_NE(std::vector<u8>(fp->digest, fp->digest + 32), want);
    // The clearing has to happen on a copy or while hashing. If it were done in place, the program
    // would lose its map references.
    EXPECT_EQ(fp->insnsi[1].imm, 77) << "the program itself is not changed";
    // No instructions: the digest of nothing.
    fp->len = 0;
    ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
    EXPECT_EQ(std::vector<u8>(fp->digest, fp->digest + 32), host_sha256sum({}));
    free_and_wait(fp);
}

// ---- patching and removal

namespace {

// The jump target of an instruction, or -1 for one that has none.
long target_of(const std::vector<bpf_insn> &p, size_t i)
{
    const bpf_insn &in = p[i];
    u8 cls = in.code & 7, op = in.code & 0xf0;
    if (in.code == 0x18 && in.src_reg() == BPF_PSEUDO_FUNC)
        return long(i) + in.imm + 1;
    if (cls != BPF_JMP && cls != BPF_JMP32)
        return -1;
    if (op == BPF_EXIT)
        return -1;
    if (op == BPF_CALL)
        return in.src_reg() == BPF_PSEUDO_CALL ? long(i) + in.imm + 1 : -1;
    if (in.code == 0x06)
        return long(i) + in.imm + 1;
    return long(i) + in.off + 1;
}

} // namespace

TEST_F(bpf_core, patching_one_instruction_with_three_moves_the_jumps_over_it)
{
    // 0: ja +5 (to 6, over 3)  ... 8: jne r1, 0, -8 (back to 1, over 3)
    std::vector<bpf_insn> prog = {
        insn(0x05, 0, 0, 5, 0),  MOV0(1),          insn(0x15, 1, 0, 0, 0), ADD0(3),
        insn(0x06, 0, 0, 0, 4),  insn(0x85, 0, 1, 0, -5), ADD0(6), ADD0(7), insn(0x55, 1, 0, -8, 0), EXIT,
    };
    // One entry before the patch, one on the patched instruction and two after it. Three
    // instructions for one shift what follows by 2, so 4 becomes 6 and 9 becomes 11, while 0 and 3
    // stay.
    bpf_line_info linfo[] = {{0, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}, {9, 0, 0, 0}};
    bpf_prog *fp = make_prog(prog);
    ASSERT_NE(fp, nullptr);
    fp->aux->linfo = linfo;
    fp->aux->nr_linfo = 4;
    const bpf_insn patch[] = {ADD0(30), ADD0(31), ADD0(32)};
    // On success the result replaces fp, which may have been freed by a move, so later code must
    // use np. On failure an error pointer comes back, and fp is still the caller's.
    bpf_prog *np = bpf_patch_insn_single(fp, 3, patch, 3);
    ASSERT_FALSE(IS_ERR(np));
    ASSERT_EQ(np->len, 12u);
    EXPECT_EQ(np->insnsi[0].off, 7) << "forward over the patch: +2";
    // The jump at 2 aims at index 3, where the patch begins, so its distance of 0 is right both
    // before and after. Jumps to the replaced instruction run the patch from its start.
    EXPECT_EQ(np->insnsi[2].off, 0) << "to the patched instruction: lands on the patch";
    EXPECT_EQ(np->insnsi[3].imm, 30);
    EXPECT_EQ(np->insnsi[5].imm, 32);
    EXPECT_EQ(np->insnsi[6].imm, 4) << "after the patch, forward: unchanged";
    // The call moved from 5 to 7 and still has to reach 1: 7 - 7 + 1 = 1. Likewise the jump moved
    // from 8 to 10 with -10, since 10 - 10 + 1 = 1.
    EXPECT_EQ(np->insnsi[7].imm, -7) << "a BPF-function call back over the patch: -2";
    EXPECT_EQ(np->insnsi[10].off, -10) << "backward over the patch: -2";
    EXPECT_EQ(np->insnsi[11].code, 0x95);
    EXPECT_EQ(linfo[0].insn_off, 0u);
    EXPECT_EQ(linfo[1].insn_off, 3u) << "the patched instruction's entry stays";
    EXPECT_EQ(linfo[2].insn_off, 6u);
    EXPECT_EQ(linfo[3].insn_off, 11u);
    // The program still runs the same way.
    EXPECT_EQ(np, fp) << "one page holds the longer program";
    // linfo is a local array, so the record must let go of it before the deferred free runs.
    np->aux->linfo = nullptr;
    free_and_wait(np);
}

TEST_F(bpf_core, patching_with_one_instruction_overwrites_it)
{
    bpf_prog *fp = make_prog({insn(0x05, 0, 0, 1, 0), MOV0(1), EXIT});
    ASSERT_NE(fp, nullptr);
    // Replacing one instruction by one shifts nothing, so the record is kept and the jump at 0
    // keeps its distance. The bad calls that follow, an index equal to len and a patch length of
    // 0, return -EINVAL and leave fp usable.
    const bpf_insn patch = MOV0(9);
    EXPECT_EQ(bpf_patch_insn_single(fp, 1, &patch, 1), fp);
    EXPECT_EQ(fp->len, 3u);
    EXPECT_EQ(fp->insnsi[1].imm, 9);
    EXPECT_EQ(fp->insnsi[0].off, 1);
    EXPECT_EQ(PTR_ERR(bpf_patch_insn_single(fp, 3, &patch, 1)), -EINVAL) << "past the end";
    EXPECT_EQ(PTR_ERR(bpf_patch_insn_single(fp, 0, &patch, 0)), -EINVAL) << "no instructions";
    free_and_wait(fp);
}

TEST_F(bpf_core, a_patch_that_outgrows_the_pages_moves_the_record)
{
    // 503 instructions fill one page after the header.
    std::vector<bpf_insn> prog(503, ADD0(1));
    prog[0] = insn(0x05, 0, 0, 501, 0);
    prog[502] = EXIT;
    bpf_prog *fp = make_prog(prog);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fp->pages, 1);
    bpf_prog_aux *aux = fp->aux;
    const bpf_insn patch[] = {ADD0(2), ADD0(3)};
    bpf_prog *np = bpf_patch_insn_single(fp, 100, patch, 2);
    ASSERT_FALSE(IS_ERR(np));
    EXPECT_NE(np, fp);
    EXPECT_EQ(np->pages, 2);
    EXPECT_EQ(np->aux, aux);
    EXPECT_EQ(aux->prog, np);
    EXPECT_EQ(np->len, 504u);
    // The first jump aimed at 502, the exit. One extra instruction at 100 puts the exit at 503, so
    // the distance grows from 501 to 502 although the jump was copied to another record.
    EXPECT_EQ(np->insnsi[0].off, 502);
    EXPECT_EQ(np->insnsi[503].code, 0x95);
    free_and_wait(np);
}

TEST_F(bpf_core, a_patch_whose_jump_would_leave_16_bits_is_refused_and_changes_nothing)
{
    // 32767 instructions with one jump across a patch at 100: from the first to the last, or
    // from the last but one back to the first.
    struct overflow_case {
        const char *what;
        bool forward;
        u32 n; // patch length
        long err;
        s16 off;
    } cases[] = {
        {"forward to 32767 fits", true, 3, 0, 32767},
        {"forward to 32768 overflows", true, 4, -ERANGE, 0},
        {"backward to -32768 fits", false, 3, 0, -32768},
        {"backward to -32769 overflows", false, 4, -ERANGE, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bpf_insn> prog(32767, ADD0(1));
        if (c.forward)
            prog[0] = insn(0x05, 0, 0, 32765, 0);
        else
            prog[32765] = insn(0x05, 0, 0, -32766, 0);
        prog[32766] = EXIT;
        bpf_prog *fp = make_prog(prog);
        ASSERT_NE(fp, nullptr);
        std::vector<bpf_insn> patch(c.n, ADD0(2));
        bpf_prog *np = bpf_patch_insn_single(fp, 100, patch.data(), c.n);
        if (c.err) {
            ASSERT_TRUE(IS_ERR(np));
            EXPECT_EQ(PTR_ERR(np), c.err);
            // The refusal must come before the first write. A jump adjusted halfway would leave a
            // program that is neither the old nor the new one, and the caller goes on owning it.
            EXPECT_TRUE(same_insns(insns_of(fp), prog)) << "the program is unchanged";
            free_and_wait(fp);
            continue;
        }
        ASSERT_FALSE(IS_ERR(np));
        EXPECT_EQ(np->len, 32767 + c.n - 1);
        // The forward jump sits before the patch and stays at index 0. The backward one sits
        // behind it and has itself moved up by n - 1.
        EXPECT_EQ(np->insnsi[c.forward ? 0 : 32765 + c.n - 1].off, c.off);
        free_and_wait(np);
    }
}

TEST_F(bpf_core, the_overflow_check_of_a_patched_last_instruction_reads_no_further)
{
    // Past the program, in the record's spare room, lies what would be a jump out of reach.
    std::vector<bpf_insn> prog(32767, ADD0(1));
    prog[32766] = EXIT;
    bpf_prog *fp = make_prog(prog);
    ASSERT_NE(fp, nullptr);
    // Makes sure that the slot at index 32767 lies inside the allocation. 32767 instructions need
    // 262208 bytes, just over 64 pages, so a 65th page supplies the spare room.
    ASSERT_GE(size_t(fp->pages) * PAGE_SIZE, bpf_prog_size(32768));
    // This slot is past len and so is not part of the program. Moved by one, its jump would need
    // -32769, so a check that runs one instruction too far would answer -ERANGE instead of
    // patching.
    fp->insnsi[32767] = insn(0x05, 0, 0, -32768, 0);
    const bpf_insn patch[] = {ADD0(2), EXIT};
    bpf_prog *np = bpf_patch_insn_single(fp, 32766, patch, 2);
    ASSERT_FALSE(IS_ERR(np)) << PTR_ERR(np);
    EXPECT_EQ(np->len, 32768u);
    EXPECT_EQ(np->insnsi[32766].imm, 2);
    EXPECT_EQ(np->insnsi[32767].code, 0x95);
    free_and_wait(np);
}

TEST_F(bpf_core, removing_instructions_moves_the_jumps_over_them)
{
    // 0: ja +5 (to 6)  1: mov  2,3,4: removed  5: add  6: jeq -6 (to 1)  7: exit
    bpf_prog *fp = make_prog({insn(0x05, 0, 0, 5, 0), MOV0(1), ADD0(2), ADD0(3), ADD0(4), ADD0(5),
                              insn(0x15, 0, 0, -6, 0), insn(0x06, 0, 0, 0, -8), EXIT});
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(bpf_remove_insns(fp, 2, 3), 0);
    ASSERT_EQ(fp->len, 6u);
    EXPECT_EQ(fp->insnsi[0].off, 2);
    EXPECT_EQ(fp->insnsi[2].imm, 5);
    EXPECT_EQ(fp->insnsi[3].off, -3);
    EXPECT_EQ(fp->insnsi[4].imm, -5) << "the 32-bit jump to 0";
    EXPECT_EQ(fp->insnsi[5].code, 0x95);
    warn_capture w;
    // Start 4 and count 3 end at 7, past the 6 instructions left. The call must refuse the range
    // with one warning and leave the length alone.
    EXPECT_EQ(bpf_remove_insns(fp, 4, 3), -EINVAL);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(fp->len, 6u);
    free_and_wait(fp);
}

namespace {

// A random program of n instructions whose jumps land on real instructions (not on the
// second half of a 64-bit immediate load): helper calls and exits without targets, and
// targets held in off (conditional and plain jumps), imm (the 32-bit jump, BPF-function
// calls, function references).
std::vector<bpf_insn> random_program(std::mt19937 &rng, size_t n, std::vector<bool> &second_half)
{
    std::vector<bpf_insn> p;
    second_half.assign(n, false);
    while (p.size() < n) {
        unsigned kind = rng() % 10;
        // A 64-bit load takes two slots. If one slot is left, kind 0 drops to the next branch and
        // becomes a 0x56 jump, so the program has exactly n instructions.
        if (kind == 0 && p.size() + 2 <= n) {
            p.push_back(insn(0x18, 1, BPF_PSEUDO_FUNC, 0, 0));
            p.push_back(insn(0, 0, 0, 0, 0));
            second_half[p.size() - 1] = true;
        } else if (kind < 6) {
            p.push_back(insn(kind == 1 ? 0x05 : kind == 2 ? 0x06 : kind == 3 ? 0x85 : kind == 4 ? 0x1d : 0x56,
                             1, kind == 3 ? BPF_PSEUDO_CALL : 2, 0, 0));
        } else if (kind == 6) {
            p.push_back(insn(0x85, 0, 0, 0, 5)); // a helper call: no target
        } else if (kind == 7) {
            p.push_back(EXIT);
        } else {
            p.push_back(ADD0(s32(rng() % 1000)));
        }
    }
    for (size_t i = 0; i < n; i++) {
        // Distances are still 0 at this point, so target_of answers i + 1 for anything that jumps
        // and -1 for the rest.
        bool has_target = target_of(p, i) >= 0;
        if (!has_target)
            continue;
        size_t t;
        // Index 0 is never a second half, so this loop ends. The target may be the jump itself,
        // which gives a distance of -1.
        do
            t = rng() % n;
        while (second_half[t]);
        long rel = long(t) - long(i) - 1;
        bool in_imm = p[i].code == 0x18 || p[i].code == 0x06 || p[i].code == 0x85;
        if (in_imm)
            p[i].imm = s32(rel);
        else
            p[i].off = s16(rel);
    }
    return p;
}

// Checks that every jump of the old program, seen at its new place, lands on its old
// target's new place.  where(i) is the new index of old instruction i (-1: not kept), land(t)
// the new instruction a jump to old instruction t must reach.
std::string check_targets(const std::vector<bpf_insn> &oldp, const std::vector<bpf_insn> &newp,
                          const std::function<long(long)> &where, const std::function<long(long)> &land)
{
    for (size_t i = 0; i < oldp.size(); i++) {
        long t = target_of(oldp, i);
        long ni = where(long(i));
        if (t < 0 || ni < 0)
            continue;
        long want = land(t);
        long got = target_of(newp, size_t(ni));
        if (got != want)
            return "old " + std::to_string(i) + " -> " + std::to_string(t) + ": new " + std::to_string(ni) + " -> " +
                   std::to_string(got) + ", want " + std::to_string(want);
    }
    return "";
}

} // namespace

TEST_F(bpf_core, random_programs_keep_every_jump_on_its_instruction_through_patches_and_removals)
{
    // The seed is fixed and mt19937 gives the same sequence everywhere, so the step printed with a
    // failure is enough to reproduce it.
    const unsigned seed = 0xb9f117;
    std::mt19937 rng(seed);
    for (int step = 0; step < 400; step++) {
        size_t n = 4 + rng() % 120;
        std::vector<bool> second_half;
        std::vector<bpf_insn> oldp = random_program(rng, n, second_half);
        bpf_prog *fp = make_prog(oldp);
        ASSERT_NE(fp, nullptr);
        std::string fault;
        if (step % 2 == 0) {
            // Patch an instruction that is neither half of a 64-bit load.
            size_t p;
            // Replacing one half of a 64-bit load would leave the other half without its partner,
            // so both halves are avoided.
            do
                p = rng() % n;
            while (oldp[p].code == 0x18 || second_half[p]);
            u32 len = 1 + rng() % 6;
            std::vector<bpf_insn> patch;
            for (u32 k = 0; k < len; k++)
                patch.push_back(ADD0(s32(100 + k)));
            if (len > 1)
                patch[0] = insn(0x05, 0, 0, s16(len - 2), 0); // a jump inside the patch, to its last
            // The patch's own jump of len - 2 goes from its first instruction to its last. It must
            // come through unadjusted, because its distance is already right inside the patch.
            bpf_prog *np = bpf_patch_insn_single(fp, u32(p), patch.data(), len);
            ASSERT_FALSE(IS_ERR(np));
            fp = np;
            std::vector<bpf_insn> newp = insns_of(fp);
            // The replaced instruction's own jumps are gone; jumps to it reach the patch.
            fault = check_targets(
                oldp, newp, [&](long j) { return j == long(p) ? -1 : j < long(p) ? j : j + long(len) - 1; },
                [&](long j) { return j <= long(p) ? j : j + long(len) - 1; });
            if (fault.empty() && len > 1 && target_of(newp, p) != long(p + len - 1))
                fault = "the patch's own jump moved";
            if (fault.empty() && newp.size() != n + len - 1)
                fault = "length " + std::to_string(newp.size());
        } else {
            // Remove a range that no remaining jump targets and that splits no 64-bit load.
            size_t p, c;
            bool ok;
            int tries = 0;
            do {
                // Draws a start and a length of 1 to 8 that stays inside the program. The range
                // may neither begin on a second half nor end just before one.
                p = rng() % n;
                c = 1 + rng() % std::min<size_t>(8, n - p);
                ok = !second_half[p] && (p + c == n || !second_half[p + c]);
                for (size_t i = 0; ok && i < n; i++) {
                    long t = target_of(oldp, i);
                    // Jumps inside the range disappear with it, so they may point where they like.
                    // A remaining jump into the range would have no new target to compare with.
                    if ((i < p || i >= p + c) && t >= long(p) && t < long(p + c))
                        ok = false;
                }
            } while (!ok && ++tries < 1000);
            // Some programs have no usable range, so after 1000 failed draws the step is dropped.
            // The record must still be freed here, as continue passes the free at the end.
            if (!ok) {
                free_and_wait(fp);
                continue;
            }
            ASSERT_EQ(bpf_remove_insns(fp, u32(p), u32(c)), 0);
            std::vector<bpf_insn> newp = insns_of(fp);
            // Unlike a patch, a removal keeps the record in place and returns a plain code, so fp
            // stays valid. One mapping serves for sources and targets, because no kept jump aims
            // into the gap.
            auto moved = [&](long j) { return j < long(p) ? j : j >= long(p + c) ? j - long(c) : -1; };
            fault = check_targets(oldp, newp, moved, moved);
            if (fault.empty() && newp.size() != n - c)
                fault = "length " + std::to_string(newp.size());
        }
        ASSERT_EQ(fault, "") << "seed " << seed << " step " << step;
        free_and_wait(fp);
    }
}

TEST_F(bpf_core, line_addresses_for_a_compiler_start_where_the_instruction_before_ends)
{
    bpf_prog *fp = make_prog({MOV0(1), ADD0(1), ADD0(2), EXIT});
    ASSERT_NE(fp, nullptr);
    // Offsets are relative to the first entry's 10, so they mean instructions 0, 1, 3 and 4.
    // Instruction 3 starts where instruction 2 ends, giving code + 16, and 4 is not below the
    // length of 4, so its slot stays null.
    bpf_line_info linfo[] = {{10, 0, 0, 0}, {11, 0, 0, 0}, {13, 0, 0, 0}, {14, 0, 0, 0}};
    void *jited[4] = {};
    u8 code[64];
    // Used just as a base address for the computed pointers; nothing in it is run. The tables and
    // bpf_func point into this stack frame, so they are cleared before the record is freed.
    fp->bpf_func = reinterpret_cast<bpf_func_t>(code);
    fp->aux->linfo = linfo;
    fp->aux->nr_linfo = 4;
    fp->aux->jited_linfo = jited;
    const u32 ends[] = {4, 12, 16, 20}; // machine-code end of each instruction
    bpf_prog_fill_jited_linfo(fp, ends);
    EXPECT_EQ(jited[0], code);
    EXPECT_EQ(jited[1], code + 4);
    EXPECT_EQ(jited[2], code + 16);
    EXPECT_EQ(jited[3], nullptr) << "past the program";
    fp->aux->linfo = nullptr;
    fp->aux->jited_linfo = nullptr;
    fp->bpf_func = nullptr;
    free_and_wait(fp);
}

// ---- program arrays

namespace {

// Four programs with the ids 11 to 14, freed when the object leaves its scope. The arrays store
// bare pointers to them, so a test frees its arrays and calls rcu_barrier before that point.
struct array_progs {
    bpf_prog *p[4];
    array_progs()
    {
        for (int i = 0; i < 4; i++) {
            p[i] = make_prog({EXIT});
            p[i]->aux->id = u32(11 + i);
        }
    }
    ~array_progs()
    {
        for (bpf_prog *fp : p)
            free_and_wait(fp);
    }
};

bpf_prog_array *array_of(std::initializer_list<std::pair<bpf_prog *, unsigned long long>> items)
{
    // The allocation adds a terminating entry with a null program behind the requested ones and
    // starts out zeroed, so filling the given items is enough to make a valid array.
    bpf_prog_array *a = bpf_prog_array_alloc(u32(items.size()), GFP_KERNEL);
    int i = 0;
    for (auto &it : items) {
        a->items[i].prog = it.first;
        a->items[i].bpf_cookie = it.second;
        i++;
    }
    return a;
}

// Stops at the null program that ends an array. Dummies are real pointers and would be listed, so
// comparing with an expected list also shows whether they were left out.
std::vector<std::pair<bpf_prog *, unsigned long long>> items_of(bpf_prog_array *a)
{
    std::vector<std::pair<bpf_prog *, unsigned long long>> v;
    for (bpf_prog_array_item *it = a->items; it->prog; it++)
        v.push_back({it->prog, it->bpf_cookie});
    return v;
}

} // namespace

TEST_F(bpf_core, arrays_of_no_programs_are_the_one_shared_empty_array)
{
    bpf_prog_array *e = bpf_prog_array_alloc(0, GFP_KERNEL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bpf_prog_array_alloc(0, GFP_KERNEL), e);
    EXPECT_EQ(e->items[0].prog, nullptr);
    EXPECT_EQ(bpf_prog_array_length(e), 0);
    EXPECT_TRUE(bpf_prog_array_is_empty(e));
    // The shared array must survive being freed by either function, and a null array is accepted
    // too. The barrier waits for pending callbacks, so a wrongly queued free would have happened
    // before the entry is read again.
    bpf_prog_array_free(e);
    bpf_prog_array_free(nullptr);
    bpf_prog_array_free_sleepable(e);
    rcu_barrier();
    EXPECT_EQ(e->items[0].prog, nullptr) << "never freed";
    EXPECT_EQ(bpf_prog_array_alloc(0xffffffffu, GFP_KERNEL), nullptr) << "the size overflows";
    bpf_prog_array *a = bpf_prog_array_alloc(3, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    // Three items need four entries of 16 bytes because of the terminator, plus 8 bytes of header.
    EXPECT_GE(ksize(a), 8u + 16 * 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a->items[i].prog, nullptr);
    bpf_prog_array_free(a);
    rcu_barrier();
}

TEST_F(bpf_core, copying_an_array_excludes_and_includes_programs_with_their_cookies_in_order)
{
    array_progs g;
    bpf_prog *A = g.p[0], *B = g.p[1], *C = g.p[2], *D = &dummy_bpf_prog;
    using items = std::vector<std::pair<bpf_prog *, unsigned long long>>;
    struct copy_case {
        const char *what;
        bpf_prog_array *old;
        bpf_prog *exclude, *include;
        int err;
        bool null_result;
        items want;
    } cases[] = {
        {"into no array", nullptr, nullptr, A, 0, false, {{A, 7}}},
        {"exclude and include", array_of({{A, 1}, {B, 2}}), A, C, 0, false, {{B, 2}, {C, 7}}},
        {"dummies are not carried", array_of({{A, 1}, {D, 0}, {B, 2}}), nullptr, C, 0, false, {{A, 1}, {B, 2}, {C, 7}}},
        {"include present", array_of({{A, 1}, {B, 2}}), nullptr, B, -EEXIST, false, {}},
        {"exclude absent", array_of({{A, 1}, {B, 2}}), C, nullptr, -ENOENT, false, {}},
        {"exclude from no array", nullptr, A, nullptr, -ENOENT, false, {}},
        {"only dummies", array_of({{D, 0}, {D, 0}}), nullptr, nullptr, 0, true, {}},
        {"the last excluded", array_of({{A, 1}}), A, nullptr, 0, true, {}},
        {"the included moves to the end", array_of({{A, 1}, {B, 2}}), A, A, 0, false, {{B, 2}, {A, 7}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An address that no allocation returns. It tells a result that was never written from a
        // null one, which is a valid answer when no programs remain.
        bpf_prog_array *out = reinterpret_cast<bpf_prog_array *>(uintptr_t(1));
        EXPECT_EQ(bpf_prog_array_copy(c.old, c.exclude, c.include, 7, &out), c.err);
        if (!c.err) {
            if (c.null_result) {
                EXPECT_EQ(out, nullptr);
            } else {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(items_of(out), c.want);
                bpf_prog_array_free(out);
            }
        } else {
            EXPECT_EQ(out, reinterpret_cast<bpf_prog_array *>(uintptr_t(1))) << "no result on failure";
        }
        bpf_prog_array_free(c.old);
    }
    // Waits until the freed arrays are really gone. The programs they point to are freed after
    // this, when g is destroyed.
    rcu_barrier();
}

TEST_F(bpf_core, in_place_updates_count_real_programs_and_deletions_leave_the_dummy)
{
    array_progs g;
    bpf_prog *A = g.p[0], *B = g.p[1], *C = g.p[2], *D = &dummy_bpf_prog;
    bpf_prog_array *one = array_of({{A, 0}});
    EXPECT_EQ(bpf_prog_array_update_at(one, 1, B), -ENOENT);
    EXPECT_EQ(bpf_prog_array_update_at(one, -1, B), -EINVAL);
    EXPECT_EQ(bpf_prog_array_update_at(one, 0, B), 0);
    EXPECT_EQ(one->items[0].prog, B);

    bpf_prog_array *a = array_of({{D, 0}, {A, 1}, {B, 2}, {A, 3}});
    // The array has four slots but a length of 3, because the dummy in slot 0 is not counted.
    // Indexes in the calls below skip dummies in the same way.
    EXPECT_EQ(bpf_prog_array_length(a), 3);
    EXPECT_EQ(bpf_prog_array_update_at(a, 1, C), 0);
    EXPECT_EQ(a->items[2].prog, C) << "index 1 is the second real program";
    EXPECT_EQ(bpf_prog_array_delete_safe_at(a, 0), 0);
    EXPECT_EQ(a->items[1].prog, D);
    EXPECT_EQ(a->items[3].prog, A);
    // The slots now hold dummy, dummy, C and A. Just two real programs are left, so index 2 no
    // longer exists although slot 2 is filled.
    EXPECT_EQ(bpf_prog_array_delete_safe_at(a, 2), -ENOENT);
    bpf_prog_array_delete_safe(a, A);
    EXPECT_EQ(a->items[3].prog, D);
    EXPECT_EQ(bpf_prog_array_length(a), 1);
    EXPECT_FALSE(bpf_prog_array_is_empty(a));
    // Deleting never shortens the array: it still has four slots, now filled with dummies.
    // Emptiness is therefore decided by looking for a real program, not at the first slot alone.
    bpf_prog_array_delete_safe(a, C);
    EXPECT_TRUE(bpf_prog_array_is_empty(a));
    EXPECT_EQ(bpf_prog_array_length(a), 0);
    bpf_prog_array_free(one);
    bpf_prog_array_free(a);
    rcu_barrier();
}

TEST_F(bpf_core, program_ids_go_to_user_memory_and_to_kernel_buffers)
{
    array_progs g;
    bpf_prog *A = g.p[0], *B = g.p[1], *C = g.p[2], *D = &dummy_bpf_prog;
    bpf_prog_array *a = array_of({{A, 0}, {D, 0}, {B, 0}, {C, 0}, {D, 0}});
    struct user_case {
        u32 cnt;
        int err;
        std::vector<u32> ids;
    } cases[] = {
        {3, 0, {11, 12, 13}},
        {4, 0, {11, 12, 13, 0}},
        {2, -ENOSPC, {11, 12}},
        {0, -ENOSPC, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cnt);
        // The fill pattern marks the untouched words. Eight words are checked for at most four
        // requested, so a write past cnt would show.
        std::vector<u32> fill(8, 0xeeeeeeee);
        void *ubuf = test_user::place(fill.data(), fill.size() * 4);
        EXPECT_EQ(bpf_prog_array_copy_to_user(a, static_cast<u32 *>(ubuf), c.cnt), c.err);
        std::string back = test_user::read(ubuf, 32);
        std::vector<u32> got(8);
        memcpy(got.data(), back.data(), 32);
        for (size_t i = 0; i < 8; i++)
            EXPECT_EQ(got[i], i < c.ids.size() ? c.ids[i] : 0xeeeeeeeeu) << i;
    }
    EXPECT_EQ(bpf_prog_array_copy_to_user(a, static_cast<u32 *>(test_user::unmapped()), 3), -EFAULT);
    // 0x40000000 ids of 4 bytes make 4 GiB. The same unmapped address gives -ENOMEM here and
    // -EFAULT above, so the temporary buffer is allocated before user memory is touched.
    EXPECT_EQ(bpf_prog_array_copy_to_user(a, static_cast<u32 *>(test_user::unmapped()), 0x40000000), -ENOMEM);
    bpf_prog_array *e = bpf_prog_array_alloc(0, GFP_KERNEL);
    void *ubuf = test_user::place(nullptr, 8);
    EXPECT_EQ(bpf_prog_array_copy_to_user(e, static_cast<u32 *>(ubuf), 2), 0);

    u32 ids[4] = {}, cnt = 99;
    EXPECT_EQ(bpf_prog_array_copy_info(nullptr, ids, 4, &cnt), 0);
    EXPECT_EQ(cnt, 0u);
    // A room of 0 is a query for the count and succeeds, unlike the user copy, which answers
    // -ENOSPC. With room for two, the ids that fit are stored and -ENOSPC tells that there were
    // more.
    EXPECT_EQ(bpf_prog_array_copy_info(a, ids, 0, &cnt), 0);
    EXPECT_EQ(cnt, 3u);
    EXPECT_EQ(ids[0], 0u) << "only counted";
    EXPECT_EQ(bpf_prog_array_copy_info(a, ids, 2, &cnt), -ENOSPC);
    EXPECT_EQ(ids[0], 11u);
    EXPECT_EQ(ids[1], 12u);
    EXPECT_EQ(ids[2], 0u);
    EXPECT_EQ(bpf_prog_array_copy_info(a, ids, 4, &cnt), 0);
    EXPECT_EQ(ids[2], 13u);
    bpf_prog_array_free(a);
    rcu_barrier();
}

// ---- packet access, helpers, loop budget, stubs

TEST_F(bpf_core, negative_offsets_reach_the_network_and_link_layer_headers_within_the_packet)
{
    // Left uninitialised on purpose of the checks: only addresses inside it are compared, the
    // bytes are not read.
    u8 area[64];
    skbuff skb = {.len = 40, .data_len = 0, .network_header = 14, .mac_header = 0, .tail = area + 40, .end = area + 64,
                  .head = area, .data = area};
    // The end of the access must not pass the tail at 40. From the network header at 14, offset 22
    // with 4 bytes ends at 40 and passes, while 23 ends at 41 and fails. Zero bytes at 40 are
    // allowed. SKF_NET_OFF - 1 falls into the link-layer range but far behind the packet, and
    // offsets below SKF_LL_OFF belong to neither.
    struct neg_case {
        int k;
        unsigned size;
        long at; // from the head, -1 for none
    } cases[] = {
        {SKF_NET_OFF, 4, 14},       {SKF_NET_OFF + 22, 4, 36},  {SKF_NET_OFF + 23, 4, -1},
        {SKF_NET_OFF + 26, 0, 40},  {-1, 1, -1},                {SKF_LL_OFF + 2, 2, 2},
        {SKF_LL_OFF, 40, 0},        {SKF_LL_OFF, 41, -1},       {SKF_NET_OFF - 1, 1, -1},
        {SKF_LL_OFF - 1, 1, -1},    {-0x7fffffff - 1, 1, -1},   {0x7fffffff, 1, -1},
    };
    for (auto &c : cases) {
        void *p = bpf_internal_load_pointer_neg_helper(&skb, c.k, c.size);
        EXPECT_EQ(p, c.at < 0 ? nullptr : area + c.at) << c.k << " " << c.size;
    }
    // With the link-layer header unset there is no base to add the offset to, so that range must
    // give null. The network range does not depend on it and goes on working.
    skb.mac_header = SKB_HEADER_UNSET;
    EXPECT_EQ(bpf_internal_load_pointer_neg_helper(&skb, SKF_LL_OFF + 2, 2), nullptr) << "no link-layer header";
    EXPECT_EQ(bpf_internal_load_pointer_neg_helper(&skb, SKF_NET_OFF, 2), area + 14);
}

TEST_F(bpf_core, programs_call_the_cpu_id_and_random_helpers)
{
    // Called twice to show that repeating the initialisation does no harm.
    bpf_user_rnd_init_once();
    bpf_user_rnd_init_once();
    // A helper call stores the function's distance from __bpf_call_base in the 32-bit immediate,
    // and the interpreter adds the base again when it runs the call.
    auto rel = [](bpf_helper_t f) {
        return s32(reinterpret_cast<intptr_t>(f) - reinterpret_cast<intptr_t>(&__bpf_call_base));
    };
    // R6 = cpu id; R7 = rnd; R8 = rnd; R0 = R6 + (R7 != R8); exit.
    bpf_prog *fp = make_prog({
        insn(0x85, 0, 0, 0, rel(bpf_get_raw_cpu_id)), insn(0xbf, 6, 0, 0, 0),
        insn(0x85, 0, 0, 0, rel(bpf_user_rnd_u32)),   insn(0xbf, 7, 0, 0, 0),
        insn(0x85, 0, 0, 0, rel(bpf_user_rnd_u32)),   insn(0xbf, 8, 0, 0, 0),
        insn(0xbf, 0, 6, 0, 0),                       insn(0x1d, 7, 8, 1, 0),
        ADD0(1),                                      EXIT,
    });
    ASSERT_NE(fp, nullptr);
    int err = 1;
    bpf_prog_select_runtime(fp, &err);
    ASSERT_EQ(err, 0);
    int differ = 0;
    for (int i = 0; i < 8; i++)
        differ += int(fp->bpf_func(nullptr, fp->insnsi));
    // Each run adds 1 when the two draws differ, so 7 leaves room for one chance match in eight
    // runs. The upper bound covers the cpu id: any other than 0 would be added in each run and
    // push the sum past 8.
    EXPECT_GE(differ, 7) << "cpu id 0, and two draws almost never equal";
    EXPECT_LE(differ, 8);
    EXPECT_EQ(bpf_get_raw_cpu_id(1, 2, 3, 4, 5), 0u);
    free_and_wait(fp);
}

TEST_F(bpf_core, the_loop_budget_lasts_a_quarter_second_from_its_first_check)
{
    // A stamp of 0 means that no check has been made yet. The delay gets the clock off 0, so the
    // first real stamp cannot be mistaken for that state.
    udelay(1000); // a clock that has started
    bpf_timed_may_goto t = {};
    EXPECT_EQ(bpf_check_timed_may_goto(&t), 0xffffu);
    EXPECT_NE(t.timestamp, 0u) << "the first check sets the stamp";
    u64 stamp = t.timestamp;
    EXPECT_LE(stamp, ktime_get_mono_fast_ns());
    EXPECT_EQ(bpf_check_timed_may_goto(&t), 0xffffu);
    EXPECT_EQ(t.timestamp, stamp) << "kept by later checks";
    struct age_case {
        // The check reads the clock again after the stamp is set, so the age it sees is a little
        // larger than the one given. 249 ms leaves 1 ms for that, and exactly 250 ms is already
        // over.
        u64 age_ns;
        u64 budget;
    } cases[] = {{0, 0xffff}, {249000000, 0xffff}, {250000000, 0}, {251000000, 0}, {10000000000ull, 0}};
    for (auto &c : cases) {
        // Soon after boot, subtracting 10 seconds can wrap below zero. The arithmetic is unsigned,
        // so a later difference from the clock still comes to 10 seconds.
        t.timestamp = ktime_get_mono_fast_ns() - c.age_ns;
        EXPECT_EQ(bpf_check_timed_may_goto(&t), c.budget) << c.age_ns;
    }
}

TEST_F(bpf_core, without_a_compiler_every_capability_is_absent)
{
    bpf_prog *fp = make_prog({EXIT});
    ASSERT_NE(fp, nullptr);
    // The same record comes back unchanged, and flags still 0 afterwards shows that neither call
    // marked it as compiled. Callers then fall back to the interpreter.
    EXPECT_EQ(bpf_int_jit_compile(fp), fp);
    bpf_jit_compile(fp);
    EXPECT_EQ(fp->flags, 0);
    // A table of function pointers with one signature, so a further capability query without
    // arguments can be checked by adding its name. Those that take arguments are checked one by
    // one below.
    bool (*const absent[])() = {
        bpf_jit_needs_zext,           bpf_jit_bypass_spec_v1,         bpf_jit_bypass_spec_v4,
        bpf_jit_supports_subprog_tailcalls, bpf_jit_supports_percpu_insn, bpf_jit_supports_kfunc_call,
        bpf_jit_supports_far_kfunc_call, bpf_jit_supports_arena,      bpf_jit_supports_fsession,
        bpf_jit_supports_ptr_xchg,    bpf_jit_supports_exceptions,    bpf_jit_supports_private_stack,
        bpf_jit_supports_timed_may_goto,
    };
    for (auto f : absent)
        EXPECT_FALSE(f());
    EXPECT_FALSE(bpf_jit_inlines_helper_call(1));
    EXPECT_FALSE(bpf_jit_supports_insn(fp->insnsi, false));
    EXPECT_EQ(bpf_arch_uaddress_limit(), 0u);
    EXPECT_EQ(arch_bpf_timed_may_goto(), 0u);
    EXPECT_EQ(bpf_arena_get_user_vm_start(nullptr), 0u);
    EXPECT_EQ(bpf_arena_get_kern_vm_start(nullptr), 0u);
    EXPECT_EQ(bpf_arch_text_poke(nullptr, 0, 0, nullptr, nullptr), -524);
    EXPECT_EQ(PTR_ERR(bpf_arch_text_copy(nullptr, nullptr, 4)), -524);
    EXPECT_EQ(bpf_arch_text_invalidate(nullptr, 4), -524);
    // The function returns u64, so the error arrives as the 64-bit pattern of -524. The constant
    // is widened as signed first to give the same bits.
    EXPECT_EQ(bpf_event_output(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), u64(-524ll));
    EXPECT_EQ(bpf_get_trace_printk_proto(), nullptr);
    EXPECT_EQ(bpf_get_trace_vprintk_proto(), nullptr);
    EXPECT_EQ(bpf_get_perf_event_read_value_proto(), nullptr);
    free_and_wait(fp);
}
