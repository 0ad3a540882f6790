// wiisim's debugger stub end to end: gdb-multiarch (a black box, `-batch -nx` with a command file)
// attaches to `wiisim --gdb PORT --gdb-wait` booting the console test image (the kernel's start-up,
// then a halt), breaks, steps, watches, reads memory and the monitor's views, and sees the run's
// end; it also reads what the product image's start-up set up.  A raw client sends what gdb
// never would (bad packets, a second connection, Ctrl-C). Every figure checked comes from outside
// the stub: llvm-nm's symbol table, the ELF file, the console output, wiisim's --dump of an
// undebugged run. Ports are free ones picked at run time; every process runs under a deadline and
// is killed past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/debug/rsp.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto process_deadline = std::chrono::seconds(60);

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string temp_path(const char *what)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/wiisim-gdb-%s-XXXXXX", what);
    int fd = mkstemp(name);
    close(fd);
    return name;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// A child process with its output in files; killed if it outlives its deadline.
class process {
public:
    explicit process(std::vector<std::string> argv, bool merge = false)
        : out_(temp_path("out")), err_(merge ? out_ : temp_path("err"))
    {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int in = open("/dev/null", O_RDONLY), o = open(out_.c_str(), O_WRONLY | O_TRUNC);
            int e = merge ? o : open(err_.c_str(), O_WRONLY | O_TRUNC);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        started_ = clock_type::now();
    }
    ~process()
    {
        if (pid_ > 0 && status_ == unset) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
        if (err_ != out_)
            unlink(err_.c_str());
    }
    // The exit status, or -1 when it had to be killed (or died of a signal).
    int wait()
    {
        while (status_ == unset) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (clock_type::now() - started_ > process_deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                status_ = -1;
                ADD_FAILURE() << "killed after its deadline: " << out() << err();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    bool running()
    {
        if (status_ != unset)
            return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return false;
        }
        return true;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    static constexpr int unset = -2;
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = unset;
    clock_type::time_point started_;
};

unsigned free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// wiisim with the stub on a free port, once it says it listens (another program may take the
// port between the pick and the bind: then a new one is picked).
struct stub_run {
    std::unique_ptr<process> sim;
    unsigned port = 0;
};

stub_run start_wiisim(const std::string &elf, std::vector<std::string> extra, bool wait = true)
{
    EXPECT_EQ(access(elf.c_str(), R_OK), 0) << elf << ": build the wii preset first";
    stub_run r;
    for (int attempt = 0; attempt < 5; attempt++) {
        r.port = free_port();
        std::vector<std::string> argv = {WIISIM_PATH, "--kernel", elf, "--gdb", std::to_string(r.port)};
        if (wait)
            argv.push_back("--gdb-wait");
        argv.insert(argv.end(), extra.begin(), extra.end());
        r.sim = std::make_unique<process>(argv);
        auto until = clock_type::now() + std::chrono::seconds(10);
        while (clock_type::now() < until) {
            if (has(r.sim->err(), "gdb: listening on"))
                return r;
            if (!r.sim->running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!has(r.sim->err(), "cannot listen"))
            break;
    }
    ADD_FAILURE() << "wiisim does not listen: " << r.sim->err();
    return r;
}

// gdb-multiarch -batch -nx on a command file; its stdout and stderr together.
std::string run_gdb(const std::string &elf, unsigned port, const std::string &commands, int *status = nullptr)
{
    std::string file = temp_path("cmd");
    std::ofstream(file) << "set pagination off\nset confirm off\nset width 0\ntarget remote 127.0.0.1:" << port
                        << "\n"
                        << commands;
    process gdb({"gdb-multiarch", "-batch", "-nx", "-x", file, elf}, true);
    int st = gdb.wait();
    if (status)
        *status = st;
    unlink(file.c_str());
    return gdb.out();
}

// An undebugged run of the same image: its end line and register dump.
process plain_run(const std::string &elf, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {WIISIM_PATH, "--kernel", elf, "--dump"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process p(argv);
    p.wait();
    return p;
}

// wiisim's stderr from its end line on (the end line and the --dump).
std::string end_and_dump(const std::string &err)
{
    std::smatch m;
    std::regex end_line("wiisim: [a-z -]+ after [0-9]+ instructions[^\n]*\n");
    if (!std::regex_search(err, m, end_line))
        return "no end line in: " + err;
    std::string rest = err.substr(m.position(0));
    // The stub's own lines are not part of the run.
    std::istringstream in(rest);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("wiisim: gdb:", 0) != 0)
            kept += line + "\n";
    return kept;
}

// Address and size of a symbol of an image, from llvm-nm.
std::pair<uint32_t, uint32_t> symbol(const std::string &name, const std::string &elf = VOREL_TEST_ELF)
{
    std::string cmd = "llvm-nm -S -C " + elf;
    FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    std::pair<uint32_t, uint32_t> found = {0, 0};
    while (p && fgets(line, sizeof line, p)) {
        unsigned long addr = 0, size = 0;
        char type;
        int used = 0;
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (sscanf(l.c_str(), "%lx %lx %c %n", &addr, &size, &type, &used) >= 3 && l.substr(used) == name)
            found = {uint32_t(addr), uint32_t(size)};
    }
    if (p)
        pclose(p);
    EXPECT_NE(found.first, 0u) << name << " not in the symbol table";
    return found;
}

// "NAME=hex" lines the command files print.
uint32_t printed(const std::string &out, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + "=([0-9a-f]+)")))
        return 0;
    return uint32_t(std::stoul(m[1], nullptr, 16));
}

