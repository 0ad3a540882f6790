// Flattened trees for tests, written with libfdt: nodes, typed properties, string lists and
// cell lists, finished into a blob of its exact size.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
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
    void str(const char *n, const char *v) { fdt_property_string(f, n, v); }
    void raw(const char *n, const void *v, int len) { fdt_property(f, n, v, len); }
    void strs(const char *n, std::initializer_list<const char *> l)
    {
        std::string s;
        for (const char *x : l)
            s.append(x, strlen(x) + 1);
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
