// Machine events at virtual times (see events.h).
#include "sim/machine/events.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/machine/run.h"

namespace sim {

namespace {

std::string needs_sd(const std::vector<std::string> &, const run_options &opt)
{
    // An empty string means the verb can be used; the missing card image is reported ahead of the
    // --sdio conflict.
    return opt.sd_path.empty() ? "needs --sd (no card image)" : opt.sdio ? "not with --sdio (the card is a combo card)" : "";
}

// A signed whole number in the 32-bit range, decimal.
bool parse_i32(const std::string &s, int32_t &v)
{
    // strtoll would skip leading white space and take an empty string as 0, so both are refused
    // first.
    if (s.empty() || isspace((unsigned char)s[0]))
        return false;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char *end;
    long long x = strtoll(s.c_str(), &end, 10);
    // A character left at end means trailing junk: "12x" stops at the x and is refused, while "-5"
    // passes.
    if (errno || *end || x < INT32_MIN || x > INT32_MAX)
        return false;
    v = int32_t(x);
    return true;
}

std::string port_check(const std::string &text)
{
    // Serves only to validate; the number is dropped and port_of parses the text again when the
    // event fires.
    unsigned port;
    return parse_usb_port(text, port) ? "" : "needs a USB port from 1 to 4, not \"" + text + "\"";
}

unsigned port_of(const std::string &text)
{
    // Reports no error: it relies on port_check having accepted the same text when the events file
    // was read.
    unsigned port = 0;
    parse_usb_port(text, port);
    return port;
}

std::string check_attach(const std::vector<std::string> &a, const run_options &)
{
    // Indexing a[0] and a[1] needs no size test, because parse_events compares the argument count
    // with the verb's limits before it calls a check.
    if (std::string e = port_check(a[0]); !e.empty())
        return e;
    usb_attachment device;
    if (std::string e = parse_usb_attachment(a[1], device); !e.empty())
        return e;
    if (device.what == usb_attachment::kind::storage) { // the image must be usable (it is opened at the event)
        std::string e;
        // The opened image is dropped at once; only whether it opens matters here.
        if (!usb_image::open(device.file, e))
            return e;
    }
    return {};
}

std::string check_key(const std::vector<std::string> &a, const run_options &)
{
    if (std::string e = port_check(a[0]); !e.empty())
        return e;
    uint64_t usage;
    // The upper bound matters: the event's action narrows the usage to a uint8_t.
    if (!parse_u64(a[1], usage) || usage > 0xff)
        return "needs a key usage from 0 to 0xff, not \"" + a[1] + "\"";
    if (a[2] != "down" && a[2] != "up")
        return "needs down or up, not \"" + a[2] + "\"";
    return {};
}

std::string check_mouse(const std::vector<std::string> &a, const run_options &)
{
    if (std::string e = port_check(a[0]); !e.empty())
        return e;
    int32_t d;
    // Arguments 1 and 2 are DX and DY; d is only a scratch value.
    for (size_t i = 1; i < 3; i++)
        if (!parse_i32(a[i], d))
            return "needs whole numbers of motion, not \"" + a[i] + "\"";
    uint64_t b;
    // BUTTONS is optional, so a[3] may be touched only when there are four arguments. The limit of
    // 7 leaves three bits.
    if (a.size() == 4 && (!parse_u64(a[3], b) || b > 7))
        return "needs buttons from 0 to 7, not \"" + a[3] + "\"";
    return {};
}

usb_hid *hid_at(machine &m, const std::string &port, usb_hid::type t, const char *verb)
{
    // Looked up when the event fires, not when the file is parsed, because earlier usb-attach and
    // usb-detach events can change what is on the port. A wrong or absent device gives a message
    // and null, and the callers then do nothing.
    usb_hid *h = m.usb_hid_at(port_of(port));
    if (!h || h->device_type() != t) {
        fprintf(stderr, "wiisim: event %s: no %s on USB port %s\n", verb,
                t == usb_hid::type::keyboard ? "keyboard" : "mouse", port.c_str());
        return nullptr;
    }
    return h;
}

std::string cable_kind(const std::vector<std::string> &args, const run_options &)
{
    // The comparison is exact, so "Component" is refused.
    return args[0] == "component" || args[0] == "composite" ? "" : "takes component or composite, not \"" + args[0] + "\"";
}

// ---- The disc drive ----

std::string disc_insert_check(const std::vector<std::string> &args, const run_options &opt)
{
    // Without a FILE the event puts back an earlier disc, so the run must have been given one with
    // --disc.
    if (args.empty())
        return opt.disc_path.empty() ? "needs a FILE (there is no --disc to put in again)" : "";
    std::string why;
    // Trial open, so that a bad path is reported with its line number before the run; disc_insert
    // opens the file again.
    return disc_image::open(args[0], why) ? "" : why;
}

void disc_insert(machine &m, const std::vector<std::string> &args)
{
    std::shared_ptr<disc_image> image;
    // With no argument image stays null, and insert is called with that null pointer.
    if (!args.empty()) {
        std::string why;
        // The file may have changed since the check, so a failure is still possible here; it is
        // reported and the event is skipped.
        if (!(image = disc_image::open(args[0], why))) {
            fprintf(stderr, "wiisim: event disc-insert: %s\n", why.c_str());
            return;
        }
    }
    if (!m.di().insert(image))
        fprintf(stderr, "wiisim: event disc-insert: a disc is already in\n");
}

// ---- The serial ports: "PORT" 1-4, byte values, the pad's state ----

bool si_port(const std::string &text, unsigned &n)
{
    uint64_t v;
    // Refusing 0 here also keeps v - 1 below from wrapping.
    if (!parse_u64(text, v) || v < 1 || v > serial_interface::ports)
        return false;
    // Users count ports from 1, the code from 0: "4" gives 3.
    n = unsigned(v - 1);
    return true;
}

// A value 0-255, decimal or with 0x in hex.
bool byte_value(const std::string &text, uint8_t &b)
{
    uint64_t v;
    if (!parse_u64(text, v) || v > 0xff)
        return false;
    b = uint8_t(v);
    return true;
}

// A byte in hex: one or two digits, 0x allowed.
bool hex_byte(const std::string &text, uint8_t &b)
{
    // "0x1f" and "1f" both leave "1f". "0x" alone leaves nothing and is refused below.
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // With one or two hex digits guaranteed, stoul can neither throw nor exceed 0xff. A sign is no
    // hex digit, so "-1" fails too.
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isxdigit))
        return false;
    b = uint8_t(std::stoul(digits, nullptr, 16));
    return true;
}

