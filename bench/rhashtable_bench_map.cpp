// The std::unordered_map side of the resizable hash table benchmark.
#include <cstdint>
#include <unordered_map>

namespace {
std::unordered_map<uint32_t, void *> map;
} // namespace

void *bench_umap_find(uint32_t key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}
void bench_umap_insert(uint32_t key, void *value) { map.emplace(key, value); }
void bench_umap_erase(uint32_t key) { map.erase(key); }
