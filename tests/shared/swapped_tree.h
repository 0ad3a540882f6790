// A device tree written with libfdt in place of the booted kernel's own for a test's lifetime:
// unflattened into test memory, made of_root (so that phandles and paths resolve in it), and the
// kernel's tree and phandle cache given back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vorel/of.h>
#include <vorel/of_fdt.h>

namespace fdt_test {

struct swapped_tree {
    std::vector<char> blob;
    std::vector<std::vector<uint64_t>> blocks;
    vorel::device_node *saved_root = vorel::of_root;
    static inline swapped_tree *active;
    static void *alloc(vorel::u64 size, vorel::u64)
    {
        active->blocks.emplace_back(size_t(size + 7) / 8, 0);
        return active->blocks.back().data();
    }
    // Phandles cached from the kernel's tree name other nodes in this one.
    static void forget_phandles()
    {
        for (vorel::u32 ph = 1; ph < 64; ph++)
            vorel::__of_phandle_cache_inv_entry(ph);
    }
    explicit swapped_tree(std::vector<char> b) : blob(std::move(b))
    {
        active = this;
        forget_phandles();
        vorel::of_root = nullptr;
        EXPECT_TRUE(vorel::__unflatten_device_tree(blob.data(), nullptr, &vorel::of_root, alloc, false));
    }
    ~swapped_tree()
    {
        forget_phandles();
        vorel::of_root = saved_root;
    }
    vorel::device_node *node(const char *path) { return vorel::of_find_node_by_path(path); }
};

} // namespace fdt_test
