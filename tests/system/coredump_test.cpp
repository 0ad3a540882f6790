// Core dumps on the console: the product image runs user/tests/coredump.cpp as /init from a RAM
// disk.  Its child faults with known registers after starting a second thread; the program
// prints the core base64-encoded, and this test decodes it and reads it with the host's
// llvm-readelf and gdb-multiarch (black boxes), next to the program's own checks of naming,
// limits, dump modes and core_pattern writes, and the kernel's messages for what it refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string user_dir = VOREL_WII_USER_DIR;

std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// The bytes printed between "core: begin" and "core: end", decoded by the host's base64.
std::string decode_core(const std::string &out, const std::string &path)
{
    size_t b = out.find("core: begin\r\n"), e = out.find("core: end\r\n");
    if (b == std::string::npos || e == std::string::npos || e < b)
        return "";
    std::string text = out.substr(b + 13, e - b - 13), clean;
    for (char c : text)
        if (c != '\r')
            clean += c;
    std::string b64 = path + ".b64";
    std::ofstream(b64) << clean;
    command_output("base64 -d " + b64 + " > " + path);
    unlink(b64.c_str());
    return slurp(path);
}

// The program headers of llvm-readelf -l: type, offset, vaddr, filesz, memsz, flags.
struct phdr_line {
    std::string type;
    unsigned long offset, vaddr, filesz, memsz;
    std::string flags;
};
std::vector<phdr_line> program_headers(const std::string &file)
{
    std::vector<phdr_line> v;
    std::istringstream in(command_output("llvm-readelf -l --wide " + file));
    std::string line;
    std::regex re("^ +(NOTE|LOAD) +0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+) ([RWE ]+?) +0x");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            v.push_back({m[1], std::stoul(m[2], nullptr, 16), std::stoul(m[3], nullptr, 16),
                         std::stoul(m[4], nullptr, 16), std::stoul(m[5], nullptr, 16), m[6]});
    }
    return v;
}

} // namespace

