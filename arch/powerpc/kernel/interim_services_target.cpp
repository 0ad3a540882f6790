// Interim services of the console image, until the kernel log and the boot-memory allocator
// join it: a console list with a printk that formats each message and writes it to every
// enabled console at or above the console log level, the few hooks the panic path calls, and
// a boot-memory list (banks, reservations, top-down allocation below the current limit).
// Each definition goes when the subsystem that owns it is linked into the image.
#include <asm/boot_services.h>
#include <asm/layout.h>
#include <vorel/console.h>
#include <vorel/kernel.h>
#include <vorel/crash_services.h>
#include <vorel/kmsg_dump.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// ---- kernel log ----
constinit int console_printk[4] = {7, 4, 1, 7};
constinit console *console_list = nullptr;
constinit console *early_console = nullptr;
// vprintk tests this after formatting, so a suppressed message still returns its length.
constinit bool printk_suppressed = false;
constinit int oops_in_progress = 0;

void register_console(console *con)
{
    // The newest console goes to the head, so vprintk writes to it first. con must not be on the
    // list already: registering the head again would point its next at itself, and the walk would
    // never end.
    con->flags |= CON_ENABLED;
    con->next = console_list;
    console_list = con;
}

int unregister_console(console *con)
{
    // p walks the links rather than the consoles, so the head is removed by the same assignment as
    // a later entry.
    for (console **p = &console_list; *p; p = &(*p)->next)
        if (*p == con) {
            *p = con->next;
            return 0;
        }
    return -1;
}

int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    // vscnprintf returns the bytes really stored, at most 1023 here; a longer message is cut.
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    const char *text = buf;
    int level = MESSAGE_LOGLEVEL_DEFAULT;
    // Strips leading two-byte level prefixes. A digit 0 to 7 sets the level, the last one winning;
    // another character is dropped and leaves the level alone. Testing text[1] keeps a lone prefix
    // byte at the end from carrying text past the terminator.
    while (text[0] == KERN_SOH_ASCII && text[1]) {
        if (text[1] >= '0' && text[1] <= '7')
            level = text[1] - '0';
        text += 2;
    }
    // Lower numbers are more urgent and the comparison is strict: with console_level 7, level 6 is
    // written and level 7 is not. The returned n includes the prefix bytes.
    if (printk_suppressed || level >= console_level)
        return n;
    for (console *c = console_list; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->write)
            c->write(c, text, unsigned(strlen(text)));
    return n;
}

int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

void __warn_printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

void console_verbose() { console_level = CONSOLE_LOGLEVEL_MOTORMOUTH; }
void console_unblank() {}
// Nothing to flush: vprintk hands the text to the consoles before it returns and keeps no copy.
void console_flush_on_panic(con_flush_mode) {}
void printk_legacy_allow_panic_sync() {}
void nbcon_cpu_emergency_enter() {}
void nbcon_cpu_emergency_exit() {}
void nbcon_atomic_flush_unsafe() {}
void kmsg_dump_desc(kmsg_dump_reason, const char *) {}
// A nesting count, not a flag: each call with a nonzero yes needs a later call with 0.
void bust_spinlocks(int yes) { oops_in_progress += yes ? 1 : -1; }
int debug_locks_off() { return 0; }
void print_modules() {}
void sys_info(unsigned long) {}
void print_worker_info(const char *, task_struct *) {}
int task_pid_nr(task_struct *) { return 0; }
const char *task_comm(task_struct *) { return "swapper"; }
unsigned int task_euid(task_struct *) { return 0; }
const char *preempt_model_str() { return "PREEMPT"; }

// ---- boot memory ----
struct mb_region {
    phys_addr_t base, size;
};
constexpr unsigned mb_max = 64;
// The first n regions are half-open ranges sorted by base, with a gap between neighbours.
// mb_insert keeps this order and the lookups below rely on it.
struct mb_list {
    mb_region r[mb_max];
    unsigned n;
};
static constinit mb_list mb_memory = {}, mb_reserved = {};
static constinit phys_addr_t mb_current_limit = ~phys_addr_t(0);

static int mb_insert(mb_list &l, phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return 0;
    // end is exclusive; base + size must not wrap, or the comparisons below use a wrong bound.
    phys_addr_t end = base + size;
    // Merge with every overlapping or adjacent region, keep the list sorted.
    unsigned i = 0;
    while (i < l.n) {
        mb_region &x = l.r[i];
        // Both tests use <= so that touching ranges join: with [0x1000, 0x2000) listed, adding
        // 0x1000 bytes at 0x2000 leaves the single region [0x1000, 0x3000).
        if (x.base <= end && base <= x.base + x.size) {
            phys_addr_t e = max(end, x.base + x.size);
            base = min(base, x.base);
            end = e;
            memmove(&l.r[i], &l.r[i + 1], (l.n - i - 1) * sizeof(mb_region));
            l.n--;
            // The next region has just moved into slot i, so i stays and that region is tested
            // against the grown range.
            continue;
        }
        i++;
    }
    // Tested after merging, so a full list still accepts a range that joins an existing region. On
    // failure nothing was merged and the list is unchanged.
    if (l.n == mb_max)
        return -1;
    i = 0;
    while (i < l.n && l.r[i].base < base)
        i++;
    memmove(&l.r[i + 1], &l.r[i], (l.n - i) * sizeof(mb_region));
    l.r[i] = {base, end - base};
    l.n++;
    return 0;
}

