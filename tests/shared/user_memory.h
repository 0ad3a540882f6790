// User memory of the current task for tests of the user-copy paths: pages mapped in the task's
// page tables (which the hosted layer's uaccess walk reads), as a user program's would be.
#pragma once

#include <cstddef>
#include <string>

namespace test_user {

// Maps fresh pages at the next free user address of the current task and copies len bytes of
// data there (data may be null: the memory is zeroed); returns the user address.  The mapping
// ends on a page boundary right after the data when end_at_page is set, so that the byte past
// the data faults.
void *place(const void *data, size_t len, bool end_at_page = false);
inline void *place(const std::string &s) { return place(s.data(), s.size()); }
// Reads len bytes back from user memory placed here.
std::string read(const void *uaddr, size_t len);
// Maps zeroed pages over [ua, ua + len) where nothing is mapped yet (a stack at a chosen
// address), and writes bytes into mapped user memory.
void map_at(unsigned long ua, size_t len);
void write(void *uaddr, const void *data, size_t len);
// A user address that nothing maps: every access to it faults.
void *unmapped();

// Each test starts with nothing placed (the test programs' start of a test calls reset): the
// pages of earlier tests serve again, and their addresses no longer map.  generation() changes
// with every reset, for helpers that keep a placement of their own; place_once(key, len) is
// such a placement: zeroed at the first call of a test for key in the current task, the same
// address at the later ones.
void reset();
unsigned generation();
void *place_once(const void *key, size_t len);

} // namespace test_user
