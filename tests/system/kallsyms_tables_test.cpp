// The symbol tables of the image files, read back from the files themselves: the test finds the
// tables through the files' symbols (llvm-nm-14), reads their bytes through the ELF section
// headers and decodes them with its own reader of the table format.  The decoded tables are
// checked against llvm-nm-14's text symbols of the same file, named as the build names them (the
// function's own name, without namespace or parameter list), and the address and name lookups
// are run on the decoded tables as the format's lookup rules say.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tests/system/elf_image.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

// The build's name of a demangled symbol: its last "::" component outside (), <> and [], after
// the parameter list (the first top-level '(' that is neither "(anonymous namespace)" nor part
// of an operator's name) and what follows it are cut.
std::string plain_name(std::string name)
{
    const char *ws = " \t\n\r\f\v";
    name.erase(0, name.find_first_not_of(ws));
    name.erase(name.find_last_not_of(ws) + 1);
    if (name.find('(') == std::string::npos && name.find("::") == std::string::npos)
        return name;
    const std::string anon = "(anonymous namespace)";
    for (size_t i = 0, depth = 0; i < name.size();) {
        char c = name[i];
        if (c == '(' && depth == 0) {
            if (name.compare(i, anon.size(), anon) == 0) {
                i += anon.size();
                continue;
            }
            // "operator" as a keyword, not as the end of a longer identifier ("cooperator").
            bool op = i >= 8 && name.compare(i - 8, 8, "operator") == 0 &&
                      (i == 8 || !(std::isalnum((unsigned char)name[i - 9]) || name[i - 9] == '_'));
            if (i > 0 && !op) {
                name.resize(i);
                break;
            }
        }
        if (c == '<' || c == '[')
            depth++;
        else if ((c == '>' || c == ']') && depth)
            depth--;
        i++;
    }
    size_t last = 0;
    for (size_t i = 0, depth = 0; i < name.size(); i++) {
        char c = name[i];
        if (c == '(' || c == '<' || c == '[')
            depth++;
        else if (c == ')' || c == '>' || c == ']')
            depth = depth ? depth - 1 : 0;
        else if (depth == 0 && name.compare(i, 2, "::") == 0)
            last = ++i + 1;
    }
    return last < name.size() ? name.substr(last) : name;
}

// Byte-wise comparison as unsigned characters (strcmp's order).
int name_cmp(const std::string &a, const std::string &b)
{
    int d = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return d ? d : a.size() < b.size() ? -1 : a.size() > b.size();
}

constexpr size_t NAME_BUFFER = 512; // the kernel's name buffers

// The tables decoded from the image file's bytes.
struct ksym_tables {
    std::string fault; // the first fault met while decoding, empty if none
    uint32_t n = 0;
    std::vector<uint32_t> addr;
    std::vector<char> type;
    std::vector<std::string> name;
    std::vector<uint32_t> order; // kallsyms_name_order's symbol numbers
    std::vector<std::string> tokens;
    std::vector<uint32_t> token_index;
    uint32_t stext = 0, etext = 0, sinittext = 0, einittext = 0;

    bool in_text(uint32_t a) const { return a >= stext && a < etext; }
    bool in_init(uint32_t a) const { return a >= sinittext && a < einittext; }

    // Address to symbol: the last symbol at or below a, stepped back to the first alias; its
    // end is the next higher address, or the end of its text range where that comes first.
    long symbol_pos(uint32_t a, uint32_t *size, uint32_t *offset) const
    {
        if (!n || !(in_text(a) || in_init(a)))
            return -1;
        uint32_t low = 0, high = n;
        while (high - low > 1) {
            uint32_t mid = low + (high - low) / 2;
            (addr[mid] <= a ? low : high) = mid;
        }
        while (low && addr[low - 1] == addr[low])
            low--;
        uint32_t start = addr[low], range_end = in_init(a) ? einittext : etext, end = range_end;
        for (uint32_t i = low + 1; i < n; i++)
            if (addr[i] > start) {
                end = std::min(addr[i], range_end);
                break;
            }
        *size = end - start;
        *offset = a - start;
        return low;
    }

