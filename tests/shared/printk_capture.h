// A kernel-log stand-in for host tests: printk appends each formatted message
// to a list that tests read and clear.  The definitions are weak, so the kernel log's own
// printk takes over once it is linked.
#pragma once

#include <string>
#include <vector>

namespace test_log {
std::vector<std::string> &lines();
inline void clear() { lines().clear(); }
// All messages, concatenated.
std::string text();
// The same without level prefixes, each message on a line of its own unless it continues one.
std::string plain();
} // namespace test_log
