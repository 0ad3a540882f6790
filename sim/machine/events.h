// Machine events at virtual times (`--events FILE`): one line each, "TIME VERB ARG...", TIME
// as in an input script (time-base ticks, or a number with ns, us, ms or s); a word starting
// with # begins a comment, which runs to the end of the line; blank lines are skipped.  Events of one time happen in file order.  The verbs are
// one table, event_verbs; a device that takes events adds its verbs there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class machine;
struct run_options;

struct event_verb {
    const char *name;
    const char *args;  // the arguments, as --help shows them ("" for none)
    const char *what;  // what it does, for --help
    unsigned min_args, max_args;
    // Whether the line can happen in this run: "" when it can, else why not (the arguments
    // are checked here too).
    std::string (*check)(const std::vector<std::string> &args, const run_options &opt);
    // Makes it happen, at its time.
    void (*fire)(machine &m, const std::vector<std::string> &args);
};
extern const event_verb event_verbs[];
extern const size_t event_verb_count;

struct machine_event {
    uint64_t when;
    const event_verb *verb;
    std::vector<std::string> args;
};

// Parses an events file; returns "LINE: why" for the first bad line, empty on success.
std::string parse_events(const std::string &text, const run_options &opt, std::vector<machine_event> &out);
// Puts each event on the machine's clock.
void schedule_events(machine &m, const std::vector<machine_event> &events);
// The verbs for --help, one a line.
std::string event_verbs_help();

} // namespace sim