    // Name to symbols: the positions [first, last] in the name order holding that name, found
    // by a binary search over the name order.
    bool lookup_names(const std::string &want, uint32_t *first, uint32_t *last) const
    {
        long low = 0, high = long(n) - 1, found = -1;
        while (low <= high) {
            long mid = low + (high - low) / 2;
            int d = name_cmp(want, name[order[mid]]);
            if (d > 0)
                low = mid + 1;
            else if (d < 0)
                high = mid - 1;
            else {
                found = mid;
                break;
            }
        }
        if (found < 0)
            return false;
        long lo = found, hi = found;
        while (lo > 0 && name[order[lo - 1]] == want)
            lo--;
        while (hi + 1 < long(n) && name[order[hi + 1]] == want)
            hi++;
        *first = uint32_t(lo);
        *last = uint32_t(hi);
        return true;
    }
};

ksym_tables decode_tables(const std::string &elf, const std::vector<nm_symbol> &syms)
{
    ksym_tables t;
    elf_image img = read_elf_image(elf);
    std::map<std::string, uint32_t> at;
    for (auto &s : syms)
        at[s.name] = s.addr;
    t.stext = at["_stext"];
    t.etext = at["_etext"];
    t.sinittext = at["_sinittext"];
    t.einittext = at["_einittext"];
    const char *tables[] = {"kallsyms_num_syms", "kallsyms_offsets", "kallsyms_names", "kallsyms_name_markers",
                            "kallsyms_token_table", "kallsyms_token_index", "kallsyms_name_order"};
    for (const char *name : tables)
        if (!at.count(name))
            return t.fault = std::string("no symbol ") + name, t;
    // All the tables lie in one allocated, read-only section of the file.
    const elf_section *sec = img.section_of(at["kallsyms_num_syms"], 4);
    if (!sec || (sec->flags & elf_image::SHF_WRITE))
        return t.fault = "kallsyms_num_syms is not in a read-only section with file bytes", t;
    uint32_t sec_end = sec->addr + sec->size;
    bool bad = false;
    auto byte = [&](uint32_t a) -> uint32_t {
        if (a < sec->addr || a >= sec_end) {
            bad = true;
            return 0;
        }
        return img.bytes.at(sec->offset + (a - sec->addr));
    };
    auto be16 = [&](uint32_t a) { return byte(a) << 8 | byte(a + 1); };
    auto be32 = [&](uint32_t a) { return be16(a) << 16 | be16(a + 2); };
    uint32_t num = at["kallsyms_num_syms"], offsets = at["kallsyms_offsets"], names = at["kallsyms_names"],
             markers = at["kallsyms_name_markers"], token_table = at["kallsyms_token_table"],
             token_index = at["kallsyms_token_index"], name_order = at["kallsyms_name_order"];
    t.n = be32(num);
    if (t.n > (sec_end - offsets) / 4)
        return t.fault = "symbol count " + std::to_string(t.n) + " beyond the section", t;
    for (uint32_t i = 0; i < t.n; i++)
        t.addr.push_back(be32(offsets + 4 * i));
    // The 256 tokens: packed NUL-terminated strings, each at the offset its index entry gives,
    // the packed strings ending before the index.
    uint32_t pos = 0;
    for (int i = 0; i < 256; i++) {
        t.token_index.push_back(be16(token_index + 2 * i));
        std::string tok;
        for (uint32_t c; !bad && (c = byte(token_table + t.token_index[i] + tok.size())) != 0;)
            tok += char(c);
        if (t.token_index[i] != pos && t.fault.empty())
            t.fault = "token " + std::to_string(i) + " at offset " + std::to_string(t.token_index[i]) +
                      ", packed at " + std::to_string(pos);
        pos += uint32_t(tok.size()) + 1;
        t.tokens.push_back(tok);
    }
    if (token_table + pos > token_index && t.fault.empty())
        t.fault = "the token strings run into the token index";
    // The names: a length of one byte (below 128) or two (low 7 bits with bit 7 set, then the
    // high bits), then that many token numbers; a marker every 256 entries.
    uint32_t off = 0, marker_count = (t.n + 255) / 256;
    for (uint32_t i = 0; i < t.n && !bad; i++) {
        if (i % 256 == 0 && be32(markers + 4 * (i / 256)) != off && t.fault.empty())
            t.fault = "marker " + std::to_string(i / 256) + " is not the offset of entry " + std::to_string(i);
        uint32_t len = byte(names + off++);
        if (len & 0x80)
            len = (len & 0x7f) + (byte(names + off++) << 7);
        // Expanded into a name buffer: the first character (the type letter) dropped, at most
        // NAME_BUFFER - 1 characters kept.
        std::string text;
        for (uint32_t k = 0; k < len; k++)
            text += t.tokens[byte(names + off++)];
        t.type.push_back(text.empty() ? '\0' : text[0]);
        t.name.push_back(text.empty() ? "" : text.substr(1, NAME_BUFFER - 1));
        if (len && t.type.back() != t.tokens[byte(names + off - len)][0] && t.fault.empty())
            t.fault = "entry " + std::to_string(i) + "'s type is not its first token's first character";
    }
    if (names + off > markers && t.fault.empty())
        t.fault = "the names run into the markers";
    if (markers + 4 * marker_count > token_table && t.fault.empty())
        t.fault = "the markers run into the token table";
    for (uint32_t k = 0; k < t.n; k++)
        t.order.push_back(byte(name_order + 3 * k) << 16 | byte(name_order + 3 * k + 1) << 8 |
                          byte(name_order + 3 * k + 2));
    if (bad)
        t.fault = "a table reaches beyond its section";
    return t;
}

