// A wiisim run: the options, the end statuses with their exit codes, and the run loop that
// drives the processor on the machine until an end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/events.h"
#include "sim/machine/loader.h"
#include "sim/machine/machine.h"

namespace sim {

struct end_status_info {
    end_status status;
    const char *name;
    int exit_code;
};

// How each run ends, and wiisim's exit status for it.  "error" also covers bad input (an
// unknown option, an unreadable or malformed image, an image that does not fit).
inline constexpr end_status_info end_statuses[] = {
    {end_status::halted, "halted", 0},               // a branch to itself with MSR[EE] clear
    {end_status::power_off, "power-off", 3},         // the guest powered the console off
    {end_status::restarted, "restarted", 4},         // the guest reset the console
    {end_status::time_out, "time-out", 5},           // --max-time of virtual time passed
    {end_status::instruction_limit, "instruction limit", 6}, // --max-instructions executed
    {end_status::killed, "killed", 7},               // the debugger's client killed the run
    {end_status::error, "error", 1},                 // checkstop, or bad input
};

constexpr const end_status_info &end_info(end_status s)
{
    for (auto &e : end_statuses)
        if (e.status == s)
            return e;
    return end_statuses[std::size(end_statuses) - 1];
}

// A byte of console input and the virtual time (time-base ticks) it becomes visible.
struct input_event {
    uint64_t when;
    uint8_t byte;
};

// A press of the reset button at a virtual time, held for `hold` ticks.
struct reset_press {
    uint64_t when;
    uint64_t hold;
};
// What outside the chip does to a GPIO line at a virtual time: level false pulls it low, true
// lets it go (--gpio-input TIME:LINE:LEVEL).
struct gpio_input {
    uint64_t when;
    unsigned line;
    bool level;
};

// A screenshot of the video interface's picture at a virtual time (--screenshot TIME:FILE).
struct screenshot_at {
    uint64_t when;
    std::string path;
};

// How long --reset-button holds the button without :HOLD: 100 ms.
constexpr uint64_t reset_button_default_hold_ms = 100;

// A device given to a USB port by --usb.
struct usb_option {
    unsigned port;
    usb_attachment device;
};

struct run_options {
    std::string kernel;
    boot_options boot;
    std::string initrd_path;
    int gecko_channel = gecko_default_channel;
    bool dump = false;
    bool trace = false;
    bool stats = false;            // --stats: instructions, host time and speed at the end
    std::string profile_path;      // --profile FILE: instructions per function, at the end
    bool strict_icache = false;
    bool interpret = false;         // --interpret: no translated code
    bool check_translation = false; // --check-translation
    bool stress_tlb = false;       // --stress-tlb
    uint32_t stress_htab_miss = 0; // --stress-htab-miss N (0: off)
    bool has_max_time = false;
    uint64_t max_time = 0;         // ticks
    uint64_t max_instructions = 0; // 0: no limit
    std::vector<input_event> input;
    bool interactive = false; // console input from the terminal as it is typed
    bool user = false;        // --user: argv from user_arg on goes to user_main
    int user_arg = 0;
    std::vector<reset_press> reset_presses; // --reset-button TIME[:HOLD], in time order given
    std::vector<gpio_input> gpio_inputs;    // --gpio-input TIME:LINE:LEVEL, in the order given
    uint32_t rtc_time = rtc_default_time;   // --rtc SECONDS
    std::string otp_path;                   // --otp FILE (empty: the default contents)
    unsigned gdb_port = 0;                  // --gdb PORT: the debugger stub (0: none)
    bool gdb_wait = false;                  // --gdb-wait: start only when the client resumes
    std::string sd_path;                    // --sd FILE: the SD card's image (empty: no card)
    bool sdio = false;                      // --sdio: an SDIO card in the slot (a combo card with --sd)
    bool sd_write_protect = false;          // --sd-write-protect
    uint32_t sd_caps = sdhci::default_caps; // --sd-caps VALUE
    int64_t sd_power_cut = -1;              // --sd-power-cut N: blocks written once the guest arms the cut (-1: none)
    std::string exi_sd_path[2];             // --exi-sd A:FILE / B:FILE: SPI-mode SD cards in the memory-card slots
    bool gecko_slot_given = false;          // --gecko-slot was given (else the Gecko leaves slot A to an SD card)
    std::string mmc_path;                   // --mmc FILE: an eMMC card's user area (empty: none)
    uint32_t mmc_boot_kib = mmc_card::default_boot_kib, mmc_rpmb_kib = mmc_card::default_rpmb_kib;
    bool mmc_boot_set = false, mmc_rpmb_set = false; // --mmc-boot KIB, --mmc-rpmb KIB given
    std::vector<machine_event> events;      // --events FILE
    std::vector<usb_option> usb;            // --usb PORT:KIND[@SPEED][,ro][:FILE], in order given
    bool usb_strict = false;                // --usb-strict
    bool usb_uas_reverse = false;           // --usb-uas-order reverse
    std::vector<screenshot_at> screenshots; // --screenshot TIME:FILE, in the order given
    video_interface::tv_standard tv = video_interface::tv_standard::ntsc; // --tv ntsc|pal
    bool component_cable = false;           // --component-cable
    av_encoder::fault ave_fault = av_encoder::fault::none; // --ave-fault nak|sda-low
    bool trace_ave = false;                 // --trace-ave
    std::string disc_path;                  // --disc FILE: the disc's image (empty: no disc)
    bool disc_dvdr = false;                 // --disc-dvdr
    si_kind si_ports[serial_interface::ports] = {}; // --si PORT:KIND
    bool trace_si = false;                  // --trace-si
};

// Parses wiisim's command line (argv[0] is the program); on failure returns false with a
// message in err.  Input files, scripts and event files are read here (the SD image is
// opened by the run).
bool parse_run_options(int argc, char **argv, run_options &opt, std::string &err);
extern const char wiisim_usage[];
// What --help prints: the usage and the event verbs.
std::string wiisim_help();

// A whole unsigned number, decimal or with 0x in hex (strtoull's base 0); no sign, no spaces.
bool parse_u64(const std::string &text, uint64_t &v);
// A virtual time: a number of time-base ticks, or with a unit (ns, us, ms, s).
bool parse_time(const std::string &text, uint64_t &ticks);
// A console input script: one event per line, "TIME TEXT" (TEXT with the escapes \n \r \t
// \\ \xHH; bytes of one line arrive together, at TIME); blank lines and lines starting with #
// are skipped.  Returns an error message with the line number, empty on success.
std::string parse_input_script(const std::string &script, std::vector<input_event> &out);

// A USB port number (1-4), and a device for it, "KIND[@SPEED][,ro][:FILE]": storage (with FILE, at
// high speed unless told), keyboard or mouse (low speed unless told); SPEED high, full or low.
// The device's checks: "" or why it is refused (the file is not opened here).
bool parse_usb_port(const std::string &text, unsigned &port);
std::string parse_usb_attachment(const std::string &text, usb_attachment &device);

// Reads a whole file; on failure returns false with a message in err.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &err);

// Boots the image and runs it; wiisim's own messages, counters and dumps go to `log`.
// Returns the end status.
end_status run_machine(const run_options &opt, FILE *log = stderr);

} // namespace sim
