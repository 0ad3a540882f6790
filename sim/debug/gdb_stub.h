// wiisim's debugger stub: GDB's remote serial protocol on a TCP port of 127.0.0.1, one client
// at a time.  The client reads and writes the registers of gdb's PowerPC 750 description
// (offered as target.xml), memory through the processor's current translation, sets
// breakpoints and watchpoints the stub keeps (guest memory is never patched), continues,
// single-steps and interrupts the machine, and hears its end as an exit packet.  The run loop
// (run.cpp) calls serve() between slices of instructions; while the machine is stopped,
// serve() answers the client until it resumes the machine, and no virtual time passes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "sim/cpu/cpu.h"
#include "sim/debug/rsp.h"
#include "sim/hw/bus.h"

namespace sim {

// A vector `monitor catch` can stop at, and the signal a stop there reports.
struct catch_vector {
    uint32_t vector;
    const char *name;
    int signal; // gdb's signal numbers: 4 SIGILL, 5 SIGTRAP, 10 SIGBUS, 11 SIGSEGV
};
inline constexpr catch_vector catch_vectors[] = {
    {VEC_MACHINE_CHECK, "machine check", 10},
    {VEC_DSI, "DSI", 11},
    {VEC_ISI, "ISI", 11},
    {VEC_EXTERNAL, "external interrupt", 5},
    {VEC_ALIGNMENT, "alignment", 10},
    {VEC_PROGRAM, "program", 4},
    {VEC_FP_UNAVAILABLE, "floating-point unavailable", 4},
    {VEC_DECREMENTER, "decrementer", 5},
    {VEC_SYSCALL, "system call", 5},
    {VEC_TRACE, "trace", 5},
    {VEC_IABR, "instruction address breakpoint", 5},
};

// The register numbers of the description: r0-r31, f0-f31, then pc, msr, cr, lr, ctr, xer and
// fpscr; `g` carries them in this order, big-endian.
enum : unsigned {
    REG_R0 = 0,
    REG_F0 = 32,
    REG_PC = 64,
    REG_MSR,
    REG_CR,
    REG_LR,
    REG_CTR,
    REG_XER,
    REG_FPSCR,
    REG_COUNT
};
constexpr unsigned reg_size(unsigned n) { return n >= REG_F0 && n < REG_PC ? 8 : 4; }
// The description gdb is given (qXfer:features:read:target.xml).
const std::string &gdb_target_xml();

class gdb_stub {
public:
    gdb_stub(cpu &c, phys_bus &bus, FILE *log);
    ~gdb_stub();
    gdb_stub(const gdb_stub &) = delete;
    gdb_stub &operator=(const gdb_stub &) = delete;

    // Listens on 127.0.0.1:port; false with a message in err.
    bool listen(unsigned port, std::string &err);
    // --gdb-wait: the machine does not start until a client resumes it.
    void hold();

    // Between slices of the run: takes a new client (the machine stops for it) and a Ctrl-C,
    // and while the machine is stopped serves the client until it resumes the machine.
    // Returns false when the client killed the run.
    bool serve();
    // The processor stopped for the debugger (stop_reason::debugger): the client is told why.
    void processor_stopped();
    // The run ended with wiisim's exit status `code`: an attached client gets the exit packet.
    void ended(int code);

    // How many instructions the run loop executes between calls of serve() (how soon a
    // Ctrl-C or a new client is seen).
    static constexpr uint64_t slice = uint64_t(1) << 20;

private:
    enum class state { running, stopped, killed };

    void accept_client();
    void drop_client(const char *why);
    bool fill(int timeout_ms);
    void send(std::string_view payload);
    void handle(const std::string &packet);
    void stop(int signal, std::string extra = {});
    void resume(bool step);

    std::string stop_reply() const;
    std::string read_registers() const;
    bool read_register(unsigned n, std::string &hex) const;
    bool write_register(unsigned n, std::string_view hex);
    std::string read_memory(uint32_t ea, uint32_t len, bool &ok);
    bool write_memory(uint32_t ea, const std::string &bytes);
    std::string breakpoint(bool insert, std::string_view args);
    std::string resume_packet(std::string_view packet);
    std::string vcont(std::string_view actions);
    std::string query(const std::string &packet);
    std::string monitor(const std::string &command);

    cpu &cpu_;
    phys_bus &bus_;
    FILE *log_;
    int listen_fd_ = -1, client_fd_ = -1;
    rsp::reader reader_;
    std::deque<rsp::reader::event> events_;
    bool no_ack_ = false;
    std::string last_sent_;
    state state_ = state::running;
    int stop_signal_ = 5;
    std::string stop_extra_; // the stop reply's "watch:ADDR;" and the like
    debug_control ctl_;
};

} // namespace sim
