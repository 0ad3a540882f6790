// wiisim's --profile (see profile.h).
#include "sim/machine/profile.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <map>

namespace sim {

namespace {

// Values from the ELF format, compared directly with fields read from the file, so they must keep
// the format's numbers.
constexpr uint32_t SHT_SYMTAB = 2, SHF_EXECINSTR = 4;
constexpr unsigned STT_NOTYPE = 0, STT_FUNC = 2;

// Big-endian fields of the file, 0 beyond its end (the callers check their ranges first).
struct elf_reader {
    const std::vector<uint8_t> &f;
    // Compares len with the room left after off instead of adding the two, so a huge offset or
    // length from a malformed file can't wrap round and pass.
    bool has(uint64_t off, uint64_t len) const { return off <= f.size() && len <= f.size() - off; }
    uint32_t u16(uint64_t o) const { return has(o, 2) ? uint32_t(f[o]) << 8 | f[o + 1] : 0; }
    // Checks all four bytes before it joins the halves, so a field cut off by the end of the file
    // reads as 0 and not as half a value.
    uint32_t u32(uint64_t o) const { return has(o, 4) ? u16(o) << 16 | u16(o + 2) : 0; }
    // The NUL-terminated string at o inside [table, table + size), or "" when it runs out.
    std::string str(uint64_t table, uint64_t size, uint64_t o) const
    {
        // o counts from the start of the table, not of the file. Both tests come before the
        // pointer is formed: the whole table must lie in the file, and o inside the table.
        if (o >= size || !has(table, size))
            return {};
        const char *p = reinterpret_cast<const char *>(f.data() + table + o);
        size_t n = 0;
        while (o + n < size && p[n])
            n++;
        // Stopping at size means no NUL was found, and the unfinished name is dropped. The caller
        // skips symbols with an empty name.
        return o + n < size ? std::string(p, n) : std::string();
    }
};

// A name the demangler rejects, as it does most plain C and assembly names, comes back unchanged.
std::string demangled(const std::string &name)
{
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    // __cxa_demangle returns a malloc'd buffer that the caller owns, so the text is copied before
    // the buffer is freed.
    std::string r = d;
    free(d);
    return r;
}

struct section {
    uint32_t type, flags, addr, offset, size, link, entsize;
};

} // namespace

std::vector<profile_symbol> profile_symbols(const std::vector<uint8_t> &file)
{
    elf_reader r{file};
    // The size test must stay first, since the bytes of the identification are indexed directly
    // after it. Class 1 is 32-bit and data encoding 2 is big-endian, the one layout elf_reader
    // decodes.
    if (!r.has(0, 52) || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' || file[3] != 'F' || file[4] != 1 ||
        file[5] != 2)
        return {};
    uint32_t shoff = r.u32(32), shentsize = r.u16(46), shnum = r.u16(48);
    // The last field read from a section header is at offset 36 and is 4 bytes long, hence the
    // minimum of 40. Longer entries are accepted, as the loop steps by shentsize.
    if (shentsize < 40 || !r.has(shoff, uint64_t(shnum) * shentsize))
        return {};
    std::vector<section> secs;
    for (uint32_t i = 0; i < shnum; i++) {
        uint64_t h = shoff + uint64_t(i) * shentsize;
        secs.push_back({r.u32(h + 4), r.u32(h + 8), r.u32(h + 12), r.u32(h + 16), r.u32(h + 20), r.u32(h + 24),
                        r.u32(h + 36)});
    }
    std::vector<profile_symbol> out;
    // Labels reach to the next symbol of their section: every symbol's address, by section.
    std::map<uint32_t, std::vector<uint32_t>> starts;
    struct label {
        uint32_t addr;
        unsigned shndx;
        std::string name;
    };
    std::vector<label> labels;
    for (const section &st : secs) {
        // An entry size below 16 is refused because the loop below steps by it: 0 would never
        // advance. The link is the index of the table's string section and must be a valid index
        // into secs.
        if (st.type != SHT_SYMTAB || st.entsize < 16 || st.link >= secs.size() || !r.has(st.offset, st.size))
            continue;
        const section &names = secs[st.link];
        // Sums are 64-bit so that offset plus size can't wrap, and a partial entry at the end of
        // the table is left out.
        for (uint64_t o = st.offset; o + 16 <= uint64_t(st.offset) + st.size; o += st.entsize) {
            uint32_t value = r.u32(o + 4), size = r.u32(o + 8);
            unsigned type = file[o + 12] & 0xf, shndx = r.u16(o + 14);
            // Section 0 marks an undefined symbol. Reserved numbers, such as 0xfff1 for absolute
            // symbols, lie beyond an ordinary section table and drop out with the range test,
            // which must come before secs is indexed.
            if ((type != STT_FUNC && type != STT_NOTYPE) || shndx == 0 || shndx >= secs.size() ||
                !(secs[shndx].flags & SHF_EXECINSTR))
                continue;
            std::string name = r.str(names.offset, names.size, r.u32(o));
            // Symbols skipped here don't enter starts either, so a local .L label inside a routine
            // doesn't cut short the label before it.
            if (name.empty() || name[0] == '$' || name.rfind(".L", 0) == 0)
                continue;
            starts[shndx].push_back(value);
            // The end is computed in 64 bits and clamped: 0xfffffff0 with size 0x20 would reach
            // 0x100000010 and becomes 0xffffffff.
            if (type == STT_FUNC && size)
                out.push_back({value, uint32_t(std::min<uint64_t>(uint64_t(value) + size, 0xffffffffu)), true,
                               demangled(name)});
            else
                labels.push_back({value, shndx, name});
        }
    }
    // Labels are resolved after this sort, in a second pass, because the symbol table need not be
    // in address order.
    for (auto &[shndx, v] : starts)
        std::sort(v.begin(), v.end());
    for (const label &l : labels) {
        const section &sec = secs[l.shndx];
        uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(sec.addr) + sec.size, 0xffffffffu));
        const std::vector<uint32_t> &v = starts[l.shndx];
        // upper_bound finds a strictly greater address, so symbols at the label's own address
        // don't end it. With starts 0x100, 0x100 and 0x140, a label at 0x100 ends at 0x140.
        auto next = std::upper_bound(v.begin(), v.end(), l.addr);
        if (next != v.end())
            end = std::min(end, *next);
        // Drops a label with nothing after it, such as one that marks the end of its section.
        if (end > l.addr)
            out.push_back({l.addr, end, false, demangled(l.name)});
    }
    // symbol_pieces relies on this order: ascending addresses for its cursor, and sized functions
    // ahead of labels. The name settles the remaining ties.
    std::sort(out.begin(), out.end(), [](const profile_symbol &a, const profile_symbol &b) {
        return a.addr != b.addr ? a.addr < b.addr : a.func != b.func ? a.func : a.name < b.name;
    });
    return out;
}