// Every text symbol of the file is in the tables under its name and type, in address order,
// with consistent tokens, markers and name order; every address lookup gives the first symbol
// at that address with the size up to the next symbol or the end of its text range, and every
// name lookup finds all the symbols of that name.
void check_tables(const std::string &elf)
{
    ASSERT_EQ(access(elf.c_str(), R_OK), 0) << elf << ": build the wii preset first";
    std::vector<nm_symbol> syms = nm_symbols(elf);
    ksym_tables t = decode_tables(elf, syms);
    ASSERT_EQ(t.fault, "");
    ASSERT_GT(t.n, 100u);
    ASSERT_TRUE(t.stext < t.etext && t.sinittext < t.einittext);

    // What the tables must hold: nm's text symbols (and the range marks) in the text ranges,
    // by the build's name of each, cut to a name buffer.
    std::map<uint32_t, std::multiset<std::pair<char, std::string>>> want;
    std::map<std::string, std::set<uint32_t>> addrs_of;
    for (auto &s : syms) {
        bool mark = s.name == "_stext" || s.name == "_etext" || s.name == "_sinittext" || s.name == "_einittext";
        if (!strchr("TtWw", s.type) && !mark)
            continue;
        if (!t.in_text(s.addr) && !t.in_init(s.addr))
            continue;
        std::string name = plain_name(s.name).substr(0, NAME_BUFFER - 1);
        if (name.empty())
            continue;
        want[s.addr].insert({s.type, name});
        addrs_of[name].insert(s.addr);
    }
    std::map<uint32_t, std::multiset<std::pair<char, std::string>>> got;
    for (uint32_t i = 0; i < t.n; i++) {
        got[t.addr[i]].insert({t.type[i], t.name[i]});
        if (i) {
            EXPECT_LE(t.addr[i - 1], t.addr[i]) << "entry " << i << " out of address order";
        }
    }
    int faults = 0;
    for (auto &[a, list] : want)
        if (got[a] != list && ++faults <= 10)
            ADD_FAILURE() << std::hex << a << ": the tables hold " << got[a].size() << " names ("
                          << (got[a].empty() ? "" : got[a].begin()->second) << "), nm " << list.size() << " ("
                          << list.begin()->second << ")";
    size_t wanted = 0;
    for (auto &[a, list] : want)
        wanted += list.size();
    EXPECT_EQ(t.n, wanted);
    EXPECT_EQ(faults, 0);

    // The name order is a permutation of the symbols, sorted by name.
    std::vector<bool> seen(t.n);
    for (uint32_t k = 0; k < t.n; k++) {
        ASSERT_LT(t.order[k], t.n) << "name order entry " << k;
        EXPECT_FALSE(seen[t.order[k]]) << "symbol " << t.order[k] << " twice in the name order";
        seen[t.order[k]] = true;
        if (k) {
            EXPECT_LE(name_cmp(t.name[t.order[k - 1]], t.name[t.order[k]]), 0)
                << t.name[t.order[k - 1]] << " before " << t.name[t.order[k]];
        }
    }

    // Address -> name -> address, from every symbol's start and its last byte: the address gives
    // the first of its aliases, the name every symbol of that name.
    std::map<std::string, std::set<uint32_t>> positions_of;
    for (uint32_t k = 0; k < t.n; k++)
        positions_of[t.name[k]].insert(k);
    int alias_groups = 0, duplicated_names = 0;
    for (uint32_t i = 0; i < t.n && faults < 10; i++) {
        uint32_t size = 0, offset = 0, first = i;
        while (first && t.addr[first - 1] == t.addr[i])
            first--;
        alias_groups += first != i && first == i - 1;
        long p = t.symbol_pos(t.addr[i], &size, &offset);
        auto next = want.upper_bound(t.addr[i]);
        uint32_t range_end = t.in_init(t.addr[i]) ? t.einittext : t.etext;
        uint32_t end = next == want.end() || next->first > range_end ? range_end : next->first;
        if (p != long(first) || offset != 0 || size != end - t.addr[i]) {
            ADD_FAILURE() << std::hex << t.addr[i] << " (" << t.name[i] << "): position " << std::dec << p
                          << " offset " << offset << " size " << size << ", want position " << first << " size "
                          << end - t.addr[i];
            faults++;
            continue;
        }
        uint32_t size2 = 0, offset2 = 0;
        EXPECT_EQ(t.symbol_pos(t.addr[i] + size - 1, &size2, &offset2), long(first)) << t.name[i];
        EXPECT_EQ(offset2, size - 1) << t.name[i];
        const std::string &name = t.name[i];
        uint32_t lo = 0, hi = 0;
        if (!t.lookup_names(name, &lo, &hi)) {
            ADD_FAILURE() << "name lookup misses " << name;
            faults++;
            continue;
        }
        // Every symbol of that name, no other, and the first one's address is one of nm's.
        std::set<uint32_t> found_pos, found_addr;
        for (uint32_t k = lo; k <= hi; k++) {
            found_pos.insert(t.order[k]);
            found_addr.insert(t.addr[t.order[k]]);
        }
        EXPECT_EQ(found_pos, positions_of[name]) << name;
        EXPECT_EQ(found_addr, addrs_of[name]) << name;
        EXPECT_TRUE(found_pos.count(i)) << name;
        EXPECT_TRUE(addrs_of[name].count(t.addr[t.order[lo]])) << name;
        if (addrs_of[name].size() == 1) {
            EXPECT_EQ(t.addr[t.order[lo]], t.addr[i]) << name;
        }
        duplicated_names += hi > lo && t.order[lo] == i;
    }
    // Both cases are in the images: several names at one address, one name at several.
    EXPECT_GT(alias_groups, 0);
    EXPECT_GT(duplicated_names, 0);

    // The last symbol of each text range is nm's last one there and ends at the range's end.
    for (uint32_t range_end : {t.etext, t.einittext}) {
        uint32_t size = 0, offset = 0;
        long p = t.symbol_pos(range_end - 1, &size, &offset);
        ASSERT_GE(p, 0);
        EXPECT_EQ(t.addr[p] + size, range_end) << t.name[p];
        EXPECT_EQ(t.addr[p] + offset, range_end - 1) << t.name[p];
        auto last = std::prev(want.lower_bound(range_end));
        EXPECT_EQ(t.addr[p], last->first) << t.name[p];
    }
}

} // namespace

// The product image and the console test image, each with its own tables.
TEST(image_files, kallsyms_tables_match_the_files_text_symbols)
{
    for (const char *elf : {VOREL_ELF, VOREL_TEST_ELF}) {
        SCOPED_TRACE(elf);
        check_tables(elf);
    }
}
