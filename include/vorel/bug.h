// Warning and bug sites.  A site is a trap instruction with an entry in the __bug_table section;
// the program-check path looks the entry up (report_bug) and either prints a warning and goes on
// or ends the current context.  The trap itself is the architecture's (asm/bug.h).
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// One entry of __bug_table: 12 bytes, shared with the build tools and loadable modules.
struct bug_entry {
    s32 bug_addr_disp; // from this entry to the trap instruction
    s32 file_disp;     // from this field to the NUL-terminated file name
    u16 line;
    u16 flags;
};
static_assert(sizeof(bug_entry) == 12);

constexpr u16 BUGFLAG_WARNING = 0x1;
constexpr u16 BUGFLAG_ONCE = 0x2;
constexpr u16 BUGFLAG_DONE = 0x4;
constexpr u16 BUGFLAG_NO_CUT_HERE = 0x8;
constexpr u16 BUGFLAG_TAINT(unsigned taint) { return static_cast<u16>(taint << 8); }
constexpr unsigned TAINT_WARN = 9;

inline unsigned long bug_addr(const bug_entry *bug)
{
    return reinterpret_cast<unsigned long>(&bug->bug_addr_disp) + bug->bug_addr_disp;
}
inline const char *bug_file(const bug_entry *bug)
{
    return reinterpret_cast<const char *>(&bug->file_disp) + bug->file_disp;
}

// The kernel image's own table (the linker provides the bounds).
extern "C" bug_entry __start___bug_table[], __stop___bug_table[];

// Prints the message of a WARN()/WARN_ONCE() site before its trap (kernel log).
__printf(1, 2) void __warn_printk(const char *fmt, ...);

struct pt_regs;

constexpr unsigned BUG_GET_TAINT(const bug_entry *bug) { return bug->flags >> 8; }

// What a trap address turned out to be.
enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0, // not a bug site: an ordinary program check
    BUG_TRAP_TYPE_WARN = 1, // a warning: the code goes on
    BUG_TRAP_TYPE_BUG = 2,  // a bug: the context dies
};

bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(const bug_entry *bug, const char **file, unsigned int *line);
bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs);
bug_trap_type report_bug_entry(bug_entry *bug, pt_regs *regs);
// A module's table: the section "__bug_table" of its file registered (callers hold
// module_mutex), searched after the image's own; and its removal.
struct elf32_hdr;
struct elf32_shdr;
struct module;
void module_bug_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, module *mod);
void module_bug_cleanup(module *mod);
// Lets every once-only warning fire again.
void generic_bug_clear_once();
// The processor layer: whether a trap at this address can be a bug site at all.
bool is_valid_bugaddr(unsigned long addr);

} // namespace vorel

#include <asm/bug.h>

#define __WARN_FLAGS(flags) ARCH_BUG_SITE(flags)
#define __WARN() __WARN_FLAGS(::vorel::BUGFLAG_WARNING | ::vorel::BUGFLAG_TAINT(::vorel::TAINT_WARN))

#define BUG()                                                                                      \
    do {                                                                                           \
        ARCH_BUG_SITE(0);                                                                          \
        __builtin_unreachable();                                                                   \
    } while (0)
#define BUG_ON(cond)                                                                               \
    do {                                                                                           \
        if (unlikely(cond))                                                                        \
            BUG();                                                                                 \
    } while (0)

#define WARN_ON(cond)                                                                              \
    ({                                                                                             \
        bool __ret_warn_on = !!(cond);                                                             \
        if (unlikely(__ret_warn_on))                                                               \
            __WARN();                                                                              \
        unlikely(__ret_warn_on);                                                                   \
    })
#define WARN_ON_ONCE(cond)                                                                         \
    ({                                                                                             \
        bool __ret_warn_on = !!(cond);                                                             \
        if (unlikely(__ret_warn_on))                                                               \
            __WARN_FLAGS(::vorel::BUGFLAG_WARNING | ::vorel::BUGFLAG_ONCE |                        \
                         ::vorel::BUGFLAG_TAINT(::vorel::TAINT_WARN));                             \
        unlikely(__ret_warn_on);                                                                   \
    })
// WARN(cond, fmt, ...): prints the message, then traps without a second "cut here" line.
#define WARN(cond, ...)                                                                            \
    ({                                                                                             \
        bool __ret_warn_on = !!(cond);                                                             \
        if (unlikely(__ret_warn_on)) {                                                             \
            ::vorel::__warn_printk(__VA_ARGS__);                                                   \
            __WARN_FLAGS(::vorel::BUGFLAG_WARNING | ::vorel::BUGFLAG_NO_CUT_HERE |                 \
                         ::vorel::BUGFLAG_TAINT(::vorel::TAINT_WARN));                             \
        }                                                                                          \
        unlikely(__ret_warn_on);                                                                   \
    })
#define WARN_ONCE(cond, ...)                                                                       \
    ({                                                                                             \
        static bool __warned __section("data_once");                                               \
        bool __ret_warn_once = !!(cond);                                                           \
        if (unlikely(__ret_warn_once && !__warned)) {                                              \
            __warned = true;                                                                       \
            WARN(1, __VA_ARGS__);                                                                  \
        }                                                                                          \
        unlikely(__ret_warn_once);                                                                 \
    })