// A serial-port event's arguments: the port (0-3) and what it sets.
struct si_event {
    // Zero-based, unlike the port in the event's text. Each parser fills in n and the fields of
    // its own verb; the rest keep their defaults.
    unsigned n = 0;
    pad_state pad;
    uint8_t keys[3] = {};
    si_kind kind = si_kind::none;
};
using si_parser = std::string (*)(const std::vector<std::string> &, si_event &);

std::string si_port_arg(const std::string &text, si_event &e)
{
    return si_port(text, e.n) ? "" : "\"" + text + "\" is not a port 1-4";
}

// pad PORT BUTTONS X Y CX CY L R
std::string pad_args(const std::vector<std::string> &a, si_event &e)
{
    if (std::string why = si_port_arg(a[0], e); !why.empty())
        return why;
    if (!parse_pad_buttons(a[1], e.pad.buttons))
        return "\"" + a[1] + "\" is not buttons (a, b, x, y, z, l, r, start, up, down, left, right joined by +, or -)";
    // The order of this table is the order of the arguments: a[2] goes to x, a[3] to y, and so on
    // up to a[7] for r.
    uint8_t *v[] = {&e.pad.x, &e.pad.y, &e.pad.cx, &e.pad.cy, &e.pad.l, &e.pad.r};
    for (unsigned i = 0; i < 6; i++)
        if (!byte_value(a[2 + i], *v[i]))
            return "\"" + a[2 + i] + "\" is not a value 0-255";
    return "";
}

// si-keys PORT K1 K2 K3
std::string keys_args(const std::vector<std::string> &a, si_event &e)
{
    if (std::string why = si_port_arg(a[0], e); !why.empty())
        return why;
    // The key bytes are a[1] to a[3], since a[0] is the port.
    for (unsigned i = 0; i < 3; i++)
        if (!hex_byte(a[1 + i], e.keys[i]))
            return "\"" + a[1 + i] + "\" is not a hex byte";
    return "";
}

// si-attach PORT KIND
std::string attach_args(const std::vector<std::string> &a, si_event &e)
{
    if (std::string why = si_port_arg(a[0], e); !why.empty())
        return why;
    if (!parse_si_kind(a[1], e.kind))
        return "\"" + a[1] + "\" is not controller, keyboard or none";
    return "";
}

