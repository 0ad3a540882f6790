// Controls of the stand-ins for the allocator, user-memory copies and the task and file
// services (service_standins.cpp), for the helpers that need them.
#pragma once

#include <string>

namespace standins {
// A user address whose copies fault: nothing is copied from or to it.
extern const char *const user_fault;
// Allocations fail while this is non-zero (counted down per allocation: 1 fails the next one).
extern int fail_allocs_after;
extern bool fail_allocs;
extern int live_allocations;
// What get_cmdline and file_path return.
extern std::string task_cmdline;
extern std::string file_path_text;
extern bool file_path_too_long;
} // namespace standins
