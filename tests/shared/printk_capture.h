// What host tests read of the kernel log: the records stored since the last clear, each as the
// message a printk call would have passed in (its level prefix, its text, its newline), and a
// console that shows every message on the test's standard error, so that death tests can match
// what a dying context logged.
#pragma once

#include <string>
#include <vector>

namespace test_log {
// Registers the standard-error console and starts reading at the log's end (main calls it).
void start();
// One entry per record: "\001" and the level digit ("\001c" for a continuation stored apart),
// the text, then "\n" if the record ended its line.  A line that was open at the last clear
// and has been continued since shows the continuation as an entry of its own.
std::vector<std::string> &lines();
// Forgets what was logged so far.
void clear();
// All messages, concatenated.
std::string text();
// The same without level prefixes, each message on a line of its own unless it continues one.
std::string plain();
// The messages of the warnings logged since the last clear (each the record after a warning's
// "cut here" line), without level prefixes.
std::vector<std::string> warnings();

// Kernel reports a test must expect: a console line that says "BUG:" or "corrupted" fails the
// test it was printed in (the program's entry checks at each test's end) unless the test
// allowed a part of its text first.
void expect_report(const std::string &part);
// The unexpected report lines printed since the test started (main's test listener), and
// forgetting them and the allowed parts at a test's start.
std::vector<std::string> unexpected_reports();
void start_test();
} // namespace test_log
