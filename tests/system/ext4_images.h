// ext4 images for tests: volumes made by mke2fs -d from a source tree the test writes, the
// facts the black-box tools report about them (dumpe2fs's header and group listing, debugfs's
// "stat"), byte edits of the on-disk records, MBR disks of several such volumes for wiisim's
// SD card, and the extraction of a partition again for e2fsck and debugfs.  Only standard C++
// and POSIX: host tests and system tests both use it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ext4_images {

// A command's standard output (its standard error discarded), and its exit status.
inline std::string command_output(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

// The directories temp_dir made, removed with their contents when the process that made them
// exits (a child that forks from a test and exits leaves them alone).
struct temp_dirs {
    pid_t owner = getpid();
    std::vector<std::string> dirs;
    ~temp_dirs()
    {
        if (getpid() != owner)
            return;
        for (const std::string &d : dirs)
            if (system(("rm -rf '" + d + "'").c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", d.c_str());
    }
};

// A new, empty directory below /tmp, removed when the test program exits.
inline std::string temp_dir()
{
    static temp_dirs made;
    char tmpl[] = "/tmp/ext4img.XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        return "/tmp";
    made.dirs.push_back(d);
    return d;
}

// Writes a small source tree below dir: two files, a directory with a file, a symbolic link.
inline void write_source_tree(const std::string &dir)
{
    std::string cmd = "mkdir -p " + dir + "/sub && printf 'hello ext4\\n' > " + dir + "/hello.txt && head -c 20000 /dev/zero | tr '\\0' 'x' > " + dir +
                      "/big.txt && printf 'inner\\n' > " + dir + "/sub/inner.txt && ln -sf hello.txt " + dir + "/link";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "source tree: %s failed\n", cmd.c_str());
}

// The tree of the file-read tests, written below dir from the seed: files of 0, 1, 4095, 4096,
// 4097 bytes and 3 MiB; "sparse" (data in blocks 0-3, the last with 100 bytes, and 203-204,
// holes elsewhere up to 300 blocks); "pieces" (1500 blocks of data, a hole after each); "long"
// (past the direct and single-indirect blocks of a 1 KiB block map).  Blocks are of the given
// size; data bytes are never zero.  The names, in that order.
inline std::vector<std::string> write_read_tree(const std::string &dir, unsigned block, unsigned seed)
{
    std::vector<std::string> names;
    if (system(("mkdir -p " + dir).c_str()) != 0)
        return names;
    uint32_t x = seed * 2654435761u + 1;
    auto put = [&](const std::string &name, uint64_t off, size_t n) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "r+b");
        if (!f)
            f = fopen(path.c_str(), "w+b");
        if (!f)
            return;
        fseeko(f, off_t(off), SEEK_SET);
        for (size_t i = 0; i < n; i++) {
            x = x * 1664525u + 1013904223u;
            fputc(int((x >> 24) | 1), f);
        }
        fclose(f);
    };
    for (size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(3 << 20)}) {
        std::string name = "f" + std::to_string(n);
        put(name, 0, n);
        names.push_back(name);
    }
    put("sparse", 0, 3 * block + 100);
    put("sparse", 203 * uint64_t(block), 2 * block);
    if (truncate((dir + "/sparse").c_str(), off_t(300) * block) != 0)
        return {};
    names.push_back("sparse");
    for (unsigned i = 0; i < 1500; i++)
        put("pieces", uint64_t(2 * i) * block, block);
    names.push_back("pieces");
    put("long", 0, (12 + 256 + 300) * size_t(block) + 17);
    names.push_back("long");
    return names;
}

// A volume of size_kib KiB in a new file, made by mke2fs with the options (for example
// "-t ext4 -b 4096 -O 64bit,metadata_csum,^has_journal") from the tree at src (none: empty).
// The path, or "" when mke2fs failed.
inline std::string make_volume(const std::string &path, unsigned size_kib, const std::string &options,
                               const std::string &src = "")
{
    unlink(path.c_str());
    std::string cmd = "mke2fs -q -F " + options + (src.empty() ? "" : " -d " + src) + " " + path + " " +
                      std::to_string(size_kib) + "k >/dev/null";
    int st = system(cmd.c_str());
    return st == 0 ? path : "";
}