// The first 16 bytes of the image's lowest loadable segment: what the loader puts at physical 0.
std::vector<uint32_t> entry_words(const std::string &elf)
{
    std::string f = slurp(elf);
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
               uint8_t(f[at + 3]);
    };
    auto be16 = [&](size_t at) { return uint32_t(uint8_t(f[at])) << 8 | uint8_t(f[at + 1]); };
    uint32_t phoff = be32(28), phentsize = be16(42), phnum = be16(44);
    uint32_t best = ~0u, offset = 0;
    for (uint32_t i = 0; i < phnum; i++) {
        size_t ph = phoff + i * phentsize;
        if (be32(ph) == 1 /* PT_LOAD */ && be32(ph + 8) < best && be32(ph + 16) >= 16) {
            best = be32(ph + 8);
            offset = be32(ph + 4);
        }
    }
    std::vector<uint32_t> w;
    for (int i = 0; i < 4; i++)
        w.push_back(be32(offset + 4 * i));
    return w;
}

// A raw client of the protocol, for what gdb never sends.
class raw_client {
public:
    explicit raw_client(unsigned port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~raw_client() { close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const std::string &bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One byte, or -1 on end of stream or time-out.
    int byte(int timeout_ms = 5000)
    {
        if (pos_ == buf_.size()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1)
                return -1;
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return -1;
            buf_.assign(b, size_t(n));
            pos_ = 0;
        }
        return uint8_t(buf_[pos_++]);
    }
    // The next packet's payload (acknowledging it); "<eof>" when the stream ended.
    std::string packet(int timeout_ms = 5000)
    {
        int c;
        while ((c = byte(timeout_ms)) != '$')
            if (c < 0)
                return "<eof>";
        std::string p;
        while ((c = byte(timeout_ms)) != '#') {
            if (c < 0)
                return "<eof>";
            p += char(c);
        }
        byte(timeout_ms);
        byte(timeout_ms);
        send_raw("+");
        return p;
    }
    // Sends a packet, checks its acknowledgement and returns the reply.
    std::string ask(const std::string &payload)
    {
        send_raw(sim::rsp::frame(payload));
        int ack = byte();
        EXPECT_EQ(ack, '+') << payload;
        return packet();
    }
    // Everything a monitor command prints (its O packets) and its final reply.
    std::pair<std::string, std::string> monitor(const std::string &cmd)
    {
        send_raw(sim::rsp::frame("qRcmd," + sim::rsp::hex(cmd)));
        EXPECT_EQ(byte(), '+');
        std::string text, p;
        while ((p = packet()).size() && p[0] == 'O' && p != "OK") {
            std::string t;
            sim::rsp::unhex(std::string_view(p).substr(1), t);
            text += t;
        }
        return {text, p};
    }

private:
    int fd_;
    bool connected_ = false;
    std::string buf_;
    size_t pos_ = 0;
};

bool is_store_mnemonic(const std::string &line)
{
    std::smatch m;
    return std::regex_search(line, m, std::regex(":\\s+st[a-z.]*\\s"));
}

} // namespace

