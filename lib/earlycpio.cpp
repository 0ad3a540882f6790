// Search of a cpio "newc" archive in memory.  Headers are 110 bytes of ASCII hexadecimal;
// name and data are each padded to a multiple of 4 bytes counted from the archive's start.
// Every length is checked against the buffer before use: a damaged archive ends the search
// with nothing found, never with a read outside the buffer.
#include <vorel/earlycpio.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

enum cpio_field {
    C_MAGIC, C_INO, C_MODE, C_UID, C_GID, C_NLINK, C_MTIME, C_FILESIZE,
    C_MAJ, C_MIN, C_RMAJ, C_RMIN, C_NAMESIZE, C_CHKSUM, C_NFIELDS
};

constexpr size_t CPIO_HEADER_LEN = 6 + 8 * (C_NFIELDS - 1);
static_assert(CPIO_HEADER_LEN == 110);
constexpr u32 CPIO_MAGIC_NEWC = 0x070701;   // "070701"
constexpr u32 S_IFMT_CPIO = 0170000;
constexpr u32 S_IFREG_CPIO = 0100000;

static bool cpio_hex(const u8 *p, int digits, u32 *out)
{
    u32 v = 0;
    while (digits--) {
        u8 c = *p++;
        u8 x = u8(c - '0');
        if (x < 10) {
            v = v << 4 | x;
            continue;
        }
        x = u8((c | 0x20) - 'a');
        if (x < 6) {
            v = v << 4 | (x + 10u);
            continue;
        }
        return false;
    }
    *out = v;
    return true;
}

cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
    cpio_data cd = {nullptr, 0, ""};
    const u8 *base = static_cast<const u8 *>(data);
    size_t mypathsize = strlen(path);
    u64 off = 0;

    while (len - off > CPIO_HEADER_LEN) {
        const u8 *p = base + off;
        if (!*p) { // padding between archives
            off += 4;
            if (off >= len)
                break;
            continue;
        }

        u32 ch[C_NFIELDS];
        int digits = 6;
        for (int i = 0; i < C_NFIELDS; i++) {
            if (!cpio_hex(p, digits, &ch[i]))
                return cd;
            p += digits;
            digits = 8;
        }
        if (ch[C_MAGIC] - CPIO_MAGIC_NEWC > 1)
            return cd;

        // 64-bit arithmetic: no field value can wrap it.
        u64 name_off = off + CPIO_HEADER_LEN;
        u64 data_off = ALIGN(name_off + ch[C_NAMESIZE], 4u);
        u64 next_off = ALIGN(data_off + ch[C_FILESIZE], 4u);
        if (next_off > len)
            return cd;
        const char *name = reinterpret_cast<const char *>(base + name_off);
        // A name holds at least its NUL, and the NUL lies inside its recorded size.
        if (ch[C_NAMESIZE] == 0 || name[ch[C_NAMESIZE] - 1] != '\0')
            return cd;

        if ((ch[C_MODE] & S_IFMT_CPIO) == S_IFREG_CPIO && ch[C_NAMESIZE] >= mypathsize &&
            !memcmp(name, path, mypathsize)) {
            if (nextoff)
                *nextoff = long(next_off);
            // The remainder's characters, without the NUL that namesize counts.
            if (ch[C_NAMESIZE] - 1 - mypathsize >= MAX_CPIO_FILE_NAME)
                pr_warn("File %s exceeding MAX_CPIO_FILE_NAME [%d]\n", name, MAX_CPIO_FILE_NAME);
            strscpy(cd.name, name + mypathsize, MAX_CPIO_FILE_NAME);
            cd.data = const_cast<u8 *>(base + data_off);
            cd.size = ch[C_FILESIZE];
            return cd;
        }
        off = next_off;
    }
    return cd;
}

} // namespace vorel
