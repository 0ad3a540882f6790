// ext4 extended attributes and access-control lists on the console: an SD card of two volumes
// made by mke2fs -d (4 KiB blocks, 256-byte inodes, a journal and EA inodes; 1 KiB blocks, a
// journal and 128-byte inodes, where every attribute lives in a block), with attributes of names and values
// from the run's seed set before the boot by debugfs "ea_set" (short values, and values of 1 to
// 4 KiB).  user/tests/ext4_xattr.cpp as /init lists and reads them, sets, replaces and removes
// attributes of several sizes, sets the same two on thirty files, sets ACLs on a directory and
// makes a file and a directory in it, chmods the file.  After the power-off e2fsck -fn finds
// both volumes clean, debugfs "ea_list" and "ea_get" of every file equal the test's model, and
// the ACL attributes, read from the inode and attribute block bytes by the test itself, decode
// to the lists set and inherited.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/fnv1a.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// The bytes of value number k of the run with this seed (the program's pattern).
std::vector<uint8_t> pattern(size_t n, unsigned seed, unsigned k)
{
    std::vector<uint8_t> b(n);
    uint32_t x = (seed + k) * 2246822519u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = uint8_t((x >> 16) | 1);
    }
    return b;
}

using attrs = std::map<std::string, std::vector<uint8_t>>;

struct card_volume {
    const char *part;
    std::string dir, src, image;
    unsigned block;
    bool ea_inode;
    std::map<std::string, attrs> files; // path (without the leading '/') → user-visible attributes
};

constexpr const char *pre_files[] = {"pre0", "pre1", "pre2", "pre3"};

// The attributes set before the boot: on pre0 and pre1 short values (in the inode where it has
// room), on pre2 and pre3 values of 1 to 4 KiB (at most what a 1 KiB block holds on p2), and a
// "trusted." and a "gnu." one on pre1.
void preset(card_volume &v, unsigned seed)
{
    std::string cmds;
    unsigned k = 1000;
    for (unsigned f = 0; f < 4; f++) {
        unsigned count = f < 2 ? 2 : 1;
        for (unsigned j = 0; j < count; j++) {
            std::string name = "user.s" + std::to_string(seed % 1000) + "_" + std::to_string(f) + std::to_string(j);
            size_t len = f < 2 ? 4 + (seed + 7 * f + 3 * j) % 24
                               : (v.block >= 4096 ? 1024 + (seed * 13 + f) % 3000 : 300 + (seed * 13 + f) % 600);
            std::vector<uint8_t> value = pattern(len, seed, k++);
            std::string vf = v.dir + "/" + v.part + "-v" + std::to_string(f) + std::to_string(j);
            EXPECT_TRUE(ei::write_file(vf, 0, value.data(), value.size()));
            cmds += "ea_set -f " + vf + " /" + pre_files[f] + " " + name + "\n";
            v.files[pre_files[f]][name] = value;
        }
    }
    for (const char *name : {"trusted.t1", "gnu.g1"}) {
        std::vector<uint8_t> value = pattern(9, seed, k++);
        std::string vf = v.dir + "/" + v.part + "-" + name;
        EXPECT_TRUE(ei::write_file(vf, 0, value.data(), value.size()));
        cmds += "ea_set -f " + vf + " /pre1 " + name + "\n";
        v.files["pre1"][name] = value;
    }
    std::string cf = v.dir + "/" + v.part + "-cmds";
    EXPECT_TRUE(ei::write_file(cf, 0, cmds.data(), cmds.size()));
    std::string out = ei::command_output("debugfs -w -f " + cf + " " + v.image + " 2>&1");
    EXPECT_EQ(out.find("ea_set:"), std::string::npos) << out;
}

