// Module files built byte by byte from the ELF format's own layout for the loader's tests: a
// valid 32-bit big-endian PowerPC relocatable module (code, data of every kind, init code, the
// information texts, the record, the symbols and the stub sections) and its builder.
#pragma once

#include <vorel/types.h>
#include <vorel/uts_release.h>

#include <cstring>
#include <string>
#include <vector>

namespace module_image {

using vorel::u8;

inline void put16(std::string &img, size_t off, unsigned v)
{
    img[off] = char(v >> 8);
    img[off + 1] = char(v);
}
inline void put32(std::string &img, size_t off, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        img[off + size_t(i)] = char(v >> (24 - 8 * i));
}
inline unsigned long get32(const std::string &img, size_t off)
{
    unsigned long v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | u8(img[off + size_t(i)]);
    return v;
}

struct section {
    std::string name;
    unsigned type, flags;
    std::string data; // the contents (for no-bits sections, only the size counts)
    unsigned align = 4, link = 0, info = 0, entsize = 0;
    unsigned nobits_size = 0;
};

inline const std::string modinfo_text = std::string("name=demo\0vermagic=", 19) + VOREL_RELEASE + " preempt mod_unload " +
                                 std::string("\0\0intree=Y\0import_ns=A\0import_ns=B\0", 35);

inline std::string record(const char *name)
{
    std::string r(416, '\0');
    std::memcpy(&r[12], name, std::strlen(name));
    return r;
}

inline std::string symbols()
{
    std::string s(48, '\0');
    // 1: "init_module" in .text; 2: "printk", undefined.
    put32(s, 16, 1);
    s[16 + 12] = 0x12;
    put16(s, 16 + 14, 1);
    put32(s, 32, 13);
    s[32 + 12] = 0x10;
    return s;
}

// The sections of a valid module: code, data of every kind, init code, the information texts,
// the record, the symbols and the stub sections.
inline std::vector<section> module_sections()
{
    return {
        {"", 0, 0, ""},
        {".text", 1, 0x6, std::string(40, '\x60'), 4},
        {".data", 1, 0x3, std::string(12, 'd'), 4},
        {".rodata", 1, 0x2, std::string(10, 'r'), 8},
        {".bss", 8, 0x3, "", 16, 0, 0, 0, 64},
        {".init.text", 1, 0x6, std::string(8, '\x60'), 4},
        {".modinfo", 1, 0x2, modinfo_text, 1},
        {".gnu.linkonce.this_module", 1, 0x3, record("demo_record"), 32},
        {".symtab", 2, 0, symbols(), 4, 9, 1, 16},
        {".strtab", 3, 0, std::string("\0init_module\0printk\0", 20), 1},
        {".plt", 8, 0x7, "", 4},
        {".init.plt", 8, 0x7, "", 4},
    };
}

// The file: the header, the contents at aligned offsets, the section-name table (last section),
// the section headers.
inline std::string build(std::vector<section> secs)
{
    section names{".shstrtab", 3, 0, std::string(1, '\0'), 1};
    std::vector<unsigned> name_off;
    for (auto &s : secs) {
        name_off.push_back(s.name.empty() ? 0 : unsigned(names.data.size()));
        if (!s.name.empty())
            names.data += s.name + '\0';
    }
    name_off.push_back(unsigned(names.data.size()));
    names.data += names.name + '\0';
    secs.push_back(names);

    std::string img(52, '\0');
    std::vector<unsigned> offs;
    for (auto &s : secs) {
        while (img.size() % (s.align ? s.align : 1))
            img += '\0';
        offs.push_back(unsigned(img.size()));
        if (s.type != 8)
            img += s.data;
    }
    while (img.size() % 4)
        img += '\0';
    unsigned shoff = unsigned(img.size());
    img.resize(img.size() + 40 * secs.size());
    for (size_t i = 0; i < secs.size(); i++) {
        const section &s = secs[i];
        size_t p = shoff + 40 * i;
        if (!i)
            continue;
        put32(img, p, name_off[i]);
        put32(img, p + 4, s.type);
        put32(img, p + 8, s.flags);
        put32(img, p + 16, offs[i]);
        put32(img, p + 20, s.type == 8 ? s.nobits_size : s.data.size());
        put32(img, p + 24, s.link);
        put32(img, p + 28, s.info);
        put32(img, p + 32, s.align);
        put32(img, p + 36, s.entsize);
    }
    img[0] = 0x7f, img[1] = 'E', img[2] = 'L', img[3] = 'F', img[4] = 1, img[5] = 2, img[6] = 1;
    put16(img, 16, 1);
    put16(img, 18, 20);
    put32(img, 20, 1);
    put32(img, 32, shoff);
    put16(img, 40, 52);
    put16(img, 46, 40);
    put16(img, 48, unsigned(secs.size()));
    put16(img, 50, unsigned(secs.size() - 1));
    return img;
}

inline size_t shdr_at(const std::string &img, unsigned i) { return get32(img, 32) + 40 * i; }

} // namespace module_image
