// Warnings in host tests: clears every once-only mark (the WARN_ONCE flags and the trap sites'
// done bits), then counts the warning traps that would be reported, with the once-only rule
// of the trap path.  Messages are read from the kernel log (test_log).
#pragma once

#include <hosted/trap.h>
#include <tests/shared/printk_capture.h>
#include <vorel/bug.h>
#include <vorel/printk.h>

extern "C" char __start_data_once[], __stop_data_once[];

struct warn_capture {
    static inline int traps;
    warn_capture()
    {
        traps = 0;
        test_log::clear();
        clear_once_flags();
        for (vorel::bug_entry *b = vorel::__start___bug_table; b < vorel::__stop___bug_table; b++)
            b->flags &= vorel::u16(~vorel::BUGFLAG_DONE);
        vorel::hosted_trap_handler = [](unsigned long, const vorel::bug_entry *bug) {
            if (bug && (bug->flags & vorel::BUGFLAG_ONCE)) {
                if (bug->flags & vorel::BUGFLAG_DONE)
                    return true;
                const_cast<vorel::bug_entry *>(bug)->flags |= vorel::BUGFLAG_DONE;
            }
            traps++;
            return true;
        };
    }
    ~warn_capture() { vorel::hosted_trap_handler = nullptr; }
    __attribute__((no_sanitize("address"))) static void clear_once_flags()
    {
        for (volatile char *p = __start_data_once; p < __stop_data_once; p++)
            *p = 0;
    }
    // The warnings' messages since the last call, as they were passed in (without the log's
    // "cut here" lines and without level prefixes), and forget them.
    static std::string take()
    {
        std::string s;
        for (auto &l : test_log::lines()) {
            if (l == KERN_WARNING "------------[ cut here ]------------\n")
                continue;
            size_t i = 0;
            while (i + 1 < l.size() && l[i] == KERN_SOH_ASCII)
                i += 2;
            s += l.substr(i);
        }
        test_log::clear();
        return s;
    }
};
