// What the allocator's "mb_groups" file must say of a volume, worked out from the tools: a
// volume made by mke2fs -d from a tree written from a seed, with holes made by deleting some of
// its files with debugfs; and, from dumpe2fs's "Free blocks:" ranges of each group, the line of
// every group (free clusters, maximal free runs, first free cluster, and the count of chunks of
// each order 0-13 when every run is split into aligned power-of-two chunks no larger than
// 2^(block-size bits + 1)).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/system/ext4_images.h"

namespace ext4_mb_groups {

namespace ei = ext4_images;

inline const char *header =
    "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  2^11  2^12  2^13  ]";

// A tree of files of sizes drawn from the seed (1 to 40 blocks each), below dir; the names.
inline std::vector<std::string> write_tree(const std::string &dir, unsigned block, unsigned seed, unsigned files)
{
    std::vector<std::string> names;
    if (system(("mkdir -p " + dir).c_str()) != 0)
        return names;
    uint32_t x = seed * 2654435761u + 7;
    for (unsigned i = 0; i < files; i++) {
        x = x * 1664525u + 1013904223u;
        size_t n = (1 + (x >> 8) % 40) * size_t(block) - (x >> 4) % 100;
        std::string name = "file" + std::to_string(i);
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        if (!f)
            return {};
        for (size_t k = 0; k < n; k++)
            fputc(int(((x >> 16) + k) | 1) & 0xff, f);
        fclose(f);
        names.push_back(name);
    }
    return names;
}

// A volume with that tree, every third file then deleted by debugfs; the path or "".
inline std::string fragmented_volume(const std::string &path, unsigned size_kib, const std::string &options,
                                     unsigned block, unsigned seed, unsigned files = 60)
{
    std::string src = path + ".src";
    std::vector<std::string> names = write_tree(src, block, seed, files);
    if (names.empty() || ei::make_volume(path, size_kib, options, src).empty())
        return "";
    std::string cmds = path + ".cmds";
    FILE *f = fopen(cmds.c_str(), "w");
    if (!f)
        return "";
    for (size_t i = 0; i < names.size(); i += 3)
        fprintf(f, "rm /%s\n", names[i].c_str());
    fclose(f);
    if (system(("debugfs -w -f " + cmds + " " + path + " >/dev/null 2>&1").c_str()) != 0)
        return "";
    return path;
}

struct group_facts {
    uint64_t first_block = 0, last_block = 0;
    std::vector<std::pair<uint64_t, uint64_t>> free_ranges; // [a, b]
};

// Every group's block range and free ranges as dumpe2fs lists them.
inline std::vector<group_facts> groups(const std::string &image)
{
    std::vector<group_facts> out;
    std::string all = ei::command_output("dumpe2fs " + image + " 2>/dev/null");
    size_t p = 0;
    while ((p = all.find("\nGroup ", p)) != std::string::npos) {
        p++;
        size_t e = all.find('\n', p);
        std::string head = all.substr(p, e - p);
        size_t b = head.find("(Blocks ");
        if (b == std::string::npos)
            continue;
        group_facts g;
        char *end;
        g.first_block = strtoull(head.c_str() + b + 8, &end, 10);
        g.last_block = strtoull(end + 1, nullptr, 10);
        size_t fb = all.find("Free blocks: ", e);
        size_t next = all.find("\nGroup ", e);
        if (fb != std::string::npos && (next == std::string::npos || fb < next)) {
            size_t le = all.find('\n', fb);
            std::string list = all.substr(fb + 13, le - fb - 13);
            const char *s = list.c_str();
            while (*s) {
                while (*s == ' ' || *s == ',')
                    s++;
                if (!*s)
                    break;
                uint64_t a = strtoull(s, &end, 10), z = a;
                if (*end == '-')
                    z = strtoull(end + 1, &end, 10);
                g.free_ranges.push_back({a, z});
                s = end;
            }
        }
        out.push_back(g);
    }
    return out;
}

// The line of one group, from its free ranges (blocks are clusters: no bigalloc here).
inline std::string line(unsigned group, const group_facts &g, unsigned block_bits, uint64_t blocks_per_group)
{
    uint64_t free = 0, frags = g.free_ranges.size();
    uint64_t first = g.free_ranges.empty() ? blocks_per_group : g.free_ranges[0].first - g.first_block;
    uint64_t counts[14] = {};
    uint64_t border = 2ull << block_bits;
    for (auto [a, z] : g.free_ranges) {
        uint64_t s = a - g.first_block, len = z - a + 1;
        free += len;
        while (len) {
            unsigned align = unsigned(__builtin_ctzll(s | border));
            unsigned fit = 63 - unsigned(__builtin_clzll(len));
            unsigned order = align < fit ? align : fit;
            if (order < 14)
                counts[order]++;
            s += 1ull << order;
            len -= 1ull << order;
        }
    }
    char buf[256];
    int n = snprintf(buf, sizeof buf, "#%-5u: %-5llu %-5llu %-5llu [", group, (unsigned long long)free,
                     (unsigned long long)frags, (unsigned long long)first);
    for (unsigned i = 0; i < 14; i++)
        n += snprintf(buf + n, sizeof buf - size_t(n), " %-5llu", (unsigned long long)(i <= block_bits + 1 ? counts[i] : 0));
    snprintf(buf + n, sizeof buf - size_t(n), " ]");
    return buf;
}

// All lines of the file for the volume, the header first.
inline std::vector<std::string> expected(const std::string &image)
{
    ei::volume_facts f = ei::dumpe2fs(image);
    std::vector<std::string> lines;
    if (!f.ok)
        return lines;
    unsigned bits = unsigned(__builtin_ctzll(f.block_size));
    uint64_t bpg = ei::field_u64(ei::command_output("dumpe2fs -h " + image + " 2>/dev/null"), "Blocks per group");
    lines.push_back(header);
    std::vector<group_facts> gs = groups(image);
    for (unsigned i = 0; i < gs.size(); i++)
        lines.push_back(line(i, gs[i], bits, bpg));
    return lines;
}

} // namespace ext4_mb_groups
