// The kernel symbol table on the console: every symbol of the image's own table is printed as
// %pS of its address ("ksym ADDRESS NAME+0x0/0xSIZE"), so that the system test can compare the
// table with the image file's symbols; each name found by address is found again by name at
// an address with that name; and the edge forms print one line each.
#include "image_test.h"

#include <asm/reg.h>
#include <asm/time.h>

#include <vorel/errno.h>
#include <vorel/kallsyms.h>
#include <vorel/sections.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/vsprintf_internal.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

struct walk_state {
    int count;
    int failed;
    unsigned long last;
};

int print_symbol(void *data, const char *name, unsigned long addr)
{
    auto *w = static_cast<walk_state *>(data);
    w->count++;
    w->last = addr;
    // Aliases print under the first of them: print each address once.
    static unsigned long previous;
    if (w->count > 1 && addr == previous)
        return 0;
    previous = addr;
    printk("ksym %08lx %pS\n", addr, reinterpret_cast<void *>(addr));
    // By name: the symbol number range of that name holds one at this address.
    char found[KSYM_NAME_LEN];
    if (lookup_symbol_name(addr, found) || kallsyms_lookup_name(found) == 0) {
        printk(KERN_ERR "image-test: kallsyms: %08lx does not round-trip\n", addr);
        w->failed++;
        return 0;
    }
    struct match {
        unsigned long want;
        bool seen;
    } m = {addr, false};
    kallsyms_on_each_match_symbol(
        [](void *d, unsigned long a) {
            auto *mm = static_cast<match *>(d);
            mm->seen |= a == mm->want;
            return 0;
        },
        found, &m);
    if (!m.seen) {
        printk(KERN_ERR "image-test: kallsyms: %s not found by name at %08lx\n", found, addr);
        w->failed++;
    }
    return 0;
}

noinline void ks_caller_mark() { barrier(); }

} // namespace

IMAGE_TEST(kallsyms)
{
    walk_state w = {};
    kallsyms_on_each_symbol(print_symbol, &w);
    IMAGE_CHECK(w.failed == 0);
    IMAGE_CHECK(w.count == int(kallsyms_num_syms));
    printk("image-test: kallsyms: %d symbols\n", w.count);

    char buf[KSYM_SYMBOL_LEN];
    // The last symbol reaches to the end of text.
    unsigned long last_text = 0;
    for (u32 i = 0; i < kallsyms_num_syms; i++)
        if (is_kernel_core_text(kallsyms_sym_address(int(i))))
            last_text = kallsyms_sym_address(int(i));
    unsigned long size, offset;
    IMAGE_CHECK(kallsyms_lookup_size_offset(reinterpret_cast<unsigned long>(_etext) - 1, &size, &offset));
    IMAGE_CHECK(last_text + size == reinterpret_cast<unsigned long>(_etext));
    printk("image-test: kallsyms: last text symbol %08lx size %#lx\n", last_text, size);
    // Outside every text range: the address itself.
    sprint_symbol(buf, 0x1234);
    printk("image-test: kallsyms: outside %s\n", buf);
    IMAGE_CHECK(kallsyms_lookup_name("") == 0);
    IMAGE_CHECK(kallsyms_lookup_name("no_such_symbol_in_the_image") == 0);
    unsigned int s, e;
    IMAGE_CHECK(kallsyms_lookup_names("no_such_symbol_in_the_image", &s, &e) == -ESRCH);
    // A return address just past a function ending in a call is named after that function.
    unsigned long next = reinterpret_cast<unsigned long>(ks_caller_mark);
    kallsyms_lookup_size_offset(next, &size, &offset);
    sprint_backtrace(buf, next + size);
    char plain[KSYM_SYMBOL_LEN];
    sprint_symbol(plain, next + size);
    printk("image-test: kallsyms: end of %ps: backtrace %s, symbol %s\n", reinterpret_cast<void *>(next), buf, plain);
    snprintf(buf, sizeof(buf), "%ps", reinterpret_cast<void *>(next));
    IMAGE_CHECK(kallsyms_lookup_name(buf) == next);

    return 0;
}

} // namespace vorel

// The lookups' cost on the console: address to symbol (sprint_symbol over addresses spread
// through the text) and name to address (kallsyms_lookup_name of names spread through the
// table), in guest instructions per lookup and lookups a second of console time.  Not a test:
// make bench prints the figures.
namespace vorel {

namespace {

void ks_bench_report(const char *what, u64 ticks, unsigned long n)
{
    u64 instructions = ticks * sim::cpu_table.instructions_per_tick;
    unsigned long per = static_cast<unsigned long>(instructions / n);
    unsigned long rate = ticks ? static_cast<unsigned long>(u64(n) * tb_ticks_per_sec / ticks) : 0;
    printk(KERN_INFO "bench: %s: %lu guest instructions, %lu a second\n", what, per, rate);
}

} // namespace

IMAGE_TEST(kallsyms_bench)
{
    constexpr unsigned long LOOKUPS = 2000;
    u32 n = kallsyms_num_syms;
    IMAGE_CHECK(n > 0);
    static char names[64][KSYM_NAME_LEN];
    for (unsigned i = 0; i < 64; i++)
        lookup_symbol_name(kallsyms_sym_address(int(u64(i) * n / 64)), names[i]);
    char buf[KSYM_SYMBOL_LEN];
    u64 t0 = get_tb();
    for (unsigned long i = 0; i < LOOKUPS; i++)
        sprint_symbol(buf, kallsyms_sym_address(int(i * 7919 % n)) + 4);
    u64 t1 = get_tb();
    unsigned long found = 0;
    for (unsigned long i = 0; i < LOOKUPS; i++)
        found += kallsyms_lookup_name(names[i % 64]) != 0;
    u64 t2 = get_tb();
    IMAGE_CHECK(found == LOOKUPS);
    ks_bench_report("address to symbol", t1 - t0, LOOKUPS);
    ks_bench_report("name to address", t2 - t1, LOOKUPS);
    return 0;
}

} // namespace vorel
