// Process directories in wiisim: the console test image's proc_pid routine mounts proc as a
// user program's root; the program reads its own "stat", "status" and "statm" and compares
// them with getpid, getppid and getuid, finds the directory of a child process, lists the root
// and its own "task", and after the child is reaped finds its directory gone.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The text after "proc_pid: PREFIX" up to the end of its line, or "" when absent.
std::string after(const std::string &out, const std::string &prefix)
{
    size_t a = out.find("proc_pid: " + prefix);
    if (a == std::string::npos)
        return "";
    a += 10 + prefix.size();
    size_t b = out.find("\r\n", a);
    return out.substr(a, b - a);
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

} // namespace

TEST(proc_pid, a_user_program_reads_its_process_files_and_finds_a_child)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=proc_pid printk.time=0"});
    expect_routines_passed(r, {"proc_pid"});
    std::smatch m;
    std::string ids = after(r.out, "getpid ");
    ASSERT_TRUE(std::regex_match(ids, m, std::regex(R"((\d+) getppid (\d+) getuid (\d+))"))) << r.out;
    const std::string pid = m[1], ppid = m[2], uid = m[3];

    // stat: the number, the name in parentheses, the state, the parent; then the rest.
    std::string stat = after(r.out, "/self/stat err 0: ");
    ASSERT_TRUE(std::regex_match(stat, m, std::regex(R"((\d+) \((.*)\) ([RSDTtXZPI]) (-?\d+) (.*)\|)"))) << stat;
    EXPECT_EQ(m[1].str(), pid);
    EXPECT_EQ(m[3].str(), "R");
    EXPECT_EQ(m[4].str(), ppid);
    auto rest = words(m[5].str());
    EXPECT_EQ(rest.size(), 48u) << stat; // fields 5 to 52
    // tty_nr 0 and tpgid -1 without a controlling terminal; processor 0.
    ASSERT_GE(rest.size(), 35u);
    EXPECT_EQ(rest[7 - 5], "0");
    EXPECT_EQ(rest[8 - 5], "-1");
    EXPECT_EQ(rest[39 - 5], "0");

    // status: the same ids, line by line.
    std::string status = after(r.out, "/self/status err 0: ");
    for (const std::string &line : std::vector<std::string>{"Tgid:\t" + pid + "|", "Pid:\t" + pid + "|", "PPid:\t" + ppid + "|",
          "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "|", "State:\tR (running)|", "Kthread:\t0|",
          "NStgid:\t" + pid + "|", "Cpus_allowed:\t1|", "Cpus_allowed_list:\t0|", "Groups:\t |"})
        EXPECT_NE(status.find("|" + line), std::string::npos) << line << "\n" << status;
    EXPECT_EQ(status.find("Name:\t"), 0u) << status;
    EXPECT_TRUE(std::regex_match(after(r.out, "/self/statm err 0: "), std::regex(R"((\d+ ){6}\d+\|)"))) << r.out;

    // The child's directory, its stat line, the listings.
    std::string child = after(r.out, "child ");
    ASSERT_TRUE(std::regex_match(child, m, std::regex(R"((\d+) stat: (-?\d+))"))) << r.out;
    const std::string cpid = m[1];
    EXPECT_EQ(m[2].str(), "0");
    std::string cstat = after(r.out, "/" + cpid + "/stat err 0: ");
    EXPECT_TRUE(std::regex_match(cstat, std::regex(cpid + R"( \(.*\) S )" + pid + " .*")) ) << cstat;
    std::string root = after(r.out, "list /:");
    auto names = words(root);
    ASSERT_GE(names.size(), 4u) << root;
    auto self = std::find(names.begin(), names.end(), "self");
    ASSERT_NE(self, names.end());
    ASSERT_NE(self + 1, names.end());
    EXPECT_EQ(*(self + 1), "thread-self");
    EXPECT_NE(std::find(self, names.end(), pid), names.end()) << root;
    EXPECT_NE(std::find(self, names.end(), cpid), names.end()) << root;
    EXPECT_EQ(after(r.out, "list /self/task:"), " . .. " + pid) << r.out;

    // Reaped: gone.
    EXPECT_EQ(after(r.out, "reaped "), cpid);
    EXPECT_EQ(after(r.out, "child " + cpid + " stat after reaping: "), "-2");
    EXPECT_EQ(after(r.out, "child " + cpid + " open stat after reaping: "), "-2");
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(proc_pid, the_stat_read_benchmark_reports_its_cost)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=proc_pid_bench printk.time=0"});
    expect_routines_passed(r, {"proc_pid_bench"});
    EXPECT_TRUE(has(r.out, "bench: read of /proc/self/stat from user mode: ")) << r.out;
}
