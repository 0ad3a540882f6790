// ext4 directories on a memory disk, with volumes made by mke2fs -d and indexed by e2fsck
// -fyD: the name hashes against debugfs's dx_hash (and the defaults the format fixes for an
// empty name), the record-length encoding, every message of the entry check, listings in hash
// order with 32- and 64-bit positions and seeks, the name cache's order and collision chains,
// the probe of the hashed index and its step to the next leaf, malformed index roots that fall
// back to reading every block, lookups (".." from block 0 only, the remembered start block),
// the parent and emptiness tests, symbolic links fast and slow, and patched images whose bad
// entries, checksums and read errors end listings and lookups with the right errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tests/system/ext4_dir_tree.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/path.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;
namespace dt = ext4_dir_tree;

namespace {

struct ext4_dirs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

size_t occurrences(const std::string &log, const std::string &part)
{
    size_t n = 0;
    for (size_t p = log.find(part); p != std::string::npos; p = log.find(part, p + 1))
        n++;
    return n;
}

// The four words of a seed given as a UUID, as the superblock stores them.
std::vector<u32> seed_words(const std::string &uuid)
{
    std::string hex;
    for (char c : uuid)
        if (c != '-')
            hex += c;
    std::vector<u32> w(4);
    for (int i = 0; i < 16; i++) {
        u32 b = u32(strtoul(hex.substr(size_t(2 * i), 2).c_str(), nullptr, 16));
        w[size_t(i / 4)] |= b << (8 * (i % 4));
    }
    return w;
}

// A volume of a directory tree on a memory disk, mounted read-only.
struct dir_volume {
    dt::tree tree;
    std::string image;
    std::vector<uint8_t> bytes;
    image_disk *disk = nullptr;
    ext4_mount m;
    unsigned block;