inline std::vector<uint8_t> read_file(const std::string &path, uint64_t offset = 0, size_t len = ~size_t(0))
{
    std::vector<uint8_t> b;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return b;
    if (len == ~size_t(0)) {
        off_t end = lseek(fd, 0, SEEK_END);
        len = end > off_t(offset) ? size_t(end - off_t(offset)) : 0;
    }
    b.resize(len);
    ssize_t n = pread(fd, b.data(), len, off_t(offset));
    b.resize(n > 0 ? size_t(n) : 0);
    close(fd);
    return b;
}

// The bytes of write number k of a run with this seed: the pattern the console's ext4 programs
// write (never zero).
inline std::vector<uint8_t> seeded_bytes(size_t n, unsigned seed, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = (seed + k) * 2246822519u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = uint8_t((x >> 16) | 1);
    }
    return b;
}

// A model file after a write of d at pos (grown with zeros as needed).
inline void put_bytes(std::vector<uint8_t> &f, uint64_t pos, const std::vector<uint8_t> &d)
{
    if (f.size() < pos + d.size())
        f.resize(pos + d.size(), 0);
    std::copy(d.begin(), d.end(), f.begin() + long(pos));
}

inline bool write_file(const std::string &path, uint64_t offset, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    ssize_t n = pwrite(fd, data, len, off_t(offset));
    close(fd);
    return n == ssize_t(len);
}

