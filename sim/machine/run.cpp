// The run loop: boots the image, runs the processor in slices, feeds console input at its
// virtual times, and ends on the first end condition.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/cpu/cpu.h"
#include "sim/debug/gdb_stub.h"
#include "sim/machine/profile.h"
#include "sim/machine/run.h"
#include "sim/machine/screenshot.h"

namespace sim {

namespace {

// Raw, unechoed terminal input for the interactive mode; restored when the run ends, also
// when a signal (^C) ends it.
termios saved_terminal;

// The default action is put back before the signal is raised again, so the process still dies of
// that signal and its parent sees the true cause. The settings come from a global because a signal
// handler gets no object.
void restore_terminal_and_die(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

class raw_terminal {
public:
    // When standard input is not a terminal, tcgetattr fails, active_ stays false and the
    // destructor changes nothing.
    raw_terminal()
    {
        if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        termios t = saved_terminal;
        // Clearing ICANON delivers keys without waiting for a newline. ISIG is left alone, so ^C
        // still raises SIGINT and goes through the handler.
        t.c_lflag &= ~(ICANON | ECHO);
        // With both VMIN and VTIME at 0, read returns at once even when no byte is waiting, so it
        // can't stall the simulation.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        if (active_)
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                signal(sig, restore_terminal_and_die);
    }
    ~raw_terminal()
    {
        if (!active_)
            return;
        // The terminal is restored before the handlers go: in the other order, a signal between
        // the two steps would kill the process with the terminal still raw.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
    }

private:
    bool active_ = false;
};

void poll_terminal(machine &m)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The timeout of 0 makes this a check and not a wait. It repeats until the input is drained,
    // so a paste longer than buf arrives in one call.
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        uint8_t buf[64];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // At end of input poll keeps reporting the descriptor readable while read returns 0, so
        // without this exit the loop would spin.
        if (n <= 0)
            break;
        // Bytes are consumed even when there is no gecko to take them.
        if (m.gecko())
            for (ssize_t i = 0; i < n; i++)
                m.gecko()->receive(buf[i]);
    }
}

// The kernel's ELF file: mapped read-only, so that only the parts the loader reads (headers,
// loadable segments) come in from the page cache, rather than the whole file (debug sections
// included) being copied into fresh memory first.  Read into memory instead when it cannot
// be mapped, or when `read` says so (--profile reads the symbols again at the end of the run,
// and the file may have been rebuilt by then).
class kernel_file {
public:
    kernel_file() = default;
    // The object owns its mapping; a copy would unmap the same pages a second time.
    kernel_file(const kernel_file &) = delete;
    kernel_file &operator=(const kernel_file &) = delete;
    ~kernel_file()
    {
        if (map_)
            munmap(map_, size_);
    }
    // Mapping is an attempt that reports nothing: whatever goes wrong there falls through to
    // read_file, whose result and err are the ones the caller sees.
    bool open(const std::string &path, bool read, std::string &err)
    {
        if (!read) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            // An empty file can't be mapped, and something like a pipe has no usable size, so both
            // go to read_file.
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    map_ = p;
                    size_ = size_t(st.st_size);
                }
            }
            // A mapping stays valid after its descriptor is closed, so the descriptor is closed on
            // both outcomes.
            if (fd >= 0)
                close(fd);
            if (map_)
                return true;
        }
        return read_file(path, data_, err);
    }
    // The span points into the mapping or into data_, so it must not outlive this object.
    std::span<const uint8_t> bytes() const
    {
        return map_ ? std::span<const uint8_t>(static_cast<const uint8_t *>(map_), size_) : std::span<const uint8_t>(data_);
    }
    // Filled by read_file alone, so it is empty when the file was mapped. A caller that needs it
    // must have passed read as true to open, as run_machine does for a profile.
    const std::vector<uint8_t> &read_bytes() const { return data_; }

private:
    void *map_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> data_;
};

// The most instructions run between two looks at the host side: 67,108,864 in a batch run, and
// 1,048,576 when a person is typing and waits for the echo.
constexpr uint64_t slice_batch = 1ull << 26;
constexpr uint64_t slice_interactive = 1ull << 20;

} // namespace

