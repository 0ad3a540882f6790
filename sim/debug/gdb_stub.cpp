// wiisim's debugger stub (gdb_stub.h): the socket, the session and the packets it answers.
#include "sim/debug/gdb_stub.h"
#include "sim/machine/run.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

// Builds the register description on the first call and hands out the same string from then on, so
// query can cut views from it across several requests. The order here is a contract: a register
// without a regnum takes the number after the one before it, and read_register and write_register
// must use the same numbers.
const std::string &gdb_target_xml()
{
    static const std::string xml = [] {
        std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                        "<target version=\"1.0\">\n  <architecture>powerpc:750</architecture>\n";
        // The type argument is a whole attribute, not a bare type name, which lets fpscr pass a
        // group instead. A negative regnum leaves the attribute out, so the client counts on from
        // the previous register.
        auto reg = [&x](const std::string &name, unsigned bits, const char *type, int regnum) {
            x += "    <reg name=\"" + name + "\" bitsize=\"" + std::to_string(bits) + "\" " + type;
            if (regnum >= 0)
                x += " regnum=\"" + std::to_string(regnum) + "\"";
            x += "/>\n";
        };
        x += "  <feature name=\"org.gnu.gdb.power.core\">\n";
        for (unsigned i = 0; i < 32; i++)
            reg("r" + std::to_string(i), 32, "type=\"uint32\"", i == 0 ? int(REG_R0) : -1);
        reg("pc", 32, "type=\"code_ptr\"", REG_PC);
        // These five carry no number of their own, so the client places them at pc + 1 to pc + 5
        // in this order. Reordering the list would make it show one register's value under
        // another's name.
        for (const char *name : {"msr", "cr", "lr", "ctr", "xer"})
            reg(name, 32, std::string(name) == "lr" ? "type=\"code_ptr\"" : "type=\"uint32\"", -1);
        x += "  </feature>\n  <feature name=\"org.gnu.gdb.power.fpu\">\n";
        for (unsigned i = 0; i < 32; i++)
            reg("f" + std::to_string(i), 64, "type=\"ieee_double\"", i == 0 ? int(REG_F0) : -1);
        reg("fpscr", 32, "group=\"float\"", REG_FPSCR);
        return x + "  </feature>\n</target>\n";
    }();
    return xml;
}

