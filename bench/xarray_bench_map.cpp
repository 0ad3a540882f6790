// The std::map side of the xarray benchmark.
#include <map>

namespace {
std::map<unsigned long, void *> map;
} // namespace

void *bench_map_find(unsigned long key) { return map.find(key)->second; }
void bench_map_assign(unsigned long key, void *value) { map[key] = value; }