// Set-up goes in order: configuration and images, machine, boot_load, processor, scheduled events,
// debugger, terminal. A failure on the way logs its cause and returns error before any instruction
// runs. Locals are destroyed in reverse, so the callbacks and the stub can hold references to m
// and c.
end_status run_machine(const run_options &opt, FILE *log)
{
    auto started = std::chrono::steady_clock::now();
    kernel_file kernel;
    // Asking for a profile forces the file into memory, because read_bytes supplies the symbols
    // after the run.
    if (std::string e; !kernel.open(opt.kernel, !opt.profile_path.empty(), e)) {
        fprintf(log, "wiisim: %s\n", e.c_str());
        return end_status::error;
    }
    std::span<const uint8_t> image = kernel.bytes();

    machine_config mc;
    mc.gecko_channel = opt.gecko_channel;
    mc.log = log;
    mc.rtc_time = opt.rtc_time;
    mc.sd_caps = opt.sd_caps;
    mc.sd_power_cut = opt.sd_power_cut;
    mc.sdio = opt.sdio;
    mc.usb_strict = opt.usb_strict;
    mc.usb_uas_reverse = opt.usb_uas_reverse;
    mc.tv = opt.tv;
    mc.component_cable = opt.component_cable;
    mc.ave_fault = opt.ave_fault;
    mc.trace_ave = opt.trace_ave;
    if (!opt.sd_path.empty()) {
        std::string e;
        mc.sd = sd_image::open(opt.sd_path, opt.sd_write_protect, e);
        if (!mc.sd) {
            fprintf(log, "wiisim: --sd: %s\n", e.c_str());
            return end_status::error;
        }
    }
    for (unsigned slot = 0; slot < 2; slot++) {
        if (opt.exi_sd_path[slot].empty())
            continue;
        std::string e;
        mc.exi_sd[slot] = sd_image::open(opt.exi_sd_path[slot], false, e);
        if (!mc.exi_sd[slot]) {
            fprintf(log, "wiisim: --exi-sd: %s\n", e.c_str());
            return end_status::error;
        }
    }
    if (!opt.mmc_path.empty()) {
        std::string e;
        mc.mmc = mmc_image::open(opt.mmc_path, e);
        // The boot partitions are opened after the card itself and only when a size was given. The
        // size is widened before the multiplication: 4096 KiB becomes 4,194,304 bytes.
        if (mc.mmc && opt.mmc_boot_kib)
            mc.mmc_boot = mmc_image::open_boot(mmc_image::boot_path(opt.mmc_path), uint64_t(opt.mmc_boot_kib) * 1024, e);
        if (!mc.mmc || (opt.mmc_boot_kib && !mc.mmc_boot)) {
            fprintf(log, "wiisim: --mmc: %s\n", e.c_str());
            return end_status::error;
        }
        mc.mmc_boot_kib = opt.mmc_boot_kib;
        mc.mmc_rpmb_kib = opt.mmc_rpmb_kib;
    }
    mc.disc_dvdr = opt.disc_dvdr;
    if (!opt.disc_path.empty()) {
        std::string e;
        mc.disc = disc_image::open(opt.disc_path, e);
        if (!mc.disc) {
            fprintf(log, "wiisim: --disc: %s\n", e.c_str());
            return end_status::error;
        }
    }
    std::copy(std::begin(opt.si_ports), std::end(opt.si_ports), mc.si_ports);
    mc.si_trace = opt.trace_si ? log : nullptr;
    machine m(mc);
    // Here and in boot_load an empty string means success, and other text is the error to log.
    for (const usb_option &u : opt.usb)
        if (std::string e = m.usb_attach(u.port, u.device); !e.empty()) {
            fprintf(log, "wiisim: --usb: %s\n", e.c_str());
            return end_status::error;
        }
    if (!opt.otp_path.empty()) {
        std::string e;
        if (!m.otp().load(opt.otp_path.c_str(), e)) {
            fprintf(log, "wiisim: --otp: %s\n", e.c_str());
            return end_status::error;
        }
    }
    boot_info bi;
    // Besides loading the image, this fills bi, from which the log line and the processor's first
    // registers below are taken.
    if (std::string e = boot_load(m, image, opt.boot, bi); !e.empty()) {
        fprintf(log, "wiisim: %s: %s\n", opt.kernel.c_str(), e.c_str());
        return end_status::error;
    }
    fprintf(log, "wiisim: image of 0x%x bytes at 0x%08x, entry 0x%08x, device tree at 0x%08x (%u bytes)", bi.image_size,
            bi.load_base, bi.entry, bi.tree, bi.tree_size);
    if (bi.initrd_end)
        fprintf(log, ", initrd at 0x%08x-0x%08x", bi.initrd_start, bi.initrd_end);
    if (opt.stress_tlb || opt.stress_htab_miss) {
        fprintf(log, ", stress modes");
        if (opt.stress_tlb)
            fprintf(log, " --stress-tlb");
        if (opt.stress_htab_miss)
            fprintf(log, " --stress-htab-miss %u", opt.stress_htab_miss);
    }
    fprintf(log, "\n");
    if (sd_card *card = m.sd())
        fprintf(log, "wiisim: SD card %s: %llu MiB, %s%s\n", opt.sd_path.c_str(),
                (unsigned long long)(mc.sd->size() >> 20), card->kind_name(),
                card->write_protected() ? ", write-protected" : "");
    if (mc.mmc)
        fprintf(log, "wiisim: eMMC card %s: %llu MiB, boot partitions %u KiB, RPMB %u KiB\n", opt.mmc_path.c_str(),
                (unsigned long long)(mc.mmc->size() >> 20), opt.mmc_boot_kib, opt.mmc_rpmb_kib);
    for (const usb_option &u : opt.usb) {
        usb_device *d = m.usb_at(u.port);
        fprintf(log, "wiisim: USB port %u: %s", u.port, d->kind());
        if (auto *s = dynamic_cast<usb_storage *>(d))
            fprintf(log, " %s: %llu blocks of 512 bytes%s", s->image().path().c_str(),
                    (unsigned long long)s->blocks(), s->write_protected() ? ", write-protected" : "");
        fprintf(log, ", %s speed%s\n", usb_speed_name(d->capability()), opt.usb_strict ? ", strict" : "");
    }
    if (mc.disc)
        fprintf(log, "wiisim: disc %s: %llu sectors of 2048 bytes%s\n", opt.disc_path.c_str(),
                (unsigned long long)(mc.disc->size() / disc_image::sector_bytes), opt.disc_dvdr ? ", DVD-R" : "");
    for (unsigned n = 0; n < serial_interface::ports; n++)
        if (opt.si_ports[n] != si_kind::none)
            fprintf(log, "wiisim: SI port %u: %s\n", n + 1, si_kind_name(opt.si_ports[n]));

    // The profile's file is opened before the run, so that a bad name costs no run.
    std::unique_ptr<FILE, int (*)(FILE *)> profile(nullptr, fclose);
    // This must precede the processor's set-up, since cc.profile is derived from whether the file
    // is open. The unique_ptr closes it on each way out.
    if (!opt.profile_path.empty()) {
        profile.reset(fopen(opt.profile_path.c_str(), "w"));
        if (!profile) {
            fprintf(log, "wiisim: --profile: cannot open %s: %s\n", opt.profile_path.c_str(), strerror(errno));
            return end_status::error;
        }
    }

    cpu_config cc;
    cc.pvr = cpu_table.pvr;
    cc.instructions_per_tick = cpu_table.instructions_per_tick;
    cc.strict_icache = opt.strict_icache;
    cc.interpret = opt.interpret;
    cc.check_translation = opt.check_translation;
    cc.stress_tlb = opt.stress_tlb;
    cc.stress_htab_miss = opt.stress_htab_miss;
    cc.profile = profile != nullptr;
    cpu c(m, m.clock(), cc);
    cpu_state &s = c.state();
    s.pc = bi.entry;
    s.msr = bi.msr;
    s.gpr[3] = bi.r3;
    s.gpr[4] = bi.r4;
    s.gpr[5] = bi.r5;
    // Four pairs for instructions and four for data, each pair being the two words of one block
    // address translation register.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++) {
            s.ibat[i][j] = bi.ibat[i][j];
            s.dbat[i][j] = bi.dbat[i][j];
        }

    m.attach_processor(c);
    schedule_events(m, opt.events);
    // hold is copied into the callback, because p is gone from scope when the event fires; m is
    // captured by reference and lives until the run returns.
    for (const reset_press &p : opt.reset_presses)
        m.clock().schedule_at(p.when, [&m, hold = p.hold] { m.flipper().tap_reset_button(m.clock(), hold); });
    for (const gpio_input &g : opt.gpio_inputs)
        m.clock().schedule_at(g.when, [&m, g] { m.gpio().set_input(g.line, g.level); });
    // A screenshot that cannot be written ends the run with an error, at its time.
    for (const screenshot_at &shot : opt.screenshots)
        m.clock().schedule_at(shot.when, [&m, &shot, log] {
            // shot refers to the element in opt.screenshots, not to a copy, so opt must stay
            // unchanged until the run is over.
            if (!take_screenshot(m, shot.path, log))
                m.request_end(end_status::error);
        });
    bool timed_out = false;
    // The callback can't end the loop itself. It sets the flag and asks the processor to stop, and
    // the loop turns the flag into time_out once run returns.
    if (opt.has_max_time)
        m.clock().schedule_at(opt.max_time, [&] {
            timed_out = true;
            c.request_stop();
        });
    // Scripted bytes become clock events, so they arrive at virtual times that don't depend on how
    // fast the host is.
    for (const input_event &e : opt.input)
        m.clock().schedule_at(e.when, [&m, b = e.byte] {
            if (m.gecko())
                m.gecko()->receive(b);
        });
    if (opt.trace)
        c.trace = [log](uint32_t pc, uint32_t insn) { fprintf(log, "trace: %08x: %08x\n", pc, insn); };

    // The debugger stub: it looks at its socket between slices, and serves its client there
    // while the machine is stopped.
    std::unique_ptr<gdb_stub> gdb;
    if (opt.gdb_port) {
        gdb = std::make_unique<gdb_stub>(c, m, log);
        if (std::string e; !gdb->listen(opt.gdb_port, e)) {
            fprintf(log, "wiisim: --gdb %u: %s\n", opt.gdb_port, e.c_str());
            return end_status::error;
        }
        // Holding before the loop starts lets the first serve call below deal with the client
        // before the first instruction.
        if (opt.gdb_wait)
            gdb->hold();
    }

    // Made after the last early return, so a failed set-up never touches the terminal. The
    // destructor restores it when the function returns.
    std::unique_ptr<raw_terminal> term;
    if (opt.interactive)
        term = std::make_unique<raw_terminal>();
    end_status end = end_status::none;
    const char *why = nullptr;
    // started to running measures set-up and running to ended the run itself; the statistics
    // report them separately.
    auto running = std::chrono::steady_clock::now();
    double running_cpu = process_cpu_seconds();
    while (end == end_status::none) {
        uint64_t slice = opt.interactive ? slice_interactive : slice_batch;
        // The slice is cut to what is left of the limit. For a limit of 70,000,000 in a batch run
        // without a debugger, a full first slice of 67,108,864 leaves 2,891,136 for the next. The
        // test above keeps the subtraction from going below zero.
        if (opt.max_instructions) {
            uint64_t done = c.instructions();
            if (done >= opt.max_instructions) {
                end = end_status::instruction_limit;
                break;
            }
            slice = std::min(slice, opt.max_instructions - done);
        }
        // A debugger shortens the slice further, so that its socket is looked at often enough. A
        // false result from serve ends the run as killed.
        if (gdb) {
            slice = std::min(slice, gdb_stub::slice);
            if (!gdb->serve()) {
                end = end_status::killed;
                break;
            }
        }
        if (opt.interactive)
            poll_terminal(m);
        stop_reason r = c.run(slice);
        // A debugger stop does not end the run: the stub is told, and the next pass through the
        // loop serves its client.
        if (r == stop_reason::debugger)
            gdb->processor_stopped();
        // Flushed after each slice, so output held in the stdio buffer shows up while the run goes
        // on.
        fflush(stdout);
        // The order is a priority: an end the machine asked for wins over a time-out that falls in
        // the same slice, and both win over the processor's own stop reason.
        if (m.end_requested() != end_status::none)
            end = m.end_requested();
        else if (timed_out)
            end = end_status::time_out;
        else if (r == stop_reason::halted)
            end = end_status::halted;
        else if (r == stop_reason::checkstop) {
            end = end_status::error;
            why = "checkstop: machine check with MSR[ME] clear";
        } else if (c.dozing() && m.clock().next_due() == UINT64_MAX && !opt.interactive) {
            // UINT64_MAX from next_due means that nothing is scheduled, so a dozing processor
            // would never wake. An interactive run is exempt, as a key may still arrive. A pending
            // time limit counts as an event, so such a run ends as time_out.
            end = end_status::error;
            why = "the processor dozes with no event to wake it";
        }
    }
    fflush(stdout);
    auto ended = std::chrono::steady_clock::now();
    double ended_cpu = process_cpu_seconds();
    if (why)
        fprintf(log, "wiisim: %s\n", why);
    uint64_t ticks = m.clock().now();
    // The seconds are virtual time, ticks over the time-base frequency, and not the time the host
    // took.
    fprintf(log, "wiisim: %s after %llu instructions, %llu time-base ticks (%.6f s)\n", end_info(end).name,
            (unsigned long long)c.instructions(), (unsigned long long)ticks,
            double(ticks) / cpu_table.timebase_frequency);
    // Ports are numbered from 1. dynamic_cast yields null for another kind of device and for a
    // null pointer, so both are passed over.
    for (unsigned port = 1; port <= usb_port_count; port++)
        if (auto *s = dynamic_cast<usb_storage *>(m.usb_at(port)); s && s->uas())
            fprintf(log, "wiisim: USB port %u: uas: at most %u tags active at once\n", port, s->max_active_tags());
    if (opt.stats)
        print_run_stats(log, c.instructions(), std::chrono::duration<double>(ended - running).count(),
                        std::chrono::duration<double>(running - started).count(),
                        ended_cpu - running_cpu);
    if (profile) {
        // The headers are parsed again for img.low, the link address that write_profile needs to
        // turn physical addresses into linked ones.
        elf_image img;
        parse_elf(image, img); // it loaded: the headers are sound
        write_profile(profile.get(), c, {opt.kernel, img.low, bi.load_base, bi.image_size},
                      profile_symbols(kernel.read_bytes()));
    }
    if (opt.dump)
        c.dump(log);
    // Comes last, so the client learns the exit code after the report, profile and dump are
    // written.
    if (gdb)
        gdb->ended(end_info(end).exit_code);
    return end;
}

} // namespace sim
