// The formatter's conversion record and the output routines that the pointer extensions share
// with it.  Every routine takes the output position and the end of the buffer and returns the
// new position; a character is stored only when its position lies in the buffer, but the
// position always advances, so the final position counts the whole output.
#pragma once

#include <vorel/siphash.h>
#include <vorel/string.h>
#include <vorel/types.h>

namespace vorel {

// Whether a character at buf lies in the buffer: below end and at most 0x7fffffff (the largest
// buffer size) before it.  The second half keeps a position that an absurd field width carried
// past the top of the address space from reaching memory below the buffer.
inline bool fmt_in_buffer(const char *buf, const char *end)
{
    return reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(buf) - 1 < 0x7fffffffu;
}
// How many characters may still be stored at buf.
inline size_t fmt_room(const char *buf, const char *end)
{
    return fmt_in_buffer(buf, end) ? reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(buf) : 0;
}
// Positions advance in address arithmetic, which may run past the end of the address space.
inline char *fmt_advance(char *buf, size_t n)
{
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(buf) + n);
}
inline char *fmt_put_char(char *buf, char *end, char c)
{
    if (fmt_in_buffer(buf, end))
        *buf = c;
    return fmt_advance(buf, 1);
}
// n copies of c.
inline char *fmt_fill(char *buf, char *end, char c, size_t n)
{
    size_t room = fmt_room(buf, end);
    memset(buf, c, n < room ? n : room);
    return fmt_advance(buf, n);
}
// n characters of text.
inline char *fmt_copy(char *buf, char *end, const char *text, size_t n)
{
    size_t room = fmt_room(buf, end);
    memcpy(buf, text, n < room ? n : room);
    return fmt_advance(buf, n);
}

// format_spec flags.
constexpr u8 SIGN = 0x01;    // signed conversion
constexpr u8 LEFT = 0x02;    // left-justify ('-')
constexpr u8 PLUS = 0x04;    // plus sign ('+')
constexpr u8 SPACE = 0x08;   // space sign (' ')
constexpr u8 ZEROPAD = 0x10; // zero padding ('0')
constexpr u8 SMALL = 0x20;   // lower-case digits and prefix
constexpr u8 SPECIAL = 0x40; // alternate form ('#')

// One conversion, passed by value to every formatting routine.
struct format_spec {
    u8 flags;
    u8 base;         // 8, 10 or 16
    s16 precision;   // -1: none
    s32 field_width; // -1: none
};
static_assert(sizeof(format_spec) == 8);

// A 64-bit value, sign- or zero-extended by the caller.
char *number(char *buf, char *end, unsigned long long num, format_spec fspec);
// check_pointer, then string_nocheck.
char *string(char *buf, char *end, const char *s, format_spec fspec);
// Up to precision characters of s (all when none), padded by widen_string.
char *string_nocheck(char *buf, char *end, const char *s, format_spec fspec);
// Pads the len characters just written before buf to the field width with spaces.
char *widen_string(char *buf, int len, char *end, format_spec fspec);
// 0 for a usable pointer; otherwise writes "(null)" or "(efault)" and returns -EFAULT.
int check_pointer(char **buf, char *end, const void *ptr, format_spec fspec);
// text through string_nocheck, cut to 8 characters unless the conversion has a precision.
char *error_string(char *buf, char *end, const char *text, format_spec fspec);
// "0x" and value in lower-case hex, zero-padded to 2 * size digits.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
// Reads decimal digits and advances *s past them.
int skip_atoi(const char **s);

// %pG: flag words with their names (lib/vsprintf_flags.cpp).
struct trace_print_flags;
char *flags_string(char *buf, char *end, void *flags_ptr, format_spec fspec, const char *fmt);
char *format_flags(char *buf, char *end, unsigned long flags, const trace_print_flags *names);

// Kernel objects (lib/vsprintf_objects.cpp): fmt points at the directive's first letter
// ('t') for times, just after it ('O', 'f') for nodes.
struct device_node;
struct fwnode_handle;
// ra points to a 64-bit range (struct range).
char *range_string(char *buf, char *end, const void *ra, format_spec fspec);
// %pR (flags decoded) and %pr (flags raw); fmt points at the letter.
char *resource_string(char *buf, char *end, const void *res, format_spec fspec, const char *fmt);
char *time_and_date(char *buf, char *end, void *ptr, format_spec fspec, const char *fmt);
struct dentry;
struct file;
char *dentry_name(char *buf, char *end, const dentry *d, format_spec fspec, const char *fmt);
char *file_dentry_name(char *buf, char *end, const file *f, format_spec fspec, const char *fmt);
char *device_node_string(char *buf, char *end, device_node *dn, format_spec fspec, const char *fmt);
char *fwnode_string(char *buf, char *end, fwnode_handle *fwnode, format_spec fspec, const char *fmt);
// The full path of a firmware node, each node's name prefix and name from the root down.
char *fwnode_full_name_string(const fwnode_handle *fwnode, char *buf, char *end);

// Decimal digits, least significant first, into buf; return the position after the last one.
// put_dec writes at least one digit; put_dec_trunc8 takes values up to 99,999,999 and writes
// no leading zeros (at least one digit).
char *put_dec(char *buf, unsigned long long n);
char *put_dec_trunc8(char *buf, u32 r);
// Writes exactly four digits of r mod 10000 (least significant first) and returns r / 10000;
// r must be below 2^31.
u32 put_dec_helper4(char *buf, u32 r);

// The %p directive: fmt points just after the 'p'.  Returns the new output position; the
// caller skips the extension's letters.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec fspec);
// A value in lower-case hex; without a field width, 8 digits with zero padding.
char *pointer_string(char *buf, char *end, const void *ptr, format_spec fspec);

// Pointer hashing.  The key is written once, before the flag; readers test the flag first.
struct ptr_key_state {
    siphash_key_t key;
    bool filled;
};
extern ptr_key_state ptr_key;
// Set after boot when plain %p prints raw addresses (hash_pointers_finalize).
extern u8 no_hash_pointers;
// When set, plain %p prints a multiplicative hash instead of the keyed one.
extern int debug_boot_weak_hash;
// How much kernel addresses are hidden: 2 or more hides them from everyone.
extern int kptr_restrict;
// 0 and the keyed 32-bit hash of ptr, or -EBUSY before the key is filled.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
// Fills the key from the random generator and sets the flag; returns 0.
int fill_ptr_key();
// The boot-time step that has fill_ptr_key run once the random generator is ready.
int vsprintf_init_hashval();
// Fixes the hashing mode once the slab allocator knows whether it debugs (false here).
void hash_pointers_finalize(bool slab_debug);

} // namespace vorel