card_volume make(const std::string &dir, const char *part, unsigned block, unsigned size_kib, const char *options,
                 unsigned seed)
{
    card_volume v;
    v.part = part;
    v.dir = dir;
    v.block = block;
    v.ea_inode = strstr(options, "ea_inode") != nullptr;
    v.src = dir + "/src-" + part;
    ei::command_output("mkdir -p " + v.src);
    for (const char *f : {"pre0", "pre1", "pre2", "pre3", "big0", "big1"}) {
        std::string text = std::string(f) + " of " + part + "\n";
        EXPECT_TRUE(ei::write_file(v.src + "/" + f, 0, text.data(), text.size()));
    }
    v.image = ei::make_volume(dir + "/" + part + ".img", size_kib, options, v.src);
    EXPECT_NE(v.image, "");
    preset(v, seed);
    EXPECT_TRUE(ei::e2fsck_clean(v.image)) << ei::command_output("e2fsck -fn " + v.image + " 2>&1");
    return v;
}

std::string line_of(const char *part, const std::string &rest) { return std::string("ext4x: ") + part + " " + rest + "\r\n"; }

// The names of a list line, sorted.
std::vector<std::string> listed(const result &r, const char *part, const std::string &file)
{
    std::string key = std::string("ext4x: ") + part + " list " + file + " ";
    size_t p = r.out.find(key);
    if (p == std::string::npos)
        return {"(missing)"};
    size_t e = r.out.find("\r\n", p);
    std::string names = r.out.substr(p + key.size(), e - p - key.size());
    std::vector<std::string> v;
    size_t s = 0;
    while (s < names.size()) {
        size_t c = names.find(',', s);
        if (c == std::string::npos)
            c = names.size();
        v.push_back(names.substr(s, c - s));
        s = c + 1;
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> names_of(const attrs &a)
{
    std::vector<std::string> v;
    for (const auto &[n, val] : a)
        v.push_back(n);
    return v;
}

void expect_get_lines(const result &r, const card_volume &v, const std::string &file)
{
    for (const auto &[name, value] : v.files.at(file)) {
        std::string l = line_of(v.part, "get " + file + " " + name + " " + std::to_string(value.size()) + " " +
                                            hex8(fnv1a(value.data(), value.size())) + " size " +
                                            std::to_string(value.size()));
        EXPECT_TRUE(has(r.out, l)) << l << r.out;
    }
}

// ---- The volume afterwards ----------------------------------------------------------------------

// debugfs "ea_list" names and sizes, and "ea_get" bytes, of every modelled file.
void expect_debugfs_attrs(const card_volume &v, const std::string &image)
{
    for (const auto &[file, want] : v.files) {
        std::string out = ei::command_output("debugfs -R 'ea_list /" + file + "' " + image + " 2>/dev/null");
        std::map<std::string, size_t> seen;
        size_t p = 0;
        while ((p = out.find("\n  ", p)) != std::string::npos) {
            p += 3;
            size_t sp = out.find(" (", p);
            size_t close = out.find(')', sp);
            if (sp == std::string::npos || close == std::string::npos)
                break;
            std::string name = out.substr(p, sp - p);
            if (name.rfind("system.posix_acl", 0) != 0)
                seen[name] = strtoul(out.c_str() + sp + 2, nullptr, 10);
        }
        std::map<std::string, size_t> model;
        for (const auto &[name, value] : want)
            model[name] = value.size();
        EXPECT_EQ(seen, model) << v.part << " " << file << "\n" << out;
        for (const auto &[name, value] : want) {
            std::string of = image + ".ea";
            unlink(of.c_str());
            ei::command_output("debugfs -R 'ea_get -f " + of + " /" + file + " " + name + "' " + image + " 2>&1");
            EXPECT_TRUE(ei::read_file(of) == value) << v.part << " " << file << " " << name;
        }
    }
}

// One attribute entry as stored.
struct raw_entry {
    unsigned index;
    std::string name;
    std::vector<uint8_t> value;
    uint32_t inum;
};

// The entries of a list starting at `first` inside `area`, values at base + offset.
void parse_entries(const std::vector<uint8_t> &area, size_t first, size_t base, std::vector<raw_entry> *out)
{
    size_t p = first;
    while (p + 16 <= area.size() && ei::le32_at(area, p) != 0) {
        raw_entry e;
        unsigned name_len = area[p];
        e.index = area[p + 1];
        unsigned offs = ei::le16_at(area, p + 2);
        e.inum = ei::le32_at(area, p + 4);
        uint32_t size = ei::le32_at(area, p + 8);
        if (p + 16 + name_len > area.size())
            break;
        e.name.assign(reinterpret_cast<const char *>(area.data() + p + 16), name_len);
        if (!e.inum && base + offs + size <= area.size())
            e.value.assign(area.begin() + long(base + offs), area.begin() + long(base + offs + size));
        out->push_back(e);
        p += (16 + name_len + 3) & ~3u;
    }
}

// Every attribute entry of an inode: the in-inode list, then the block's.
std::vector<raw_entry> raw_attrs(const std::string &image, const ei::volume_facts &f, unsigned ino)
{
    std::vector<raw_entry> v;
    std::vector<uint8_t> slot = ei::read_file(image, ei::inode_slot(f, ino), f.inode_size);
    if (slot.size() < 128)
        return v;
    if (f.inode_size > 128) {
        unsigned extra = ei::le16_at(slot, 128);
        size_t at = 128 + extra;
        if (at + 4 <= slot.size() && ei::le32_at(slot, at) == 0xEA020000u)
            parse_entries(slot, at + 4, at + 4, &v);
    }
    uint64_t blk = ei::le32_at(slot, 0x68) | uint64_t(ei::le16_at(slot, 0x76)) << 32;
    if (blk) {
        std::vector<uint8_t> b = ei::read_file(image, blk * f.block_size, f.block_size);
        if (b.size() == f.block_size && ei::le32_at(b, 0) == 0xEA020000u)
            parse_entries(b, 32, 0, &v);
    }
    return v;
}

struct acl_entry {
    unsigned tag, perm;
    uint32_t id;
    bool operator==(const acl_entry &o) const { return tag == o.tag && perm == o.perm && id == o.id; }
};
constexpr unsigned USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20;
constexpr uint32_t NONE = 0xffffffffu;

std::string show(const std::vector<acl_entry> &acl)
{
    std::string s;
    for (const acl_entry &e : acl)
        s += " " + std::to_string(e.tag) + ":" + std::to_string(e.perm) + ":" + std::to_string(int64_t(int32_t(e.id)));
    return s;
}

// The stored list: version 1, 4-byte entries for the four id-less tags, 8-byte ones with an id.
bool decode_stored(const std::vector<uint8_t> &v, std::vector<acl_entry> *out)
{
    if (v.size() < 4 || ei::le32_at(v, 0) != 1)
        return false;
    size_t p = 4;
    while (p < v.size()) {
        if (p + 4 > v.size())
            return false;
        acl_entry e = {ei::le16_at(v, p), ei::le16_at(v, p + 2), NONE};
        if (e.tag == USER || e.tag == GROUP) {
            if (p + 8 > v.size())
                return false;
            e.id = ei::le32_at(v, p + 4);
            p += 8;
        } else if (e.tag == USER_OBJ || e.tag == GROUP_OBJ || e.tag == MASK || e.tag == OTHER) {
            p += 4;
        } else {
            return false;
        }
        out->push_back(e);
    }
    return true;
}

// The system-call form /init prints: version 2 and 8-byte entries, as hexadecimal bytes.
std::string syscall_hex(const std::vector<acl_entry> &acl)
{
    std::string s = "02000000";
    char b[24];
    for (const acl_entry &e : acl) {
        snprintf(b, sizeof b, "%02x%02x%02x%02x", e.tag & 0xff, e.tag >> 8, e.perm & 0xff, e.perm >> 8);
        s += b;
        for (int k = 0; k < 4; k++) {
            snprintf(b, sizeof b, "%02x", (e.id >> (8 * k)) & 0xff);
            s += b;
        }
    }
    return s;
}

// A new inode's list from its directory's default list and the mode it is made with: the
// owner, other and mask (or, without a mask, the owning group) entries are cut to the mode's
// bits, and the mode to theirs.
std::vector<acl_entry> inherit(std::vector<acl_entry> acl, unsigned *mode)
{
    unsigned m = *mode;
    acl_entry *group = nullptr, *mask = nullptr;
    for (acl_entry &e : acl) {
        if (e.tag == USER_OBJ) {
            e.perm &= (m >> 6) & 7;
            m = (m & ~0700u) | (e.perm << 6);
        } else if (e.tag == OTHER) {
            e.perm &= m & 7;
            m = (m & ~07u) | e.perm;
        } else if (e.tag == GROUP_OBJ) {
            group = &e;
        } else if (e.tag == MASK) {
            mask = &e;
        }
    }
    acl_entry *g = mask ? mask : group;
    g->perm &= (m >> 3) & 7;
    m = (m & ~070u) | (g->perm << 3);
    *mode = m;
    return acl;
}

// A chmod of a file with a list: owner, mask (or owning group) and other take the mode's bits.
std::vector<acl_entry> chmod_acl(std::vector<acl_entry> acl, unsigned mode)
{
    bool has_mask = std::any_of(acl.begin(), acl.end(), [](const acl_entry &e) { return e.tag == MASK; });
    for (acl_entry &e : acl) {
        if (e.tag == USER_OBJ)
            e.perm = (mode >> 6) & 7;
        else if (e.tag == OTHER)
            e.perm = mode & 7;
        else if (e.tag == (has_mask ? MASK : GROUP_OBJ))
            e.perm = (mode >> 3) & 7;
    }
    return acl;
}

struct acl_model {
    std::string file;
    int type; // 2 access, 3 default
    std::vector<acl_entry> acl;
    unsigned mode;
};

std::string octal(unsigned m)
{
    char b[16];
    snprintf(b, sizeof b, "%o", m);
    return b;
}

} // namespace

TEST(ext4_xattr, attributes_and_acls_on_both_card_volumes)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    card_volume p1 = make(dir, "p1", 4096, 32768, "-t ext4 -b 4096 -I 256 -O ea_inode,metadata_csum,64bit", seed);
    card_volume p2 = make(dir, "p2", 1024, 16384, "-t ext4 -b 1024 -I 128 -O ^metadata_csum,^64bit", seed + 1);
    ASSERT_NE(p1.image, "");
    ASSERT_NE(p2.image, "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1.image, p2.image});
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_xattr.cpio", "--cmdline",
                     "panic=-1 xattrseed=" + std::to_string(seed), "--max-instructions", "30000000000", "--sd", disk});
    ASSERT_FALSE(has(r.out, "ext4x: no /dev/mmcblk0p2")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4x: p1 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4x: p2 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4x: done\r\n")) << r.out;

    std::map<std::string, std::vector<acl_model>> acls;
    for (card_volume *v : {&p1, &p2}) {
        SCOPED_TRACE(v->part);
        // What debugfs set, listed and read back exactly.
        for (const char *f : pre_files) {
            EXPECT_EQ(listed(r, v->part, f), names_of(v->files[f])) << f;
            expect_get_lines(r, *v, f);
        }
        // The sizes: with EA inodes every one is stored; in 1 KiB blocks without them the three
        // largest find no room.
        const size_t sizes[] = {1, 60, 500, 3000, 4041};
        for (unsigned f = 0; f < 2; f++) {
            std::string file = f ? "big1" : "big0";
            for (unsigned s = 0; s < 5; s++) {
                std::string name = "user.s" + std::to_string(sizes[s]);
                bool fits = v->ea_inode || sizes[s] <= 500;
                std::string l = line_of(v->part, "set " + file + " " + name + " " + std::to_string(sizes[s]) + " " +
                                                     (fits ? "0" : "-28"));
                EXPECT_TRUE(has(r.out, l)) << l << r.out;
                if (fits)
                    v->files[file][name] = pattern(sizes[s], seed, f * 10 + s);
            }
            std::string l = line_of(v->part, "set " + file + " user.huge 65536 " + (v->ea_inode ? "0" : "-28"));
            EXPECT_TRUE(has(r.out, l)) << l << r.out;
            if (v->ea_inode)
                v->files[file]["user.huge"] = pattern(65536, seed, 99);
        }
        EXPECT_TRUE(has(r.out, line_of(v->part, "set big0 user.s60 70 0"))) << r.out;
        v->files["big0"]["user.s60"] = pattern(70, seed, 50);
        std::string l = line_of(v->part, std::string("set big0 user.s500 2000 ") + (v->ea_inode ? "0" : "-28"));
        EXPECT_TRUE(has(r.out, l)) << l << r.out;
        if (v->ea_inode)
            v->files["big0"]["user.s500"] = pattern(2000, seed, 51);
        EXPECT_TRUE(has(r.out, line_of(v->part, "remove big1 user.s500 0"))) << r.out;
        v->files["big1"].erase("user.s500");
        EXPECT_TRUE(has(r.out, line_of(v->part, "remove big1 user.nothere -61"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "set big0 user.s1 1 -17"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "set big0 user.new 5 -61"))) << r.out;
        for (const char *f : {"big0", "big1"}) {
            EXPECT_EQ(listed(r, v->part, f), names_of(v->files[f])) << f;
            expect_get_lines(r, *v, f);
        }
        for (unsigned i = 0; i < 30; i++) {
            char file[16];
            snprintf(file, sizeof file, "sh%02u", i);
            EXPECT_TRUE(has(r.out, line_of(v->part, std::string("shared ") + file + " 0 0"))) << file << r.out;
            v->files[file]["user.a"] = pattern(20, seed, 60);
            v->files[file]["user.b"] = pattern(200, seed, 61);
        }
        expect_get_lines(r, *v, "sh29");
        EXPECT_TRUE(has(r.out, line_of(v->part, "bad 65537 -7"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "bad empty -22"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "bad prefix -95"))) << r.out;

        // The lists.
        EXPECT_TRUE(has(r.out, line_of(v->part, "mkdir acld 0"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "set acld access 0"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "set acld default 0"))) << r.out;
        std::vector<acl_entry> access = {{USER_OBJ, 7, NONE}, {USER, 7, 1001}, {USER, 4, 1002}, {GROUP_OBJ, 5, NONE},
                                         {GROUP, 6, 2001},    {MASK, 7, NONE}, {OTHER, 5, NONE}};
        std::vector<acl_entry> def = {{USER_OBJ, 7, NONE}, {USER, 6, 1003}, {GROUP_OBJ, 5, NONE}, {MASK, 7, NONE},
                                      {OTHER, 4, NONE}};
        unsigned child_mode = 0666, sub_mode = 0777;
        std::vector<acl_entry> child = inherit(def, &child_mode), sub = inherit(def, &sub_mode);
        std::vector<acl_entry> child_after = chmod_acl(child, 0640);
        auto acl_line = [&](const std::string &file, const char *name, const std::vector<acl_entry> &acl, unsigned mode) {
            std::string l = line_of(v->part, "acl " + file + " " + name + " " + syscall_hex(acl) + " mode " + octal(mode));
            EXPECT_TRUE(has(r.out, l)) << l << r.out;
        };
        acl_line("acld", "system.posix_acl_access", access, 0775);
        acl_line("acld", "system.posix_acl_default", def, 0775);
        EXPECT_TRUE(has(r.out, line_of(v->part, "create acld/child 0"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "mkdir acld/sub 0"))) << r.out;
        acl_line("acld/sub", "system.posix_acl_access", sub, sub_mode);
        acl_line("acld/sub", "system.posix_acl_default", def, sub_mode);
        l = line_of(v->part, "acl acld/child system.posix_acl_default -61 mode " + octal(child_mode));
        EXPECT_TRUE(has(r.out, l)) << l << r.out;
        acl_line("acld/child", "system.posix_acl_access", child, child_mode);
        EXPECT_TRUE(has(r.out, line_of(v->part, "chmod acld/child 0"))) << r.out;
        acl_line("acld/child", "system.posix_acl_access", child_after, 0640);
        EXPECT_TRUE(has(r.out, line_of(v->part, "set plain access 0"))) << r.out;
        EXPECT_TRUE(has(r.out, line_of(v->part, "acl plain system.posix_acl_access -61 mode 644"))) << r.out;
        EXPECT_EQ(listed(r, v->part, "acld"),
                  (std::vector<std::string>{"system.posix_acl_access", "system.posix_acl_default"}));
        v->files["plain"];
        acls[v->part] = {{"acld", 2, access, 0775},          {"acld", 3, def, 0775},
                         {"acld/sub", 2, sub, sub_mode},     {"acld/sub", 3, def, sub_mode},
                         {"acld/child", 2, child_after, 0640}};
        EXPECT_TRUE(has(r.out, line_of(v->part, "umount 0"))) << r.out;
    }

    std::string v1 = dir + "/out1.img", v2 = dir + "/out2.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], 32768ull * 1024, v1));
    ASSERT_TRUE(ei::extract_partition(disk, starts[1], 16384ull * 1024, v2));
    for (auto [v, image] : {std::pair{&p1, v1}, std::pair{&p2, v2}}) {
        SCOPED_TRACE(v->part);
        EXPECT_TRUE(ei::e2fsck_clean(image)) << ei::command_output("e2fsck -fn " + image + " 2>&1");
        expect_debugfs_attrs(*v, image);
        // The thirty files share one attribute block (of both values on p2, of the 200-byte one
        // on p1, whose inodes hold the 20-byte one).
        std::string s0 = ei::command_output("debugfs -R 'stat /sh00' " + image + " 2>/dev/null");
        std::string s29 = ei::command_output("debugfs -R 'stat /sh29' " + image + " 2>/dev/null");
        EXPECT_NE(ei::field(s0, "File ACL"), "0") << s0;
        EXPECT_EQ(ei::field(s0, "File ACL"), ei::field(s29, "File ACL")) << s0 << s29;
        // The lists as stored, read from the inode and block bytes.
        ei::volume_facts f = ei::dumpe2fs(image);
        ASSERT_TRUE(f.ok);
        for (const acl_model &m : acls[v->part]) {
            unsigned ino = ei::inode_of(image, "/" + m.file);
            ASSERT_NE(ino, 0u) << m.file;
            EXPECT_EQ(ei::debugfs_stat(image, ino).mode, m.mode) << m.file;
            const raw_entry *found = nullptr;
            std::vector<raw_entry> raw = raw_attrs(image, f, ino);
            for (const raw_entry &e : raw)
                if (e.index == unsigned(m.type) && e.name.empty())
                    found = &e;
            ASSERT_NE(found, nullptr) << m.file << " " << m.type;
            std::vector<acl_entry> got;
            EXPECT_TRUE(decode_stored(found->value, &got)) << m.file;
            EXPECT_EQ(got, m.acl) << m.file << " " << m.type << ":" << show(got) << " /" << show(m.acl);
            size_t n = m.acl.size();
            EXPECT_EQ(found->value.size(), n <= 4 ? 4 + 4 * n : 8 * n - 12) << m.file;
        }
        // The 65536-byte value of big0 and big1 lives in one EA inode (e2fsck checked its
        // reference count of 2).
        if (v->ea_inode) {
            uint32_t inum[2] = {0, 0};
            for (unsigned k = 0; k < 2; k++)
                for (const raw_entry &e : raw_attrs(image, f, ei::inode_of(image, k ? "/big1" : "/big0")))
                    if (e.index == 1 && e.name == "huge")
                        inum[k] = e.inum;
            EXPECT_NE(inum[0], 0u);
            EXPECT_EQ(inum[0], inum[1]);
        }
        // The list equal to the mode bits left no attribute.
        unsigned plain = ei::inode_of(image, "/plain");
        for (const raw_entry &e : raw_attrs(image, f, plain))
            EXPECT_FALSE(e.index == 2 || e.index == 3) << "plain";
        EXPECT_EQ(ei::debugfs_stat(image, plain).mode, 0644u);
    }
}