TEST(coredump, cores_are_named_limited_refused_and_read_back_by_the_host_tools)
{
    result r = boot({"--initrd", user_dir + "/coredump.cpio", "--max-instructions", "4000000000", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("coredump: ([0-9]+) passed, ([0-9]+) failed"))) << r.out;
    EXPECT_EQ(m[2], "0") << r.out;
    EXPECT_GT(std::stoi(m[1]), 150) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;

    // What the program saw, and what the kernel said about the dumps it refused.
    for (const char *line : {
             "coredump: the faulting child ended with status 0x8b",
             "coredump: PRPSINFO state R, arguments \"a b \"",
             "coredump: pattern \"c-%e\" gives \"c-a!b\"",
             "coredump: pattern \"c-%e\" gives \"c-!\"",
             "coredump: pattern \"c-%q-x\" gives \"c--x\"",
             "coredump: pattern \"c-%s-%\" gives \"c-3-\"",
             "coredump: RLIMIT_CORE 0: no core, status 0x3",
             "coredump: RLIMIT_CORE 4095: no core, status 0x3",
             "coredump: RLIMIT_CORE 4096: core written, status 0x83",
             "coredump: mode 2 wrote ",
             "coredump: with umask 0277: no core, status 0x3",
             "aborted: cannot preserve file permissions",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("coredump: pattern \"core\" gives \"core\\.[0-9]+\"")));
    // The pipe target: the helper's arguments, the whole dump on its standard input whatever
    // the core limit, and the second dump skipped while the first is in progress.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("coredump: the helper was started with \"[0-9]+ piped %\"\r\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, " bytes arrived through the pipe\r\n")) << r.out;
    for (const char *text : {
             "(init): Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified core dump "
             "path required. Set kernel.core_pattern before fs.suid_dumpable.",
             "(init): this process can only dump core to a fully qualified path, skipping core dump",
             "(init): Coredump socket may not /run/a b contain spaces",
             "(init): format_corename failed, aborting core",
             "(init): Coredump socket connection /run/sock failed -2",
             "(init): RLIMIT_CORE is set to 1, aborting core",
             "(init): over core_pipe_limit, skipping core dump",
         })
        EXPECT_TRUE(std::regex_search(r.out, std::regex("coredump: [0-9]+" + std::regex_replace(text, std::regex("[.()|\\[\\]]"), "\\$&"))))
            << text << "\n" << r.out;

    std::string core_path = temp_path("core");
    std::string core = decode_core(r.out, core_path);
    ASSERT_GT(core.size(), 4096u) << r.out;
    const std::string prog = user_dir + "/coredump.elf";

    // The header and the segments.
    std::string header = command_output("llvm-readelf -h " + core_path);
    for (const char *field : {"Class:                             ELF32", "big endian", "Type:                              CORE",
                              "Machine:                           PowerPC", "Number of program headers:"})
        EXPECT_TRUE(has(header, field)) << field << "\n" << header;
    std::vector<phdr_line> ph = program_headers(core_path);
    ASSERT_GE(ph.size(), 4u) << command_output("llvm-readelf -l " + core_path);
    EXPECT_EQ(ph[0].type, "NOTE");
    EXPECT_EQ(ph[0].memsz, 0u);
    EXPECT_EQ(ph[1].type, "LOAD");
    EXPECT_EQ(ph[1].offset % 4096, 0u);
    // The program's text: only its first page (the ELF header) is dumped, readable and executable.
    std::vector<phdr_line> prog_ph = program_headers(prog);
    ASSERT_FALSE(prog_ph.empty());
    bool text_seen = false, hole_seen = false;
    for (size_t i = 1; i < ph.size(); i++) {
        EXPECT_EQ(ph[i].type, "LOAD");
        if (i + 1 < ph.size())
            EXPECT_EQ(ph[i].offset + ph[i].filesz, ph[i + 1].offset);
        if (ph[i].vaddr == prog_ph[0].vaddr) {
            text_seen = true;
            EXPECT_EQ(ph[i].filesz, 4096u);
            EXPECT_EQ(ph[i].flags, "R E");
            EXPECT_EQ(ph[i].memsz, (prog_ph[0].memsz + 4095) & ~4095ul);
        }
        // The area of three pages whose last two the child never touched: zeros in the file.
        if (ph[i].memsz == 12288 && ph[i].filesz == 12288 && ph[i].flags == "RWE" && core.size() >= ph[i].offset + 12288)
            hole_seen = core[ph[i].offset] == 0x33 && core.compare(ph[i].offset + 4096, 8192, std::string(8192, '\0')) == 0;
    }
    EXPECT_TRUE(text_seen) << command_output("llvm-readelf -l " + core_path);
    EXPECT_TRUE(hole_seen) << command_output("llvm-readelf -l " + core_path);

    // The notes, in order, all owned by CORE.
    std::string notes = command_output("llvm-readelf -n " + core_path);
    EXPECT_TRUE(lines_in_order(notes, {"NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE",
                                       "NT_FPREGSET", "NT_PRSTATUS", "NT_FPREGSET"}))
        << notes;
    EXPECT_FALSE(has(notes, "VOREL")) << notes;
    // NT_FILE: the program mapped from page offset 0 ("/init" in the RAM disk).
    EXPECT_TRUE(std::regex_search(notes, std::regex("0x10000000 +0x[0-9a-f]+ +0x0+\\s+/init"))) << notes;

    // gdb reads the registers the child set, its fault address, its stack and both threads.
    std::string cmds = temp_path("gdb");
    std::ofstream(cmds) << "set pagination off\nset width 0\n"
                        << "p/x $r14\np/x $r31\np/x $ctr\np $f14\np/x $pc\n"
                        << "p/x $_siginfo.si_signo\np/x $_siginfo._sifields._sigfault.si_addr\n"
                        << "x/4xw $sp+8\ninfo threads\nthread 2\np/x $r20\n";
    std::string g = command_output("gdb-multiarch -batch -nx -x " + cmds + " " + prog + " " + core_path + " 2>&1");
    unlink(cmds.c_str());
    for (const char *want : {"= 0xc0de000e", "= 0xc0de001f", "= 0x12345678", "= 2.5", "= 0xb",
                             "= 0xf00", "0x57ac0001\t0x57ac0002\t0x57ac0003\t0x57ac0004", "= 0xbeef0014"})
        EXPECT_TRUE(has(g, want)) << want << "\n" << g;
    EXPECT_TRUE(std::regex_search(g, std::regex("2 +(LWP|Thread|process) [0-9]+"))) << g;
    unlink(core_path.c_str());
}