inline uint32_t le32_at(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
inline uint16_t le16_at(const std::vector<uint8_t> &b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
inline void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
inline void put_le16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// The value after "key:" on the first line of text that starts with it (spaces trimmed).
inline std::string field(const std::string &text, const std::string &key)
{
    size_t p = 0;
    while ((p = text.find(key + ":", p)) != std::string::npos) {
        if (p == 0 || text[p - 1] == '\n') {
            size_t s = p + key.size() + 1, e = text.find('\n', s);
            std::string v = text.substr(s, e - s);
            size_t a = v.find_first_not_of(" \t");
            return a == std::string::npos ? "" : v.substr(a);
        }
        p++;
    }
    return "";
}

inline uint64_t field_u64(const std::string &text, const std::string &key)
{
    return strtoull(field(text, key).c_str(), nullptr, 10);
}

// What dumpe2fs says of a volume.
struct volume_facts {
    bool ok = false;
    std::string uuid;        // as printed, lower-case with dashes
    uint8_t uuid_bytes[16] = {};
    uint64_t block_count = 0, free_blocks = 0, reserved_blocks = 0;
    uint64_t inode_count = 0, free_inodes = 0;
    uint64_t block_size = 0, first_block = 0, inode_blocks_per_group = 0;
    uint64_t groups = 0;
    // The metadata overhead in blocks as the mount computes it: the first data block, then
    // per group the superblock copy, descriptor blocks, reserved descriptor blocks, the inode
    // table and two bitmaps.
    uint64_t overhead = 0;
    std::vector<uint64_t> inode_tables; // first block of each group's inode table
    std::vector<uint64_t> block_bitmaps, inode_bitmaps;
    std::vector<uint64_t> gdt_first, gdt_len; // each group's descriptor blocks (length 0: none)
    std::vector<bool> has_super;              // each group: whether it holds a superblock copy
    uint64_t inode_size = 0, inodes_per_group = 0;
};

// The length of a "a-b" range following `what` on the line, 0 when absent.
inline uint64_t range_len(const std::string &line, const std::string &what)
{
    size_t p = line.find(what);
    if (p == std::string::npos)
        return 0;
    const char *s = line.c_str() + p + what.size();
    char *e;
    uint64_t a = strtoull(s, &e, 10), b = a;
    if (*e == '-')
        b = strtoull(e + 1, nullptr, 10);
    return b - a + 1;
}

inline uint64_t number_after(const std::string &line, const std::string &what)
{
    size_t p = line.find(what);
    return p == std::string::npos ? ~0ull : strtoull(line.c_str() + p + what.size(), nullptr, 10);
}

inline volume_facts dumpe2fs(const std::string &image)
{
    volume_facts f;
    int st = 0;
    std::string all = command_output("dumpe2fs " + image, &st);
    if (st != 0 || all.empty())
        return f;
    f.uuid = field(all, "Filesystem UUID");
    for (int i = 0, j = 0; i < 16 && j + 1 < int(f.uuid.size()); j++) {
        if (f.uuid[size_t(j)] == '-')
            continue;
        f.uuid_bytes[i++] = uint8_t(strtoul(f.uuid.substr(size_t(j), 2).c_str(), nullptr, 16));
        j++;
    }
    f.block_count = field_u64(all, "Block count");
    f.free_blocks = field_u64(all, "Free blocks");
    f.reserved_blocks = field_u64(all, "Reserved block count");
    f.inode_count = field_u64(all, "Inode count");
    f.free_inodes = field_u64(all, "Free inodes");
    f.block_size = field_u64(all, "Block size");
    f.first_block = field_u64(all, "First block");
    f.inode_blocks_per_group = field_u64(all, "Inode blocks per group");
    f.inode_size = field_u64(all, "Inode size");
    f.inodes_per_group = field_u64(all, "Inodes per group");
    f.overhead = f.first_block;
    // The group listing: a "Group N:" line, then indented lines until the next group.
    auto next_group = [&](size_t from) {
        size_t q = from;
        while ((q = all.find("\nGroup ", q)) != std::string::npos && !isdigit((unsigned char)all[q + 7]))
            q++;
        return q;
    };
    size_t p = 0;
    while ((p = next_group(p)) != std::string::npos) {
        size_t e = next_group(p + 1);
        std::string g = all.substr(p, e == std::string::npos ? std::string::npos : e - p);
        uint64_t n = 0;
        bool super = g.find("superblock at") != std::string::npos;
        f.has_super.push_back(super);
        if (super)
            n++;
        // "Group descriptors at a-b", or with meta_bg "Group descriptor at a".
        uint64_t gdt = range_len(g, "Group descriptors at ") + range_len(g, "Group descriptor at ");
        n += gdt;
        n += range_len(g, "Reserved GDT blocks at ");
        n += f.inode_blocks_per_group + 2;
        f.overhead += n;
        f.inode_tables.push_back(number_after(g, "Inode table at "));
        f.block_bitmaps.push_back(number_after(g, "Block bitmap at "));
        f.inode_bitmaps.push_back(number_after(g, "Inode bitmap at "));
        f.gdt_len.push_back(gdt);
        uint64_t first = number_after(g, "Group descriptors at ");
        f.gdt_first.push_back(first != ~0ull ? first : number_after(g, "Group descriptor at "));
        f.groups++;
        p++;
    }
    f.ok = f.block_count != 0;
    return f;
}

// What debugfs "stat <N>" says of an inode.
struct inode_facts {
    bool ok = false;
    unsigned mode = 0; // permission bits as printed
    std::string type;
    uint64_t uid = 0, gid = 0, links = 0, size = 0, blockcount = 0;
    struct stamp {
        int64_t sec = 0;
        uint32_t nsec = 0;
    } ctime, atime, mtime, crtime;
};

// A debugfs time "0xBASE:EXTRA": the signed base plus the epoch bits, the nanoseconds.
inline inode_facts::stamp parse_stamp(const std::string &text, const std::string &key)
{
    inode_facts::stamp s;
    size_t p = text.find(key + ": 0x");
    if (p == std::string::npos)
        return s;
    const char *c = text.c_str() + p + key.size() + 4;
    char *e;
    uint32_t base = uint32_t(strtoul(c, &e, 16));
    uint32_t extra = 0;
    if (*e == ':')
        extra = uint32_t(strtoul(e + 1, nullptr, 16));
    s.sec = int64_t(int32_t(base)) + (int64_t(extra & 3) << 32);
    s.nsec = extra >> 2;
    return s;
}

inline inode_facts debugfs_stat(const std::string &image, unsigned ino)
{
    inode_facts f;
    std::string out = command_output("debugfs -R 'stat <" + std::to_string(ino) + ">' " + image);
    if (out.find("Inode: ") == std::string::npos)
        return f;
    auto after = [&](const std::string &key) -> std::string {
        size_t p = out.find(key);
        if (p == std::string::npos)
            return "";
        size_t s = p + key.size();
        while (s < out.size() && out[s] == ' ')
            s++;
        size_t e = out.find_first_of(" \n", s);
        return out.substr(s, e - s);
    };
    f.type = after("Type:");
    f.mode = unsigned(strtoul(after("Mode:").c_str(), nullptr, 8));
    f.uid = strtoull(after("User:").c_str(), nullptr, 10);
    f.gid = strtoull(after("Group:").c_str(), nullptr, 10);
    f.size = strtoull(after("Size:").c_str(), nullptr, 10);
    f.links = strtoull(after("Links:").c_str(), nullptr, 10);
    f.blockcount = strtoull(after("Blockcount:").c_str(), nullptr, 10);
    f.ctime = parse_stamp(out, "ctime");
    f.atime = parse_stamp(out, "atime");
    f.mtime = parse_stamp(out, "mtime");
    f.crtime = parse_stamp(out, "crtime");
    f.ok = true;
    return f;
}

// The inode number of a path in the volume (debugfs "stat"), 0 when not found.
inline unsigned inode_of(const std::string &image, const std::string &path)
{
    std::string out = command_output("debugfs -R 'stat " + path + "' " + image);
    size_t p = out.find("Inode: ");
    return p == std::string::npos ? 0 : unsigned(strtoul(out.c_str() + p + 7, nullptr, 10));
}

// The byte offset of an inode's slot in the volume.
inline uint64_t inode_slot(const volume_facts &f, unsigned ino)
{
    uint64_t group = (ino - 1) / f.inodes_per_group, index = (ino - 1) % f.inodes_per_group;
    return f.inode_tables[group] * f.block_size + index * f.inode_size;
}

// Whether e2fsck finds the volume clean, changing nothing.
inline bool e2fsck_clean(const std::string &image)
{
    std::string cmd = "e2fsck -fn " + image + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// ---- The space map ------------------------------------------------------------------------------

// A run of blocks of one owner in the space map (GETFSMAP's owner codes: a type in the high 32
// bits, a code in the low 32).
struct space_run {
    uint64_t start, len, owner;
    bool operator==(const space_run &o) const { return start == o.start && len == o.len && owner == o.owner; }
};
inline std::ostream &operator<<(std::ostream &os, const space_run &m)
{
    return os << "[" << m.start << "+" << m.len << " " << std::hex << m.owner << std::dec << "]";
}

constexpr uint64_t owner(uint64_t type, uint64_t code) { return (type << 32) | code; }
constexpr uint64_t own_free = owner(0, 1), own_unknown = owner(0, 2), own_fs = owner('X', 1),
                   own_inodes = owner('X', 5), own_gdt = owner('f', 1), own_resv = owner('f', 2),
                   own_blkbm = owner('f', 3), own_inobm = owner('f', 4);

// The space map the tools describe: dumpe2fs's group listing with touching runs of one owner
// merged, and the blocks neither metadata nor free as unknown, from the first data block to
// the end of the volume.
inline std::vector<space_run> space_map_model(const std::string &image, uint64_t *blocks_out = nullptr)
{
    std::string out = command_output("dumpe2fs " + image);
    std::vector<space_run> runs;
    auto range = [](const std::string &a, const std::string &b) {
        uint64_t s = std::stoull(a), e = b.empty() ? s : std::stoull(b);
        return std::pair<uint64_t, uint64_t>(s, e - s + 1);
    };
    std::regex one(R"((Primary|Backup) superblock at (\d+))"), gdt(R"(Group descriptors? at (\d+)(?:-(\d+))?)"),
        resv(R"(Reserved GDT blocks at (\d+)-(\d+))"), bbm(R"(Block bitmap at (\d+))"), ibm(R"(Inode bitmap at (\d+))"),
        itab(R"(Inode table at (\d+)-(\d+))"), freeb(R"(^  Free blocks: (.*)$)"), count(R"(Block count:\s+(\d+))"),
        first(R"(First block:\s+(\d+))");
    uint64_t blocks = 0, first_block = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, count))
            blocks = std::stoull(m[1]);
        if (std::regex_search(line, m, first))
            first_block = std::stoull(m[1]);
        if (std::regex_search(line, m, one))
            runs.push_back({std::stoull(m[2]), 1, own_fs});
        if (std::regex_search(line, m, gdt)) {
            auto [s, l] = range(m[1], m[2]);
            runs.push_back({s, l, own_gdt});
        }
        if (std::regex_search(line, m, resv)) {
            auto [s, l] = range(m[1], m[2]);
            runs.push_back({s, l, own_resv});
        }
        if (std::regex_search(line, m, bbm))
            runs.push_back({std::stoull(m[1]), 1, own_blkbm});
        if (std::regex_search(line, m, ibm))
            runs.push_back({std::stoull(m[1]), 1, own_inobm});
        if (std::regex_search(line, m, itab)) {
            auto [s, l] = range(m[1], m[2]);
            runs.push_back({s, l, own_inodes});
        }
        if (std::regex_search(line, m, freeb)) {
            std::string list = m[1];
            std::regex item(R"((\d+)(?:-(\d+))?)");
            for (std::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it) {
                auto [s, l] = range((*it)[1], (*it)[2]);
                runs.push_back({s, l, own_free});
            }
        }
    }
    std::sort(runs.begin(), runs.end(), [](const space_run &a, const space_run &b) { return a.start < b.start; });
    std::vector<space_run> merged;
    for (const space_run &r : runs) {
        if (!merged.empty() && merged.back().owner == r.owner && merged.back().start + merged.back().len == r.start)
            merged.back().len += r.len;
        else
            merged.push_back(r);
    }
    std::vector<space_run> full;
    uint64_t next = first_block;
    for (const space_run &r : merged) {
        if (r.start > next)
            full.push_back({next, r.start - next, own_unknown});
        full.push_back(r);
        next = r.start + r.len;
    }
    if (next < blocks)
        full.push_back({next, blocks - next, own_unknown});
    if (blocks_out)
        *blocks_out = blocks;
    return full;
}

