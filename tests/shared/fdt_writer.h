// Device-tree blobs for host tests, written with libfdt, and the allocator that keeps an
// unflattened tree's blocks until the test lets them go.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include <vorel/types.h>

namespace fdt_test {

// The allocations of one unflattening: the test's own blocks, kept until cleared.
inline std::vector<std::vector<uint64_t>> blocks;
inline size_t last_size;
inline void *test_alloc(vorel::u64 size, vorel::u64)
{
    last_size = size_t(size);
    blocks.emplace_back(size_t(size + 7) / 8, 0x5a5a5a5a5a5a5a5aull);
    return blocks.back().data();
}

struct blob_writer {
    std::vector<char> b = std::vector<char>(16384);
    void *f = b.data();
    blob_writer()
    {
        fdt_create(f, int(b.size()));
        fdt_finish_reservemap(f);
    }
    void begin(const char *n) { fdt_begin_node(f, n); }
    void end() { fdt_end_node(f); }
    void u32(const char *n, uint32_t v) { fdt_property_u32(f, n, v); }
    void str(const char *n, const char *v) { fdt_property(f, n, v, int(std::strlen(v) + 1)); }
    void raw(const char *n, const void *v, int len) { fdt_property(f, n, v, len); }
    void strs(const char *n, std::initializer_list<const char *> l)
    {
        std::string s;
        for (const char *x : l)
            s.append(x, std::strlen(x) + 1);
        raw(n, s.data(), int(s.size()));
    }
    void cells(const char *n, std::initializer_list<uint32_t> l)
    {
        std::vector<fdt32_t> v;
        for (uint32_t x : l)
            v.push_back(cpu_to_fdt32(x));
        raw(n, v.data(), int(v.size() * 4));
    }
    std::vector<char> &finish()
    {
        fdt_finish(f);
        b.resize(fdt_totalsize(f));
        return b;
    }
};

// The console's tree up to its two interrupt controllers: the root ("nintendo,wii"), the
// "hollywood" bus with its ranges, the Flipper processor interface with its controller, and the
// Hollywood controller cascaded on Flipper line 14.  The "hollywood" node is left open for the
// caller's devices.
inline void begin_hollywood_with_pics(blob_writer &w, uint32_t flipper_phandle, uint32_t hlwd_phandle)
{
    w.begin("");
    w.str("compatible", "nintendo,wii");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("hollywood");
    w.str("compatible", "nintendo,hollywood");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("pi@c003000");
    w.str("compatible", "nintendo,flipper-pi");
    w.cells("reg", {0x0c003000, 0x100});
    w.begin("pic");
    w.str("compatible", "nintendo,flipper-pic");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    w.u32("phandle", flipper_phandle);
    w.end();
    w.end();
    w.begin("interrupt-controller@d000030");
    w.str("compatible", "nintendo,hollywood-pic");
    w.cells("reg", {0x0d000030, 0x10});
    w.u32("interrupts", 14);
    w.u32("interrupt-parent", flipper_phandle);
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    w.u32("phandle", hlwd_phandle);
    w.end();
}

} // namespace fdt_test