// The check of a serial-port verb: its arguments parse.
template <si_parser parse>
std::string si_check(const std::vector<std::string> &a, const run_options &)
{
    // The parsed values are thrown away; just the reason, or the empty string, is wanted.
    si_event e;
    return parse(a, e);
}

// Its action, on the arguments its check accepted.
template <si_parser parse, void (*act)(machine &, const si_event &)>
void si_fire(machine &m, const std::vector<std::string> &a)
{
    si_event e;
    // Parses the same strings a second time, so the result is not looked at. This way a
    // machine_event need only carry text, whatever the verb.
    parse(a, e);
    act(m, e);
}

void set_pad(machine &m, const si_event &e)
{
    // A refusal is only printed and the run continues; n + 1 turns the port back into the user's
    // numbering.
    if (!m.si().set_pad(e.n, e.pad))
        fprintf(stderr, "wiisim: event pad: port %u has no controller\n", e.n + 1);
}

void set_keys(machine &m, const si_event &e)
{
    if (!m.si().set_keys(e.n, e.keys))
        fprintf(stderr, "wiisim: event si-keys: port %u has no keyboard\n", e.n + 1);
}

void si_attach(machine &m, const si_event &e) { m.si().attach(e.n, e.kind); }

} // namespace

// One row per verb: name, argument help, description, least and most arguments, check, action.
// Parsed events keep pointers to these rows, which stay valid because the table is static. The
// lambdas capture nothing, as they must to become plain function pointers. A null check, as for
// disc-eject, means that the argument count is all there is to test.
const event_verb event_verbs[] = {
    {"sd-remove", "", "takes the SD card out of its slot", 0, 0, needs_sd,
     [](machine &m, const std::vector<std::string> &) {
         if (!m.sd_remove())
             fprintf(stderr, "wiisim: event sd-remove: the slot is empty\n");
     }},
    {"sd-insert", "", "puts the SD card (a fresh one on the same image) into its slot", 0, 0, needs_sd,
     [](machine &m, const std::vector<std::string> &) {
         if (!m.sd_insert())
             fprintf(stderr, "wiisim: event sd-insert: a card is already in the slot\n");
     }},
    {"usb-attach", "PORT SPEC", "plugs a device into USB port PORT (SPEC as --usb's KIND[@SPEED][,ro][:FILE])", 2, 2,
     check_attach,
     [](machine &m, const std::vector<std::string> &a) {
         usb_attachment device;
         parse_usb_attachment(a[1], device);
         // Attaching can still fail at the event's time, whatever the check found; the reason is
         // printed and the run goes on.
         if (std::string e = m.usb_attach(port_of(a[0]), device); !e.empty())
             fprintf(stderr, "wiisim: event usb-attach: %s\n", e.c_str());
     }},
    {"usb-detach", "PORT", "pulls the device out of USB port PORT", 1, 1,
     [](const std::vector<std::string> &a, const run_options &) { return port_check(a[0]); },
     [](machine &m, const std::vector<std::string> &a) {
         if (!m.usb_detach(port_of(a[0])))
             fprintf(stderr, "wiisim: event usb-detach: USB port %s is empty\n", a[0].c_str());
     }},
    {"key", "PORT USAGE down|up", "a key of the keyboard on PORT (a usage of the keyboard page) goes down or up", 3,
     3, check_key,
     [](machine &m, const std::vector<std::string> &a) {
         uint64_t usage = 0;
         parse_u64(a[1], usage);
         // hid_at has already printed the reason when it returns null.
         if (usb_hid *k = hid_at(m, a[0], usb_hid::type::keyboard, "key"))
             k->key(uint8_t(usage), a[2] == "down");
     }},
    {"mouse", "PORT DX DY [BUTTONS]", "the mouse on PORT moves by DX, DY (its buttons become BUTTONS, 0-7)", 3, 4,
     check_mouse,
     [](machine &m, const std::vector<std::string> &a) {
         int32_t dx = 0, dy = 0;
         uint64_t buttons = 0;
         parse_i32(a[1], dx);
         parse_i32(a[2], dy);
         // Tells BUTTONS given from BUTTONS left out. Left out, move gets -1, which no accepted
         // value from 0 to 7 can be mistaken for; a written 0 is passed on as 0.
         bool set = a.size() == 4 && parse_u64(a[3], buttons);
         if (usb_hid *mouse = hid_at(m, a[0], usb_hid::type::mouse, "mouse"))
             mouse->move(dx, dy, set ? int(buttons) : -1);
     }},
    {"video-cable", "component|composite", "plugs a component or a composite video cable in (the cable bit)", 1, 1,
     cable_kind, [](machine &m, const std::vector<std::string> &args) {
         m.vi().set_component_cable(args[0] == "component");
     }},
    {"disc-eject", "", "takes the disc out of the drive", 0, 0, nullptr,
     [](machine &m, const std::vector<std::string> &) {
         if (!m.di().eject())
             fprintf(stderr, "wiisim: event disc-eject: the drive is empty\n");
     }},
    {"disc-insert", "[FILE]", "puts the disc FILE (default: the last one that was in) into the drive", 0, 1,
     disc_insert_check, disc_insert},
    {"pad", "PORT BUTTONS X Y CX CY L R", "sets the controller on PORT: buttons held, sticks and triggers 0-255", 8,
     8, si_check<pad_args>, si_fire<pad_args, set_pad>},
    {"si-keys", "PORT K1 K2 K3", "sets the three key bytes (hex) of the keyboard on PORT", 4, 4,
     si_check<keys_args>, si_fire<keys_args, set_keys>},
    {"si-attach", "PORT KIND", "plugs a controller or a keyboard into PORT, or unplugs it (none)", 2, 2,
     si_check<attach_args>, si_fire<attach_args, si_attach>},
};
// Other files see the array without its bound, so the count has to be taken here.
const size_t event_verb_count = std::size(event_verbs);

