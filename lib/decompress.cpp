// The table of compression methods by magic, and the two stream decompressors built in: LZ4's
// legacy frame format and Zstandard, both over their libraries.  Each reads its input from
// memory and hands its output to the flush callback run by run; a stream ends where its own
// format ends (the end of the last frame, or for LZ4 the first word that is no block), and the
// bytes it took are reported through posp so that the caller can go on after it.
#include <lz4.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <vorel/decompress.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

// The allocation functions of the Zstandard library, renamed at its build so that its memory
// comes from the kernel's allocator.
extern "C" {
void *vorel_dep_malloc(size_t size) { return vorel::kvmalloc(size, vorel::GFP_KERNEL); }
void *vorel_dep_calloc(size_t n, size_t size)
{
    if (size && n > size_t(-1) / size)
        return nullptr;
    return vorel::kvmalloc(n * size, vorel::GFP_KERNEL | vorel::__GFP_ZERO);
}
void vorel_dep_free(void *p) { vorel::kvfree(p); }
}

namespace vorel {

static u32 get_le32(const unsigned char *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// ---- LZ4, legacy frames --------------------------------------------------------------------------

constexpr u32 LZ4_LEGACY_MAGIC = 0x184c2102;
constexpr int LZ4_LEGACY_BLOCK = 8 << 20; // output of one block at most

int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
          unsigned char *outbuf, long *posp, void (*error)(const char *x))
{
    if (posp)
        *posp = 0;
    if (fill || outbuf || !flush) {
        error("unlz4: only whole input with an output callback is supported");
        return -1;
    }
    if (len < 4 || get_le32(inbuf) != LZ4_LEGACY_MAGIC) {
        error("invalid header");
        return -1;
    }
    auto *out = static_cast<char *>(vmalloc(LZ4_LEGACY_BLOCK));
    if (!out) {
        error("Could not allocate output buffer");
        return -1;
    }
    long pos = 4;
    int ret = 0;
    const long bound = LZ4_COMPRESSBOUND(LZ4_LEGACY_BLOCK);
    while (len - pos >= 4) {
        u32 chunk = get_le32(inbuf + pos);
        if (chunk == LZ4_LEGACY_MAGIC) {
            // Another legacy stream joined to this one.
            pos += 4;
            continue;
        }
        // A zero word (padding) or one that cannot be a block here ends the stream: whatever
        // follows is the caller's to judge.
        if (chunk == 0 || long(chunk) > bound || long(chunk) > len - pos - 4)
            break;
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(inbuf + pos + 4), out, int(chunk),
                                    LZ4_LEGACY_BLOCK);
        if (n < 0) {
            error("Decoding failed");
            ret = -1;
            break;
        }
        pos += 4 + long(chunk);
        if (flush(out, unsigned(n)) != n) {
            ret = -1;
            break;
        }
    }
    vfree(out);
    if (posp)
        *posp = pos;
    return ret;
}

// ---- Zstandard -----------------------------------------------------------------------------------

static bool zstd_frame_starts(const unsigned char *p, long left)
{
    if (left < 4)
        return false;
    u32 magic = get_le32(p);
    return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

int unzstd(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
           unsigned char *outbuf, long *posp, void (*error)(const char *x))
{
    if (posp)
        *posp = 0;
    if (fill || outbuf || !flush) {
        error("unzstd: only whole input with an output callback is supported");
        return -1;
    }
    ZSTD_DStream *ds = ZSTD_createDStream();
    size_t out_size = ZSTD_DStreamOutSize();
    auto *out = static_cast<unsigned char *>(kvmalloc(out_size, GFP_KERNEL));
    if (!ds || !out) {
        error("Out of memory while allocating ZSTD_DStream");
        ZSTD_freeDStream(ds);
        kvfree(out);
        return -1;
    }
    ZSTD_inBuffer in = {inbuf, size_t(len), 0};
    int ret = 0;
    for (;;) {
        ZSTD_outBuffer ob = {out, out_size, 0};
        size_t r = ZSTD_decompressStream(ds, &ob, &in);
        if (ZSTD_isError(r)) {
            error("ZSTD-compressed data is corrupt");
            ret = -1;
            break;
        }
        if (ob.pos && flush(out, ob.pos) != long(ob.pos)) {
            ret = -1;
            break;
        }
        if (r == 0) {
            // A frame is complete: the stream goes on only into another frame.
            if (!zstd_frame_starts(inbuf + in.pos, len - long(in.pos)))
                break;
            continue;
        }
        // All input taken and the output not full: the frame is cut short, and what it held
        // has been handed on.
        if (in.pos == in.size && ob.pos < ob.size)
            break;
    }
    ZSTD_freeDStream(ds);
    kvfree(out);
    if (posp)
        *posp = long(in.pos);
    return ret;
}

// ---- The method table ----------------------------------------------------------------------------

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

static constexpr compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", nullptr}, {{0x1f, 0x9e}, "gzip", nullptr}, {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", nullptr}, {{0xfd, 0x37}, "xz", nullptr},   {{0x89, 0x4c}, "lzo", nullptr},
    {{0x02, 0x21}, "lz4", unlz4},    {{0x28, 0xb5}, "zstd", unzstd},
};

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    if (len < 2) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    for (const compress_format &cf : compressed_formats) {
        if (inbuf[0] == cf.magic[0] && inbuf[1] == cf.magic[1]) {
            if (name)
                *name = cf.name;
            return cf.decompressor;
        }
    }
    if (name)
        *name = nullptr;
    return nullptr;
}

} // namespace vorel
