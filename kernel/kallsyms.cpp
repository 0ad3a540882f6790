// Lookups in the kernel symbol table.  The build makes the tables from the linked image: the
// addresses of all text symbols in ascending order (aliases adjacent), their names as token
// numbers into 256 shared tokens, a marker every 256 names, and the symbol numbers ordered by
// name.  A name's first character is its type letter.  Lookups by address are a binary search
// and at most 255 entry skips; lookups by name are a binary search of expansions.
#include <vorel/errno.h>
#include <vorel/kallsyms.h>
#include <vorel/module.h>
#include <vorel/kernel.h>
#include <vorel/sections.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/vsprintf_internal.h>

#include "kallsyms_internal.h"

namespace vorel {

// The length of the entry at off and the size of its length field.
static unsigned int ks_entry_len(unsigned int off, unsigned int *hdr)
{
    unsigned int len = kallsyms_names[off];
    if (len & 0x80) {
        len = (len & 0x7f) + (unsigned(kallsyms_names[off + 1]) << 7);
        *hdr = 2;
    } else {
        *hdr = 1;
    }
    return len;
}

// Expands the entry at off into result (at most maxlen - 1 characters, without the type
// letter); returns the offset of the next entry.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    unsigned int hdr;
    unsigned int len = ks_entry_len(off, &hdr);
    const u8 *data = &kallsyms_names[off + hdr];
    off += hdr + len;
    bool skipped_first = false;
    while (len--) {
        const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];
        for (; *tptr; tptr++) {
            if (!skipped_first) {
                skipped_first = true;
                continue;
            }
            if (maxlen <= 1)
                goto tail;
            *result++ = *tptr;
            maxlen--;
        }
    }
tail:
    if (maxlen)
        *result = '\0';
    return off;
}

// The type letter of the entry at off.
char kallsyms_get_symbol_type(unsigned int off)
{
    unsigned int hdr;
    ks_entry_len(off, &hdr);
    return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + hdr]]];
}

// The offset of entry pos: from its marker, skip by lengths.
unsigned int get_symbol_offset(unsigned long pos)
{
    unsigned int off = kallsyms_name_markers[pos >> 8];
    for (unsigned long i = 0; i < (pos & 0xff); i++) {
        unsigned int hdr;
        unsigned int len = ks_entry_len(off, &hdr);
        off += hdr + len;
    }
    return off;
}

unsigned int get_symbol_seq(int index)
{
    const u8 *p = &kallsyms_name_order[3 * index];
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
}

namespace {

// Compares names byte-wise as unsigned characters, as strcmp orders them.
int ks_strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int d = int(u8(*a)) - int(u8(*b));
        if (d || !*a)
            return d;
    }
}

// The position of the first symbol at or below addr (and the start and end of its range);
// -1 without a table.
long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long n = kallsyms_num_syms;
    if (!n)
        return -1;
    unsigned long low = 0, high = n;
    while (high - low > 1) {
        unsigned long mid = low + (high - low) / 2;
        if (kallsyms_sym_address(int(mid)) <= addr)
            low = mid;
        else
            high = mid;
    }
    while (low && kallsyms_sym_address(int(low) - 1) == kallsyms_sym_address(int(low)))
        --low;
    unsigned long symbol_start = kallsyms_sym_address(int(low));
    unsigned long symbol_end = 0;
    for (unsigned long i = low + 1; i < n; i++) {
        if (kallsyms_sym_address(int(i)) > symbol_start) {
            symbol_end = kallsyms_sym_address(int(i));
            break;
        }
    }
    // The last symbol of a range ends with its range, not at the next range's first symbol.
    unsigned long range_end = reinterpret_cast<unsigned long>(is_kernel_inittext(addr) ? _einittext : _etext);
    if (!symbol_end || (symbol_end > range_end && symbol_start < range_end))
        symbol_end = range_end;
    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return long(low);
}

} // namespace

unsigned long kallsyms_sym_address(int idx) { return kallsyms_offsets[idx]; }

bool is_ksym_addr(unsigned long addr) { return is_kernel_core_text(addr) || is_kernel_inittext(addr); }

int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
    char namebuf[KSYM_NAME_LEN];
    int low = 0, high = int(kallsyms_num_syms) - 1;
    int found = -1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(mid)), namebuf, sizeof(namebuf));
        int ret = ks_strcmp(name, namebuf);
        if (ret > 0) {
            low = mid + 1;
        } else if (ret < 0) {
            high = mid - 1;
        } else {
            found = mid;
            break;
        }
    }
    if (found < 0)
        return -ESRCH;
    low = found;
    while (low) {
        kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(low - 1)), namebuf, sizeof(namebuf));
        if (ks_strcmp(name, namebuf))
            break;
        low--;
    }
    *start = unsigned(low);
    if (end) {
        high = found;
        while (high < int(kallsyms_num_syms) - 1) {
            kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(high + 1)), namebuf, sizeof(namebuf));
            if (ks_strcmp(name, namebuf))
                break;
            high++;
        }
        *end = unsigned(high);
    }
    return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
    if (!name || !*name)
        return 0;
    unsigned int i;
    if (!kallsyms_lookup_names(name, &i, nullptr))
        return kallsyms_sym_address(int(get_symbol_seq(int(i))));
    return module_kallsyms_lookup_name(name);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    if (is_ksym_addr(addr))
        return get_symbol_pos(addr, symbolsize, offset) >= 0;
    char namebuf[KSYM_NAME_LEN];
    return module_address_lookup(addr, symbolsize, offset, nullptr, nullptr, namebuf) > 0;
}

const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                                    char **modname, const unsigned char **modbuildid, char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = 0;
    namebuf[0] = 0;
    if (modname)
        *modname = nullptr;
    if (modbuildid)
        *modbuildid = nullptr;
    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, symbolsize, offset);
        if (pos >= 0) {
            kallsyms_expand_symbol(get_symbol_offset(unsigned(pos)), namebuf, KSYM_NAME_LEN);
            return namebuf;
        }
        return nullptr;
    }
    return module_address_lookup(addr, symbolsize, offset, modname, modbuildid, namebuf) > 0 ? namebuf : nullptr;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf)
{
    return kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, nullptr, nullptr);
        if (pos >= 0) {
            kallsyms_expand_symbol(get_symbol_offset(unsigned(pos)), symname, KSYM_NAME_LEN);
            return 0;
        }
        return -ERANGE;
    }
    return lookup_module_symbol_name(addr, symname);
}

namespace {

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset, int add_buildid)
{
    char *modname;
    const unsigned char *buildid;
    unsigned long offset, size;
    address += symbol_offset;
    const char *name = kallsyms_lookup_buildid(address, &size, &offset, &modname, &buildid, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address - symbol_offset);
    if (name != buffer)
        strcpy(buffer, name);
    int len = int(strlen(buffer));
    offset -= symbol_offset;
    if (add_offset)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

} // namespace

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1, 0); }
int sprint_symbol_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1, 1); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 0, 0); }
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1, 0); }
int sprint_backtrace_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1, 1); }

} // namespace vorel
