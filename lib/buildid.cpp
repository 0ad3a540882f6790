// Build-id extraction.  The notes are read through a reader that hands out bounded windows of
// its data, so that a malformed note (sizes that overflow or run past the end) stops the walk
// instead of reading outside it.  Note headers are in the console's byte order (big-endian),
// whatever the build.
#include <vorel/bug.h>
#include <vorel/buildid.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Finds the GNU build id of an ELF file or of a raw block of notes and copies it to the caller.
// Both entry points set up a freader on the stack and pull headers and descriptors through
// freader_fetch. The file path goes from the ident bytes to the ELF header and the program
// headers, then hands note segments to parse_build_id; the memory path starts there directly. In
// file mode a fetch overwrites the window before it, so values are taken out of a window before
// the next fetch.
struct elf_note_header {
    be32 n_namesz;
    be32 n_descsz;
    be32 n_type;
};
static_assert(sizeof(elf_note_header) == 12);

constexpr u32 NT_GNU_BUILD_ID = 3;

// A reader over memory data or over a file, whose windows are read into a bounce buffer.
constexpr u32 FREADER_BUF_SZ = 64;
struct freader {
    // Sticky: once set, later fetches return null and leave the first error in place.
    int err;
    const char *data;
    u64 data_sz;
    // Non-null selects file mode; data and data_sz count only when this is null.
    struct file *file;
    char *buf;
    u32 buf_sz;
};

void freader_init_from_mem(freader *r, const char *data, u64 data_sz)
{
    r->err = 0;
    r->data = data;
    r->data_sz = data_sz;
    r->file = nullptr;
    r->buf = nullptr;
    r->buf_sz = 0;
}

void freader_init_from_file(freader *r, char *buf, u32 buf_sz, struct file *file)
{
    r->err = 0;
    r->data = nullptr;
    r->data_sz = 0;
    r->file = file;
    r->buf = buf;
    r->buf_sz = buf_sz;
}

// Returns a window of exactly sz bytes at file_off, or null with r->err set. In file mode the
// pointer is to the shared bounce buffer and holds good only until the next fetch.
const void *freader_fetch(freader *r, u64 file_off, u64 sz)
{
    if (r->err)
        return nullptr;
    if (r->file && WARN_ON_ONCE(sz > r->buf_sz)) {
        r->err = -E2BIG;
        return nullptr;
    }
    u64 end;
    if (__builtin_add_overflow(file_off, sz, &end)) {
        r->err = -EOVERFLOW;
        return nullptr;
    }
    if (r->file) {
        loff_t pos = loff_t(file_off);
        ssize_t got = __kernel_read(r->file, r->buf, size_t(sz), &pos);
        // A short read, such as 10 bytes of 16 at the end of the file, becomes -EIO, so a window
        // is never partly filled.
        if (got != ssize_t(sz)) {
            r->err = got < 0 ? int(got) : -EIO;
            return nullptr;
        }
        return r->buf;
    }
    if (end > r->data_sz) {
        r->err = -ERANGE;
        return nullptr;
    }
    return r->data + file_off;
}

// Returns 0 with the id stored, the reader's error if a fetch failed, or -EINVAL when no note
// matched. build_id must have room for BUILD_ID_SIZE_MAX bytes; size may be null.
int parse_build_id(freader *r, unsigned char *build_id, u32 *size, u64 note_offs, u64 note_size)
{
    constexpr u32 note_name_sz = 4; // "GNU" and its terminator
    u64 note_end = note_offs + note_size;
    // More than 12 + 4 = 16 bytes must remain, which leaves at least one for a descriptor.
    while (note_end - note_offs > sizeof(elf_note_header) + note_name_sz) {
        auto *nhdr = static_cast<const elf_note_header *>(
            freader_fetch(r, note_offs, sizeof(elf_note_header) + note_name_sz));
        if (!nhdr)
            return r->err;
        u32 name_sz = be32_to_cpu(nhdr->n_namesz);
        u32 desc_sz = be32_to_cpu(nhdr->n_descsz);
        u64 new_offs = note_offs + sizeof(elf_note_header);
        // Sizes are widened before ALIGN so that one near 2^32 can't round up to 0. With name_sz 4
        // and desc_sz 20, a note at 0 ends at 12 + 4 + 20 = 36, where the next one starts.
        if (__builtin_add_overflow(new_offs, ALIGN(u64(name_sz), 4), &new_offs) ||
            __builtin_add_overflow(new_offs, ALIGN(u64(desc_sz), 4), &new_offs) || new_offs > note_end)
            break;
        auto *name = reinterpret_cast<const char *>(nhdr + 1);
        if (be32_to_cpu(nhdr->n_type) == NT_GNU_BUILD_ID && name_sz == note_name_sz &&
            memcmp(name, "GNU", 4) == 0 && desc_sz > 0 && desc_sz <= BUILD_ID_SIZE_MAX) {
            u64 build_id_off = note_offs + sizeof(elf_note_header) + ALIGN(u64(name_sz), 4);
            // In file mode this replaces the window under nhdr and name, so neither may be read
            // after it.
            const void *data = freader_fetch(r, build_id_off, desc_sz);
            if (!data)
                return r->err;
            memcpy(build_id, data, desc_sz);
            // Zeroes the tail, so ids shorter than the maximum can be compared over the full
            // array.
            memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
            if (size)
                *size = desc_sz;
            return 0;
        }
        note_offs = new_offs;
    }
    return -EINVAL;
}

