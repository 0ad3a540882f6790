// A booted page allocator over the hosted RAM map, and the services it calls.
#pragma once

#include <string>
#include <vector>

#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/sysctl.h>

namespace patest {

extern std::string log; // kernel-log text as a console prints it, without time stamps
// The number of taint flags set since the last boot().
struct taint_count {
    int value() const;
    operator int() const { return value(); }
};
extern taint_count taints;

// Boots the kernel through its start-up with options as its command line (once per process:
// each test is a process of its own), then sets the watermarks and per-CPU page lists; returns
// what the boot printed.
std::string boot(const char *options = nullptr);
// Checks the free lists against the descriptors: returns "" or what is wrong.
std::string check_invariants();
// Writes text to a sysctl entry through its handler; the handler's result.
int write_sysctl(const vorel::ctl_table *t, const char *text);
// The same for the entry of that name in the page allocator's "vm" table.
int write_vm_sysctl(const char *name, const char *text);

} // namespace patest