namespace {

// Which symbol each address belongs to: disjoint ranges, by address.  FUNC symbols claim their
// ranges first (of two that overlap, the one that starts first, or sorts first at the same
// address); labels get what is left of theirs.
struct piece {
    uint32_t start, end;
    size_t sym;
};

std::vector<piece> symbol_pieces(const std::vector<profile_symbol> &syms)
{
    std::vector<piece> funcs, out;
    uint64_t cursor = 0;
    for (size_t i = 0; i < syms.size(); i++)
        if (syms[i].func) {
            // cursor is the end of the last range claimed. With functions at [0x100, 0x200) and
            // [0x180, 0x280), the second keeps [0x200, 0x280); one wholly inside the first gets no
            // piece.
            uint64_t from = std::max<uint64_t>(syms[i].addr, cursor);
            if (from < syms[i].end) {
                funcs.push_back({uint32_t(from), syms[i].end, i});
                cursor = syms[i].end;
            }
        }
    for (size_t i = 0; i < syms.size(); i++) {
        if (syms[i].func)
            continue;
        uint32_t from = syms[i].addr;
        // funcs is disjoint and ascending, so its ends ascend too and can be searched. This finds
        // the first function that ends after the label starts.
        auto it = std::upper_bound(funcs.begin(), funcs.end(), from, [](uint32_t a, const piece &p) { return a < p.end; });
        for (; from < syms[i].end && it != funcs.end() && it->start < syms[i].end; ++it) {
            // Emits the gap before each function, then moves on past it. A label [0x100, 0x200)
            // around a function [0x140, 0x160) yields [0x100, 0x140) here and [0x160, 0x200) after
            // the loop.
            if (it->start > from)
                out.push_back({from, it->start, i});
            from = std::max(from, it->end);
        }
        if (from < syms[i].end)
            out.push_back({from, syms[i].end, i});
    }
    out.insert(out.end(), funcs.begin(), funcs.end());
    std::sort(out.begin(), out.end(), [](const piece &a, const piece &b) { return a.start < b.start; });
    return out;
}

const piece *piece_at(const std::vector<piece> &pieces, uint32_t addr)
{
    // Finds the first piece starting after addr and steps back one. The end still has to be
    // checked, because pieces can have gaps between them.
    auto it = std::upper_bound(pieces.begin(), pieces.end(), addr, [](uint32_t a, const piece &p) { return a < p.start; });
    if (it == pieces.begin())
        return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

} // namespace

void write_profile(FILE *f, const cpu &c, const profile_image &image, const std::vector<profile_symbol> &syms)
{
    std::vector<piece> pieces = symbol_pieces(syms);
    // Indexed like syms, so a label split into several pieces still adds up to one line.
    std::vector<uint64_t> counts(syms.size());
    uint64_t total = 0, user = 0, unknown = 0;
    c.profile([&](uint32_t pc, bool translated, bool in_user, uint64_t n) {
        total += n;
        if (in_user) {
            user += n;
            return;
        }
        uint32_t addr = pc;
        if (!translated) { // a physical address of the image's bytes
            // The subtraction is unsigned, so a pc below load_base wraps to a large number and
            // fails the one comparison. With link 0xc0000000 and load_base 0x1000000, pc 0x1000100
            // becomes 0xc0000100. An address in neither copy is looked up as it is.
            if (pc - image.load_base < image.size)
                addr = image.link + (pc - image.load_base);
            else if (pc < image.size)
                addr = image.link + pc;
        }
        if (const piece *p = piece_at(pieces, addr))
            counts[p->sym] += n;
        else
            unknown += n;
    });
    struct line {
        uint64_t n;
        const profile_symbol *sym; // null: the user-mode or no-symbol line
        const char *what;
    };
    std::vector<line> lines;
    for (size_t i = 0; i < syms.size(); i++)
        if (counts[i])
            lines.push_back({counts[i], &syms[i], nullptr});
    if (user)
        lines.push_back({user, nullptr, "(user mode)"});
    if (unknown)
        lines.push_back({unknown, nullptr, "(no symbol)"});
    std::sort(lines.begin(), lines.end(), [](const line &a, const line &b) {
        if (a.n != b.n)
            return a.n > b.n;
        // 1 << 32 is above every 32-bit address, so on equal counts the lines without a symbol
        // follow the functions, and their text orders them between themselves.
        uint64_t x = a.sym ? a.sym->addr : 1ull << 32, y = b.sym ? b.sym->addr : 1ull << 32;
        return x != y ? x < y : std::string(a.what ? a.what : "") < std::string(b.what ? b.what : "");
    });
    fprintf(f, "# wiisim profile of %s: %llu instructions\n", image.path.c_str(), (unsigned long long)total);
    // The two characters of "# " and a width of 12 match the 14 columns of the counts below.
    fprintf(f, "# %12s %7s  %-8s  %s\n", "instructions", "share", "address", "function");
    for (const line &l : lines) {
        double share = total ? 100.0 * double(l.n) / double(total) : 0.0;
        if (l.sym)
            fprintf(f, "%14llu %6.2f%%  %08x  %s\n", (unsigned long long)l.n, share, l.sym->addr, l.sym->name.c_str());
        else
            fprintf(f, "%14llu %6.2f%%  %-8s  %s\n", (unsigned long long)l.n, share, "--------", l.what);
    }
}

} // namespace sim
