// A booted page allocator over the hosted RAM map, and the services it calls.
#pragma once

#include <string>
#include <vector>

#include <vorel/memblock.h>
#include <vorel/mmzone.h>

namespace patest {

extern std::string log; // kernel-log text as a console prints it, without time stamps
// The number of taint flags set since the last boot().
struct taint_count {
    int value() const;
    operator int() const { return value(); }
};
extern taint_count taints;

// Resets every allocator global, records the hosted banks as boot memory (reserving the image
// area), builds the memory map and hands memory over; returns the log of the boot.
std::string boot(const char *options = nullptr);
// Checks the free lists against the descriptors: returns "" or what is wrong.
std::string check_invariants();

} // namespace patest
