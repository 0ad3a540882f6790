// wiisim: the model of the console.  Boots a kernel image and runs it until it halts, powers
// off, restarts, or a limit ends the run; the guest's USB Gecko output is stdout, wiisim's own
// messages go to stderr.  The exit status tells how the run ended (sim/machine/run.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/machine/run.h"

int main(int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--user"); i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(sim::wiisim_help().c_str(), stderr);
            return 0;
        }
    sim::run_options opt;
    std::string err;
    if (!sim::parse_run_options(argc, argv, opt, err)) {
        fprintf(stderr, "wiisim: %s\n%s", err.c_str(), sim::wiisim_usage);
        return sim::end_info(sim::end_status::error).exit_code;
    }
    if (opt.user) {
        // The user-mode harness reads its own options after "--user".
        std::vector<char *> args = {argv[0], const_cast<char *>("--user")};
        args.insert(args.end(), argv + opt.user_arg, argv + argc);
        args.push_back(nullptr);
        return sim::user_main(int(args.size() - 1), args.data());
    }
    return sim::end_info(sim::run_machine(opt)).exit_code;
}
