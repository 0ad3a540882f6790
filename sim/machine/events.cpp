// Machine events at virtual times (see events.h).
#include "sim/machine/events.h"

#include <cstdio>
#include <sstream>

#include "sim/machine/run.h"

namespace sim {

namespace {

std::string needs_sd(const std::vector<std::string> &, const run_options &opt)
{
    return opt.sd_path.empty() ? "needs --sd (no card image)" : "";
}

std::string cable_kind(const std::vector<std::string> &args, const run_options &)
{
    return args[0] == "component" || args[0] == "composite" ? "" : "takes component or composite, not \"" + args[0] + "\"";
}

} // namespace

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
    {"video-cable", "component|composite", "plugs a component or a composite video cable in (the cable bit)", 1, 1,
     cable_kind, [](machine &m, const std::vector<std::string> &args) {
         m.vi().set_component_cable(args[0] == "component");
     }},
};
const size_t event_verb_count = std::size(event_verbs);

std::string parse_events(const std::string &text, const run_options &opt, std::vector<machine_event> &out)
{
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::vector<std::string> w;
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
        out.push_back({when, verb, std::move(args)});
    }
    return {};
}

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
        snprintf(line, sizeof line, "%-24s %s\n", head.c_str(), v.what);
        s += line;
    }
    return s;
}

} // namespace sim
