// wiisim's command line, virtual-time values and console input scripts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/debug/rsp.h"
#include "sim/machine/run.h"

namespace sim {

// The limits and defaults quoted in this text are typed by hand, not built from the constants
// behind them: 32640 is the 255 * 128 of the --mmc-boot check, 256 bytes is rng_seed_max, 0 to 31
// is the range tested for --gpio-input. A change to one of them has to be made here too.
const char wiisim_usage[] =
    "usage: wiisim --kernel ELF [--initrd FILE] [--cmdline TEXT] [--relocate ADDR] [--mmu-on-entry]\n"
    "              [--dump] [--trace] [--max-time T] [--max-instructions N]\n"
    "              [--input FILE | --input-script FILE] [--gecko-slot 0|1|none]\n"
    "              [--corrupt-tree header|no-cpu|no-memory] [--r5 VALUE] [--strict-icache]\n"
    "              [--reset-button T[:HOLD]]... [--gpio-input T:LINE:LEVEL]... [--rtc SECONDS] [--otp FILE]\n"
    "              [--rng-seed HEX|none|random]\n"
    "              [--stress-tlb] [--stress-htab-miss N] [--gdb PORT [--gdb-wait]] [--stats]\n"
    "              [--interpret] [--check-translation]\n"
    "              [--sd FILE [--sd-write-protect]] [--sdio] [--sd-caps VALUE] [--exi-sd A|B:FILE]...\n"
    "              [--sd-power-cut N]\n"
    "              [--events FILE] [--mmc FILE [--mmc-boot KIB] [--mmc-rpmb KIB]]\n"
    "              [--disc FILE [--disc-dvdr]] [--si PORT:controller|keyboard]... [--trace-si]\n"
    "              [--usb PORT:KIND[@SPEED][,ro][:FILE]]... [--usb-strict]\n"
    "              [--usb-uas-order oldest|reverse]\n"
    "              [--tv ntsc|pal] [--component-cable] [--screenshot T:FILE]... [--trace-ave]\n"
    "              [--ave-fault nak|sda-low] [--profile FILE] [--sysrq-reset-seq CODES[:MS]]\n"
    "       wiisim --user [--max-instructions N] [--hid2 VALUE] [--stats] [--interpret]\n"
    "              [--check-translation] PROGRAM [ARG...]\n"
    "T is virtual time: time-base ticks, or a number with ns, us, ms or s.\n"
    "--reset-button presses the reset button at T for HOLD (default 100ms); it may be repeated.\n"
    "--gpio-input pulls GPIO line LINE (0-31) low from outside the chip at T (LEVEL 0) or lets it\n"
    "go (LEVEL 1); it may be repeated.\n"
    "--rtc sets the clock at power-on, in seconds since 1970 (default 946684800, 2000-01-01).\n"
    "--rng-seed gives the kernel HEX (1 to 256 bytes) as the device tree's \"rng-seed\", no seed\n"
    "(none), or 32 fresh bytes from the host's random source (random, the default: each run its own).\n"
    "--otp loads the OTP memory from FILE (128 bytes) instead of the default contents.\n"
    "--stress-tlb empties the TLBs and translation caches after every instruction;\n"
    "--stress-htab-miss N makes every Nth page-table search that would find its entry miss.\n"
    "--gdb serves gdb's remote protocol on 127.0.0.1:PORT; with --gdb-wait the machine starts\n"
    "only when the client continues it.\n"
    "--stats prints, at the end, the instructions executed and the host time and speed.\n"
    "--interpret runs every instruction through the interpreter (no translated host code);\n"
    "--check-translation runs each translated run again through the interpreter and stops the\n"
    "run (exit status 70) at the first difference.\n"
    "--sd puts an SD card whose blocks are FILE (a multiple of 512 KiB, 1 MiB to 2 TiB) in the\n"
    "slot; --sd-write-protect opens it read-only and sets the card's write protection.\n"
    "--sdio puts wiisim's SDIO card (one function, class 0x07, vendor 0x5749, device 0x5344) in the\n"
    "slot; with --sd FILE as well it is a combo card whose memory part is that SD card.\n"
    "--sd-caps replaces the SD host controller's capabilities word (default 0x016030b0).\n"
    "--sd-power-cut N cuts the SD cards' power (--sd and --exi-sd) once the guest has armed the cut\n"
    "by writing 3 to the wiisim control register (0x0d01ff00): the cards write N more blocks of\n"
    "512 bytes, then every later write and erase is lost, what was written before stays, and the\n"
    "run ends as a power-off.  Without the option the arming is ignored.\n"
    "--exi-sd puts an SD card spoken to in SPI mode, whose blocks are FILE (as for --sd), in\n"
    "memory-card slot A (EXI channel 0) or B (channel 1); the USB Gecko then moves to the other\n"
    "slot unless --gecko-slot places it.\n"
    "--mmc puts an eMMC card whose user area is FILE (a multiple of 512 KiB, 1 MiB to 1 TiB) in the\n"
    "slot instead of an SD card; its two boot partitions are kept in FILE.boot (made, zero-filled,\n"
    "when missing), its RPMB in memory for the run.  --mmc-boot sizes each boot partition and\n"
    "--mmc-rpmb the RPMB, in KiB: multiples of 128 (default 128 each; boot at most 32640, RPMB\n"
    "at most 16384; 0: none).\n"
    "--disc puts a disc whose bytes are FILE (read-only, a multiple of 2048 bytes, at most\n"
    "8511160320) in the drive; --disc-dvdr makes the run's discs DVD-Rs.\n"
    "--si puts a GameCube controller or keyboard on serial port PORT (1-4); it may be repeated.\n"
    "--trace-si reports each change of a controller's rumble on stderr.\n"
    "--usb plugs a device into USB port PORT (1-4): storage:FILE (its blocks; a multiple of 512\n"
    "bytes), keyboard or mouse; @SPEED (high, full or low) is the fastest it runs at (storage\n"
    "high, the others low by default); storage,ro:FILE opens FILE read-only and write-protects\n"
    "the disk; uas:FILE is the same disk that also offers USB Attached SCSI (alternate setting\n"
    "1); it may be repeated.\n"
    "--usb-uas-order makes UAS disks answer queued commands oldest first (the default) or the\n"
    "newest first (reverse).\n"
    "--usb-strict makes the USB controllers stop with a host system error on IN data below MEM2\n"
    "or a buffer not aligned to 32 bytes.\n"
    "--tv sets the video mode the boot loader leaves (NTSC 480i or PAL 576i, default ntsc) and the\n"
    "video standard the audio/video encoder reports; --component-cable sets the cable bit.\n"
    "--screenshot writes the picture shown at T to FILE as a PNG image; it may be repeated.\n"
    "--trace-ave prints each message written to the audio/video encoder; --ave-fault makes it\n"
    "acknowledge nothing (nak) or hold its data line low (sda-low).\n"
    "--profile writes to FILE, at the end, the guest instructions executed in each function of\n"
    "the image (from its symbol table), most first, with the share of each; user mode and\n"
    "addresses without a symbol have a line each.  The run is the same, one instruction at a\n"
    "time (slower).\n"
    "--sysrq-reset-seq gives the kernel a SysRq reset key sequence in the device tree: CODES are\n"
    "key codes joined by commas (at most 32), MS the milliseconds they must be held; without the\n"
    "option the tree has none.\n"
    "--events runs the lines \"TIME VERB ARG...\" of FILE at their virtual times (# starts a\n"
    "comment); the verbs are:\n";

// The usage text stops at the heading "the verbs are:", so the verb list from event_verbs_help()
// has to be appended straight after it.
std::string wiisim_help() { return wiisim_usage + event_verbs_help(); }

namespace {

// Both figures count bytes. The limit on the --rng-seed text is therefore twice the maximum, 512
// hex digits.
constexpr size_t rng_seed_default = 32, rng_seed_max = 256;

// n bytes from the host's random source.
bool host_random(uint8_t *p, size_t n)
{
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where the last call stopped until n reaches 0. With n == 0 it succeeds without a
    // call.
    while (n) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // EINTR was handled above, so what fails here is a real error or a call that made no
        // progress, which would otherwise loop for ever. The buffer may be partly filled by then.
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

} // namespace

// Reads a whole string as an unsigned number in C notation: "16", "0x10" and "020" all give 16. On
// failure v keeps its old value.
bool parse_u64(const std::string &s, uint64_t &v)
{
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into 2^64 - 1, so
    // these are refused before it runs. The empty string is refused here as well, since strtoull
    // reports no error for it on every C library.
    if (s.empty() || s[0] == '-' || s[0] == '+' || isspace((unsigned char)s[0]))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // *end is the first character not used, so "12k" stops at 'k' and is refused, as is a value
    // above 2^64 - 1, for which errno is ERANGE.
    if (errno || *end)
        return false;
    v = x;
    return true;
}

namespace {

// The range is checked on the 64-bit value before narrowing: 0x100000000 is refused instead of
// becoming 0. As with parse_u64, v changes on success alone.
bool parse_u32(const std::string &s, uint32_t &v)
{
    uint64_t x;
    if (!parse_u64(s, x) || x > 0xffffffffu)
        return false;
    v = uint32_t(x);
    return true;
}


// Gives 0 to 15 for a hex digit of either case and -1 for another character, so callers test for a
// negative result before they combine digits.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(tolower((unsigned char)c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

// Ports count from 1, so 0 is refused along with numbers above usb_port_count. port is written on
// success alone.
bool parse_usb_port(const std::string &text, unsigned &port)
{
    uint32_t v;
    if (!parse_u32(text, v) || v < 1 || v > usb_port_count)
        return false;
    port = v;
    return true;
}

// Parses KIND[@SPEED][,ro][:FILE] and returns an empty string on success or the reason for the
// refusal, to which the caller adds its own context. "storage@full,ro:a.img" splits into head
// "storage@full,ro" and file "a.img"; the flag is cut off first, then the speed, which leaves the
// kind "storage". After a failure device may be half filled.
std::string parse_usb_attachment(const std::string &text, usb_attachment &device)
{
    // The split is at the first colon, so a file name may itself hold colons, commas or '@'.
    // Without a colon, substr(0, npos) takes the whole text as the head.
    size_t colon = text.find(':');
    std::string head = text.substr(0, colon), file = colon == std::string::npos ? "" : text.substr(colon + 1);
    device = {};
    // A trailing ",ro" (storage only) opens the image read-only: a write-protected disk.
    size_t comma = head.find(',');
    if (comma != std::string::npos) {
        std::string flag = head.substr(comma + 1);
        if (flag != "ro")
            return "not a flag (ro): \"" + flag + "\"";
        device.read_only = true;
        // The flag has to go before the '@' is looked for, or the speed would read "full,ro". It
        // also fixes the order of the two: in "storage,ro@full" the flag would be "ro@full", which
        // is refused.
        head.resize(comma);
    }
    size_t at = head.find('@');
    std::string kind = head.substr(0, at);
    if (kind == "storage" || kind == "uas") {
        device.what = usb_attachment::kind::storage;
        device.uas = kind == "uas";
    }
    else if (kind == "keyboard")
        device.what = usb_attachment::kind::keyboard;
    else if (kind == "mouse")
        device.what = usb_attachment::kind::mouse;
    else
        return "not storage, uas, keyboard or mouse: \"" + kind + "\"";
    // The default depends on the kind, so it is set once that is known, and before an explicit
    // @SPEED replaces it.
    device.speed = device.what == usb_attachment::kind::storage ? usb_speed::high : usb_speed::low;
    if (at != std::string::npos) {
        std::string speed = head.substr(at + 1);
        if (speed == "high")
            device.speed = usb_speed::high;
        else if (speed == "full")
            device.speed = usb_speed::full;
        else if (speed == "low")
            device.speed = usb_speed::low;
        else
            return "not a speed (high, full or low): \"" + speed + "\"";
    }
    // The tests that follow need the final speed, flag and file together, which is why they come
    // after all the parsing. A read-only keyboard or mouse is reported before its file part is
    // looked at.
    if (device.what == usb_attachment::kind::storage) {
        if (device.speed == usb_speed::low)
            return "storage cannot run at low speed (it has bulk endpoints)";
        if (file.empty())
            return "storage needs :FILE";
        device.file = file;
    } else if (device.read_only) {
        return std::string("a ") + usb_kind_name(device.what) + " cannot be read-only";
    } else if (device.what == usb_attachment::kind::keyboard && file == "stall-leds") {
        // For a keyboard the file part can hold this one word, which switches on a behaviour of
        // the device and names no file. Everything else after a colon is refused below, even an
        // empty name as in "mouse:".
        device.stall_leds = true;
    } else if (colon != std::string::npos) {
        return std::string("a ") + usb_kind_name(device.what) + " takes no file" +
               (device.what == usb_attachment::kind::keyboard ? " (only :stall-leds)" : "");
    }
    return {};
}

// In one go: the size from fstat, then reads until the end (a pipe has no size).
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    size_t have = 0;
    // For a regular file the buffer starts at its full size, so one read can usually take it all.
    // A pipe, or a failed fstat, starts empty and grows in the loop. Earlier contents of out are
    // dropped.
    out.assign(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0, 0);
    for (;;) {
        // read with a length of 0 returns 0, which would pass for the end of the file, so there
        // must be room before each call. A 1000-byte file is read in one call, the buffer grows to
        // 66536, the next read returns 0, and the final resize brings it back to 1000.
        if (have == out.size())
            out.resize(have + 65536);
        ssize_t n = read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is built before close, which may change errno. out is left with whatever
            // was read up to the error.
            err = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        have += size_t(n);
    }
    close(fd);
    // The size from fstat was a first guess: the length that counts is the number of bytes read,
    // also when the file shrank or grew in the meantime.
    out.resize(have);
    return true;
}

// Converts text to time-base ticks at 60750000 per second: "1ms" gives 60750, "2s" gives
// 121500000. A number without a unit is taken as ticks already. ticks is left alone on failure.
bool parse_time(const std::string &text, uint64_t &ticks)
{
    // "s" has to stay last, since the other units end in 's' too: tried first, it would leave "5m"
    // of "5ms" as the number.
    static constexpr struct {
        const char *unit;
        uint64_t per_second;
    } units[] = {{"ns", 1000000000}, {"us", 1000000}, {"ms", 1000}, {"s", 1}};
    for (auto &u : units) {
        size_t n = strlen(u.unit);
        if (text.size() > n && text.compare(text.size() - n, n, u.unit) == 0) {
            // A value with a unit may carry a decimal fraction ("2.2s"): it is kept as an integer
            // over a power of ten, so the tick count is exact up to the final truncation.
            std::string number = text.substr(0, text.size() - n);
            size_t dot = number.find('.');
            uint64_t scale = 1;
            if (dot != std::string::npos) {
                std::string frac = number.substr(dot + 1);
                // A fraction needs a digit on both sides of the dot and at most 9 digits after it,
                // which keeps scale within 10^9. The whole number may contain the dot, but a
                // second one is caught by the test on frac, so "1.2.3" is refused.
                if (dot == 0 || frac.empty() || frac.size() > 9 ||
                    frac.find_first_not_of("0123456789") != std::string::npos ||
                    number.find_first_not_of("0123456789.") != std::string::npos)
                    return false;
                for (size_t i = 0; i < frac.size(); i++)
                    scale *= 10;
                // Dropping the dot multiplies the value by scale: "2.2" becomes "22" with scale
                // 10, and the final division takes the factor out again.
                number = number.substr(0, dot) + frac;
            }
            uint64_t v = 0;
            if (dot == std::string::npos) {
                // Without a dot the number keeps parse_u64's notation, so "0x10ms" is 16 ms.
                if (!parse_u64(number, v))
                    return false;
            } else {
                // Digits only, read as decimal (a leading 0 is not an octal prefix here).
                for (char c : number) {
                    // Tests v * 10 + digit against the 64-bit maximum without computing it,
                    // because the multiplication itself would wrap.
                    if (v > (UINT64_MAX - unsigned(c - '0')) / 10)
                        return false;
                    v = v * 10 + unsigned(c - '0');
                }
            }
            // Multiplying before dividing keeps the precision, and needs 128 bits: v can take 64
            // and the frequency 26. "2.2s" is 22 * 60750000 / 1 / 10 = 133650000 ticks. "1us" is
            // 60.75 ticks and gives 60, and "1ns" gives 0.
            unsigned __int128 t = (unsigned __int128)v * cpu_table.timebase_frequency / u.per_second / scale;
            if (t > UINT64_MAX)
                return false;
            ticks = uint64_t(t);
            return true;
        }
    }
    return parse_u64(text, ticks);
}

std::string parse_input_script(const std::string &script, std::vector<input_event> &out)
{
    std::istringstream in(script);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        // In a file with CR LF line ends the CR would otherwise be typed into the console as the
        // last byte of the text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The first space alone separates time and text, so further spaces are input. A line with
        // no space is a valid time with no events, and one that starts with a space has an empty
        // time and is refused.
        size_t sp = line.find(' ');
        uint64_t when;
        if (!parse_time(line.substr(0, sp), when))
            return "line " + std::to_string(n) + ": bad time \"" + line.substr(0, sp) + "\"";
        std::string text = sp == std::string::npos ? "" : line.substr(sp + 1);
        for (size_t i = 0; i < text.size(); i++) {
            char c = text[i];
            if (c != '\\') {
                out.push_back({when, uint8_t(c)});
                continue;
            }
            // Steps onto the character after the backslash, which the switch then reads, so the
            // bound has to be checked here.
            if (++i == text.size())
                return "line " + std::to_string(n) + ": \\ at the end of the line";
            switch (text[i]) {
            case 'n': out.push_back({when, '\n'}); break;
            case 'r': out.push_back({when, '\r'}); break;
            case 't': out.push_back({when, '\t'}); break;
            case '\\': out.push_back({when, '\\'}); break;
            case 'x': {
                // The bounds are checked before each digit is read, so a short "\x4" at the end of
                // a line gives -1 for the missing one. "\x1b" gives h = 1 and l = 11, the byte 27.
                int h = i + 1 < text.size() ? hexval(text[i + 1]) : -1;
                int l = i + 2 < text.size() ? hexval(text[i + 2]) : -1;
                if (h < 0 || l < 0)
                    return "line " + std::to_string(n) + ": \\x needs two hex digits";
                out.push_back({when, uint8_t(h << 4 | l)});
                // Skips the two digits; the loop's own i++ then moves on from the second one.
                i += 2;
                break;
            }
            default: return "line " + std::to_string(n) + ": unknown escape \\" + text[i];
            }
        }
    }
    return {};
}

// Goes through the arguments once, storing values and refusing those that are wrong by themselves,
// and then checks the combinations, since options may come in any order. Returns false with the
// reason in err, and opt is then partly filled. The initrd, input and event files are read here;
// for the kernel, cards and disc just the paths are kept.
bool parse_run_options(int argc, char **argv, run_options &opt, std::string &err)
{
    // Starts from the defaults, so lists such as reset_presses and usb do not carry over from an
    // earlier use of opt.
    opt = {};
    bool have_input = false;
    bool rng_seed_given = false;
    std::string events_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], val;
        bool has_eq = false;
        // Accepts "--name=value" as well as "--name value". The split is at the first '=', so
        // "--cmdline=root=/dev/sda" keeps "root=/dev/sda" as its value.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_eq = true;
        }
        auto flag = [&]() {
            // An attached value is refused even when empty, as in "--dump=", because has_eq
            // records the '=' and not the text after it.
            if (has_eq)
                err = "option " + a + " takes no value";
            return !has_eq;
        };
        auto value = [&]() {
            if (has_eq)
                return true;
            if (i + 1 >= argc) {
                err = "option " + a + " needs a value";
                return false;
            }
            // Moves i past the value, so a branch must call value() once. The next argument is
            // taken whatever it looks like: "--kernel --dump" names a kernel "--dump".
            val = argv[++i];
            return true;
        };
        // Returns false in every case, so that a branch can report and leave with "return
        // bad(...)". It quotes val, so it belongs after a successful value().
        auto bad = [&](const char *what) {
            err = "option " + a + ": " + what + ": \"" + val + "\"";
            return false;
        };
        if (a == "--kernel") {
            if (!value())
                return false;
            opt.kernel = val;
        } else if (a == "--initrd") {
            if (!value())
                return false;
            opt.initrd_path = val;
            // The image is loaded during parsing, so an unreadable file ends the run before a
            // machine is set up. A repeated --initrd replaces the bytes of the earlier one.
            if (!read_file(val, opt.boot.initrd, err))
                return false;
            opt.boot.has_initrd = true;
        } else if (a == "--cmdline") {
            if (!value())
                return false;
            opt.boot.cmdline = val;
        } else if (a == "--relocate") {
            if (!value())
                return false;
            if (!parse_u32(val, opt.boot.relocate_to))
                return bad("not an address");
            opt.boot.relocate = true;
        } else if (a == "--mmu-on-entry") {
            if (!flag())
                return false;
            opt.boot.mmu_on_entry = true;
        } else if (a == "--dump" || a == "--trace" || a == "--strict-icache" || a == "--stress-tlb" ||
                   a == "--stats" || a == "--interpret" || a == "--check-translation") {
            // The chain after this picks the member to set, and strict_icache is its last,
            // unconditional arm. An option added to the condition above without an arm of its own
            // would set strict_icache.
            if (!flag())
                return false;
            (a == "--dump" ? opt.dump : a == "--trace" ? opt.trace : a == "--stress-tlb" ? opt.stress_tlb
             : a == "--stats" ? opt.stats : a == "--interpret" ? opt.interpret
             : a == "--check-translation" ? opt.check_translation : opt.strict_icache) = true;
        } else if (a == "--stress-htab-miss") {
            if (!value())
                return false;
            if (!parse_u32(val, opt.stress_htab_miss) || opt.stress_htab_miss == 0)
                return bad("not a positive number");
        } else if (a == "--max-time") {
            if (!value())
                return false;
            if (!parse_time(val, opt.max_time))
                return bad("not a virtual time");
            // A separate flag is needed because 0 is a valid time and cannot stand for "no limit".
            opt.has_max_time = true;
        } else if (a == "--max-instructions") {
            if (!value())
                return false;
            if (!parse_u64(val, opt.max_instructions) || opt.max_instructions == 0)
                return bad("not a positive number");
        } else if (a == "--input" || a == "--input-script") {
            if (!value())
                return false;
            // The two options share one flag, since both fill opt.input. The flag is used again at
            // the end to decide whether the run is interactive.
            if (have_input) {
                err = "only one of --input and --input-script may be given, once";
                return false;
            }
            have_input = true;
            std::vector<uint8_t> bytes;
            if (!read_file(val, bytes, err))
                return false;
            if (a == "--input") {
                // Plain input carries no times, so every byte is due at tick 0 and file order
                // alone ranks them.
                for (uint8_t b : bytes)
                    opt.input.push_back({0, b});
            } else if (std::string e = parse_input_script(std::string(bytes.begin(), bytes.end()), opt.input);
                       !e.empty()) {
                err = val + ": " + e;
                return false;
            }
        } else if (a == "--gecko-slot") {
            if (!value())
                return false;
            // Remembers that the slot was chosen by hand: the check after the loop moves a Gecko
            // from its default slot, but reports a clash with a chosen one. A channel of -1 means
            // there is none.
            opt.gecko_slot_given = true;
            if (val == "0" || val == "1")
                opt.gecko_channel = val[0] - '0';
            else if (val == "none")
                opt.gecko_channel = -1;
            else
                return bad("not 0, 1 or none");
        } else if (a == "--corrupt-tree") {
            if (!value())
                return false;
            if (val == "header")
                opt.boot.corrupt = tree_corruption::bad_header;
            else if (val == "no-cpu")
                opt.boot.corrupt = tree_corruption::no_cpu_node;
            else if (val == "no-memory")
                opt.boot.corrupt = tree_corruption::no_memory_node;
            else
                return bad("not header, no-cpu or no-memory");
        } else if (a == "--r5") {
            if (!value())
                return false;
            if (!parse_u32(val, opt.boot.r5))
                return bad("not a 32-bit value");
        } else if (a == "--reset-button") {
            if (!value())
                return false;
            size_t colon = val.find(':');
            reset_press p{0, 0};
            if (!parse_time(val.substr(0, colon), p.when))
                return bad("not a virtual time");
            // Dividing first loses nothing, as 60750000 is a multiple of 1000, and keeps the
            // product small: 100 ms is 60750 * 100 = 6075000 ticks.
            if (colon == std::string::npos)
                p.hold = cpu_table.timebase_frequency / 1000 * reset_button_default_hold_ms;
            else if (!parse_time(val.substr(colon + 1), p.hold) || p.hold == 0)
                return bad("not a positive hold time");
            opt.reset_presses.push_back(p);
        } else if (a == "--gpio-input") {
            if (!value())
                return false;
            // The parts are found from the right: in "1ms:9:1" the colons are at 5 and 3, which
            // gives time "1ms", line "9" and level "1". The test for second == 0 matters because
            // second - 1 would wrap round and the search would find the same colon again.
            size_t second = val.rfind(':');
            size_t first = second == std::string::npos || second == 0 ? std::string::npos : val.rfind(':', second - 1);
            if (first == std::string::npos)
                return bad("not TIME:LINE:LEVEL");
            gpio_input in{0, 0, false};
            uint64_t line;
            std::string level = val.substr(second + 1);
            if (!parse_time(val.substr(0, first), in.when))
                return bad("not a virtual time");
            if (!parse_u64(val.substr(first + 1, second - first - 1), line) || line > 31)
                return bad("not a line 0-31");
            if (level != "0" && level != "1")
                return bad("not a level 0 or 1");
            in.line = unsigned(line);
            in.level = level == "1";
            opt.gpio_inputs.push_back(in);
        } else if (a == "--rng-seed") {
            if (!value())
                return false;
            // Both "none" and "random" leave the seed empty; this flag tells them apart. With
            // "random" it is false and the end of the function draws the bytes, as it does without
            // the option. Clearing the seed lets a later --rng-seed override an earlier one.
            rng_seed_given = val != "random";
            opt.boot.rng_seed.clear();
            if (val != "none" && val != "random") {
                std::string bytes;
                if (val.empty() || val.size() > 2 * rng_seed_max || !rsp::unhex(val, bytes))
                    return bad("not random, none or 1 to 256 bytes in hex");
                opt.boot.rng_seed.assign(bytes.begin(), bytes.end());
            }
        } else if (a == "--rtc") {
            if (!value())
                return false;
            if (!parse_u32(val, opt.rtc_time))
                return bad("not a number of seconds below 2^32");
        } else if (a == "--profile") {
            if (!value())
                return false;
            if (val.empty())
                return bad("not a file name");
            opt.profile_path = val;
        } else if (a == "--otp") {
            if (!value())
                return false;
            opt.otp_path = val;
        } else if (a == "--gdb") {
            if (!value())
                return false;
            uint32_t port;
            // Port 0 has to be refused, because gdb_port == 0 is what the --gdb-wait check takes
            // as "no --gdb".
            if (!parse_u32(val, port) || port == 0 || port > 65535)
                return bad("not a port number (1-65535)");
            opt.gdb_port = port;
        } else if (a == "--gdb-wait") {
            if (!flag())
                return false;
            opt.gdb_wait = true;
        } else if (a == "--sd") {
            if (!value())
                return false;
            if (val.empty())
                return bad("not a file");
            opt.sd_path = val;
        } else if (a == "--sdio") {
            if (!flag())
                return false;
            opt.sdio = true;
        } else if (a == "--exi-sd") {
            if (!value())
                return false;
            // The length is tested first, which makes val[0] and val[1] valid to read and
            // guarantees at least one character of file name.
            if (val.size() < 3 || val[1] != ':' || (val[0] != 'A' && val[0] != 'B'))
                return bad("not A:FILE or B:FILE");
            unsigned slot = unsigned(val[0] - 'A');
            // Slots A and B are indexes 0 and 1, the same numbers as the EXI channels. A second
            // card for a slot is an error, where a repeated --sd simply replaces the path.
            if (!opt.exi_sd_path[slot].empty())
                return bad("the slot already holds an SD card");
            opt.exi_sd_path[slot] = val.substr(2);
        } else if (a == "--sd-write-protect") {
            if (!flag())
                return false;
            opt.sd_write_protect = true;
        } else if (a == "--sd-power-cut") {
            if (!value())
                return false;
            uint64_t n;
            // The count is stored signed, and the check after the loop takes a value of 0 or more
            // as "given". A larger number would turn negative and look like a missing option. 0
            // itself is valid: no further block is written.
            if (!parse_u64(val, n) || n > uint64_t(INT64_MAX))
                return bad("not a number of blocks");
            opt.sd_power_cut = int64_t(n);
        } else if (a == "--sd-caps") {
            if (!value())
                return false;
            if (!parse_u32(val, opt.sd_caps))
                return bad("not a 32-bit value");
        } else if (a == "--mmc") {
            if (!value())
                return false;
            if (val.empty())
                return bad("not a file");
            opt.mmc_path = val;
        } else if (a == "--mmc-boot" || a == "--mmc-rpmb") {
            if (!value())
                return false;
            uint32_t kib;
            uint32_t most = a == "--mmc-boot" ? 255 * 128 : 128 * 128;
            // The limits work out at 32640 KiB for boot and 16384 for the RPMB. 0 passes as a
            // multiple of 128 and means no such partition, so whether the option was given is kept
            // in flags of its own.
            if (!parse_u32(val, kib) || kib % 128 || kib > most)
                return bad(("not a size in KiB that is a multiple of 128 (at most " + std::to_string(most) + ")").c_str());
            (a == "--mmc-boot" ? opt.mmc_boot_kib : opt.mmc_rpmb_kib) = kib;
            (a == "--mmc-boot" ? opt.mmc_boot_set : opt.mmc_rpmb_set) = true;
        } else if (a == "--usb") {
            if (!value())
                return false;
            // Cuts off the port and leaves the rest, with its own colon, to parse_usb_attachment:
            // "1:storage:a.img" gives port 1 and "storage:a.img".
            size_t colon = val.find(':');
            usb_option u{};
            if (colon == std::string::npos || !parse_usb_port(val.substr(0, colon), u.port))
                return bad("not PORT:KIND[@SPEED][,ro][:FILE] with a port from 1 to 4");
            if (std::string e = parse_usb_attachment(val.substr(colon + 1), u.device); !e.empty()) {
                err = "option --usb: " + e + ": \"" + val + "\"";
                return false;
            }
            // One port holds one device at the start of the run, so a repeated port is an error
            // and not a replacement.
            for (const usb_option &o : opt.usb)
                if (o.port == u.port)
                    return bad("the port is given twice");
            opt.usb.push_back(u);
        } else if (a == "--usb-strict") {
            if (!flag())
                return false;
            opt.usb_strict = true;
        } else if (a == "--usb-uas-order") {
            if (!value())
                return false;
            if (val == "reverse")
                opt.usb_uas_reverse = true;
            else if (val != "oldest")
                return bad("not oldest or reverse");
        } else if (a == "--tv") {
            if (!value())
                return false;
            if (val == "ntsc")
                opt.tv = video_interface::tv_standard::ntsc;
            else if (val == "pal")
                opt.tv = video_interface::tv_standard::pal;
            else
                return bad("not ntsc or pal");
        } else if (a == "--component-cable" || a == "--trace-ave") {
            if (!flag())
                return false;
            (a == "--trace-ave" ? opt.trace_ave : opt.component_cable) = true;
        } else if (a == "--ave-fault") {
            if (!value())
                return false;
            if (val == "nak")
                opt.ave_fault = av_encoder::fault::nak;
            else if (val == "sda-low")
                opt.ave_fault = av_encoder::fault::sda_low;
            else
                return bad("not nak or sda-low");
        } else if (a == "--screenshot") {
            if (!value())
                return false;
            size_t colon = val.find(':');
            screenshot_at shot{0, ""};
            // The split is at the first colon, since a time never contains one, so the file name
            // may. A colon at the very end would leave that name empty and is refused.
            if (colon == std::string::npos || colon + 1 == val.size())
                return bad("not TIME:FILE");
            if (!parse_time(val.substr(0, colon), shot.when))
                return bad("not a virtual time");
            shot.path = val.substr(colon + 1);
            opt.screenshots.push_back(shot);
        } else if (a == "--disc") {
            if (!value())
                return false;
            if (val.empty())
                return bad("not a file");
            opt.disc_path = val;
        } else if (a == "--disc-dvdr" || a == "--trace-si") {
            if (!flag())
                return false;
            (a == "--disc-dvdr" ? opt.disc_dvdr : opt.trace_si) = true;
        } else if (a == "--sysrq-reset-seq") {
            if (!value())
                return false;
            size_t colon = val.find(':');
            std::string codes = val.substr(0, colon);
            // Makes a repeated option replace the earlier sequence instead of adding to it.
            opt.boot.sysrq_reset_keys.clear();
            size_t pos = 0;
            while (true) {
                size_t comma = codes.find(',', pos);
                uint32_t code;
                // An empty piece fails to parse, so "29,,56" and a trailing comma are refused.
                // "29,56,99:500" gives the codes 29, 56 and 99 and a hold time of 500 ms.
                if (!parse_u32(codes.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), code))
                    return bad("not key codes joined by commas, with :MS after them");
                opt.boot.sysrq_reset_keys.push_back(code);
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
            if (opt.boot.sysrq_reset_keys.size() > 32)
                return bad("more than 32 key codes");
            // Records whether a time was given at all, so that ":0" differs from no time. A colon
            // with nothing after it fails in parse_u32.
            opt.boot.sysrq_reset_has_timeout = colon != std::string::npos;
            if (opt.boot.sysrq_reset_has_timeout && !parse_u32(val.substr(colon + 1), opt.boot.sysrq_reset_timeout_ms))
                return bad("not key codes joined by commas, with :MS after them");
            opt.boot.sysrq_reset_seq = true;
        } else if (a == "--si") {
            if (!value())
                return false;
            size_t colon = val.find(':');
            uint64_t port;
            si_kind kind;
            // The range check protects the index port - 1 used below: ports 1 to 4 become entries
            // 0 to 3.
            if (colon == std::string::npos || !parse_u64(val.substr(0, colon), port) || port < 1 ||
                port > serial_interface::ports)
                return bad("not PORT:KIND with a port 1-4");
            // si_kind::none marks a port that has not been set, so accepting it as a value would
            // defeat the test for a port given twice.
            if (!parse_si_kind(val.substr(colon + 1), kind) || kind == si_kind::none)
                return bad("not a controller or keyboard");
            if (opt.si_ports[port - 1] != si_kind::none) {
                err = "option --si: port " + std::to_string(port) + " given twice";
                return false;
            }
            opt.si_ports[port - 1] = kind;
        } else if (a == "--events") {
            if (!value())
                return false;
            if (!events_path.empty()) {
                err = "--events may be given once";
                return false;
            }
            // Just the path is kept for now; the file is read after the loop, when the remaining
            // options are known.
            events_path = val;
        } else if (a == "--user") {
            if (has_eq || i + 1 >= argc) {
                err = "option --user needs a program";
                return false;
            }
            // Ends the parsing here: argv from user_arg on is left for the caller, and the checks
            // below, such as the one for --kernel, do not apply in this mode. Options placed
            // before --user have already been stored.
            opt.user = true;
            opt.user_arg = i + 1;
            return true;
        } else {
            // Quotes argv[i] and not a, which has lost its "=value" part by now.
            err = "unknown option \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    if (opt.kernel.empty()) {
        err = "no --kernel image given";
        return false;
    }
    if (opt.gdb_wait && !opt.gdb_port) {
        err = "--gdb-wait needs --gdb PORT";
        return false;
    }
    // A card in any of the three places will do: the SD slot or either memory-card slot.
    if (opt.sd_power_cut >= 0 && opt.sd_path.empty() && opt.exi_sd_path[0].empty() && opt.exi_sd_path[1].empty()) {
        err = "--sd-power-cut needs an SD card (--sd FILE or --exi-sd A|B:FILE)";
        return false;
    }
    if (opt.sd_write_protect && opt.sd_path.empty()) {
        err = "--sd-write-protect needs --sd FILE";
        return false;
    }
    // The USB Gecko sits in slot A unless told otherwise; an SD card there moves it to slot B.
    for (unsigned slot = 0; slot < 2; slot++) {
        // There is a clash just when this slot holds a card and the Gecko is in it. With
        // gecko_channel at -1 neither slot matches.
        if (opt.exi_sd_path[slot].empty() || opt.gecko_channel != int(slot))
            continue;
        // The Gecko moves if its place was the default and the other slot is free. With --exi-sd
        // A:FILE alone it goes from 0 to 1, and the pass for slot 1 then finds no card there. With
        // cards in both slots, or a slot chosen by hand, the user has to decide.
        if (opt.gecko_slot_given || !opt.exi_sd_path[1 - slot].empty()) {
            err = std::string("--exi-sd: slot ") + char('A' + slot) +
                  " holds the USB Gecko (move it with --gecko-slot " + (slot ? "0" : "1") + " or none)";
            return false;
        }
        opt.gecko_channel = int(1 - slot);
    }
    // An eMMC card excludes both --sdio and --sd, while those two may be given together for a
    // combo card.
    if (!opt.mmc_path.empty() && opt.sdio) {
        err = "--mmc and --sdio both want the SD slot: give one";
        return false;
    }
    if (!opt.mmc_path.empty() && !opt.sd_path.empty()) {
        err = "--mmc and --sd both want the SD slot: give one";
        return false;
    }
    // Tested through the flags, because a size equal to the default would not show that the option
    // was given.
    if ((opt.mmc_boot_set || opt.mmc_rpmb_set) && opt.mmc_path.empty()) {
        err = "--mmc-boot and --mmc-rpmb need --mmc FILE";
        return false;
    }
    if (opt.disc_dvdr && opt.disc_path.empty()) {
        err = "--disc-dvdr needs --disc FILE";
        return false;
    }
    // Events are read last: whether a verb can happen depends on the other options.
    if (!events_path.empty()) {
        // opt is handed to parse_events along with the text, so this has to stay below the checks
        // and the Gecko's move, which may still change or refuse the settings.
        std::vector<uint8_t> bytes;
        if (!read_file(events_path, bytes, err))
            return false;
        if (std::string e = parse_events(std::string(bytes.begin(), bytes.end()), opt, opt.events); !e.empty()) {
            err = events_path + ":" + e;
            return false;
        }
    }
    // A loader with a random source hands the kernel a seed: each run's own, unless given.
    if (!rng_seed_given) {
        opt.boot.rng_seed.resize(rng_seed_default);
        // A failure ends the parsing with an error instead of starting the kernel without a seed;
        // the message names the two ways to do without the host's source.
        if (!host_random(opt.boot.rng_seed.data(), opt.boot.rng_seed.size())) {
            err = "no random bytes from the host for the rng-seed (give --rng-seed HEX or none)";
            return false;
        }
    }
    // The console is tied to the keyboard when no input file was given and standard input is a
    // terminal; a pipe or a redirected file does not count as one.
    opt.interactive = !have_input && isatty(STDIN_FILENO);
    return true;
}

} // namespace sim