    dir_volume(unsigned blk, unsigned size_kib, const std::string &options, unsigned seed, unsigned big_names = 600,
               bool index = true, const std::function<void(dir_volume &)> &edit = nullptr,
               const std::function<void(const std::string &)> &prepare = nullptr)
        : block(blk)
    {
        std::string d = ei::temp_dir();
        tree = dt::write_tree(d + "/src", seed, big_names);
        if (prepare)
            prepare(tree.dir);
        image = index ? dt::make_indexed_volume(d + "/vol.img", size_kib, options, tree.dir)
                      : ei::make_volume(d + "/vol.img", size_kib, options, tree.dir);
        EXPECT_NE(image, "") << options;
        bytes = ei::read_file(image);
        if (edit)
            edit(*this);
        disk = new image_disk(bytes);
        m = mount_volume("ext4");
        EXPECT_EQ(m.err(), 0) << m.log;
    }
    ~dir_volume()
    {
        if (m.sb())
            unmount_volume(m);
        delete disk;
    }
    unsigned ino(const std::string &rel) const { return ei::inode_of(image, "/" + rel); }
    inode *get(const std::string &rel)
    {
        inode *i = ext4_iget(m.sb(), ino(rel), EXT4_IGET_NORMAL);
        EXPECT_FALSE(IS_ERR(i)) << rel;
        return IS_ERR(i) ? nullptr : i;
    }
    // The physical block of a file's logical block (debugfs "bmap").
    uint64_t bmap(const std::string &rel, unsigned lblk) const
    {
        std::string out = ei::command_output("debugfs -R 'bmap /" + rel + " " + std::to_string(lblk) + "' " + image);
        return strtoull(out.c_str(), nullptr, 10);
    }
};

// A directory opened as a file on the mounted volume.
struct open_dir {
    vfsmount *mnt = nullptr;
    struct file *f = nullptr;
    int err = 0;
    open_dir(ext4_mount &m, inode *i, fmode_t extra_mode = 0)
    {
        mnt = vfs_create_mount(m.m.fc);
        if (IS_ERR(mnt)) {
            err = int(PTR_ERR(mnt));
            mnt = nullptr;
            return;
        }
        mnt->mnt_flags |= MNT_INTERNAL;
        dentry *d = d_obtain_alias(i);
        if (IS_ERR(d)) {
            err = int(PTR_ERR(d));
            return;
        }
        path p = {mnt, d};
        f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
        dput(d);
        if (IS_ERR(f)) {
            err = int(PTR_ERR(f));
            f = nullptr;
            return;
        }
        f->f_mode |= extra_mode;
    }
    ~open_dir()
    {
        if (f)
            __fput_sync(f);
        if (mnt)
            mntput(mnt);
    }
};

struct entry {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
};

// A directory context that stores entries until it has room for max of them.
struct collector {
    dir_context ctx;
    std::vector<entry> *out;
    size_t max;
};

bool collect(dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino, unsigned type)
{
    collector *c = container_of(ctx, collector, ctx);
    if (c->out->size() >= c->max)
        return false;
    c->out->push_back({std::string(name, size_t(namelen)), pos, ino, type});
    return true;
}

// Reads up to max entries from the file's position with the directory's iterate slot, as
// getdents does (the position moves past what was stored): the error, and the entries and
// the position each entry's successor starts at appended.
int read_entries(struct file *f, std::vector<entry> *out, size_t max = ~size_t(0))
{
    collector c = {{collect, f->f_pos, 0, 0}, out, out->size() + max};
    int err = iterate_dir(f, &c.ctx);
    return err;
}

// Every entry of the directory, many small reads; "position after" is the d_off getdents
// reports for each: the position of the next entry, or where the listing ended.
std::vector<std::pair<entry, loff_t>> list_all(struct file *f, size_t per_read, int *err_out = nullptr)
{
    std::vector<entry> all;
    std::vector<loff_t> after;
    int err = 0;
    for (int guard = 0; guard < 100000; guard++) {
        size_t before = all.size();
        err = read_entries(f, &all, per_read);
        for (size_t i = before; i + 1 < all.size(); i++)
            after.push_back(all[i + 1].pos);
        if (all.size() > before)
            after.push_back(f->f_pos);
        if (err || all.size() == before)
            break;
    }
    if (err_out)
        *err_out = err;
    std::vector<std::pair<entry, loff_t>> v;
    for (size_t i = 0; i < all.size(); i++)
        v.push_back({all[i], after[i]});
    return v;
}

std::multiset<std::string> names_of(const std::vector<std::pair<entry, loff_t>> &v)
{
    std::multiset<std::string> s;
    for (const auto &e : v)
        s.insert(e.first.name);
    return s;
}

std::multiset<std::string> names_of(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

buffer_head *find(inode *dir, const std::string &name, ext4_dir_entry_2 **de)
{
    hashed_name q = {u32(name.size()), 0, reinterpret_cast<const unsigned char *>(name.data())};
    ext4_lookup_name fname = {};
    fname.usr_fname = &q;
    fname.name = q.name;
    fname.len = q.len;
    return __ext4_find_entry(dir, &fname, de, nullptr);
}

// 0 when found with the inode number ino, 1 when absent, else the error.
long find_result(inode *dir, const std::string &name, u32 *ino = nullptr)
{
    ext4_dir_entry_2 *de = nullptr;
    buffer_head *bh = find(dir, name, &de);
    if (IS_ERR(bh))
        return PTR_ERR(bh);
    if (!bh)
        return 1;
    if (ino)
        *ino = le32_to_cpu(de->inode);
    brelse(bh);
    return 0;
}

const char *csum4k = "-t ext4 -b 4096 -N 4096 -O 64bit,metadata_csum,dir_index,flex_bg,^has_journal";
const char *plain1k = "-t ext4 -b 1024 -N 4096 -O ^metadata_csum,dir_index,^has_journal";

} // namespace

// ---- Hashes -------------------------------------------------------------------------------------

TEST_F(ext4_dirs, the_name_hashes_equal_debugfs_dx_hash_and_the_formats_defaults)
{
    dir_volume v(1024, 4096, plain1k, 1, 10, false);
    inode *root = v.get("");
    ASSERT_NE(root, nullptr);
    const std::string seed = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    std::vector<std::string> names = {"a", "abc", std::string(15, 'q'), std::string(16, 'q'), std::string(17, 'q'),
                                      std::string(31, 'z'), std::string(32, 'z'), std::string(33, 'z'),
                                      "h\xe9\xff.x", std::string(40, '\x80') + "tail", std::string(255, 'N')};
    struct alg {
        const char *name;
        int version;
    };
    for (alg a : {alg{"legacy", DX_HASH_LEGACY}, alg{"half_md4", DX_HASH_HALF_MD4}, alg{"tea", DX_HASH_TEA}}) {
        for (const std::string &s : {seed, zero}) {
            SCOPED_TRACE(std::string(a.name) + " " + s);
            std::vector<dt::hash_pair> want = dt::debugfs_dx_hash(v.image, a.name, s, names);
            ASSERT_EQ(want.size(), names.size());
            std::vector<u32> w = seed_words(s);
            for (size_t i = 0; i < names.size(); i++) {
                for (const u32 *sp : {static_cast<const u32 *>(w.data()), static_cast<const u32 *>(nullptr)}) {
                    if (!sp && s != zero)
                        continue;
                    // A seed of four zero words is no seed.
                    dx_hash_request h = {0, 0, a.version, sp};
                    ASSERT_EQ(ext4fs_dirhash(root, names[i].data(), int(names[i].size()), &h), 0);
                    EXPECT_EQ(h.hash, want[i].major) << i;
                    EXPECT_EQ(h.minor_hash, want[i].minor) << i;
                }
            }
        }
    }
    // The unsigned forms differ from the signed ones only for bytes of 0x80 and above.
    for (size_t i = 0; i < names.size(); i++) {
        bool high = std::any_of(names[i].begin(), names[i].end(), [](char c) { return (unsigned char)c >= 0x80; });
        for (int version : {DX_HASH_LEGACY, DX_HASH_HALF_MD4, DX_HASH_TEA}) {
            dx_hash_request s = {0, 0, version, nullptr}, u = {0, 0, version + 3, nullptr};
            ASSERT_EQ(ext4fs_dirhash(root, names[i].data(), int(names[i].size()), &s), 0);
            ASSERT_EQ(ext4fs_dirhash(root, names[i].data(), int(names[i].size()), &u), 0);
            EXPECT_EQ(s.hash != u.hash || s.minor_hash != u.minor_hash, high) << i << " " << version;
        }
    }
    // An empty name makes no pass: the state words themselves, bit 0 of the major cleared; a
    // major of 0xFFFFFFFE becomes 0xFFFFFFFC.
    const u32 ones[4] = {0x11111111, 0xFFFFFFFF, 0x33333333, 0x44444444};
    struct empty_case {
        int version;
        const u32 *seed;
        u32 major, minor;
    } empties[] = {
        {DX_HASH_HALF_MD4, nullptr, 0xEFCDAB88, 0x98BADCFE}, {DX_HASH_TEA, nullptr, 0x67452300, 0xEFCDAB89},
        {DX_HASH_LEGACY, nullptr, 0x2547FC5A, 0},            {DX_HASH_HALF_MD4, ones, 0xFFFFFFFC, 0x33333333},
        {DX_HASH_TEA, ones, 0x11111110, 0xFFFFFFFF},
    };
    for (const empty_case &c : empties) {
        dx_hash_request h = {0, 0, c.version, c.seed};
        ASSERT_EQ(ext4fs_dirhash(root, "", 0, &h), 0);
        EXPECT_EQ(h.hash, c.major) << c.version;
        EXPECT_EQ(h.minor_hash, c.minor) << c.version;
    }
    // SipHash has no key here; unknown versions zero both outputs.
    test_log::clear();
    dx_hash_request h = {5, 6, DX_HASH_SIPHASH, nullptr};
    EXPECT_EQ(ext4fs_dirhash(root, "abc", 3, &h), -EINVAL);
    EXPECT_TRUE(has(test_log::plain(), "Siphash requires key")) << test_log::plain();
    h = {5, 6, 7, nullptr};
    EXPECT_EQ(ext4fs_dirhash(root, "abc", 3, &h), -EINVAL);
    EXPECT_EQ(h.hash, 0u);
    EXPECT_EQ(h.minor_hash, 0u);
    EXPECT_TRUE(has(test_log::plain(), "invalid/unsupported hash tree version 7")) << test_log::plain();
    iput(root);
}

// An independent model of the three hashes, written from the format's description: name
// bytes folded into words one at a time, half-MD4 driven by its tables of input order, shifts
// and step targets.
namespace hash_model {

uint32_t rol(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

void pack(const unsigned char *p, int len, uint32_t *out, int num, bool unsigned_bytes)
{
    uint32_t pad = uint32_t(len) | (uint32_t(len) << 8);
    pad |= pad << 16;
    uint32_t val = pad;
    int n = std::min(len, 4 * num);
    for (int i = 0; i < n; i++) {
        int32_t c = unsigned_bytes ? int32_t(p[i]) : int32_t(int8_t(p[i]));
        val = (val << 8) + uint32_t(c);
        if (i % 4 == 3) {
            *out++ = val;
            val = pad;
            num--;
        }
    }
    if (num - 1 >= 0) {
        *out++ = val;
        num--;
    }
    while (num-- > 0)
        *out++ = pad;
}

void half_md4(uint32_t st[4], const uint32_t x[8])
{
    static const int order[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
    static const int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    static const uint32_t k[3] = {0, 0x5A827999, 0x6ED9EBA1};
    static const int target[4] = {0, 3, 2, 1}; // a, d, c, b
    uint32_t r[4] = {st[0], st[1], st[2], st[3]};
    for (int round = 0; round < 3; round++)
        for (int step = 0; step < 8; step++) {
            int t = target[step % 4];
            uint32_t x1 = r[(t + 1) % 4], y = r[(t + 2) % 4], z = r[(t + 3) % 4];
            uint32_t f = round == 0 ? (z ^ (x1 & (y ^ z))) : round == 1 ? ((x1 & y) + ((x1 ^ y) & z)) : (x1 ^ y ^ z);
            r[t] = rol(r[t] + f + x[order[round][step]] + k[round], shifts[round][step % 4]);
        }
    for (int i = 0; i < 4; i++)
        st[i] += r[i];
}

void tea(uint32_t st[4], const uint32_t x[4])
{
    uint32_t sum = 0, b0 = st[0], b1 = st[1];
    for (int n = 0; n < 16; n++) {
        sum += 0x9E3779B9;
        b0 += ((b1 << 4) + x[0]) ^ (b1 + sum) ^ ((b1 >> 5) + x[1]);
        b1 += ((b0 << 4) + x[2]) ^ (b0 + sum) ^ ((b0 >> 5) + x[3]);
    }
    st[0] += b0;
    st[1] += b1;
}

// version: 0 legacy, 1 half-MD4, 2 TEA.
dt::hash_pair hash(const std::string &name, int version, bool unsigned_bytes, const uint32_t *seed)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name.data());
    int len = int(name.size());
    uint32_t st[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    if (seed && (seed[0] | seed[1] | seed[2] | seed[3]))
        std::copy(seed, seed + 4, st);
    uint32_t major = 0, minor = 0;
    if (version == 0) {
        uint32_t h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
        for (int i = 0; i < len; i++) {
            int32_t c = unsigned_bytes ? int32_t(p[i]) : int32_t(int8_t(p[i]));
            uint32_t h = h1 + (h0 ^ (uint32_t(c) * 7152373u));
            if (h & 0x80000000u)
                h -= 0x7FFFFFFF;
            h1 = h0;
            h0 = h;
        }
        major = h0 << 1;
    } else {
        int piece = version == 1 ? 32 : 16;
        for (int pos = 0; pos < len; pos += piece) {
            uint32_t x[8];
            pack(p + pos, len - pos, x, piece / 4, unsigned_bytes);
            if (version == 1)
                half_md4(st, x);
            else
                tea(st, x);
        }
        major = version == 1 ? st[1] : st[0];
        minor = version == 1 ? st[2] : st[1];
    }
    major &= ~1u;
    if (major == 0xFFFFFFFE)
        major = 0xFFFFFFFC;
    return {major, minor};
}

} // namespace hash_model

TEST_F(ext4_dirs, unsigned_hashes_equal_a_model_that_debugfs_confirms_for_the_signed_ones)
{
    dir_volume v(1024, 4096, plain1k, 1, 10, false);
    // Names with bytes of 0x80 and above at every place in a word and a piece, of lengths
    // around the word and piece borders (no blanks or quotes: debugfs reads them as words).
    std::vector<std::string> names = {"\x80", "\xff\x01", "a\xc3\xa9", "\xfe\xfe\xfe\xfe", "abc\x90z"};
    uint32_t x = 0x1234567;
    auto byte = [&] {
        for (;;) {
            x = x * 1103515245u + 12345u;
            unsigned char c = (unsigned char)(x >> 23);
            if ((c > 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '\\') || c >= 0x80)
                return char(c);
        }
    };
    for (int len : {3, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 255}) {
        std::string n;
        for (int i = 0; i < len; i++)
            n += byte();
        names.push_back(n);
    }
    names.push_back(std::string(33, '\xff'));
    const std::string seed = "8899aabb-ccdd-eeff-0011-223344556677";
    std::vector<u32> w = seed_words(seed);
    struct alg {
        const char *name;
        int version;
    };
    for (alg a : {alg{"legacy", DX_HASH_LEGACY}, alg{"half_md4", DX_HASH_HALF_MD4}, alg{"tea", DX_HASH_TEA}}) {
        SCOPED_TRACE(a.name);
        std::vector<dt::hash_pair> want = dt::debugfs_dx_hash(v.image, a.name, seed, names);
        ASSERT_EQ(want.size(), names.size());
        for (size_t i = 0; i < names.size(); i++) {
            SCOPED_TRACE(i);
            dt::hash_pair signed_model = hash_model::hash(names[i], a.version, false, w.data());
            EXPECT_EQ(signed_model.major, want[i].major);
            EXPECT_EQ(signed_model.minor, want[i].minor);
            dt::hash_pair unsigned_model = hash_model::hash(names[i], a.version, true, w.data());
            dx_hash_request h = {0, 0, a.version + 3, w.data()};
            ASSERT_EQ(ext4fs_dirhash(nullptr, names[i].data(), int(names[i].size()), &h), 0);
            EXPECT_EQ(h.hash, unsigned_model.major);
            EXPECT_EQ(h.minor_hash, unsigned_model.minor);
            // A high byte makes the two forms differ.
            bool high = std::any_of(names[i].begin(), names[i].end(), [](char c) { return (unsigned char)c >= 0x80; });
            EXPECT_EQ(unsigned_model.major != signed_model.major || unsigned_model.minor != signed_model.minor, high);
        }
    }
    // The packing of a last partial word, byte by byte against the model.
    for (const std::string &n : names) {
        for (int num : {1, 4, 8}) {
            uint32_t got[8], model[8];
            str2hashbuf_unsigned(n.data(), int(n.size()), got, num);
            hash_model::pack(reinterpret_cast<const unsigned char *>(n.data()), int(n.size()), model, num, true);
            EXPECT_TRUE(std::equal(got, got + num, model)) << n.size() << " " << num;
            str2hashbuf_signed(n.data(), int(n.size()), got, num);
            hash_model::pack(reinterpret_cast<const unsigned char *>(n.data()), int(n.size()), model, num, false);
            EXPECT_TRUE(std::equal(got, got + num, model)) << n.size() << " " << num;
        }
    }
}

// ---- Entries ------------------------------------------------------------------------------------

TEST_F(ext4_dirs, record_lengths_encode_whole_blocks_as_the_format_says)
{
    struct from_case {
        u16 v;
        unsigned block, len;
    } from[] = {{0, 4096, 4096},       {65535, 4096, 4096},  {0, 65536, 65536},     {65535, 65536, 65536},
                {12, 1024, 12},        {65532, 262144, 65532}, {0xFFFD, 262144, 0x1FFFC}, {6, 262144, 0x20004}};
    for (const from_case &c : from)
        EXPECT_EQ(ext4_rec_len_from_disk(cpu_to_le16(c.v), c.block), c.len) << c.v << " " << c.block;
    struct to_case {
        unsigned len, block;
        u16 v;
    } to[] = {{65536, 65536, 65535}, {4096, 4096, 4096},  {1024, 1024, 1024},     {12, 4096, 12},
              {65532, 131072, 65532}, {0x20004, 262144, 6}, {262144, 262144, 0}, {131072, 131072, 0},
              {0x1FFFC, 262144, 0xFFFD}};
    for (const to_case &c : to) {
        EXPECT_EQ(le16_to_cpu(ext4_rec_len_to_disk(c.len, c.block)), c.v) << c.len << " " << c.block;
        EXPECT_EQ(ext4_rec_len_from_disk(ext4_rec_len_to_disk(c.len, c.block), c.block), c.len);
    }
}

TEST_F(ext4_dirs, the_entry_check_names_each_fault_with_its_message)
{
    for (unsigned block : {4096u, 1024u}) {
        SCOPED_TRACE(block);
        dir_volume v(block, 8192, block == 4096 ? csum4k : plain1k, 2, 10, false);
        inode *root = v.get("");
        ASSERT_NE(root, nullptr);
        buffer_head *bh = ext4_bread(nullptr, root, 0, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(bh));
        u32 count = le32_to_cpu(EXT4_SB(v.m.sb())->s_es->s_inodes_count);
        struct check_case {
            const char *what;
            unsigned offset;
            u32 ino;
            unsigned rec_len; // as stored
            u8 name_len;
            const char *name;
            const char *reason; // null: sound
            unsigned decoded;
        } cases[] = {
            {"shorter than a 1-byte name's record", 0, 12, 8, 1, "x", "rec_len is smaller than minimal", 8},
            // The low two bits of a stored length are bits 16 and 17 of the length, so a
            // decoded length is always a multiple of 4: 14 reads as 131084.
            {"low bits of the stored length", 0, 12, 14, 1, "x", "directory entry overrun", 131084},
            {"too short for the name", 0, 12, 12, 5, "xxxxx", "rec_len is too small for name_len", 12},
            {"past the end", block - 12, 12, 16, 1, "x", "directory entry overrun", 16},
            {"a header across the end", block - 4, 12, 0, 0, "", "directory entry overrun", 0},
            {"4 bytes short of the end", 0, 12, block - 4, 1, "x", "directory entry too close to block end", block - 4},
            {"an inode past the count", 0, count + 1, 12, 1, "x", "inode out of bounds", 12},
            {"'.' last in its block", block - 12, 12, 12, 1, ".", "'.' directory cannot be the last in data block", 12},
            {"'..' last is sound", block - 12, 12, 12, 2, "..", nullptr, 12},
            {"rec_len 0: the whole block", 0, 12, 0, 3, "abc", nullptr, block},
            {"rec_len 65535: the whole block", 0, 12, 65535, 3, "abc", nullptr, block},
            {"a sound entry", 12, 12, 24, 9, "ninebytes", nullptr, 24},
        };
        for (const check_case &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<char> buf(block, 0);
            auto *de = reinterpret_cast<ext4_dir_entry_2 *>(buf.data() + c.offset);
            de->inode = cpu_to_le32(c.ino);
            // Only what lies inside the block is written: the check must not read past it.
            if (c.offset + 8 <= block) {
                de->rec_len = cpu_to_le16(u16(c.rec_len));
                de->name_len = c.name_len;
                std::memcpy(de->name, c.name, std::strlen(c.name));
            }
            test_log::clear();
            int r = ext4_check_dir_entry(root, nullptr, de, bh, buf.data(), int(block), c.offset);
            std::string log = test_log::plain();
            EXPECT_EQ(r, c.reason ? 1 : 0) << log;
            if (c.reason) {
                bool fake = c.name[0] == '.' && c.offset + 8 <= block;
                std::string msg = std::string("bad entry in directory: ") + c.reason + " - offset=" +
                                  std::to_string(c.offset) + ", inode=" + std::to_string(c.ino) +
                                  ", rec_len=" + std::to_string(c.decoded) + ", size=" + std::to_string(block) +
                                  " fake=" + (fake ? "1" : "0");
                EXPECT_EQ(occurrences(log, msg), 1u) << log;
            } else {
                EXPECT_FALSE(has(log, "bad entry")) << log;
            }
        }
        brelse(bh);
        iput(root);
    }
}

// ---- Listing ------------------------------------------------------------------------------------

TEST_F(ext4_dirs, listings_follow_the_hash_order_of_debugfs_with_32_and_64_bit_positions)
{
    dir_volume v(4096, 16384, csum4k, 3, 600);
    ASSERT_GE(dt::htree_levels(v.image, "big"), 0);
    std::string seed = dt::hash_seed(v.image);
    for (const char *rel : {"big", "small"}) {
        SCOPED_TRACE(rel);
        inode *dir = v.get(rel);
        ASSERT_NE(dir, nullptr);
        bool indexed = EXT4_I(dir)->i_flags & EXT4_INDEX_FL;
        // "small" fits one block: it has no index and is still listed in hash order, "." and
        // ".." hashed like every name.
        EXPECT_EQ(indexed, std::string(rel) == "big");
        std::vector<std::string> names = v.tree.names[rel];
        std::vector<std::string> hashed;
        for (const std::string &n : names)
            if (!indexed || (n != "." && n != ".."))
                hashed.push_back(n);
        std::vector<dt::hash_pair> pairs = dt::debugfs_dx_hash(v.image, "half_md4", seed, hashed);
        ASSERT_EQ(pairs.size(), hashed.size());
        std::vector<std::pair<dt::hash_pair, std::string>> order;
        for (size_t i = 0; i < hashed.size(); i++)
            order.push_back({pairs[i], hashed[i]});
        if (indexed) {
            order.push_back({{0, 0}, "."});
            order.push_back({{2, 0}, ".."});
        }
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

        for (bool wide : {false, true}) {
            SCOPED_TRACE(wide ? "64-bit" : "32-bit");
            open_dir o(v.m, dir, wide ? FMODE_64BITHASH : 0);
            ihold(dir);
            ASSERT_EQ(o.err, 0);
            int err = 0;
            auto got = list_all(o.f, 7, &err);
            EXPECT_EQ(err, 0);
            ASSERT_EQ(got.size(), order.size());
            auto pos_of = [&](const dt::hash_pair &p) {
                return wide ? loff_t((u64(p.major >> 1) << 32) | p.minor) : loff_t(p.major >> 1);
            };
            loff_t eof = wide ? loff_t(0x7FFFFFFFFFFFFFFFll) : loff_t(0x7FFFFFFF);
            for (size_t i = 0; i < order.size(); i++) {
                EXPECT_EQ(got[i].first.name, order[i].second) << i;
                EXPECT_EQ(got[i].first.pos, pos_of(order[i].first)) << i;
                EXPECT_EQ(got[i].second, i + 1 < order.size() ? pos_of(order[i + 1].first) : eof) << i;
            }
            // A seek to a saved position resumes there; a seek to the end reads nothing.
            size_t k = order.size() / 2;
            EXPECT_EQ(vfs_llseek(o.f, got[k].second, SEEK_SET), got[k].second);
            std::vector<entry> again;
            EXPECT_EQ(read_entries(o.f, &again, 3), 0);
            ASSERT_FALSE(again.empty());
            EXPECT_EQ(again[0].name, order[k + 1].second);
            EXPECT_EQ(vfs_llseek(o.f, eof, SEEK_SET), eof);
            again.clear();
            EXPECT_EQ(read_entries(o.f, &again), 0);
            EXPECT_TRUE(again.empty());
        }
        iput(dir);
    }
}

TEST_F(ext4_dirs, a_seek_rebuilds_the_cache_and_equal_pairs_chain_in_insertion_order)
{
    dir_volume v(4096, 16384, csum4k, 4, 300);
    inode *dir = v.get("big");
    ASSERT_NE(dir, nullptr);
    open_dir o(v.m, dir);
    ihold(dir);
    ASSERT_EQ(o.err, 0);
    auto *info = static_cast<ext4_dir_cursor *>(o.f->private_data);
    ASSERT_NE(info, nullptr);
    std::vector<entry> first;
    ASSERT_EQ(read_entries(o.f, &first, 5), 0);
    u64 cookie = info->cookie;
    EXPECT_FALSE(RB_EMPTY_ROOT(&info->root));
    // A seek to the very position the file is at still makes the next read refill.
    loff_t at = o.f->f_pos;
    EXPECT_EQ(vfs_llseek(o.f, at, SEEK_SET), at);
    EXPECT_NE(info->cookie, cookie);
    std::vector<entry> next;
    ASSERT_EQ(read_entries(o.f, &next, 5), 0);
    EXPECT_EQ(info->cookie, cookie);
    ASSERT_FALSE(next.empty());
    EXPECT_GE(next[0].pos, at);

    // The cache itself: pairs in order, an equal pair behind the first of its pair in the
    // order the names came.
    free_rb_tree_fname(&info->root);
    struct {
        u32 major, minor;
        const char *name;
    } adds[] = {{10, 5, "m"}, {4, 1, "a"}, {10, 5, "n"}, {10, 4, "l"}, {10, 5, "o"}, {2, 0, ".."}, {30, 0, "z"}};
    ext4_dir_entry_2 de = {};
    for (auto &a : adds) {
        de.inode = cpu_to_le32(11);
        ASSERT_EQ(ext4_htree_store_dirent(o.f, a.major, a.minor, &de, a.name, unsigned(std::strlen(a.name))), 0);
    }
    std::string seen;
    for (rbtree_node *n = rb_first(&info->root); n; n = rb_next(n))
        for (ext4_hashed_name *h = container_of(n, ext4_hashed_name, rb_hash); h; h = h->next)
            seen += std::string(h->name) + " ";
    EXPECT_EQ(seen, ".. a l m o n z ");
    iput(dir);
}

// ---- The index ----------------------------------------------------------------------------------

TEST_F(ext4_dirs, the_probe_descends_by_hash_and_the_next_leaf_is_taken_only_on_an_equal_hash)
{
    dir_volume v(1024, 16384, plain1k, 5, 1500);
    ASSERT_EQ(dt::htree_levels(v.image, "big"), 1);
    inode *dir = v.get("big");
    ASSERT_NE(dir, nullptr);
    // The root's entries as the image holds them.
    uint64_t root = v.bmap("big", 0) * 1024;
    unsigned count = ei::le16_at(v.bytes, root + 32 + 2);
    ASSERT_GE(count, 2u);
    std::vector<std::pair<u32, u32>> entries; // hash, block
    for (unsigned i = 0; i < count; i++)
        entries.push_back({i ? ei::le32_at(v.bytes, root + 32 + 8 * i) : 0, ei::le32_at(v.bytes, root + 32 + 8 * i + 4)});
    dx_frame frames[EXT4_HTREE_LEVEL];
    for (unsigned k : {0u, 1u, count - 1}) {
        SCOPED_TRACE(k);
        // A hash below every entry goes through entry 0; any other lands on its own entry.
        u32 target = k ? entries[k].first : 0;
        dx_hash_request h = {target, 0, 0, nullptr};
        dx_frame *f = dx_probe(nullptr, dir, &h, frames);
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        EXPECT_EQ(f - frames, 1);
        EXPECT_EQ(frames[0].at - frames[0].entries, long(k));
        dx_release(frames);
    }
    // From entry 0's subtree: the next leaf for hash 1 always; for the successor's own hash
    // (bit 0 cleared) yes; for any other even hash no.
    u32 succ = entries[1].first;
    struct next_case {
        u32 hash;
        int want;
    } nexts[] = {{1, 1}, {succ & ~1u, 1}, {(succ & ~1u) + 2, 0}, {(succ & ~1u) - 2, 0}};
    for (const next_case &c : nexts) {
        dx_hash_request h = {0, 0, 0, nullptr};
        dx_frame *f = dx_probe(nullptr, dir, &h, frames);
        ASSERT_FALSE(IS_ERR(f));
        // Move to the last leaf of entry 0's node, so the next step climbs to the root.
        f->at = f->entries + le16_to_cpu(reinterpret_cast<dx_countlimit *>(f->entries)->count) - 1;
        u32 start = 0;
        EXPECT_EQ(ext4_htree_next_block(dir, c.hash, f, frames, &start), c.want) << c.hash;
        EXPECT_EQ(start, succ);
        dx_release(frames);
    }
    iput(dir);
}

TEST_F(ext4_dirs, index_nodes_whose_record_length_is_0_or_65535_cover_the_whole_block)
{
    struct node_case {
        const char *what;
        uint16_t rec_len;
        bool node; // still read as an index node
    } cases[] = {
        {"0", 0, true},
        {"65535", 65535, true},
        {"1020 is a leaf", 1020, false},
    };
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t node_block = 0;
        dir_volume v(1024, 16384, plain1k, 5, 1500, true, [&](dir_volume &vol) {
            ASSERT_EQ(dt::htree_levels(vol.image, "big"), 1);
            uint64_t root = vol.bmap("big", 0) * 1024;
            // Entry 0's block, the first node.
            unsigned lblk = ei::le32_at(vol.bytes, root + 32 + 4) & 0x0FFFFFFF;
            node_block = vol.bmap("big", lblk);
            ASSERT_EQ(ei::le16_at(vol.bytes, node_block * 1024 + 4), 1024u);
            ei::put_le16(vol.bytes, node_block * 1024 + 4, c.rec_len);
        });
        ASSERT_NE(node_block, 0u);
        inode *dir = v.get("big");
        ASSERT_NE(dir, nullptr);
        test_log::clear();
        dx_frame frames[EXT4_HTREE_LEVEL];
        dx_hash_request h = {0, 0, 0, nullptr};
        dx_frame *f = dx_probe(nullptr, dir, &h, frames);
        if (c.node) {
            ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
            EXPECT_EQ(f - frames, 1);
            dx_release(frames);
            for (size_t i = 0; i < v.tree.names["big"].size(); i += 37) {
                const std::string &n = v.tree.names["big"][i];
                u32 ino = 0;
                EXPECT_EQ(find_result(dir, n, &ino), 0) << i;
                EXPECT_EQ(ino, ei::inode_of(v.image, "/big/" + n)) << i;
            }
            EXPECT_EQ(test_log::plain(), "");
            EXPECT_TRUE(EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
        } else {
            ASSERT_TRUE(IS_ERR(f));
            EXPECT_EQ(PTR_ERR(f), -EFSCORRUPTED);
            EXPECT_TRUE(has(test_log::plain(), "directory leaf block found instead of index block")) << test_log::plain();
        }
        iput(dir);
    }
}

TEST_F(ext4_dirs, names_of_one_major_share_a_32_bit_position_and_all_come_again_after_a_seek_to_it)
{
    // Two short names whose half-MD4 majors (no seed) are equal and minors differ.
    std::string first, second;
    {
        std::map<u32, std::pair<std::string, u32>> seen;
        for (unsigned k = 0; k < 400000 && first.empty(); k++) {
            std::string buf = "c" + std::to_string(10000000 + k);
            dx_hash_request h = {0, 0, DX_HASH_HALF_MD4, nullptr};
            ASSERT_EQ(ext4fs_dirhash(nullptr, buf.data(), int(buf.size()), &h), 0);
            auto it = seen.find(h.hash);
            if (it != seen.end() && it->second.second != h.minor_hash) {
                first = it->second.first;
                second = buf;
            }
            seen[h.hash] = {buf, h.minor_hash};
        }
    }
    ASSERT_FALSE(first.empty());
    dir_volume v(
        1024, 4096, plain1k, 2, 10, false,
        [](dir_volume &vol) {
            // No seed: the default state, as the names were chosen with.
            for (int i = 0; i < 16; i++)
                vol.bytes[ei::SB + 0xEC + uint64_t(i)] = 0;
            ASSERT_EQ(vol.bytes[ei::SB + 0xFC], 1); // half-MD4
        },
        [&](const std::string &dir) {
            std::string d = dir + "/pair";
            ASSERT_EQ(system(("mkdir -p " + d + " && cd " + d + " && touch " + first + " " + second +
                              " aa bb cc dd")
                                 .c_str()),
                      0);
        });
    inode *dir = v.get("pair");
    ASSERT_NE(dir, nullptr);
    open_dir o(v.m, dir);
    ihold(dir);
    ASSERT_EQ(o.err, 0);
    auto all = list_all(o.f, 100);
    std::multiset<std::string> want = {".", "..", first, second, "aa", "bb", "cc", "dd"};
    ASSERT_EQ(names_of(all), want);
    loff_t pos = -1;
    size_t at = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].first.name == first || all[i].first.name == second) {
            if (pos < 0) {
                pos = all[i].first.pos;
                at = i;
            } else {
                EXPECT_EQ(all[i].first.pos, pos);
            }
        }
    dx_hash_request h = {0, 0, DX_HASH_HALF_MD4, nullptr};
    ASSERT_EQ(ext4fs_dirhash(nullptr, first.data(), int(first.size()), &h), 0);
    EXPECT_EQ(pos, loff_t(h.hash >> 1));
    // The first of the pair reports the shared position as the next entry's.
    EXPECT_EQ(all[at].second, pos);
    // A seek there returns both again, and then what followed them.
    EXPECT_EQ(vfs_llseek(o.f, pos, SEEK_SET), pos);
    std::vector<entry> again;
    ASSERT_EQ(read_entries(o.f, &again), 0);
    ASSERT_EQ(again.size(), all.size() - at);
    std::multiset<std::string> pair_names = {again[0].name, again[1].name};
    EXPECT_EQ(pair_names, (std::multiset<std::string>{first, second}));
    for (size_t i = 2; i < again.size(); i++)
        EXPECT_EQ(again[i].name, all[at + i].first.name);
    iput(dir);
}

