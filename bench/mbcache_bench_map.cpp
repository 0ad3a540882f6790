// The std::unordered_multimap side of the metadata block cache benchmark: one map for the
// creations, one filled once for the lookups.
#include <cstdint>
#include <unordered_map>

namespace {
std::unordered_multimap<uint32_t, uint64_t> maps[2];
} // namespace

// Inserts the pair unless it is there already (as the cache refuses duplicates).
bool bench_mmap_insert(int m, uint32_t key, uint64_t value)
{
    auto r = maps[m].equal_range(key);
    for (auto it = r.first; it != r.second; ++it)
        if (it->second == value)
            return false;
    maps[m].emplace(key, value);
    return true;
}
bool bench_mmap_find_exact(int m, uint32_t key, uint64_t value)
{
    auto r = maps[m].equal_range(key);
    for (auto it = r.first; it != r.second; ++it)
        if (it->second == value)
            return true;
    return false;
}
bool bench_mmap_find_key(int m, uint32_t key) { return maps[m].find(key) != maps[m].end(); }
void bench_mmap_clear(int m) { maps[m].clear(); }