// ---- Edits of the on-disk records (byte offsets from the volume's start) -------------------------

constexpr uint64_t SB = 1024; // the primary superblock

// The CRC32C of the bytes (the Castagnoli polynomial, reflected, seeded and finished by the
// caller's convention: seed ~0, no final inversion, as the superblock checksum is stored).
inline uint32_t crc32c(uint32_t crc, const uint8_t *p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

// Stores the superblock checksum over the edited superblock (volumes with metadata_csum).
inline void reseal_superblock(std::vector<uint8_t> &img)
{
    put_le32(img, SB + 0x3FC, crc32c(~0u, img.data() + SB, 0x3FC));
}

// ---- MBR disks -----------------------------------------------------------------------------------

// Copies len bytes from offset `from` of file src to offset `to` of file dst in pieces, leaving
// the pieces that are all zeros unwritten (holes in a new file).
inline bool copy_sparse(const std::string &src, uint64_t from, const std::string &dst, uint64_t to, uint64_t len)
{
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t done = 0; ok && done < len;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), len - done));
        ssize_t got = pread(in, buf.data(), n, off_t(from + done));
        if (got <= 0) {
            ok = false;
            break;
        }
        bool zero = std::all_of(buf.begin(), buf.begin() + got, [](uint8_t b) { return b == 0; });
        if (!zero && pwrite(out, buf.data(), size_t(got), off_t(to + done)) != got)
            ok = false;
        done += uint64_t(got);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