// Stops at the first bad line. Events are appended to out, so those of the lines before it are
// already there when an error is returned.
std::string parse_events(const std::string &text, const run_options &opt, std::vector<machine_event> &out)
{
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so n matches what an editor shows.
    for (int n = 1; std::getline(in, line); n++) {
        // Lets files with CRLF line ends through.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::vector<std::string> w;
        // Only a # at the start of a word ends the line: "a#b" is an ordinary word.
        for (std::string s; words >> s && s[0] != '#';) // a word starting with # begins a comment
            w.push_back(s);
        if (w.empty())
            continue;
        auto bad = [&](const std::string &why) { return std::to_string(n) + ": " + why; };
        uint64_t when;
        if (!parse_time(w[0], when))
            return bad("bad time \"" + w[0] + "\"");
        if (w.size() < 2)
            return bad("no event after the time");
        const event_verb *verb = nullptr;
        for (size_t i = 0; i < event_verb_count; i++)
            if (w[1] == event_verbs[i].name)
                verb = &event_verbs[i];
        if (!verb)
            return bad("unknown event \"" + w[1] + "\"");
        std::vector<std::string> args(w.begin() + 2, w.end());
        if (args.size() < verb->min_args || args.size() > verb->max_args) {
            std::string want = verb->max_args == 0 ? "no arguments" : std::string("arguments ") + verb->args;
            return bad(w[1] + " takes " + want);
        }
        if (verb->check)
            if (std::string why = verb->check(args, opt); !why.empty())
                return bad(w[1] + " " + why);
        // The times are not sorted here; schedule_events hands them to the clock as they stand.
        out.push_back({when, verb, std::move(args)});
    }
    return {};
}

// The callbacks hold references to m and to the elements of events. Both must outlive the last
// event, and the vector must not be changed after this call, or the references would dangle.
void schedule_events(machine &m, const std::vector<machine_event> &events)
{
    // The clock fires events of one time in the order they were scheduled: file order.
    for (const machine_event &e : events)
        m.clock().schedule_at(e.when, [&m, &e] { e.verb->fire(m, e.args); });
}

std::string event_verbs_help()
{
    std::string s;
    for (size_t i = 0; i < event_verb_count; i++) {
        const event_verb &v = event_verbs[i];
        std::string head = std::string("  ") + v.name + (*v.args ? std::string(" ") + v.args : "");
        char line[256];
        // Pads the verb and its arguments to 28 columns so that the descriptions line up. A longer
        // head, such as pad's 32 characters, just pushes its description to the right; text beyond
        // the buffer is cut.
        snprintf(line, sizeof line, "%-28s %s\n", head.c_str(), v.what);
        s += line;
    }
    return s;
}

} // namespace sim