TEST(gdb, breaks_steps_reads_memory_and_runs_to_the_end)
{
    auto [start_kernel, start_kernel_size] = symbol("start_kernel");
    auto [stack, stack_size] = symbol("init_thread_union");
    stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"});
    std::string out = run_gdb(VOREL_TEST_ELF, w.port,
                              "break *start_kernel\n"
                              "continue\n"
                              "printf \"PC=%x\\n\", $pc\n"
                              "info registers\n"
                              "x/s vorel::vorel_banner\n"
                              "x/i $pc\n"
                              "printf \"BEFORE=%x\\n\", $pc\n"
                              "stepi\n"
                              "printf \"AFTER=%x\\n\", $pc\n"
                              "break parse_early_param\n"
                              "continue\n"
                              "finish\n"
                              "printf \"FINISHED=%x\\n\", $pc\n"
                              "continue\n");
    EXPECT_EQ(w.sim->wait(), 0) << w.sim->err();
    EXPECT_EQ(printed(out, "PC"), start_kernel) << out;

    // Translation on, and the stack inside the initial task's.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nmsr +0x([0-9a-f]+)"))) << out;
    uint32_t msr = uint32_t(std::stoul(m[1], nullptr, 16));
    EXPECT_EQ(msr & 0x30, 0x30u) << "MSR[IR] and MSR[DR]";
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nr1 +0x([0-9a-f]+)"))) << out;
    uint32_t r1 = uint32_t(std::stoul(m[1], nullptr, 16));
    EXPECT_GE(r1, stack);
    EXPECT_LT(r1, stack + stack_size);
    for (const char *reg : {"r0 ", "r31 ", "pc ", "cr ", "lr ", "ctr ", "xer "})
        EXPECT_TRUE(has(out, std::string("\n") + reg)) << reg;

    // The banner as the console printed it.
    std::string console = w.sim->out();
    ASSERT_TRUE(std::regex_search(console, m, std::regex("\\] (Vorel version [^\r\n]*)"))) << console;
    EXPECT_TRUE(has(out, "\"" + m[1].str() + "\\n\"")) << out;

    // stepi over the first instruction (a store or a move, not a branch) advances by 4.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("=> 0x[0-9a-f]+ <start_kernel\\(\\)>:\\s+(\\S+)"))) << out;
    EXPECT_FALSE(m[1].str()[0] == 'b') << m[1];
    EXPECT_EQ(printed(out, "AFTER"), printed(out, "BEFORE") + 4);

    // finish returns from the call into start_kernel.
    uint32_t back = printed(out, "FINISHED");
    EXPECT_GT(back, start_kernel);
    EXPECT_LT(back, start_kernel + start_kernel_size);

    // The run goes on to the end and gdb hears its status.
    EXPECT_TRUE(has(console, "System Halted, OK to turn off power")) << console;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    // Stopping and stepping changed nothing: the same end as a run without the debugger.
    process plain = plain_run(VOREL_TEST_ELF);
    EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
}

TEST(gdb, a_watchpoint_stops_at_the_writing_instruction_with_old_and_new_values)
{
    const char *var = "vorel::printk_rb_static.desc_ring.head_id.counter";
    stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"});
    std::string out = run_gdb(VOREL_TEST_ELF, w.port,
                              std::string("break *start_kernel\n"
                                          "continue\n"
                                          "printf \"OLD=%x\\n\", ") + var +
                                  "\n"
                                  "watch " + var + "\n"
                                  "continue\n"
                                  "printf \"NEW=%x\\n\", " + var + "\n"
                                  "x/i $pc - 4\n"
                                  "delete\n"
                                  "continue\n");
    EXPECT_EQ(w.sim->wait(), 0) << w.sim->err();
    EXPECT_TRUE(has(out, "Hardware watchpoint 2: ")) << "the stub's watchpoint, not single steps\n" << out;
    uint32_t old_value = printed(out, "OLD"), new_value = printed(out, "NEW");
    EXPECT_NE(old_value, new_value);
    EXPECT_TRUE(has(out, "Old value = " + std::to_string(int32_t(old_value)))) << out;
    EXPECT_TRUE(has(out, "New value = " + std::to_string(int32_t(new_value)))) << out;
    // gdb steps the writing instruction and shows the frame after it: the instruction before
    // the pc is the store.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\n   0x[0-9a-f]+ <[^>]*>:[^\n]*"))) << out;
    EXPECT_TRUE(is_store_mnemonic(m[0])) << m[0];
    EXPECT_TRUE(has(out, "exited normally")) << out;
    process plain = plain_run(VOREL_TEST_ELF);
    EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
}