// A disk image with an MBR of primary partitions, each a volume file copied in at 1 MiB
// alignment; type 0x83.  A partition spans its volume, or partition_bytes[i] when that is
// larger (a volume that can grow into its partition).  The disk is a sparse file.  Returns the
// start sector of each partition (empty on failure).
inline std::vector<uint64_t> make_mbr_disk(const std::string &disk, const std::vector<std::string> &volumes,
                                           const std::vector<uint64_t> &partition_bytes = {})
{
    std::vector<uint64_t> starts;
    uint64_t next = 2048; // sectors
    std::vector<uint8_t> mbr(512, 0);
    unlink(disk.c_str());
    for (size_t i = 0; i < volumes.size() && i < 4; i++) {
        int fd = open(volumes[i].c_str(), O_RDONLY);
        off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
        if (fd >= 0)
            close(fd);
        if (size <= 0 || !copy_sparse(volumes[i], 0, disk, next * 512, uint64_t(size)))
            return {};
        uint64_t bytes = std::max<uint64_t>(uint64_t(size), i < partition_bytes.size() ? partition_bytes[i] : 0);
        uint64_t sectors = (bytes + 511) / 512;
        size_t e = 446 + 16 * i;
        mbr[e + 4] = 0x83;
        // CHS fields unused: the start and count in LBA form.
        mbr[e + 1] = 0xFE;
        mbr[e + 2] = 0xFF;
        mbr[e + 3] = 0xFF;
        mbr[e + 5] = 0xFE;
        mbr[e + 6] = 0xFF;
        mbr[e + 7] = 0xFF;
        put_le32(mbr, e + 8, uint32_t(next));
        put_le32(mbr, e + 12, uint32_t(sectors));
        starts.push_back(next);
        next += (sectors + 2047) / 2048 * 2048;
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    write_file(disk, 0, mbr.data(), 512);
    // Round the disk up to a whole MiB past the last partition.
    if (truncate(disk.c_str(), off_t(next * 512)) != 0)
        return {};
    return starts;
}

// Copies a partition of a disk image back into a volume file (for e2fsck and debugfs), sparse.
inline bool extract_partition(const std::string &disk, uint64_t start_sector, uint64_t bytes, const std::string &out)
{
    unlink(out.c_str());
    return copy_sparse(disk, start_sector * 512, out, 0, bytes) && truncate(out.c_str(), off_t(bytes)) == 0;
}

} // namespace ext4_images
