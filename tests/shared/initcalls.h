// Runs the initcalls of one level as the start-up will: the level's plain table in order, then
// its _sync table (level -1: the early table).  Returns how many ran; results are collected.
#pragma once

#include <vector>

#include <vorel/init.h>

namespace test_initcalls {

inline int run_level(int level, std::vector<int> *results = nullptr)
{
    int n = 0;
    for (bool sync : {false, true}) {
        vorel::initcall_range r = vorel::initcall_table(level, sync);
        for (const vorel::initcall_t *fn = r.start; fn && fn < r.end; fn++, n++) {
            int ret = (*fn)();
            if (results)
                results->push_back(ret);
        }
    }
    return n;
}

// Whether fn is in the table of the level (plain or _sync).
inline bool in_level(int level, bool sync, vorel::initcall_t fn)
{
    vorel::initcall_range r = vorel::initcall_table(level, sync);
    for (const vorel::initcall_t *p = r.start; p && p < r.end; p++)
        if (*p == fn)
            return true;
    return false;
}

} // namespace test_initcalls