namespace {

// Error replies.
constexpr const char *E_MALFORMED = "E01"; // a packet whose arguments do not parse
constexpr const char *E_REGISTER = "E02";  // a register number outside the description
constexpr const char *E_MEMORY = "E03";    // an address that does not translate to RAM

// Signal numbers as the protocol counts them: a Ctrl-C is reported as T02, and a breakpoint, a
// step, a watchpoint or the stop on attaching as T05.
constexpr int SIGINT_GDB = 2, SIGTRAP_GDB = 5;
constexpr int ack_wait_ms = 5000;   // how long a sent packet waits for its '+'
constexpr int send_timeout_s = 10; // a client that stops reading is dropped

// The largest block m, M, X and `monitor phys` move at once.
constexpr uint32_t max_transfer = rsp::MAX_PACKET / 2 - 16;

// Looks a vector up in the table of those that can be caught. A null result means it is not in the
// table: processor_stopped then keeps SIGTRAP, and the monitor command answers with the list of
// valid vectors.
const catch_vector *find_vector(uint32_t v)
{
    for (const catch_vector &c : catch_vectors)
        if (c.vector == v)
            return &c;
    return nullptr;
}

// Text that a FILE * writer (the processor's dumps) produces.
template <class F>
std::string capture(F write)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return "cannot capture the output\n";
    write(f);
    // The stream sets buf and len when it is flushed or closed, so the close has to come before
    // the string is built. The buffer then belongs to the caller and is freed by hand.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

gdb_stub::gdb_stub(cpu &c, phys_bus &bus, FILE *log) : cpu_(c), bus_(bus), log_(log) {}

gdb_stub::~gdb_stub()
{
    // The processor was given a pointer to ctl_, a member of this object, so it is detached before
    // that member goes away.
    if (client_fd_ >= 0) {
        cpu_.attach_debugger(nullptr);
        close(client_fd_);
    }
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

// Opens the listening socket. On failure it returns false with the reason in err, closes what it
// opened and leaves listen_fd_ as it was, so that serve goes on treating the stub as switched off.
bool gdb_stub::listen(unsigned port, std::string &err)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never another interface
    // The leading :: picks the socket call; a plain listen would name this method.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        err = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    fprintf(log_, "wiisim: gdb: listening on 127.0.0.1:%u\n", port);
    fflush(log_);
    return true;
}

// Makes the machine begin in the stopped state: the next serve then blocks until a client has
// attached and resumed it. SIGTRAP is what that client gets when it asks with '?'.
void gdb_stub::hold()
{
    state_ = state::stopped;
    stop_signal_ = SIGTRAP_GDB;
    stop_extra_.clear();
}

// ---- the connection ----

void gdb_stub::accept_client()
{
    // A failed accept, for instance when the peer has already gone, changes nothing; the callers
    // poll the listening socket again on a later pass.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (client_fd_ >= 0) {
        // One client at a time: a second one is closed at once.
        fprintf(log_, "wiisim: gdb: refused a second client (one is attached)\n");
        fflush(log_);
        close(fd);
        return;
    }
    int one = 1;
    // The protocol is an exchange of small packets, which Nagle's algorithm could hold back while
    // it waits for the peer's TCP acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With this timeout a blocked send comes back short or failed, and send() takes either as a
    // lost client.
    timeval tv{send_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    client_fd_ = fd;
    // A session starts from nothing: no half-read packet, no queued events, acknowledgements on,
    // and no breakpoints, watchpoints or caught vectors from the client before.
    reader_ = {};
    events_.clear();
    no_ack_ = false;
    last_sent_.clear();
    ctl_ = {};
    cpu_.attach_debugger(&ctl_);
    fprintf(log_, "wiisim: gdb: client attached\n");
    fflush(log_);
    // The machine stops for the client (it asks why with '?').
    if (state_ == state::running)
        stop(SIGTRAP_GDB);
}

// Ends the session and lets a stopped machine run. Without a client it does nothing, so a caller
// may use it after a send that has already dropped the client.
void gdb_stub::drop_client(const char *why)
{
    if (client_fd_ < 0)
        return;
    close(client_fd_);
    client_fd_ = -1;
    events_.clear();
    // Breakpoints, watchpoints and caught vectors go with the client; left in place they could
    // stop the machine with nobody there to resume it.
    ctl_ = {};
    cpu_.attach_debugger(nullptr);
    fprintf(log_, "wiisim: gdb: client %s\n", why);
    fflush(log_);
    if (state_ == state::stopped)
        state_ = state::running; // a detached machine runs on
}

// Reads what the client sent within timeout_ms (-1: until something comes) into events_;
// false when the client is gone.
bool gdb_stub::fill(int timeout_ms)
{
    // The listening socket is polled too, so that a second client is turned away even while this
    // one is silent.
    pollfd p[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int n = poll(p, 2, timeout_ms);
    // A poll broken off by a signal is not a lost client: the result is true with nothing read,
    // and the caller looks again.
    if (n < 0)
        return errno == EINTR;
    if (p[1].revents & POLLIN)
        accept_client(); // refused: one is attached
    // Neither a timeout nor a second client's arrival says anything against the attached one. A
    // hang-up or an error goes on to recv, which tells whether data is left or the connection has
    // ended.
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
        return true;
    char buf[4096];
    ssize_t got = recv(client_fd_, buf, sizeof buf, 0);
    // Zero bytes is an orderly close by the client and gives false; an interrupted or empty read
    // gives true.
    if (got <= 0)
        return got < 0 && (errno == EINTR || errno == EAGAIN);
    std::vector<rsp::reader::event> ev;
    // One read may hold several packets or a part of one. The reader keeps the unfinished part
    // until the next call, so one call may add no event or many.
    reader_.feed(buf, size_t(got), ev);
    for (auto &e : ev)
        events_.push_back(std::move(e));
    return true;
}

// Sends one packet; with acknowledgements on, waits for the client's '+' and sends again on
// '-' (a few times).  Packets and interrupts that arrive meanwhile are kept for later.
void gdb_stub::send(std::string_view payload)
{
    if (client_fd_ < 0)
        return;
    std::string f = rsp::frame(payload);
    for (int attempt = 0; attempt < 4; attempt++) {
        // A short write counts as a lost client, since the rest of the frame is not sent later.
        // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that
        // would end the simulator.
        if (::send(client_fd_, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) {
            drop_client("lost");
            return;
        }
        if (no_ack_)
            return;
        for (;;) {
            // Takes the first '+' or '-' in the queue and leaves the rest in order, so that a
            // Ctrl-C or a packet that came before the acknowledgement still reaches serve.
            auto it = std::find_if(events_.begin(), events_.end(), [](const rsp::reader::event &e) {
                return e.k == rsp::reader::kind::ack || e.k == rsp::reader::kind::nack;
            });
            if (it != events_.end()) {
                bool nack = it->k == rsp::reader::kind::nack;
                events_.erase(it);
                if (!nack)
                    return;
                break; // send again
            }
            // Comparing the queue's length around fill tells a timeout from an arrival. An
            // unfinished packet in the reader also counts as progress and earns another wait.
            size_t before = events_.size();
            if (!fill(ack_wait_ms)) {
                drop_client("lost");
                return;
            }
            if (client_fd_ < 0)
                return;
            if (events_.size() == before && !reader_.in_packet())
                return; // no answer in time: go on rather than hang
        }
    }
}

// ---- run control ----

bool gdb_stub::serve()
{
    if (listen_fd_ < 0)
        return true;
    if (state_ == state::running) {
        // A look without waiting: a new client (the machine stops for it), a Ctrl-C.
        if (client_fd_ < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                accept_client();
        } else if (!fill(0)) {
            drop_client("lost");
        } else {
            // A running machine reacts to a Ctrl-C alone. Packets that arrive now stay queued and
            // are answered in the loop below once the machine has stopped.
            auto it = std::find_if(events_.begin(), events_.end(), [](const rsp::reader::event &e) {
                return e.k == rsp::reader::kind::interrupt;
            });
            if (it != events_.end()) {
                events_.erase(it);
                stop(SIGINT_GDB);
                send(stop_reply());
            }
        }
    }
    // Stopped: answer the client until it resumes, detaches or kills the machine (held with
    // no client, wait for one).
    while (state_ == state::stopped) {
        if (client_fd_ < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The machine is already stopped here, so accept_client leaves the stop reason alone
            // and the new client learns the one that hold or an earlier stop recorded.
            if (poll(&p, 1, -1) == 1)
                accept_client();
            continue;
        }
        if (events_.empty()) {
            if (!fill(-1))
                drop_client("lost");
            continue;
        }
        // The event is moved out and removed before it is handled, because handling it can send,
        // which adds to and erases from this queue, or drop the client, which empties it.
        rsp::reader::event e = std::move(events_.front());
        events_.pop_front();
        switch (e.k) {
        case rsp::reader::kind::packet:
            // The acknowledgement goes out before the reply, in the order the client expects them.
            if (!no_ack_)
                ::send(client_fd_, "+", 1, MSG_NOSIGNAL);
            handle(e.payload);
            break;
        case rsp::reader::kind::bad_packet:
            if (!no_ack_)
                ::send(client_fd_, "-", 1, MSG_NOSIGNAL); // the client sends it again
            break;
        case rsp::reader::kind::nack:
            // A '-' found here came after send had stopped waiting for it, so the last reply that
            // handle recorded goes out again.
            if (!last_sent_.empty())
                send(last_sent_);
            break;
        case rsp::reader::kind::ack:
        case rsp::reader::kind::interrupt: // already stopped
            break;
        }
    }
    return state_ != state::killed;
}

// Records the stop and sends nothing. A client that has just attached will ask with '?', while the
// other callers follow this with a stop reply.
void gdb_stub::stop(int signal, std::string extra)
{
    state_ = state::stopped;
    stop_signal_ = signal;
    stop_extra_ = std::move(extra);
}

// Turns the reason the processor left in ctl_ into a signal and a stop reply. Reasons other than a
// watchpoint or a caught exception, such as a breakpoint or a finished step, are reported as plain
// SIGTRAP.
void gdb_stub::processor_stopped()
{
    using why = debug_control::why;
    std::string extra;
    int sig = SIGTRAP_GDB;
    switch (ctl_.stop) {
    case why::watchpoint: {
        // The match needs both the address and the kind of access: a write watchpoint at 0x1000 of
        // length 8 covers 0x1000 to 0x1007 and ignores reads. The sums are 64-bit so that a range
        // ending at the top of the address space does not wrap. When several match, the last in
        // the list is reported.
        const debug_control::watchpoint *hit = nullptr;
        for (auto &w : ctl_.watchpoints)
            if (ctl_.stop_addr >= w.addr && uint64_t(ctl_.stop_addr) < uint64_t(w.addr) + w.len &&
                (w.kind & ctl_.stop_kind))
                hit = &w;
        const char *kind = !hit || hit->kind == (debug_control::WATCH_READ | debug_control::WATCH_WRITE)
                               ? "awatch"
                           : hit->kind == debug_control::WATCH_READ ? "rwatch"
                                                                    : "watch";
        extra = std::string(kind) + ":" + rsp::hex32(ctl_.stop_addr) + ";";
        break;
    }
    case why::exception:
        // For an exception stop_addr holds the vector, not a data address.
        if (const catch_vector *v = find_vector(ctl_.stop_addr))
            sig = v->signal;
        break;
    default:
        break;
    }
    // The reason is used up and a single step is over, so neither carries into the next run.
    ctl_.stop = why::none;
    ctl_.step = false;
    stop(sig, extra);
    send(stop_reply());
}

void gdb_stub::ended(int code)
{
    if (client_fd_ < 0)
        return;
    // The exit packet has room for one byte of status: a code of 256 is told as W00, and -1 as
    // Wff.
    char w[8];
    snprintf(w, sizeof w, "W%02x", code & 0xff);
    send(w);
    drop_client("told the run's end");
}

// Hands the machine back to the processor. The pc is copied into resume_pc here, so a resume
// address from the client has to be stored in the processor's state before this call.
void gdb_stub::resume(bool step)
{
    ctl_.step = step;
    ctl_.stop = debug_control::why::none;
    ctl_.resume_skip = true;
    ctl_.resume_pc = cpu_.state().pc;
    state_ = state::running;
}

std::string gdb_stub::stop_reply() const
{
    char t[4];
    snprintf(t, sizeof t, "T%02x", stop_signal_ & 0xff);
    // The pc is sent along under its register number, 64, written in hex as 40, which spares the
    // client a request. It is read at the time of the call, so a '?' after the client has changed
    // the pc shows the new one.
    return t + stop_extra_ + "40:" + rsp::hex32(cpu_.state().pc) + ";";
}

// ---- packets ----

void gdb_stub::handle(const std::string &p)
{
    std::string reply;
    std::string_view args = std::string_view(p).substr(p.empty() ? 0 : 1);
    switch (p.empty() ? 0 : p[0]) {
    case '?':
        reply = stop_reply();
        break;
    case 'g':
        reply = read_registers();
        break;
    case 'G': {
        std::string bytes;
        unsigned total = 0;
        for (unsigned n = 0; n < REG_COUNT; n++)
            total += reg_size(n);
        // The whole block is checked before the first register changes. By the widths in
        // gdb_target_xml it is 412 bytes, or 824 hex digits; anything shorter or longer is
        // refused.
        if (!rsp::unhex(args, bytes) || bytes.size() != total) {
            reply = E_MALFORMED;
            break;
        }
        for (unsigned n = 0, at = 0; n < REG_COUNT; at += 2 * reg_size(n), n++)
            write_register(n, args.substr(at, 2 * reg_size(n)));
        reply = "OK";
        break;
    }
    case 'p': {
        // The number is capped at REG_COUNT while still 64 bits wide. A plain narrowing would turn
        // 0x100000000 into 0 and answer with r0 instead of an error.
        uint64_t n;
        if (!rsp::parse_hex(args, n))
            reply = E_MALFORMED;
        else if (!read_register(n < REG_COUNT ? unsigned(n) : REG_COUNT, reply))
            reply = E_REGISTER;
        break;
    }
    case 'P': {
        size_t eq = args.find('=');
        uint64_t n;
        if (eq == std::string_view::npos || !rsp::parse_hex(args.substr(0, eq), n))
            reply = E_MALFORMED;
        else if (n >= REG_COUNT)
            reply = E_REGISTER;
        else
            reply = write_register(unsigned(n), args.substr(eq + 1)) ? "OK" : E_MALFORMED;
        break;
    }
    case 'm': {
        uint64_t addr, len;
        if (!rsp::parse_addr_len(args, addr, len) || addr > 0xffffffffu) {
            reply = E_MALFORMED;
            break;
        }
        bool ok;
        // A longer request is cut to max_transfer, not refused; the client sees a short answer and
        // asks for the rest.
        reply = read_memory(uint32_t(addr), uint32_t(std::min<uint64_t>(len, max_transfer)), ok);
        if (!ok)
            reply = E_MEMORY;
        break;
    }
    case 'M':
    case 'X': {
        uint64_t addr, len;
        std::string_view data;
        std::string bytes;
        // M carries hex digits and X raw bytes with escapes; from here on both are handled alike.
        // A range may end exactly at 4 GiB: at 0xfffffff0 a length of 0x10 passes and 0x11 is
        // malformed. An X of length 0, with which clients probe for support, writes nothing and
        // gets OK.
        bool decoded = rsp::parse_addr_len(args, addr, len, &data) && addr <= 0xffffffffu &&
                       (p[0] == 'M' ? rsp::unhex(data, bytes) : rsp::unescape(data, bytes));
        if (!decoded || bytes.size() != len || len > 0x100000000ull - addr)
            reply = E_MALFORMED;
        else
            reply = write_memory(uint32_t(addr), bytes) ? "OK" : E_MEMORY;
        break;
    }
    case 'c':
    case 'C':
    case 's':
    case 'S':
        reply = resume_packet(p);
        break;
    case 'Z':
    case 'z':
        reply = breakpoint(p[0] == 'Z', args);
        break;
    case 'H':
    case 'T':
        reply = "OK"; // one processor: every thread is it
        break;
    case 'k':
        // The k packet has no reply, unlike vKill below. The drop leaves the machine running, and
        // the killed state set after it is what makes serve return false.
        drop_client("killed the run");
        state_ = state::killed;
        return;
    case 'D':
        // The answer has to leave before the connection is closed.
        send("OK");
        drop_client("detached");
        return;
    case 'v':
        if (args == "Cont?")
            reply = "vCont;c;C;s;S";
        else if (args.rfind("Cont;", 0) == 0)
            reply = vcont(args.substr(5));
        else if (args.rfind("Kill", 0) == 0) {
            send("OK");
            drop_client("killed the run");
            state_ = state::killed;
            return;
        }
        break;
    case 'Q':
        if (p == "QStartNoAckMode") {
            // The OK still travels with acknowledgements; everything after it without.
            send("OK");
            no_ack_ = true;
            return;
        }
        break;
    case 'q':
        reply = query(p);
        break;
    default:
        break; // not supported: the empty reply
    }
    if (state_ == state::running)
        return; // a resume: the stop reply comes when the machine stops
    // Kept for a late '-', which serve answers by sending it again.
    last_sent_ = reply;
    send(reply);
}

std::string gdb_stub::query(const std::string &p)
{
    std::string_view q(p);
    if (q.rfind("qSupported", 0) == 0) {
        char s[128];
        snprintf(s, sizeof s, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+", rsp::MAX_PACKET);
        return s;
    }
    if (q.rfind("qXfer:features:read:", 0) == 0) {
        // 20 is the length of the prefix just matched; what remains is the document's name, a
        // colon and OFFSET,LENGTH.
        std::string_view rest = q.substr(20);
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            return "E00";
        if (rest.substr(0, colon) != "target.xml")
            return "E00";
        uint64_t off, len;
        if (!rsp::parse_addr_len(rest.substr(colon + 1), off, len))
            return "E00";
        std::string_view xml(gdb_target_xml());
        if (off >= xml.size())
            return "l";
        // The piece is limited to max_transfer because escaping can double it, and it must still
        // fit in a packet. The letter in front tells whether more follows: of a 3000-byte
        // document, 500 bytes from 2000 give m, and 500 bytes from 2500 give l.
        std::string_view part = xml.substr(off, std::min<uint64_t>(len, max_transfer));
        return (off + part.size() < xml.size() ? "m" : "l") + rsp::escape(part);
    }
    if (q == "qAttached")
        return "1"; // the machine exists without the client: quitting detaches
    if (q.rfind("qSymbol", 0) == 0)
        return "OK";
    if (q.rfind("qRcmd,", 0) == 0) {
        std::string cmd;
        if (!rsp::unhex(q.substr(6), cmd))
            return E_MALFORMED;
        return monitor(cmd);
    }
    // An empty reply tells the client that the query is not supported.
    return {};
}

// ---- registers ----

bool gdb_stub::read_register(unsigned n, std::string &out) const
{
    const cpu_state &s = cpu_.state();
    if (n >= REG_COUNT)
        return false;
    // The floating-point registers sit between the general registers and the pc in the numbering,
    // so this range test comes first and the default below is left with r0 to r31.
    if (n >= REG_F0 && n < REG_PC) {
        out = rsp::hex64(s.fpr[n - REG_F0]);
        return true;
    }
    uint32_t v;
    switch (n) {
    case REG_PC: v = s.pc; break;
    case REG_MSR: v = s.msr; break;
    case REG_CR: v = s.cr; break;
    case REG_LR: v = s.lr; break;
    case REG_CTR: v = s.ctr; break;
    case REG_XER: v = s.xer; break;
    case REG_FPSCR: v = s.fpscr; break;
    default: v = s.gpr[n]; break;
    }
    out = rsp::hex32(v);
    return true;
}

std::string gdb_stub::read_registers() const
{
    std::string all, one;
    for (unsigned n = 0; n < REG_COUNT; n++) {
        read_register(n, one);
        all += one;
    }
    return all;
}

// The value is stored as given; the processor's caches follow at the next run.
bool gdb_stub::write_register(unsigned n, std::string_view hex)
{
    uint64_t v;
    // The digits must match the register's width exactly, 8 for a 32-bit register and 16 for a
    // floating-point one, so the narrowing below loses nothing.
    if (hex.size() != 2 * reg_size(n) || !rsp::parse_hex(hex, v))
        return false;
    cpu_state &s = cpu_.state();
    if (n >= REG_F0 && n < REG_PC) {
        // The value is the register's raw 64-bit image; no conversion to a number takes place.
        s.fpr[n - REG_F0] = v;
        return true;
    }
    uint32_t w = uint32_t(v);
    switch (n) {
    case REG_PC: s.pc = w; break;
    case REG_MSR: s.msr = w; break;
    case REG_CR: s.cr = w; break;
    case REG_LR: s.lr = w; break;
    case REG_CTR: s.ctr = w; break;
    case REG_XER: s.xer = w; break;
    case REG_FPSCR: s.fpscr = w; break;
    default: s.gpr[n] = w; break;
    }
    return true;
}

// ---- memory, through the current translation; RAM only (device registers have effects) ----

std::string gdb_stub::read_memory(uint32_t ea, uint32_t len, bool &ok)
{
    std::string out;
    // Both ends are 64-bit, so a read up to the last address stops there instead of wrapping to 0.
    uint64_t at = ea, end = uint64_t(ea) + len;
    while (at < end) {
        uint32_t pa;
        uint8_t *p;
        if (!cpu_.debug_translate(uint32_t(at), pa) || !(p = bus_.ram(pa)))
            break;
        // Each piece ends at a 4 KiB boundary because the next page may translate to somewhere
        // else. A read of 0x20 bytes at 0x80000ff0 takes 0x10 bytes, then translates 0x80001000
        // and takes the other 0x10.
        uint32_t n = uint32_t(std::min<uint64_t>(end - at, 0x1000 - (at & 0xfff)));
        out += rsp::hex(p, n);
        at += n;
    }
    // Fewer bytes than asked is an answer; none at all an error.
    ok = len == 0 || !out.empty();
    return out;
}

bool gdb_stub::write_memory(uint32_t ea, const std::string &bytes)
{
    // Every page must translate to RAM before a byte is written.
    uint64_t end = uint64_t(ea) + bytes.size();
    // One probe per page is enough: from any address inside a page the step goes to the start of
    // the next one, for example from 0x80000ff0 to 0x80001000.
    for (uint64_t at = ea; at < end; at = (at & ~uint64_t(0xfff)) + 0x1000) {
        uint32_t pa;
        if (!cpu_.debug_translate(uint32_t(at), pa) || !bus_.ram(pa))
            return false;
    }
    size_t done = 0;
    for (uint64_t at = ea; at < end;) {
        uint32_t pa;
        // The result is not tested again, since the pass above has found every page of the range
        // translated and in RAM.
        cpu_.debug_translate(uint32_t(at), pa);
        uint32_t n = uint32_t(std::min<uint64_t>(end - at, 0x1000 - (at & 0xfff)));
        memcpy(bus_.ram(pa), bytes.data() + done, n);
        cpu_.invalidate_written(pa, n); // no stale decoded code, whatever the icache mode
        done += n;
        at += n;
    }
    return true;
}

// ---- breakpoints and watchpoints ----

std::string gdb_stub::breakpoint(bool insert, std::string_view args)
{
    size_t comma = args.find(',');
    uint64_t type, addr, len;
    if (comma == std::string_view::npos || !rsp::parse_hex(args.substr(0, comma), type))
        return E_MALFORMED;
    std::string_view rest = args.substr(comma + 1);
    rest = rest.substr(0, rest.find(';')); // conditions and commands are not offered
    if (!rsp::parse_addr_len(rest, addr, len) || addr > 0xffffffffu)
        return E_MALFORMED;
    uint32_t a = uint32_t(addr);
    if (type == 0) {
        // For a software breakpoint the third field is the length of the instruction, which is 4
        // on PowerPC.
        if (len != 4)
            return E_MALFORMED;
        auto &b = ctl_.breakpoints;
        auto it = std::find(b.begin(), b.end(), a);
        if (insert && it == b.end())
            b.push_back(a);
        else if (!insert && it != b.end())
            b.erase(it);
        return "OK";
    }
    if (type < 2 || type > 4)
        return {}; // hardware breakpoints are not offered
    if (len == 0 || len > 0x100000000ull - addr)
        return E_MALFORMED;
    // The protocol's types are 2 for write, 3 for read and 4 for either, and the last becomes both
    // bits together.
    unsigned kind = type == 2 ? debug_control::WATCH_WRITE
                  : type == 3 ? debug_control::WATCH_READ
                              : debug_control::WATCH_READ | debug_control::WATCH_WRITE;
    auto &w = ctl_.watchpoints;
    // Address, length and kind must all agree, so a read and a write watchpoint on the same bytes
    // are two entries and are removed one at a time.
    auto it = std::find_if(w.begin(), w.end(), [&](const debug_control::watchpoint &x) {
        return x.addr == a && x.len == uint32_t(len) && x.kind == kind;
    });
    if (insert && it == w.end())
        w.push_back({a, uint32_t(len), kind});
    else if (!insert && it != w.end())
        w.erase(it);
    cpu_.debugger_changed();
    return "OK";
}

// ---- resuming ----

// c[ADDR], s[ADDR], Csig[;ADDR], Ssig[;ADDR]: the signal is dropped (a caught exception has
// been taken already), an address resumes there.
std::string gdb_stub::resume_packet(std::string_view p)
{
    bool step = p[0] == 's' || p[0] == 'S';
    std::string_view addr = p.substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        // In C05;80001000 the part before the semicolon is the signal and the part after it the
        // address. The signal is parsed just to reject a malformed packet.
        size_t semi = addr.find(';');
        uint64_t sig;
        if (!rsp::parse_hex(addr.substr(0, semi), sig))
            return E_MALFORMED;
        addr = semi == std::string_view::npos ? std::string_view() : addr.substr(semi + 1);
    }
    if (!addr.empty()) {
        uint64_t a;
        if (!rsp::parse_hex(addr, a) || a > 0xffffffffu)
            return E_MALFORMED;
        // This comes before resume, which takes the pc from the processor's state. Without an
        // address the machine goes on from where it stopped.
        cpu_.state().pc = uint32_t(a);
    }
    resume(step);
    return {};
}

// vCont;ACTION[:THREAD][;ACTION...]: the first action is the processor's (there is one).
std::string gdb_stub::vcont(std::string_view actions)
{
    // In s:1;c the first cut leaves s:1 and the second s, so the thread number is dropped along
    // with the later actions.
    std::string_view first = actions.substr(0, actions.find(';'));
    first = first.substr(0, first.find(':'));
    if (first.empty())
        return E_MALFORMED;
    char a = first[0];
    if (a == 'c' || a == 's') {
        // A plain c or s takes no argument; the forms with a signal are C and S.
        if (first.size() != 1)
            return E_MALFORMED;
    } else if (a == 'C' || a == 'S') {
        uint64_t sig;
        if (!rsp::parse_hex(first.substr(1), sig))
            return E_MALFORMED;
    } else {
        return E_MALFORMED;
    }
    resume(a == 's' || a == 'S');
    return {};
}

// ---- monitor commands (qRcmd): their output goes to the client's console ----

std::string gdb_stub::monitor(const std::string &command)
{
    std::istringstream in(command);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    // Output gathers here and goes out at the end in pieces of max_transfer / 2 bytes, which hex
    // doubles to at most max_transfer digits. A failed command sends its message the same way,
    // then an error reply in place of OK.
    std::string out;
    bool ok = true;
    auto fail = [&](const std::string &msg) {
        out = msg + "\n";
        ok = false;
    };
    const cpu_state &s = cpu_.state();
    if (w.empty() || w[0] == "help") {
        out = "wiisim monitor commands:\n"
              "  phys ADDR LEN    physical memory (RAM), LEN bytes from ADDR\n"
              "  tlb              the valid TLB entries and SDR1\n"
              "  bat              the BATs, decoded\n"
              "  dump             the registers, as --dump prints them\n"
              "  catch [VECTOR]   stop at an exception vector (no VECTOR: list them)\n"
              "  uncatch VECTOR   stop catching it\n";
    } else if (w[0] == "phys") {
        uint64_t addr, len;
        if (w.size() != 3 || !parse_u64(w[1], addr) || !parse_u64(w[2], len))
            fail("usage: phys ADDR LEN");
        else if (len == 0 || len > max_transfer || addr + len > 0x100000000ull)
            fail("phys: LEN must be 1 to " + std::to_string(max_transfer) + " within 32-bit addresses");
        else {
            // The bytes are collected before any are printed, so a range that runs out of RAM
            // halfway gives the error message alone.
            std::string data;
            for (uint64_t a = addr; a < addr + len; a++) {
                uint8_t *p = bus_.ram(uint32_t(a));
                if (!p) {
                    char m[64];
                    snprintf(m, sizeof m, "phys: 0x%08llx is not RAM", (unsigned long long)a);
                    data.clear();
                    fail(m);
                    break;
                }
                uint32_t n = uint32_t(std::min<uint64_t>(addr + len - a, 0x1000 - (a & 0xfff)));
                data.append(reinterpret_cast<char *>(p), n);
                // The loop's own increment adds the last byte: at 0x1ff0 with 0x10 bytes taken, a
                // becomes 0x1fff here and 0x2000 on the next round.
                a += n - 1;
            }
            // 16 bytes a line, in big-endian words.
            for (size_t i = 0; ok && i < data.size(); i += 16) {
                char line[16];
                snprintf(line, sizeof line, "%08llx:", (unsigned long long)(addr + i));
                out += line;
                for (size_t j = i; j < std::min(i + 16, data.size()); j += 4)
                    out += " " + rsp::hex(data.data() + j, std::min<size_t>(4, data.size() - j));
                out += "\n";
            }
        }
    } else if (w[0] == "tlb" && w.size() == 1) {
        out = capture([&](FILE *f) { cpu_.dump_tlb(f); });
    } else if (w[0] == "bat" && w.size() == 1) {
        bool sbe = s.hid4 & 0x02000000; // HID4[SBE]: BATs 4-7 translate
        for (int side = 0; side < 2; side++)
            for (int i = 0; i < 8; i++) {
                // Element 0 is the upper word of a BAT, with the effective address, the size and
                // the valid bits, and element 1 the lower one, with the physical address, WIMG and
                // the protection.
                uint32_t u = side ? s.dbat[i][0] : s.ibat[i][0], l = side ? s.dbat[i][1] : s.ibat[i][1];
                char line[160];
                int n = snprintf(line, sizeof line, "%cbat%d %08x %08x", side ? 'd' : 'i', i, u, l);
                if (!(u & 3)) {
                    snprintf(line + n, sizeof line - n, "  off");
                } else {
                    // The 11-bit length field counts blocks of 128 KiB less one: 0 gives 128 KiB
                    // and 0x7ff gives 256 MiB. An upper word of 0x80001fff has the field 0x7ff, so
                    // the size is 0x10000000, the mask 0xf0000000 and the range 80000000-8fffffff.
                    uint32_t size = (((u >> 2) & 0x7ff) + 1) << 17, mask = ~(size - 1);
                    static const char *const pp[] = {"no access", "read-only", "read/write", "read-only"};
                    snprintf(line + n, sizeof line - n, "  %08x-%08x -> %08x  %s%s  wimg %x  %s", u & mask,
                             (u & mask) + size - 1, l & mask, u & 2 ? "Vs" : "", u & 1 ? " Vp" : "",
                             (l >> 3) & 0xf, pp[l & 3]);
                }
                out += line;
                out += i >= 4 && !sbe ? "  (unused: HID4[SBE] clear)\n" : "\n";
            }
    } else if (w[0] == "dump" && w.size() == 1) {
        out = capture([&](FILE *f) { cpu_.dump(f); });
    } else if (w[0] == "catch" || w[0] == "uncatch") {
        bool add = w[0] == "catch";
        uint64_t v = 0;
        const catch_vector *cv = nullptr;
        if (w.size() == 1 && add) {
            for (uint32_t c : ctl_.caught) {
                char line[96];
                // Not null here: a vector enters the caught list further down, after find_vector
                // has found it in the table.
                const catch_vector *e = find_vector(c);
                snprintf(line, sizeof line, "catching 0x%x (%s), signal %d\n", c, e->name, e->signal);
                out += line;
            }
            if (out.empty())
                out = "catching no vector\n";
        } else if (w.size() != 2 || !parse_u64(w[1], v) || !(cv = find_vector(uint32_t(v)))) {
            std::string list;
            for (const catch_vector &c : catch_vectors) {
                char one[16];
                snprintf(one, sizeof one, " 0x%x", c.vector);
                list += one;
            }
            fail("usage: " + w[0] + " VECTOR, one of" + list);
        } else {
            auto &c = ctl_.caught;
            // Catching a vector twice keeps one entry, and uncatching one that is not caught
            // changes nothing; both still print the resulting state.
            auto it = std::find(c.begin(), c.end(), cv->vector);
            if (add && it == c.end())
                c.push_back(cv->vector);
            else if (!add && it != c.end())
                c.erase(it);
            char line[96];
            snprintf(line, sizeof line, "%s 0x%x (%s), signal %d\n", add ? "catching" : "no longer catching",
                     cv->vector, cv->name, cv->signal);
            out = line;
        }
    } else {
        fail("unknown monitor command \"" + command + "\" (try \"monitor help\")");
    }
    // The output as console packets, then the command's reply.
    for (size_t i = 0; i < out.size(); i += max_transfer / 2)
        send("O" + rsp::hex(std::string_view(out).substr(i, max_transfer / 2)));
    return ok ? "OK" : E_MALFORMED;
}

} // namespace sim