TEST(gdb, monitor_shows_physical_memory_and_the_translation_state)
{
    stub_run w = start_wiisim(VOREL_TEST_ELF, {});
    std::string out = run_gdb(VOREL_TEST_ELF, w.port,
                              "monitor phys 0 16\n"
                              "break *start_kernel\n"
                              "continue\n"
                              "monitor bat\n"
                              "monitor tlb\n"
                              "monitor dump\n"
                              "monitor help\n"
                              "kill\n");
    EXPECT_EQ(w.sim->wait(), 7) << "killed\n" << w.sim->err();
    EXPECT_TRUE(has(w.sim->err(), "wiisim: killed after ")) << w.sim->err();

    // The entry words as the ELF file holds them.
    std::vector<uint32_t> words = entry_words(VOREL_TEST_ELF);
    char expect[64];
    snprintf(expect, sizeof expect, "00000000: %08x %08x %08x %08x\n", words[0], words[1], words[2], words[3]);
    EXPECT_TRUE(has(out, expect)) << expect << out;

    // The BATs and SDR1 at the breakpoint are what --dump shows of a run stopped at the same
    // instruction count (the same inputs give the same run).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("instructions ([0-9]+)"))) << out;
    process plain = plain_run(VOREL_TEST_ELF, {"--max-instructions", m[1]});
    std::string dump = plain.err();
    for (int i = 0; i < 8; i++)
        for (const char *side : {"ibat", "dbat"}) {
            std::smatch d;
            std::string name = side + std::to_string(i);
            ASSERT_TRUE(std::regex_search(dump, d, std::regex(name + " ([0-9a-f]{8}) ([0-9a-f]{8})"))) << dump;
            EXPECT_TRUE(has(out, name + " " + d[1].str() + " " + d[2].str())) << name << "\n" << out;
        }
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("sdr1 ([0-9a-f]{8})"))) << dump;
    EXPECT_TRUE(has(out, "sdr1 " + m[1].str())) << out;
    // The kernel maps itself through BATs: its data BAT 0 covers the kernel's base.
    EXPECT_TRUE(std::regex_search(out, std::regex("dbat0 [0-9a-f]{8} [0-9a-f]{8}  c0000000-"))) << out;
    EXPECT_TRUE(has(out, "catch [VECTOR]")) << out;
}

TEST(gdb, caught_exceptions_report_their_signal_and_written_code_is_executed)
{
    auto [start_kernel, size] = symbol("start_kernel");
    char at[16];
    snprintf(at, sizeof at, "0x%x", start_kernel);
    // Strict instruction-cache mode: only the stub's own invalidation can make the processor
    // see the illegal word written over an instruction it has already decoded and run.
    stub_run w = start_wiisim(VOREL_TEST_ELF, {"--strict-icache"});
    std::string out = run_gdb(VOREL_TEST_ELF, w.port,
                              std::string("break *start_kernel\n"
                                          "continue\n"
                                          "delete\n"
                                          "set $saved_msr = $msr\n"
                                          "stepi\n"
                                          "monitor catch 0x700\n"
                                          "monitor catch 0x300\n"
                                          "set {int}") + at + " = 0\n"
                                  "set $pc = " + at + "\n"
                                  "continue\n"
                                  "printf \"ILL=%x\\n\", $pc\n"
                                  "monitor dump\n"
                                  // A store through an unmapped stack pointer.
                                  // Back in translated mode, where the kernel's address maps.
                                  "set $msr = $saved_msr\n"
                                  "set {int}" + at + " = 0x9421fff0\n"
                                  "set $pc = " + at + "\n"
                                  "set $r1 = 0x50000000\n"
                                  "continue\n"
                                  "printf \"SEGV=%x\\n\", $pc\n"
                                  "monitor catch\n"
                                  "monitor uncatch 0x300\n"
                                  "kill\n");
    EXPECT_TRUE(has(out, "catching 0x700 (program), signal 4")) << out;
    EXPECT_TRUE(has(out, "Program received signal SIGILL")) << out;
    EXPECT_EQ(printed(out, "ILL"), 0x700u);
    EXPECT_TRUE(std::regex_search(out, std::regex("srr0 " + std::string(at + 2)))) << out;
    EXPECT_TRUE(has(out, "Program received signal SIGSEGV")) << out;
    EXPECT_EQ(printed(out, "SEGV"), 0x300u);
    EXPECT_TRUE(has(out, "catching 0x300 (DSI), signal 11")) << out;
    EXPECT_TRUE(has(out, "no longer catching 0x300")) << out;
    EXPECT_EQ(w.sim->wait(), 7) << out;
}

