// Turning host memory faults into diagnostics: a hit on a task stack's guard page is a kernel
// stack overflow, and an access to an unmapped part of the kernel window (the hole between RAM
// banks, an unmapped vmalloc address) is a stray access.  Both end the test with a message;
// any other fault goes on to the handler that was installed before (the sanitizer's report).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <asm/page.h>
#include <hosted/window.h>

namespace vorel {

namespace {

struct guard_range {
    u32 lo, hi;
};
constexpr unsigned MAX_GUARDS = 256;
guard_range guards[MAX_GUARDS];
unsigned nguards;
struct sigaction old_segv, old_bus;
alignas(16) char alt_stack[64 * 1024];

void say(const char *s) { (void)!write(2, s, strlen(s)); }

void say_hex(u32 v)
{
    char buf[11] = "0x";
    for (int i = 0; i < 8; i++)
        buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
    buf[10] = 0;
    say(buf);
}

void on_fault(int sig, siginfo_t *si, void *)
{
    u32 addr = u32(uintptr_t(si->si_addr));
    for (unsigned i = 0; i < nguards; i++)
        if (addr >= guards[i].lo && addr < guards[i].hi) {
            say("hosted: kernel stack overflow: access at ");
            say_hex(addr);
            say(" in the guard page below a task stack\n");
            abort();
        }
    if (addr >= MODULES_VADDR && addr < hosted_window_top()) {
        say("hosted: stray access to unmapped kernel address ");
        say_hex(addr);
        say(" (no RAM bank and no kernel mapping there)\n");
        abort();
    }
    // Not ours: let the previous handler report it when the access repeats.
    sigaction(sig, sig == SIGSEGV ? &old_segv : &old_bus, nullptr);
}

} // namespace

void hosted_guard_register(u32 lo, u32 hi)
{
    if (nguards == MAX_GUARDS) {
        fprintf(stderr, "hosted: too many task stacks\n");
        abort();
    }
    guards[nguards++] = {lo, hi};
}

void hosted_guard_unregister(u32 lo)
{
    for (unsigned i = 0; i < nguards; i++)
        if (guards[i].lo == lo) {
            guards[i] = guards[--nguards];
            return;
        }
}

void hosted_fault_diagnostics_init()
{
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
}

} // namespace vorel
