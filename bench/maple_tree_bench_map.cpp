// The std::map side of the maple-tree benchmark: start -> (last, value), as an interval map
// keeps it.  An assignment cuts what it overlaps back to what lies outside it.
#include <iterator>
#include <map>
#include <utility>

namespace {
std::map<unsigned long, std::pair<unsigned long, void *>> ranges;
} // namespace

void *bench_interval_find(unsigned long index)
{
    auto it = ranges.upper_bound(index);
    if (it == ranges.begin())
        return nullptr;
    --it;
    return it->second.first >= index ? it->second.second : nullptr;
}

void bench_interval_assign(unsigned long first, unsigned long last, void *value)
{
    auto it = ranges.upper_bound(first);
    if (it != ranges.begin() && std::prev(it)->second.first >= first)
        --it;
    while (it != ranges.end() && it->first <= last) {
        unsigned long s = it->first, e = it->second.first;
        void *v = it->second.second;
        it = ranges.erase(it);
        if (s < first)
            ranges[s] = {first - 1, v};
        if (e > last) {
            ranges[last + 1] = {e, v};
            break;
        }
    }
    ranges[first] = {last, value};
}
