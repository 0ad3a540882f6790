// Build-id extraction.  The notes are read through a reader that hands out bounded windows of
// its data, so that a malformed note (sizes that overflow or run past the end) stops the walk
// instead of reading outside it.  Note headers are in the console's byte order (big-endian),
// whatever the build.
#include <vorel/buildid.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

namespace {

struct elf_note_header {
    be32 n_namesz;
    be32 n_descsz;
    be32 n_type;
};
static_assert(sizeof(elf_note_header) == 12);

constexpr u32 NT_GNU_BUILD_ID = 3;

// A reader over memory data (the file-backed form reads through the page cache).
struct freader {
    int err;
    const char *data;
    u64 data_sz;
};

void freader_init_from_mem(freader *r, const char *data, u64 data_sz)
{
    r->err = 0;
    r->data = data;
    r->data_sz = data_sz;
}

const void *freader_fetch(freader *r, u64 file_off, u64 sz)
{
    if (r->err)
        return nullptr;
    u64 end;
    if (__builtin_add_overflow(file_off, sz, &end)) {
        r->err = -EOVERFLOW;
        return nullptr;
    }
    if (end > r->data_sz) {
        r->err = -ERANGE;
        return nullptr;
    }
    return r->data + file_off;
}

int parse_build_id(freader *r, unsigned char *build_id, u32 *size, u64 note_offs, u64 note_size)
{
    constexpr u32 note_name_sz = 4; // "GNU" and its terminator
    u64 note_end = note_offs + note_size;
    while (note_end - note_offs > sizeof(elf_note_header) + note_name_sz) {
        auto *nhdr = static_cast<const elf_note_header *>(
            freader_fetch(r, note_offs, sizeof(elf_note_header) + note_name_sz));
        if (!nhdr)
            return r->err;
        u32 name_sz = be32_to_cpu(nhdr->n_namesz);
        u32 desc_sz = be32_to_cpu(nhdr->n_descsz);
        u64 new_offs = note_offs + sizeof(elf_note_header);
        if (__builtin_add_overflow(new_offs, ALIGN(u64(name_sz), 4), &new_offs) ||
            __builtin_add_overflow(new_offs, ALIGN(u64(desc_sz), 4), &new_offs) || new_offs > note_end)
            break;
        auto *name = reinterpret_cast<const char *>(nhdr + 1);
        if (be32_to_cpu(nhdr->n_type) == NT_GNU_BUILD_ID && name_sz == note_name_sz &&
            memcmp(name, "GNU", 4) == 0 && desc_sz > 0 && desc_sz <= BUILD_ID_SIZE_MAX) {
            u64 build_id_off = note_offs + sizeof(elf_note_header) + ALIGN(u64(name_sz), 4);
            const void *data = freader_fetch(r, build_id_off, desc_sz);
            if (!data)
                return r->err;
            memcpy(build_id, data, desc_sz);
            memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
            if (size)
                *size = desc_sz;
            return 0;
        }
        note_offs = new_offs;
    }
    return -EINVAL;
}

} // namespace

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
    freader r;
    freader_init_from_mem(&r, static_cast<const char *>(buf), buf_size);
    return parse_build_id(&r, build_id, nullptr, 0, buf_size);
}

} // namespace vorel
