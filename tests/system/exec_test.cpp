// Program execution on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs and runs its /init.  The start-up program prints what its qemu-ppc test
// checks and process 1 ends with exit code 0; the stack printer's initial stack is checked
// against the table of the auxiliary vector and against llvm-readelf's view of the binary; the
// exec checks run their cases from user space and the probe's lines show what each new
// program received.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

const std::string user_dir = std::string(VOREL_WII_USER_DIR);

// A field of llvm-readelf's file header or the first program header line of a type.
std::string readelf(const std::string &args, const std::string &file)
{
    return command_output("llvm-readelf-14 " + args + " " + file + " 2>/dev/null");
}

unsigned long header_value(const std::string &hdr, const std::string &name)
{
    size_t at = hdr.find(name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    return strtoul(hdr.c_str() + at + name.size() + 1, nullptr, 0);
}

// The console's lines with a prefix, carriage returns removed.
std::vector<std::string> lines_with(const std::string &out, const std::string &prefix)
{
    std::vector<std::string> v;
    size_t at = 0;
    while ((at = out.find(prefix, at)) != std::string::npos) {
        size_t end = out.find('\n', at);
        std::string l = out.substr(at, end - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        v.push_back(l);
        at = end;
    }
    return v;
}

result boot_with(const std::string &archive, const std::string &cmdline)
{
    return boot({"--initrd", user_dir + "/" + archive, "--cmdline", "panic=-1 " + cmdline, "--max-instructions",
                 "4000000000"});
}

} // namespace

TEST(exec, the_start_up_program_runs_as_init_and_init_exits_with_0)
{
    result r = boot_with("exec-startup.cpio", "-- one two");
    std::string elf = user_dir + "/startup.elf";
    unsigned long entry = header_value(readelf("-h", elf), "Entry point address");
    char entry_text[32];
    snprintf(entry_text, sizeof entry_text, "0x%lx", entry);
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "argc=3\r\n", "argv[0]=</init>\r\n",
                                       "argv[1]=<one>\r\n", "argv[2]=<two>\r\n", "argv[argc]=(nil)\r\n",
                                       "envp[0]=<HOME=/>\r\n", "envp[1]=<TERM=vorel>\r\n",
                                       "envc=2 environ=envp\r\n", "AT_PAGESZ=4096\r\n",
                                       std::string("AT_ENTRY=") + entry_text + "\r\n",
                                       std::string("_start=") + entry_text + "\r\n", "AT_NULL=0\r\n",
                                       "sp%16=0\r\n", "Attempted to kill init! exitcode=0x00000000"}));
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(exec, the_initial_stack_follows_the_table)
{
    result r = boot_with("exec-startup.cpio", "rdinit=/bin/exec_stack X=1 -- a 'b'");
    std::string elf = user_dir + "/exec_stack.elf";
    std::string hdr = readelf("-h", elf), ph = readelf("-lW", elf);
    unsigned long entry = header_value(hdr, "Entry point address");
    unsigned long phoff = header_value(hdr, "Start of program headers");
    unsigned long phnum = header_value(hdr, "Number of program headers");
    EXPECT_EQ(header_value(hdr, "Size of program headers"), 32ul);
    // The first PT_LOAD holds the headers: their address is its p_vaddr + (e_phoff - p_offset).
    size_t load = ph.find("  LOAD ");
    ASSERT_NE(load, std::string::npos) << ph;
    unsigned long p_offset = 0, p_vaddr = 0;
    sscanf(ph.c_str() + load, " LOAD %lx %lx", &p_offset, &p_vaddr);
    unsigned long phdr_addr = p_vaddr + phoff - p_offset;

    EXPECT_TRUE(lines_in_order(r.out, {"stack: sp%16=0 argc=3", "stack: argv[0]=</bin/exec_stack>", "stack: argv[1]=<a>",
                                       "stack: argv[2]=<'b'>", "stack: envp[0]=<HOME=/>", "stack: envp[1]=<TERM=vorel>",
                                       "stack: envp[2]=<X=1>"}));
    std::vector<std::string> aux = lines_with(r.out, "stack: aux ");
    char buf[64];
    auto hex = [&](unsigned long v) {
        snprintf(buf, sizeof buf, "0x%lx", v);
        return std::string(buf);
    };
    // (type, value or "" when only the type is fixed).
    std::vector<std::pair<int, std::string>> want = {
        {22, "0x16"}, {22, "0x16"}, {19, "0x20"}, {20, "0x20"}, {21, "0x0"}, {33, ""}, {51, ""},
        {16, "0x8c000001"}, {6, "0x1000"}, {17, "0x64"}, {3, hex(phdr_addr)}, {4, "0x20"}, {5, hex(phnum)},
        {7, "0x0"}, {8, "0x0"}, {9, hex(entry)}, {11, "0x0"}, {12, "0x0"}, {13, "0x0"}, {14, "0x0"}, {23, "0x0"},
        {25, ""}, {26, "0x0"}, {31, ""}, {15, ""}, {27, "0x21"}, {28, "0x40"}, {0, "0x0"}};
    ASSERT_EQ(aux.size(), want.size()) << r.out;
    for (size_t i = 0; i < want.size(); i++) {
        std::string prefix = "stack: aux " + std::to_string(want[i].first) + " ";
        EXPECT_EQ(aux[i].substr(0, prefix.size()), prefix) << i << ": " << aux[i];
        if (!want[i].second.empty())
            EXPECT_EQ(aux[i].substr(prefix.size()), want[i].second) << aux[i];
    }
    EXPECT_TRUE(has(r.out, "stack: platform=<ppc750>")) << r.out;
    EXPECT_TRUE(has(r.out, "stack: execfn=</bin/exec_stack>")) << r.out;
    EXPECT_TRUE(has(r.out, "stack: vdso 7f454c46 page-offset=0")) << r.out;
    EXPECT_TRUE(has(r.out, "stack: order vector<random=1 random+16<=platform=1 platform<argv0=1")) << r.out;
    // The strings end 4 bytes below the (randomised, page-aligned) end of the stack.
    EXPECT_TRUE(has(r.out, "stack: strings contiguous=1 end%4096=0 end=0x")) << r.out;
    EXPECT_TRUE(has(r.out, "Attempted to kill init! exitcode=0x00000000")) << r.out;
}

