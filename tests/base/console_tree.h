// The trees the driver-core tests populate: the console's own, as wiisim's loader writes it
// from the machine table, and small trees written with libfdt, each unflattened detached from
// the booted kernel's tree.
#pragma once

#include <string>
#include <vector>

#include <tests/shared/fdt_writer.h>
#include <tests/shared/swapped_tree.h>

#include "sim/machine/loader.h"

#include <vorel/of.h>
#include <vorel/of_fdt.h>

namespace {

using namespace vorel;
using fdt_test::blob_writer;

// A small tree loaded detached from the kernel's own.
struct small_tree {
    std::vector<char> blob;
    device_node *root = nullptr;
    explicit small_tree(std::vector<char> b) : blob(std::move(b))
    {
        EXPECT_TRUE(of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &root));
    }
    // Gives every node a directory in the device tree's sysfs view, as start-up does for the
    // kernel's own tree before devices are made from it (their "of_node" links point there);
    // detach takes them away again, children first.
    void attach_to_sysfs() { attach(root); }
    void detach_from_sysfs() { detach(root); }
    static void attach(device_node *np)
    {
        EXPECT_EQ(__of_attach_node_sysfs(np), 0) << np->full_name;
        for (device_node *c = np->child; c; c = c->sibling)
            attach(c);
    }
    static void detach(device_node *np)
    {
        for (device_node *c = np->child; c; c = c->sibling)
            detach(c);
        __of_detach_node_sysfs(np);
    }
    device_node *node(const char *path) const
    {
        device_node *np = root;
        std::string p = path;
        size_t at = 1;
        while (np && at < p.size()) {
            size_t slash = p.find('/', at);
            std::string part = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            device_node *c = np->child;
            while (c && part != c->full_name)
                c = c->sibling;
            np = c;
            at = slash == std::string::npos ? p.size() : slash + 1;
        }
        return np;
    }
};

// The console's device tree as wiisim's loader writes it from the machine table.
std::vector<char> console_blob()
{
    std::vector<uint8_t> blob;
    EXPECT_EQ(sim::build_device_tree({}, 0, 0, sim::mini_ipc_base, blob), "");
    return std::vector<char>(blob.begin(), blob.end());
}

// The console's tree in place of the kernel's own for a test, so that the phandles its
// properties hold (the I2C bus's and the disc interface's GPIO lines) resolve in it, as they
// do on the console.
struct console_swapped_tree : fdt_test::swapped_tree {
    device_node *root;
    console_swapped_tree() : swapped_tree(console_blob()), root(of_root) {}
};

} // namespace