// The test image's system calls from user mode (numbers 471, 472, 0xffffffff, 17 and an
// emulated 20), seen from breakpoints on the two handlers the table gives those numbers: the
// last entry's -ENOSYS stub and sys_ni_syscall each run once, for their own number (r0 in the
// block the handler gets); the numbers above the table and the skipped call reach neither.
TEST(gdb, system_calls_reach_a_handler_only_for_numbers_of_the_table)
{
    uint32_t stub = symbol("vorel::sys_rseq_slice_yield(vorel::pt_regs const*)", VOREL_TEST_ELF).first;
    uint32_t ni = symbol("vorel::sys_ni_syscall(vorel::pt_regs const*)", VOREL_TEST_ELF).first;
    stub_run w = start_wiisim(VOREL_TEST_ELF, {"--cmdline", "image_test=syscall"});
    std::string cmds;
    for (uint32_t at : {stub, ni}) {
        char b[64];
        snprintf(b, sizeof b, "break *0x%x\n", at);
        cmds += b;
        cmds += "commands\nsilent\nprintf \"HIT pc=%x r0=%x\\n\", $pc, *(unsigned int *)$r3\ncontinue\nend\n";
    }
    std::string out = run_gdb(VOREL_TEST_ELF, w.port, cmds + "continue\n");
    EXPECT_EQ(w.sim->wait(), 0) << w.sim->err();
    EXPECT_TRUE(has(w.sim->out(), "image-test: syscall: ok\r\n")) << w.sim->out();
    std::vector<std::string> hits;
    std::regex hit("HIT pc=([0-9a-f]+) r0=([0-9a-f]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), hit), end; it != end; ++it)
        hits.push_back((*it)[1].str() + " " + (*it)[2].str());
    char want_stub[32], want_ni[32];
    snprintf(want_stub, sizeof want_stub, "%x 1d7", stub);
    snprintf(want_ni, sizeof want_ni, "%x 11", ni);
    EXPECT_EQ(hits, (std::vector<std::string>{want_stub, want_ni})) << out;
}

TEST(gdb, exit_status_detach_and_a_client_that_only_continues)
{
    // The bare-metal program powers off on request: gdb hears wiisim's exit status 3.
    {
        stub_run w = start_wiisim(BAREMETAL_ELF, {"--cmdline", "power-off"});
        std::string out = run_gdb(BAREMETAL_ELF, w.port, "continue\n");
        EXPECT_EQ(w.sim->wait(), 3) << w.sim->err();
        EXPECT_TRUE(has(out, "exited with code 03")) << out;
    }
    // A client that only continues: the run ends after the same instructions, in the same
    // state, as without a debugger.
    process plain = plain_run(VOREL_TEST_ELF);
    ASSERT_EQ(plain.wait(), 0);
    {
        stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"});
        run_gdb(VOREL_TEST_ELF, w.port, "continue\n");
        EXPECT_EQ(w.sim->wait(), 0);
        EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
    }
    // Without --gdb-wait and no client the machine just runs.
    {
        stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"}, false);
        EXPECT_EQ(w.sim->wait(), 0);
        EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
    }
    // Detached at a breakpoint, the machine runs on to its end, unchanged.
    {
        stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"});
        std::string out = run_gdb(VOREL_TEST_ELF, w.port, "break *start_kernel\ncontinue\ndetach\n");
        EXPECT_TRUE(has(out, "(Remote target) detached")) << out;
        EXPECT_EQ(w.sim->wait(), 0);
        EXPECT_TRUE(has(w.sim->err(), "wiisim: gdb: client detached")) << w.sim->err();
        EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
    }
}

TEST(gdb, bad_input_gets_its_error_and_leaves_the_machine_unchanged)
{
    process plain = plain_run(VOREL_TEST_ELF);
    stub_run w = start_wiisim(VOREL_TEST_ELF, {"--dump"});
    raw_client c(w.port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05");
    std::string regs = c.ask("g");
    EXPECT_EQ(regs.size(), 2u * (32 * 4 + 32 * 8 + 7 * 4));

    // A bad checksum: a '-' and nothing else; the same packet sent again is answered.
    c.send_raw("$g#00");
    EXPECT_EQ(c.byte(), '-');
    EXPECT_EQ(c.ask("g"), regs);

    struct {
        const char *packet, *reply;
    } cases[] = {
        {"m", "E01"},                      // no arguments
        {"mzz,4", "E01"},                  // not hex
        {"m100", "E01"},                   // no length
        {"p47", "E02"},                    // register 71: past fpscr
        {"pffffffffffffffff", "E02"},
        {"P47=00000000", "E02"},
        {"P1=1234", "E01"},                // a value of the wrong size
        {"G00", "E01"},                    // a short register block
        {"m50000000,4", "E03"},            // no RAM there (real mode at entry)
        {"M50000000,2:abcd", "E03"},
        {"M0,2:abcdef", "E01"},            // more data than the length
        {"X0,1:", "E01"},
        {"Z0,0", "E01"},
        {"Z2,100,0", "E01"},               // an empty watch
        {"Z1,0,4", ""},                    // hardware breakpoints: not offered
        {"vCont;x", "E01"},
        {"qRcmd,zz", "E01"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"Cxy", "E01"},
        {"bogus", ""},                     // unknown: the empty reply
    };
    for (auto &k : cases)
        EXPECT_EQ(c.ask(k.packet), k.reply) << k.packet;
    auto [text, reply] = c.monitor("phys 0x50000000 4");
    EXPECT_EQ(reply, "E01");
    EXPECT_TRUE(has(text, "0x50000000 is not RAM")) << text;
    std::tie(text, reply) = c.monitor("frobnicate");
    EXPECT_EQ(reply, "E01");
    EXPECT_TRUE(has(text, "unknown monitor command")) << text;
    std::tie(text, reply) = c.monitor("catch 0x123");
    EXPECT_EQ(reply, "E01");
    EXPECT_TRUE(has(text, "usage: catch VECTOR, one of 0x200 0x300")) << text;

    // Good reads after the bad ones: the pc (register 64) and the entry word at physical 0.
    EXPECT_EQ(c.ask("p40"), regs.substr(2 * (32 * 4 + 32 * 8), 8)) << "pc";
    char word[16];
    snprintf(word, sizeof word, "%08x", entry_words(VOREL_TEST_ELF)[0]);
    EXPECT_EQ(c.ask("m0,4"), word);

    // A second client while one is attached is closed at once; the first goes on.
    {
        raw_client second(w.port);
        EXPECT_EQ(second.byte(2000), -1) << "refused";
    }
    EXPECT_TRUE(has(w.sim->err(), "refused a second client")) << w.sim->err();
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05");

    // Nothing of this changed the machine: the same registers, and the run ends as a run
    // without the debugger does.
    EXPECT_EQ(c.ask("g"), regs);
    c.send_raw(sim::rsp::frame("c"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(10000), "W00");
    EXPECT_EQ(w.sim->wait(), 0);
    EXPECT_EQ(end_and_dump(w.sim->err()), end_and_dump(plain.err()));
}

TEST(gdb, ctrl_c_stops_a_running_machine_and_time_stands_while_stopped)
{
    stub_run w = start_wiisim(VOREL_TEST_ELF, {});
    raw_client c(w.port);
    ASSERT_TRUE(c.connected());
    // No acknowledgements from here on.
    c.send_raw(sim::rsp::frame("QStartNoAckMode"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(), "OK");
    // A loop that never ends at the entry (real mode: physical 0), written through the stub.
    c.send_raw(sim::rsp::frame("M0,8:600000004bfffffc"));
    EXPECT_EQ(c.packet(), "OK");
    c.send_raw(sim::rsp::frame("m0,8"));
    EXPECT_EQ(c.packet(), "600000004bfffffc");
    c.send_raw(sim::rsp::frame("vCont;c"));
    EXPECT_EQ(c.byte(300), -1) << "running: no reply";
    c.send_raw("\x03");
    std::string stop = c.packet(10000);
    EXPECT_EQ(stop.substr(0, 3), "T02") << stop;
    EXPECT_TRUE(stop == "T0240:00000000;" || stop == "T0240:00000004;") << stop;
    auto dump = [&] {
        c.send_raw(sim::rsp::frame("qRcmd," + sim::rsp::hex("dump")));
        std::string text, p;
        while ((p = c.packet()) != "OK" && p != "<eof>") {
            std::string t;
            sim::rsp::unhex(std::string_view(p).substr(1), t);
            text += t;
        }
        return text;
    };
    std::string before = dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(dump(), before) << "the time base, decrementer and counts stand";
    EXPECT_TRUE(has(before, "tb ")) << before;
    c.send_raw(sim::rsp::frame("k"));
    EXPECT_EQ(w.sim->wait(), 7);
    EXPECT_EQ(c.packet(2000), "<eof>");
}

TEST(gdb, bad_ports_and_a_busy_port_exit_with_a_message_and_status_1)
{
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--gdb", "0"}, "not a port number"},
        {{"--gdb", "65536"}, "not a port number"},
        {{"--gdb", "http"}, "not a port number"},
        {{"--gdb"}, "needs a value"},
        {{"--gdb-wait"}, "--gdb-wait needs --gdb PORT"},
    };
    for (auto &k : cases) {
        std::vector<std::string> argv = {WIISIM_PATH, "--kernel", VOREL_TEST_ELF};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        process p(argv);
        EXPECT_EQ(p.wait(), 1) << k.says;
        EXPECT_TRUE(has(p.err(), k.says)) << p.err();
    }
    // A port someone else listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    process p({WIISIM_PATH, "--kernel", VOREL_TEST_ELF, "--gdb", port});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(has(p.err(), "cannot listen on 127.0.0.1:" + port + ": Address already in use")) << p.err();
    close(fd);
}

TEST(gdb, the_stub_listens_on_the_loopback_address_only)
{
    stub_run w = start_wiisim(VOREL_TEST_ELF, {});
    // The listening socket in the kernel's table: local address 127.0.0.1 (0100007F), state
    // LISTEN (0A).
    char port_hex[8];
    snprintf(port_hex, sizeof port_hex, "%04X", w.port);
    std::string tcp = slurp("/proc/net/tcp");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tcp, m, std::regex(std::string("([0-9A-F]{8}):") + port_hex +
                                                      " [0-9A-F]{8}:[0-9A-F]{4} 0A")))
        << tcp;
    EXPECT_EQ(m[1], "0100007F");
    EXPECT_FALSE(has(slurp("/proc/net/tcp6"), std::string(":") + port_hex + " 00000000000000000000000000000000:0000 0A"));
    raw_client c(w.port);
    c.send_raw(sim::rsp::frame("k"));
    EXPECT_EQ(w.sim->wait(), 7);
}

// The product image's start-up sets up the page cache: stopped at start_kernel, the folio wait
// table is still zero and "page-cluster" 0; stopped at the root-mount panic (after every
// initcall level), each of the 256 wait queues is an empty list linked to itself and
// "page-cluster" is 3, as a console with more than 16 MiB of memory gets.
TEST(gdb, the_product_images_start_up_sets_up_the_folio_wait_queues_and_page_cluster)
{
    auto [table, table_size] = symbol("vorel::(anonymous namespace)::folio_wait_table", VOREL_ELF);
    auto [cluster, cluster_size] = symbol("vorel::page_cluster", VOREL_ELF);
    auto [panic, panic_size] = symbol("vorel::panic(char const*, ...)", VOREL_ELF);
    // A queue head is the two words of its list (the spin lock takes no storage).
    ASSERT_EQ(table_size, 256u * 8);
    ASSERT_EQ(cluster_size, 4u);
    char queues[512];
    snprintf(queues, sizeof queues,
             "set $i = 0\n"
             "set $self = 0\n"
             "set $zero = 0\n"
             "while $i < 256\n"
             "  set $q = 0x%x + 8 * $i\n"
             "  if *(unsigned int *)$q == $q && *(unsigned int *)($q + 4) == $q\n"
             "    set $self = $self + 1\n"
             "  end\n"
             "  if *(unsigned int *)$q == 0 && *(unsigned int *)($q + 4) == 0\n"
             "    set $zero = $zero + 1\n"
             "  end\n"
             "  set $i = $i + 1\n"
             "end\n",
             table);
    std::string at_start = std::string("break *start_kernel\ncontinue\n") + queues +
                           "printf \"START_SELF=%x START_ZERO=%x START_CLUSTER=%x\\n\", $self, $zero, *(int *)" +
                           std::to_string(cluster) + "\n";
    std::string at_panic = "break *" + std::to_string(panic) + "\ncontinue\n" + queues +
                           "printf \"PANIC_SELF=%x PANIC_ZERO=%x PANIC_CLUSTER=%x\\n\", $self, $zero, *(int *)" +
                           std::to_string(cluster) + "\ncontinue\n";
    // No first program in the initial root: the boot ends in the root-mount panic.
    stub_run w = start_wiisim(VOREL_ELF, {"--cmdline", "rdinit=/none panic=-1"});
    std::string out = run_gdb(VOREL_ELF, w.port, at_start + at_panic);
    EXPECT_EQ(w.sim->wait(), 4) << w.sim->err();
    ASSERT_TRUE(has(out, "START_SELF=") && has(out, "PANIC_SELF=")) << out;
    EXPECT_EQ(printed(out, "START_SELF"), 0u) << out;
    EXPECT_EQ(printed(out, "START_ZERO"), 256u) << out;
    EXPECT_EQ(printed(out, "START_CLUSTER"), 0u) << out;
    EXPECT_EQ(printed(out, "PANIC_SELF"), 256u) << out;
    EXPECT_EQ(printed(out, "PANIC_ZERO"), 0u) << out;
    EXPECT_EQ(printed(out, "PANIC_CLUSTER"), 3u) << out;
    EXPECT_TRUE(has(w.sim->out(), "Kernel panic - not syncing: VFS: Unable to mount root fs on")) << w.sim->out();
}

namespace {

unsigned isqrt(unsigned long long x)
{
    unsigned long long r = (unsigned long long)std::sqrt(double(x));
    while (r * r > x)
        r--;
    while ((r + 1) * (r + 1) <= x)
        r++;
    return unsigned(r);
}

} // namespace

// The product image computes its watermarks at the post-core initcall.  The debugger reads the
// zone's managed pages as the initcall starts (nothing raised a watermark yet) and the results
// when it returns; the expected values follow the formulas, worked out here from the managed
// pages.  For the console's 320 MB map (24 MiB at 0, 64 MiB at 256 MiB less MINI's 1 MiB) the
// image leaves 20878 managed pages today, and then:
//   free buffer pages = 20878 (no high watermark yet) = 83512 kB
//   min_free_kbytes = isqrt(83512 * 16 = 1336192) = 1155      (1155^2 = 1334025, 1156^2 = 1336336)
//   pages_min = 1155 / 4 = 288; the only zone's share = 288 * 20878 / 20878 = 288 = min
//   gap = max(288 / 4 = 72, 20878 / 10000 * 10 + 878 * 10 / 10000 = 20) = 72
//   low = 360, high = 432, promo = 504; total reserve = min(0 + 432, 20878) = 432
//   batch = rounddown_pow_of_two(5 + 2) - 1 = 3 (20878 / 4096 = 5); per-CPU high = max(360, 12)
TEST(gdb, the_product_image_computes_the_watermarks_at_its_postcore_initcall)
{
    stub_run w = start_wiisim(VOREL_ELF, {});
    std::string z = "vorel::contig_page_data.node_zones[0].";
    std::string out = run_gdb(VOREL_ELF, w.port,
                              "break vorel::init_per_zone_wmark_min\n"
                              "continue\n"
                              "printf \"MANAGED=%x\\n\", " + z + "managed_pages.counter\n"
                              "printf \"MOVABLE=%x\\n\", vorel::contig_page_data.node_zones[1].managed_pages.counter\n"
                              "printf \"HIGH0=%x\\n\", " + z + "_watermark[2]\n"
                              "finish\n"
                              "printf \"MINFREE=%x\\n\", vorel::min_free_kbytes\n"
                              "printf \"WMIN=%x\\n\", " + z + "_watermark[0]\n"
                              "printf \"WLOW=%x\\n\", " + z + "_watermark[1]\n"
                              "printf \"WHIGH=%x\\n\", " + z + "_watermark[2]\n"
                              "printf \"WPROMO=%x\\n\", " + z + "_watermark[3]\n"
                              "printf \"RESERVE=%x\\n\", vorel::totalreserve_pages\n"
                              "printf \"PCPHIGH=%x\\n\", " + z + "per_cpu_pageset->high_min\n"
                              "printf \"PCPBATCH=%x\\n\", " + z + "per_cpu_pageset->batch\n"
                              "kill\n");
    w.sim->wait();
    uint32_t managed = printed(out, "MANAGED");
    ASSERT_TRUE(has(out, "MANAGED=")) << out;
    EXPECT_EQ(printed(out, "MOVABLE"), 0u);
    EXPECT_EQ(printed(out, "HIGH0"), 0u) << "the initcall runs first";
    // The managed pages of the console's banks less what the image and boot allocations keep.
    EXPECT_GT(managed, 18000u);
    EXPECT_LT(managed, 22272u);
    unsigned min_free_kbytes = std::clamp(isqrt((unsigned long long)managed * 4 * 16), 128u, 262144u);
    unsigned wmin = min_free_kbytes / 4 * managed / managed;
    unsigned gap = std::max(wmin / 4, managed / 10000 * 10 + managed % 10000 * 10 / 10000);
    unsigned b = std::min(managed / 4096, 64u) + std::min(managed / 4096, 64u) / 2;
    unsigned batch = 1;
    while (batch * 2 <= b)
        batch *= 2;
    batch -= 1;
    EXPECT_EQ(printed(out, "MINFREE"), min_free_kbytes) << out;
    EXPECT_EQ(printed(out, "WMIN"), wmin) << out;
    EXPECT_EQ(printed(out, "WLOW"), wmin + gap) << out;
    EXPECT_EQ(printed(out, "WHIGH"), wmin + 2 * gap) << out;
    EXPECT_EQ(printed(out, "WPROMO"), wmin + 3 * gap) << out;
    EXPECT_EQ(printed(out, "RESERVE"), std::min(wmin + 2 * gap, managed)) << out;
    EXPECT_EQ(printed(out, "PCPBATCH"), batch) << out;
    EXPECT_EQ(printed(out, "PCPHIGH"), std::max(wmin + gap, 4 * batch)) << out;
    if (managed == 20878) { // the figures worked out above
        EXPECT_EQ(min_free_kbytes, 1155u);
        EXPECT_EQ(wmin + gap, 360u);
        EXPECT_EQ(wmin + 2 * gap, 432u);
    }
}