int memblock_add(phys_addr_t base, phys_addr_t size) { return mb_insert(mb_memory, base, size); }
int memblock_reserve(phys_addr_t base, phys_addr_t size) { return mb_insert(mb_reserved, base, size); }
int memblock_mark_hotplug(phys_addr_t, phys_addr_t) { return 0; }

static void mb_cut(mb_list &l, phys_addr_t limit)
{
    unsigned k = 0;
    for (unsigned i = 0; i < l.n; i++) {
        mb_region x = l.r[i];
        if (x.base >= limit)
            continue;
        if (x.base + x.size > limit)
            x.size = limit - x.base;
        // Compacts in place: k never passes i, so no unread region is overwritten.
        l.r[k++] = x;
    }
    l.n = k;
}

// Keep the first limit bytes of memory (in address order).
void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t left = limit, cut = 0;
    for (unsigned i = 0; i < mb_memory.n; i++) {
        // Turns a byte count into an address. With banks [0, 0x1000) and [0x4000, 0x5000) and a
        // limit of 0x1800, the first bank leaves 0x800, so cut is 0x4800.
        if (mb_memory.r[i].size >= left) {
            cut = mb_memory.r[i].base + left;
            break;
        }
        left -= mb_memory.r[i].size;
    }
    // cut is still 0 when the banks together hold less than the limit: nothing to trim.
    if (!cut)
        return;
    mb_cut(mb_memory, cut);
    mb_cut(mb_reserved, cut);
}

void memblock_set_current_limit(phys_addr_t limit) { mb_current_limit = limit; }
void memblock_allow_resize() {}

void memblock_dump_all()
{
    // Printed only with the "memblock=debug" option of the boot-memory allocator.
}

phys_addr_t memblock_phys_mem_size()
{
    phys_addr_t s = 0;
    for (unsigned i = 0; i < mb_memory.n; i++)
        s += mb_memory.r[i].size;
    return s;
}

phys_addr_t memblock_end_of_DRAM()
{
    // The list is sorted, so the last region holds the highest address; the result is exclusive.
    return mb_memory.n ? mb_memory.r[mb_memory.n - 1].base + mb_memory.r[mb_memory.n - 1].size : 0;
}

bool memblock_is_memory(phys_addr_t a)
{
    for (unsigned i = 0; i < mb_memory.n; i++)
        if (a >= mb_memory.r[i].base && a < mb_memory.r[i].base + mb_memory.r[i].size)
            return true;
    return false;
}

bool memblock_overlaps_region_reserved(phys_addr_t base, phys_addr_t size)
{
    for (unsigned i = 0; i < mb_reserved.n; i++)
        if (base < mb_reserved.r[i].base + mb_reserved.r[i].size && mb_reserved.r[i].base < base + size)
            return true;
    return false;
}

bool memblock_memory_range(unsigned i, phys_addr_t *start, phys_addr_t *end)
{
    if (i >= mb_memory.n)
        return false;
    *start = mb_memory.r[i].base;
    *end = mb_memory.r[i].base + mb_memory.r[i].size;
    return true;
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                 int)
{
    // A caller's maximum can only lower the ceiling, never raise it above mb_current_limit.
    if (max_addr == MEMBLOCK_ALLOC_ACCESSIBLE || max_addr > mb_current_limit)
        max_addr = mb_current_limit;
    for (unsigned i = mb_memory.n; i-- > 0;) {
        phys_addr_t lo = max(mb_memory.r[i].base, min_addr);
        phys_addr_t hi = min(mb_memory.r[i].base + mb_memory.r[i].size, max_addr);
        // Testing hi > lo first keeps the unsigned subtraction from wrapping when the bank lies
        // outside the allowed window.
        while (hi > lo && hi - lo >= size) {
            // align must be a power of two. With hi 0x10000, size 0x1800 and align 0x1000, 0xe800
            // rounds down to 0xe000; rounding can drop below lo, which ends the search of this
            // bank.
            phys_addr_t cand = (hi - size) & ~(align - 1);
            if (cand < lo)
                break;
            if (!memblock_overlaps_region_reserved(cand, size)) {
                memblock_reserve(cand, size);
                return reinterpret_cast<void *>(static_cast<unsigned long>(cand + PAGE_OFFSET));
            }
            // Below the reservation that collides.
            phys_addr_t next = cand;
            // Takes the lowest base among the colliding reservations, or cand if that is lower.
            // For cand 0xe000, size 0x2000 and a reservation [0xd000, 0xf000), the next try ends
            // at 0xd000. hi falls on every round, so the loop ends.
            for (unsigned j = 0; j < mb_reserved.n; j++)
                if (cand < mb_reserved.r[j].base + mb_reserved.r[j].size && mb_reserved.r[j].base < cand + size)
                    next = min(next, mb_reserved.r[j].base);
            hi = next;
        }
    }
    return nullptr;
}

void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func)
{
    void *p = memblock_alloc_try_nid_raw(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %llu bytes\n", func, (unsigned long long)size);
    // The raw allocation leaves old contents in place, so it is cleared here, through its
    // PAGE_OFFSET address; the current limit must therefore stay within memory already mapped
    // there.
    memset(p, 0, size_t(size));
    return p;
}

} // namespace vorel
