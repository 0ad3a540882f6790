// The text symbols of an image file as llvm-nm-14 reads them (mangled names), and whether a
// plain function name as the kernel prints it names a given symbol.
#pragma once

#include <cstdio>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace systest {

struct text_symbols {
    // address -> the mangled names of the text symbols there
    std::map<uint32_t, std::vector<std::string>> at;
    uint32_t stext = 0, etext = 0, sinittext = 0, einittext = 0;

    // The end of the symbol starting at addr: the next symbol's address or its range's end.
    uint32_t end_of(uint32_t addr) const
    {
        uint32_t range_end = addr >= sinittext && addr < einittext ? einittext : etext;
        auto next = at.upper_bound(addr);
        return next == at.end() || next->first > range_end ? range_end : next->first;
    }
    // The symbol whose range holds addr (0 if none).
    uint32_t start_of(uint32_t addr) const
    {
        auto it = at.upper_bound(addr);
        return it == at.begin() ? 0 : std::prev(it)->first;
    }
};

inline text_symbols read_text_symbols(const std::string &elf)
{
    text_symbols t;
    std::string cmd = "llvm-nm-14 -n --defined-only " + elf;
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    std::vector<std::pair<uint32_t, std::string>> all;
    while (p && fgets(line, sizeof line, p)) {
        unsigned long addr;
        char type;
        char name[4000];
        if (sscanf(line, "%lx %c %3999s", &addr, &type, name) != 3)
            continue;
        std::string n(name);
        if (n == "_stext") t.stext = uint32_t(addr);
        if (n == "_etext") t.etext = uint32_t(addr);
        if (n == "_sinittext") t.sinittext = uint32_t(addr);
        if (n == "_einittext") t.einittext = uint32_t(addr);
        if (type == 'T' || type == 't' || type == 'W' || type == 'w')
            all.push_back({uint32_t(addr), n});
    }
    if (p)
        pclose(p);
    for (auto &[a, n] : all)
        if ((a >= t.stext && a < t.etext) || (a >= t.sinittext && a < t.einittext))
            t.at[a].push_back(n);
    return t;
}

// A plain name names a symbol when it is the symbol's name or a name component that the
// mangled form encodes ("<length><name>").
inline bool names_symbol(const std::string &plain, const std::string &mangled)
{
    if (plain == mangled)
        return true;
    if (mangled.rfind("_Z", 0) != 0)
        return false;
    // A destructor is its class's name after '~' (mangled as the class name and D0/D1/D2).
    if (plain.size() > 1 && plain[0] == '~')
        return mangled.find(std::to_string(plain.size() - 1) + plain.substr(1) + "D") != std::string::npos;
    return mangled.find(std::to_string(plain.size()) + plain) != std::string::npos;
}

inline bool names_any(const std::string &plain, const std::vector<std::string> &mangled)
{
    for (auto &m : mangled)
        if (names_symbol(plain, m))
            return true;
    return false;
}

// What a command (a reader of the image, such as llvm-nm-14 or llvm-objdump-14) prints.
inline std::string command_output(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// A defined symbol as llvm-nm-14 -C lists it (demangled).
struct nm_symbol {
    uint32_t addr;
    char type;
    std::string name;
};

// The defined symbols of an image file in address order.
inline std::vector<nm_symbol> nm_symbols(const std::string &elf)
{
    std::vector<nm_symbol> out;
    std::string cmd = "llvm-nm-14 -n --defined-only -C " + elf;
    FILE *p = popen(cmd.c_str(), "r");
    char line[8192];
    while (p && fgets(line, sizeof line, p)) {
        unsigned addr;
        char type;
        int used = 0;
        if (sscanf(line, "%x %c %n", &addr, &type, &used) < 2 || !used)
            continue;
        std::string name(line + used);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (!name.empty())
            out.push_back({addr, type, name});
    }
    if (p)
        pclose(p);
    return out;
}

// Defined symbols by their demangled names.
inline std::map<std::string, uint32_t> all_symbols(const std::string &elf)
{
    std::map<std::string, uint32_t> m;
    for (auto &s : nm_symbols(elf))
        m[s.name] = s.addr;
    return m;
}

} // namespace systest