TEST(exec, user_space_checks_of_arguments_execveat_scripts_elf_files_and_the_commit)
{
    result r = boot_with("exec-checks.cpio", "");
    EXPECT_TRUE(has(r.out, "exec_checks: ")) << r.out;
    EXPECT_FALSE(has(r.out, "failed: ")) << r.out;
    EXPECT_TRUE(has(r.out, " passed, 0 failed")) << r.out;
    // What the kernel said on the way.
    EXPECT_TRUE(has(r.out, "process 'init' launched '/bin/exec_probe' with NULL argv: empty string added")) << r.out;
    EXPECT_TRUE(has(r.out, "started with executable stack")) << r.out;
    EXPECT_TRUE(has(r.out, "(overlap): Uhuuh, elf segment at ")) << r.out;
    EXPECT_TRUE(has(r.out, "requested but the memory is mapped already")) << r.out;
    // The probe's view: argv NULL, execveat's name, the scripts' argument vectors, the command
    // names, the set-id and dump results.
    EXPECT_TRUE(lines_in_order(r.out, {"probe: argc=1", "probe: argv[0]=<>"})) << r.out;
    EXPECT_TRUE(has(r.out, "probe: execfn=</dev/fd/")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"probe: argv[0]=</bin/exec_probe>", "probe: argv[1]=<-e -x>",
                                       "probe: argv[2]=</tmp/sh1>", "probe: argv[3]=<one>", "probe: argv[4]=<two>"}));
    EXPECT_TRUE(lines_in_order(r.out, {"probe: argv[0]=</bin/exec_probe>", "probe: argv[1]=</tmp/c1>",
                                       "probe: argv[2]=</tmp/c2>", "probe: argv[5]=</tmp/c5>", "probe: argv[7]=<two>"}));
    EXPECT_TRUE(has(r.out, "probe: comm=<exec_probe>")) << r.out;
    EXPECT_TRUE(has(r.out, "probe: comm=<some-long-progr>")) << r.out;
    EXPECT_TRUE(has(r.out, "comm=<nostack> pid=")) << r.out;
    EXPECT_TRUE(has(r.out, "personality=0x440000")) << "read-implies-exec with the caller's no-randomisation" << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"probe: fd 3 open", "probe: fd 4 closed"})) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"uid=2000 euid=2000 dumpable=1", "uid=2000 euid=1000 dumpable=0",
                                       "uid=2000 euid=2000 dumpable=0"}))
        << r.out;
    // The bytes past the file data of the last file page and the zero area read zero.
    EXPECT_TRUE(has(r.out, "probe: bss filesz=16 nonzero=0")) << r.out;
    // The stack is grown 128 KiB below its end at exec, not further.
    EXPECT_TRUE(has(r.out, "probe: stack top%4096=0 mapped 128K below=1 192K below=0")) << r.out;
    // The position-independent program with an interpreter, without randomisation: the
    // program's entry at 0x400000 + e_entry (its first p_vaddr is 0), its headers at 0x400034,
    // the interpreter's own load address as AT_BASE.
    std::string pie = user_dir + "/exec_stack_pie.elf";
    std::string hdr = readelf("-h", pie);
    char want[64];
    snprintf(want, sizeof want, "stack: aux 9 0x%lx", 0x400000 + header_value(hdr, "Entry point address"));
    EXPECT_TRUE(lines_in_order(r.out, {"stack: argv[0]=<pie>", "stack: aux 3 0x400034", "stack: aux 7 0x", want,
                                       "stack: execfn=</tmp/pie>"}));
    EXPECT_FALSE(has(r.out, "stack: aux 7 0x0\r")) << "AT_BASE is the interpreter's";
    EXPECT_TRUE(has(r.out, "Attempted to kill init! exitcode=0x00000000")) << r.out;
}