constexpr u32 PT_NOTE = 4;
constexpr unsigned MAX_PHDR_CNT = 256;

// The program headers of a 32-bit (class 1) or 64-bit (class 2) ELF file; each note segment
// is searched for the build id.
int get_build_id(freader *r, unsigned char *build_id, u32 *size, bool is64)
{
    const unsigned ehdr_sz = is64 ? 64 : 52, phdr_sz = is64 ? 56 : 32;
    const auto *ehdr = static_cast<const u8 *>(freader_fetch(r, 0, ehdr_sz));
    if (!ehdr)
        return r->err;
    unsigned phnum = get_unaligned_be16(ehdr + (is64 ? 56 : 44));
    u64 phoff = is64 ? get_unaligned_be64(ehdr + 32) : get_unaligned_be32(ehdr + 28);
    // Bounds the work a header can demand; entries after the first 256 are not looked at.
    if (phnum > MAX_PHDR_CNT)
        phnum = MAX_PHDR_CNT;
    u64 last;
    // Checking the end of the table once means phoff + i * phdr_sz can't wrap in the loop.
    if (__builtin_add_overflow(phoff, u64(phnum) * phdr_sz, &last))
        return -EINVAL;
    for (unsigned i = 0; i < phnum; i++) {
        const auto *phdr = static_cast<const u8 *>(freader_fetch(r, phoff + u64(i) * phdr_sz, phdr_sz));
        if (!phdr)
            return r->err;
        if (get_unaligned_be32(phdr) != PT_NOTE)
            continue;
        u64 off = is64 ? get_unaligned_be64(phdr + 8) : get_unaligned_be32(phdr + 4);
        u64 filesz = is64 ? get_unaligned_be64(phdr + 32) : get_unaligned_be32(phdr + 16);
        // Failure without a reader error only means that this segment held no id, so the search
        // moves on to the next header.
        if (!parse_build_id(r, build_id, size, off, filesz))
            return 0;
        if (r->err)
            return r->err;
    }
    return -EINVAL;
}

} // namespace

int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size)
{
    char buf[FREADER_BUF_SZ];
    freader r;
    freader_init_from_file(&r, buf, sizeof(buf), file);
    // 18 bytes cover the 16 ident bytes and the 16-bit file type, which have the same place in
    // both classes.
    const auto *ident = static_cast<const unsigned char *>(freader_fetch(&r, 0, 18));
    if (!ident)
        return r.err;
    if (memcmp(ident, "\x7f" "ELF", 4) != 0)
        return -EINVAL;
    u16 type = get_unaligned_be16(ident + 16);
    if (type != 2 && type != 3)
        return -EINVAL;
    if (ident[4] == 1)
        return get_build_id(&r, build_id, size, false);
    if (ident[4] == 2)
        return get_build_id(&r, build_id, size, true);
    return -EINVAL;
}

// Here buf holds the notes themselves, with no ELF header, and the walk starts at offset 0.
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
    freader r;
    freader_init_from_mem(&r, static_cast<const char *>(buf), buf_size);
    return parse_build_id(&r, build_id, nullptr, 0, buf_size);
}

} // namespace vorel