namespace {

// A patch of a directory's block on the image, with what the kernel then reports.
struct index_case {
    const char *what;
    std::function<void(dir_volume &, uint64_t root)> edit;
    std::vector<std::string> messages;
    bool large_dir;
};

void set_large_dir(dir_volume &v)
{
    ei::put_le32(v.bytes, ei::SB + 0x60, ei::le32_at(v.bytes, ei::SB + 0x60) | 0x4000);
}

} // namespace

TEST_F(ext4_dirs, malformed_index_roots_fall_back_to_reading_every_block)
{
    const index_case cases[] = {
        {"indirect levels 3", [](dir_volume &v, uint64_t r) { v.bytes[r + 30] = 3; },
         {"htree depth 0x0002 exceedsupported value", "Enable large directory feature to access it",
          "Corrupt directory, running e2fsck is recommended"},
         false},
        {"indirect levels 3 with large_dir",
         [](dir_volume &v, uint64_t r) {
             v.bytes[r + 30] = 3;
             set_large_dir(v);
         },
         {"htree depth 0x0003 exceedsupported value"},
         true},
        {"indirect levels 2 without large_dir", [](dir_volume &v, uint64_t r) { v.bytes[r + 30] = 2; },
         {"htree depth 0x0002 exceedsupported value", "Enable large directory feature to access it"},
         false},
        {"a count above its limit", [](dir_volume &v, uint64_t r) { ei::put_le16(v.bytes, r + 34, 200); },
         {"dx entry: count 200 beyond limit 124"},
         false},
        {"entry 0 points at the root", [](dir_volume &v, uint64_t r) { ei::put_le32(v.bytes, r + 36, 0); },
         {"dx entry: tree cycle block 0 points back to block 0"},
         false},
        {"a wrong root limit", [](dir_volume &v, uint64_t r) { ei::put_le16(v.bytes, r + 32, 100); },
         {"dx entry: limit 100 != root limit 124"},
         false},
        {"hash version 5", [](dir_volume &v, uint64_t r) { v.bytes[r + 28] = 5; }, {"Unrecognised inode hash code 5"},
         false},
        {"hash flags", [](dir_volume &v, uint64_t r) { v.bytes[r + 31] = 1; }, {"Unimplemented hash flags: 0x0001"},
         false},
        // The entries start after info_length bytes of the root's record, so another length
        // finds no root limit where it looks.
        {"info_length 16", [](dir_volume &v, uint64_t r) { v.bytes[r + 29] = 16; }, {"!= root limit 123"}, false},
    };
    for (const index_case &c : cases) {
        SCOPED_TRACE(c.what);
        dir_volume v(1024, 16384, plain1k, 6, 1500, true, [&](dir_volume &vol) {
            uint64_t root = vol.bmap("big", 0) * 1024;
            c.edit(vol, root);
        });
        ASSERT_EQ(v.m.err(), 0);
        inode *dir = v.get("big");
        ASSERT_NE(dir, nullptr);
        test_log::clear();
        {
            open_dir o(v.m, dir);
            ihold(dir);
            ASSERT_EQ(o.err, 0);
            int err = 1;
            auto got = list_all(o.f, 50, &err);
            EXPECT_EQ(err, 0);
            EXPECT_EQ(names_of(got), names_of(v.tree.names["big"]));
        }
        std::string log = test_log::plain();
        for (const std::string &m : c.messages)
            EXPECT_TRUE(has(log, m)) << m << "\n" << log;
        // Without checksums the index is forgotten for the life of the inode.
        EXPECT_FALSE(EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
        EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
        for (size_t i = 0; i < v.tree.names["big"].size(); i += 97) {
            const std::string &n = v.tree.names["big"][i];
            u32 ino = 0;
            EXPECT_EQ(find_result(dir, n, &ino), 0) << i;
            EXPECT_EQ(ino, ei::inode_of(v.image, "/big/" + n)) << i;
        }
        EXPECT_FALSE(has(test_log::plain(), "EXT4-fs error")) << test_log::plain();
        iput(dir);
    }
}

// ---- Lookups ------------------------------------------------------------------------------------

TEST_F(ext4_dirs, dotdot_reads_block_0_only_and_searches_start_at_the_last_block_found)
{
    // No index: the linear search.
    dir_volume v(1024, 16384, "-t ext4 -b 1024 -N 4096 -O ^metadata_csum,^dir_index,^has_journal", 7, 400, false);
    inode *dir = v.get("big");
    ASSERT_NE(dir, nullptr);
    unsigned nblocks = unsigned(dir->i_size / 1024);
    ASSERT_GT(nblocks, 20u);
    // Which block holds which name, from the image's own bytes.
    std::map<std::string, unsigned> block_of;
    for (unsigned b = 0; b < nblocks; b++) {
        uint64_t base = v.bmap("big", b) * 1024;
        for (unsigned off = 0; off < 1024;) {
            unsigned rl = ei::le16_at(v.bytes, base + off + 4);
            unsigned nl = v.bytes[base + off + 6];
            if (ei::le32_at(v.bytes, base + off))
                block_of[std::string(reinterpret_cast<const char *>(&v.bytes[base + off + 8]), nl)] = b;
            if (rl == 0 || rl == 65535)
                rl = 1024;
            off += rl;
        }
    }
    // ".." on a fresh inode: one read of one block.
    size_t before = v.disk->md->seen.size();
    u32 ino = 0;
    EXPECT_EQ(find_result(dir, "..", &ino), 0);
    EXPECT_EQ(ino, 2u);
    EXPECT_EQ(v.disk->md->seen.size() - before, 1u);
    EXPECT_EQ(EXT4_I(dir)->i_dir_start_lookup, 0u);
    // A name in a late block, then one in an early block: found by wrapping around.
    std::string late, early;
    for (auto &[n, b] : block_of) {
        if (b == nblocks - 3 && late.empty())
            late = n;
        if (b == 2 && early.empty())
            early = n;
    }
    ASSERT_FALSE(late.empty());
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(find_result(dir, late), 0);
    EXPECT_EQ(EXT4_I(dir)->i_dir_start_lookup, nblocks - 3);
    EXPECT_EQ(find_result(dir, early), 0);
    EXPECT_EQ(EXT4_I(dir)->i_dir_start_lookup, 2u);
    EXPECT_EQ(find_result(dir, "no such name"), 1);
    EXPECT_EQ(EXT4_I(dir)->i_dir_start_lookup, 2u);
    EXPECT_EQ(find_result(dir, std::string(256, 'n')), 1);
    iput(dir);
}

TEST_F(ext4_dirs, lookups_parents_and_emptiness_on_an_indexed_volume)
{
    dir_volume v(4096, 16384, csum4k, 8, 600);
    inode *big = v.get("big");
    inode *d = v.get("a/b/c/d");
    ASSERT_NE(big, nullptr);
    ASSERT_NE(d, nullptr);
    for (size_t i = 0; i < v.tree.names["big"].size(); i += 37) {
        const std::string &n = v.tree.names["big"][i];
        u32 ino = 0;
        EXPECT_EQ(find_result(big, n, &ino), 0);
        EXPECT_EQ(ino, ei::inode_of(v.image, "/big/" + n));
    }
    EXPECT_EQ(find_result(big, "no such name"), 1);
    // The parent of d is c.
    dentry *dd = d_obtain_alias(d);
    ASSERT_FALSE(IS_ERR(dd));
    dentry *parent = ext4_get_parent(dd);
    ASSERT_FALSE(IS_ERR(parent)) << PTR_ERR(parent);
    EXPECT_EQ(d_inode(parent)->i_ino, ei::inode_of(v.image, "/a/b/c"));
    dput(parent);
    dput(dd);
    // Emptiness: a directory with only "." and ".." (made by mke2fs for lost+found, whose
    // blocks beyond the first are empty records), and ones with names.
    inode *lf = v.get("lost+found");
    ASSERT_NE(lf, nullptr);
    EXPECT_TRUE(ext4_empty_dir(lf));
    EXPECT_FALSE(ext4_empty_dir(big));
    inode *c = v.get("a/b/c");
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(ext4_empty_dir(c));
    iput(c);
    iput(lf);
    iput(big);
}

// ---- Symbolic links -----------------------------------------------------------------------------

TEST_F(ext4_dirs, links_of_59_bytes_are_fast_of_60_slow_and_a_walk_without_sleeping_is_refused)
{
    for (unsigned block : {1024u, 4096u}) {
        SCOPED_TRACE(block);
        std::string t59(59, 'f'), t60(60, 's');
        dir_volume v(block, 8192, block == 4096 ? csum4k : plain1k, 9, 10, false, nullptr, [&](const std::string &src) {
            EXPECT_EQ(symlink(t59.c_str(), (src + "/l59").c_str()), 0);
            EXPECT_EQ(symlink(t60.c_str(), (src + "/l60").c_str()), 0);
        });
        ASSERT_EQ(v.m.err(), 0);
        inode *fast = v.get("l59");
        inode *slow = v.get("l60");
        ASSERT_NE(fast, nullptr);
        ASSERT_NE(slow, nullptr);
        EXPECT_EQ(fast->i_op, &ext4_fast_symlink_inode_operations);
        EXPECT_EQ(slow->i_op, &ext4_symlink_inode_operations);
        DEFINE_DELAYED_CALL(done);
        EXPECT_EQ(fast->i_op->get_link(nullptr, fast, &done), std::string(t59));
        do_delayed_call(&done);
        // Block 0 of the slow link is not in memory yet: a walk that may not sleep is sent back.
        EXPECT_EQ(PTR_ERR(ext4_get_link(nullptr, slow, &done)), -ECHILD);
        dentry *sd = d_obtain_alias(slow);
        ASSERT_FALSE(IS_ERR(sd));
        ihold(slow);
        set_delayed_call(&done, nullptr, nullptr);
        const char *text = ext4_get_link(sd, slow, &done);
        ASSERT_FALSE(IS_ERR(text));
        EXPECT_EQ(std::string(text), t60);
        do_delayed_call(&done);
        // The block and its mapping are cached now: a walk that may not sleep reads the link.
        set_delayed_call(&done, nullptr, nullptr);
        text = ext4_get_link(nullptr, slow, &done);
        ASSERT_FALSE(IS_ERR(text)) << PTR_ERR(text);
        EXPECT_EQ(std::string(text), t60);
        EXPECT_NE(done.fn, nullptr);
        do_delayed_call(&done);
        // Once the mapping is forgotten the walk is sent back again.
        ext4_es_remove_extent(slow, 0, EXT_MAX_BLOCKS);
        set_delayed_call(&done, nullptr, nullptr);
        EXPECT_EQ(PTR_ERR(ext4_get_link(nullptr, slow, &done)), -ECHILD);
        EXPECT_EQ(done.fn, nullptr);
        dput(sd);
        iput(fast);
        iput(slow);
    }
}

namespace {

// The entries of one block of a directory on the image: offset, inode, rec_len, name.
struct raw_entry {
    unsigned off, ino, rec_len;
    std::string name;
};

std::vector<raw_entry> raw_entries(const std::vector<uint8_t> &img, uint64_t base, unsigned block)
{
    std::vector<raw_entry> v;
    for (unsigned off = 0; off + 8 <= block;) {
        unsigned rl = ei::le16_at(img, base + off + 4);
        if (rl == 0 || rl == 65535)
            rl = block;
        unsigned nl = img[base + off + 6];
        v.push_back({off, ei::le32_at(img, base + off), rl,
                     std::string(reinterpret_cast<const char *>(&img[base + off + 8]), nl)});
        if (rl < 12)
            break;
        off += rl;
    }
    return v;
}

struct bad_case {
    const char *what;
    bool checksums;
    // Edits block 1 of "big" at base; the names that the listing then misses.
    std::function<void(std::vector<uint8_t> &, uint64_t base, const std::vector<raw_entry> &,
                       std::set<std::string> *missing, std::string *looked_up)>
        edit;
    const char *message;
    long lookup; // of the name the edit picked
    int inject;  // a read error of block 1 instead of an edit
};

} // namespace

TEST_F(ext4_dirs, patched_directory_blocks_end_listings_and_lookups_with_their_errors)
{
    const char *linear_csum = "-t ext4 -b 4096 -N 4096 -O 64bit,metadata_csum,^dir_index,flex_bg,^has_journal";
    const char *linear_plain = "-t ext4 -b 1024 -N 4096 -O ^metadata_csum,^dir_index,^has_journal";
    // Everything from entry k of the block on is not listed.
    auto rest = [](const std::vector<raw_entry> &es, size_t k, std::set<std::string> *missing) {
        for (size_t i = k; i < es.size(); i++)
            if (es[i].ino)
                missing->insert(es[i].name);
    };
    const bad_case cases[] = {
        {"rec_len past the block end", false,
         [&](std::vector<uint8_t> &img, uint64_t base, const std::vector<raw_entry> &es, std::set<std::string> *miss,
             std::string *name) {
             const raw_entry &e = es[2];
             ei::put_le16(img, base + e.off + 4, u16(1024 - e.off + 8));
             rest(es, 2, miss);
             *name = e.name;
         },
         "bad entry in directory: directory entry overrun", -EFSCORRUPTED, 0},
        {"name_len beyond rec_len", false,
         [&](std::vector<uint8_t> &img, uint64_t base, const std::vector<raw_entry> &es, std::set<std::string> *miss,
             std::string *name) {
             size_t k = 1;
             while (k + 1 < es.size() && !(es[k].ino && es[k].rec_len <= 262))
                 k++;
             const raw_entry &e = es[k];
             img[base + e.off + 6] = u8(e.rec_len - 8 + 1);
             rest(es, k, miss);
             // The longer name is not the one stored: the old one is no longer found.
             *name = e.name;
         },
         "bad entry in directory: rec_len is too small for name_len", 1, 0},
        {"an inode number past the count", false,
         [&](std::vector<uint8_t> &img, uint64_t base, const std::vector<raw_entry> &es, std::set<std::string> *miss,
             std::string *name) {
             const raw_entry &e = es[1];
             ei::put_le32(img, base + e.off, 0x7FFFFFF0u);
             rest(es, 1, miss);
             *name = e.name;
         },
         "bad entry in directory: inode out of bounds", -EFSCORRUPTED, 0},
        {"a wrong leaf checksum", true,
         [&](std::vector<uint8_t> &img, uint64_t base, const std::vector<raw_entry> &es, std::set<std::string> *miss,
             std::string *name) {
             img[base + 4096 - 1] ^= 0x5A;
             rest(es, 0, miss);
             *name = es[1].name;
         },
         "directory fails checksum at offset 4096", -EFSBADCRC, 0},
        {"a block that cannot be read", true, nullptr, nullptr, -EIO, 1},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned block = c.checksums ? 4096 : 1024;
        std::set<std::string> missing;
        std::string name;
        uint64_t phys = 0;
        dir_volume v(block, 16384, c.checksums ? linear_csum : linear_plain, 10, 400, false, [&](dir_volume &vol) {
            // A read error hits block 0 (a page of its own, where the readahead starts too).
            phys = vol.bmap("big", c.inject ? 0 : 1);
            uint64_t base = phys * block;
            std::vector<raw_entry> es = raw_entries(vol.bytes, base, block);
            if (c.edit)
                c.edit(vol.bytes, base, es, &missing, &name);
            else
                name = es[1].name;
        });
        ASSERT_EQ(v.m.err(), 0);
        ASSERT_FALSE(name.empty());
        inode *dir = v.get("big");
        ASSERT_NE(dir, nullptr);
        ASSERT_FALSE(EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
        if (c.inject)
            v.disk->md->inject.push_back({phys * (block / 512), BLK_STS_IOERR});
        test_log::clear();
        {
            open_dir o(v.m, dir);
            ihold(dir);
            ASSERT_EQ(o.err, 0);
            int err = 1;
            auto got = list_all(o.f, 64, &err);
            if (c.inject) {
                EXPECT_EQ(err, -EIO);
            } else {
                EXPECT_EQ(err, 0);
                std::multiset<std::string> want;
                for (const std::string &n : v.tree.names["big"])
                    if (!missing.count(n))
                        want.insert(n);
                EXPECT_EQ(names_of(got), want);
                EXPECT_EQ(occurrences(test_log::plain(), c.message), 1u) << test_log::plain();
            }
        }
        if (c.inject)
            v.disk->md->inject.push_back({phys * (block / 512), BLK_STS_IOERR});
        EXPECT_EQ(find_result(dir, name), c.lookup);
        // ".." in block 0 is still found.
        if (!c.inject)
            EXPECT_EQ(find_result(dir, ".."), 0);
        iput(dir);
    }
}

TEST_F(ext4_dirs, a_slow_link_whose_size_exceeds_the_block_is_cut_at_block_size_minus_1)
{
    std::string target(100, 't');
    uint64_t data = 0;
    dir_volume v(1024, 8192, "-t ext4 -b 1024 -O ^metadata_csum,^has_journal", 11, 10, false,
                 [&](dir_volume &vol) {
                     unsigned ino = vol.ino("long");
                     ei::volume_facts f = ei::dumpe2fs(vol.image);
                     uint64_t slot = ei::inode_slot(f, ino);
                     // Size 5000, and the block's bytes after the target no longer zero.
                     ei::put_le32(vol.bytes, slot + 4, 5000);
                     data = vol.bmap("long", 0) * 1024;
                     for (unsigned i = 100; i < 1024; i++)
                         vol.bytes[data + i] = 'x';
                 },
                 [&](const std::string &src) { EXPECT_EQ(symlink(target.c_str(), (src + "/long").c_str()), 0); });
    ASSERT_EQ(v.m.err(), 0);
    inode *l = v.get("long");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->i_size, 5000);
    dentry *d = d_obtain_alias(l);
    ASSERT_FALSE(IS_ERR(d));
    DEFINE_DELAYED_CALL(done);
    const char *text = ext4_get_link(d, l, &done);
    ASSERT_FALSE(IS_ERR(text)) << PTR_ERR(text);
    EXPECT_EQ(std::strlen(text), 1023u);
    EXPECT_EQ(std::string(text, 100), target);
    do_delayed_call(&done);
    dput(d);
}
