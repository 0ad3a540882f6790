// ext4 inline data on the console: an SD card of four volumes made by mke2fs with inline_data
// and 256-byte inodes.  p1 (4 KiB blocks, hashed directories, a journal) and p2 (1 KiB blocks,
// linear directories, a journal) come from trees the test writes with the run's seed: files of
// 0, 1, 59, 60, 61 and 150 bytes (past the 128 bytes such an inode holds, so in a block),
// directories of 2, 5 and 40 names, a link of 60 to 119 bytes.  debugfs "stat" confirms which
// of them mke2fs stored inline before the boot.  user/tests/ext4_inline.cpp as /init reads and
// lists all of it, then appends, truncates, creates, grows a directory into the attribute and
// fills another until it leaves the inode, deletes, renames and removes, and reads everything
// back.  The test's model of each tree gives every name, content and size the program prints;
// the listing order is debugfs's "ls" order for linear directories (so "." and ".." first) and
// the order of debugfs's "dx_hash" pairs for hashed ones.  After the power-off e2fsck -fn finds
// both volumes clean and debugfs "stat", "ls" and "dump" agree with the model: inline data where
// it stays inline (with the inline size), extents where it was converted.  p3 holds patched
// inodes (a directory record past its area, an inode flagged inline and extents, an inline
// inode without its attribute), refused with the entry and inode checks' reports and left as
// they were; on p4 an inline file stays inline and intact when a full volume refuses the block
// an append needs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_dir_tree.h"
#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

unsigned seed_value;
unsigned r(unsigned k) { return ((seed_value * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

// The program's names: the tag, i in decimal, then '-' and letters up to len bytes.
std::string name_of(char tag, unsigned i, unsigned len)
{
    std::string s = tag + std::to_string(i);
    if (s.size() < len) {
        s += '-';
        while (s.size() < len)
            s += char('a' + (i * 5 + unsigned(s.size())) % 26);
    }
    return s;
}

// A link target of n bytes: letters with a slash every 13 bytes.
std::string target(unsigned n)
{
    std::string s(n, 'a');
    for (unsigned i = 0; i < n; i++)
        s[i] = (i % 13 == 12) ? '/' : char('a' + (i * 3 + 1) % 26);
    return s;
}

// The volume's limits: 256-byte inodes with 32 bytes of extra fields leave a 68-byte "data"
// value, so at most 128 bytes of contents stay in the inode; an inline directory's entries
// live in 56 bytes of the block map, then in that value.
constexpr unsigned MAX_INLINE = 128, MAX_VALUE = 68, DIR_AREA = 56;

unsigned rec_len(size_t name_len) { return unsigned(8 + name_len + 3) & ~3u; }

struct node {
    char type = 'f'; // 'f' file, 'd' directory, 'l' link
    std::vector<uint8_t> bytes;
    std::string target;
    unsigned inline_size = 0; // "Size of inline data" (0: stored in blocks)
    uint64_t dir_size = 0;    // directories
};
using tree = std::map<std::string, node>; // by path, "/" the root

std::string parent_of(const std::string &p)
{
    size_t s = p.rfind('/');
    return s == 0 ? "/" : p.substr(0, s);
}
std::string base_of(const std::string &p) { return p.substr(p.rfind('/') + 1); }

std::set<std::string> children(const tree &t, const std::string &dir)
{
    std::set<std::string> s;
    for (const auto &[p, n] : t)
        if (p != "/" && parent_of(p) == dir)
            s.insert(base_of(p));
    return s;
}

unsigned links(const tree &t, const std::string &dir)
{
    unsigned n = 2;
    for (const auto &[p, e] : t)
        n += p != "/" && parent_of(p) == dir && e.type == 'd';
    return n;
}

node file(std::vector<uint8_t> bytes)
{
    node n;
    n.bytes = std::move(bytes);
    n.inline_size = n.bytes.size() <= MAX_INLINE ? unsigned(std::max<size_t>(n.bytes.size(), 60)) : 0;
    return n;
}

node seeded_file(size_t len, unsigned k) { return file(ei::seeded_bytes(len, seed_value, k)); }

node inline_dir()
{
    node n;
    n.type = 'd';
    n.inline_size = 60;
    n.dir_size = 60;
    return n;
}

// The tree before the boot, written below src; the directories' block sizes are filled in from
// debugfs afterwards.
tree write_source(const std::string &src)
{
    tree t;
    t["/"].type = 'd';
    t["/lost+found"].type = 'd';
    const size_t sizes[] = {0, 1, 59, 60, 61, 150};
    for (unsigned i = 0; i < 6; i++)
        t["/f" + std::to_string(sizes[i])] = seeded_file(sizes[i], i);
    node link;
    link.type = 'l';
    link.target = target(60 + r(1) % 60);
    link.inline_size = 1; // flagged inline; debugfs prints the value's size for links
    t["/link"] = link;
    // Directories: mke2fs keeps one inline while its entries fit in the 56 bytes.
    struct set {
        const char *dir;
        char tag;
        unsigned count, names_k, len_mod, sizes_k, size_mod, data_k;
    };
    for (const set &s : {set{"/d2", 'a', 2, 10, 14, 20, 59, 10}, set{"/d5", 'b', 5, 30, 30, 40, 200, 20},
                         set{"/d40", 'c', 40, 400, 40, 500, 130, 30}}) {
        unsigned used = 0;
        for (unsigned i = 0; i < s.count; i++) {
            std::string n = name_of(s.tag, i, 2 + r(s.names_k + i) % s.len_mod);
            size_t len = r(s.sizes_k + i) % s.size_mod + (s.tag == 'a');
            t[std::string(s.dir) + "/" + n] = seeded_file(len, s.data_k + i);
            used += rec_len(n.size());
        }
        node d;
        d.type = 'd';
        if (used <= DIR_AREA)
            d = inline_dir();
        t[s.dir] = d;
    }
    for (const auto &[p, n] : t) {
        std::string path = src + p;
        if (p == "/" || p == "/lost+found")
            continue;
        if (n.type == 'd')
            EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    }
    for (const auto &[p, n] : t) {
        std::string path = src + p;
        if (n.type == 'f')
            EXPECT_TRUE(ei::write_file(path, 0, n.bytes.data(), n.bytes.size())) << path;
        else if (n.type == 'l')
            EXPECT_EQ(symlink(n.target.c_str(), path.c_str()), 0) << path;
    }
    return t;
}

// The run's operations applied to the model; the lines the program prints of the fill and grow
// directories (name number, file length, directory size).
tree apply(tree t, unsigned block, std::vector<std::string> *fill_lines, std::vector<std::string> *grow_lines)
{
    auto append = [&](const std::string &p, size_t n, unsigned k) {
        std::vector<uint8_t> b = t[p].bytes, d = ei::seeded_bytes(n, seed_value, k);
        b.insert(b.end(), d.begin(), d.end());
        t[p] = file(b);
    };
    append("/f59", 70 + r(60) % 200, 200);
    append("/f60", 1 + r(61) % 68, 201);
    // Truncation keeps a block file in its block and an inline file inline.
    t["/f150"].bytes.resize(10);
    t["/f61"] = file(std::vector<uint8_t>(t["/f61"].bytes.begin(), t["/f61"].bytes.begin() + 10));
    t["/new1"] = seeded_file(1 + r(62) % 59, 202);
    t["/new2"] = seeded_file(61 + r(63) % 68, 203);
    t["/new3"] = seeded_file(129 + r(64) % 300, 204);
    std::vector<uint8_t> b = t["/new2"].bytes;
    ei::put_bytes(b, 50, ei::seeded_bytes(20, seed_value, 209));
    t["/new2"] = file(b);
    // New links never go inline.
    t["/nl"].type = 'l';
    t["/nl"].target = target(60 + r(69) % 60);
    t["/nd"] = inline_dir();
    t["/nd/x2"] = seeded_file(1 + r(67) % 40, 206);
    t.erase("/d2/" + name_of('a', r(65) % 2, 2 + r(10 + r(65) % 2) % 14));

    // The fill directory: entries first fit into the 56 bytes, then (once a name does not fit
    // there) into the value grown to its largest size, then the directory becomes one block.
    node fill = inline_dir();
    int used1 = 0, used2 = -1, after = -1;
    for (unsigned i = 0; i < 40 && after < 2; i++) {
        std::string n = name_of('f', i, 1 + r(600 + i) % 24);
        size_t len = 1 + r(700 + i) % 20;
        int rl = int(rec_len(n.size()));
        if (fill.inline_size) {
            if (used1 + rl <= int(DIR_AREA)) {
                used1 += rl;
            } else {
                if (used2 < 0) {
                    used2 = 0;
                    fill.inline_size = fill.dir_size = 60 + MAX_VALUE;
                }
                if (used2 + rl <= int(MAX_VALUE)) {
                    used2 += rl;
                } else {
                    fill.inline_size = 0;
                    fill.dir_size = block;
                }
            }
        }
        t["/fill/" + n] = seeded_file(len, 300 + i);
        fill_lines->push_back("fill " + std::to_string(i) + " " + std::to_string(len) + " " +
                              std::to_string(fill.dir_size));
        if (!fill.inline_size)
            after++;
    }
    t["/fill"] = fill;

    // The grow directory: names until one does not fit in the 56 bytes.
    t["/grow"] = inline_dir();
    used1 = 0;
    for (unsigned i = 0; i < 20; i++) {
        std::string n = name_of('g', i, 1 + r(800 + i) % 24);
        size_t len = 1 + r(850 + i) % 20;
        t["/grow/" + n] = seeded_file(len, 400 + i);
        used1 += int(rec_len(n.size()));
        if (used1 > int(DIR_AREA))
            t["/grow"].inline_size = t["/grow"].dir_size = 60 + MAX_VALUE;
        grow_lines->push_back("grow " + std::to_string(i) + " " + std::to_string(len) + " " +
                              std::to_string(t["/grow"].dir_size));
        if (used1 > int(DIR_AREA))
            break;
    }

    t["/pa"] = inline_dir();
    t["/pb"] = inline_dir();
    t["/pb/sub"] = inline_dir();
    t["/pb/sub/z"] = seeded_file(1 + r(68) % 59, 207);
    return t;
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char h[3];
    for (uint8_t c : b) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

// One volume of the card: how it is made, its trees before and after the run, what the program
// prints of its operations.
struct volume {
    const char *part = "";
    unsigned seed = 0, block = 0, size_kib = 0;
    const char *options = "";
    bool hashed = false; // dir_index: one-block and inline directories are listed in hash order
    std::string image, out;
    tree pre, post;
    std::vector<std::string> op_lines, fill_lines, grow_lines;
    std::string hash_alg, hash_seed;
};

std::string line(const volume &v, const std::string &rest)
{
    return std::string("ext4i: ") + v.part + " " + rest + "\r\n";
}

// The names of a listing line of the program, in the order printed.
std::vector<std::string> listed(const result &res, const volume &v, const std::string &tag, const std::string &p)
{
    std::string key = std::string("ext4i: ") + v.part + " " + tag + " ls " + p + " ";
    size_t s = res.out.find(key);
    if (s == std::string::npos)
        return {"(missing)"};
    size_t e = res.out.find("\r\n", s);
    std::istringstream words(res.out.substr(s + key.size(), e - s - key.size()));
    std::vector<std::string> w;
    for (std::string x; words >> x;)
        w.push_back(x);
    return w;
}

// What the program printed of the tree in one walk; image is the volume as it was then.
void expect_walk(const result &res, const volume &v, const tree &t, const std::string &tag, const std::string &image)
{
    SCOPED_TRACE(std::string(v.part) + " " + tag);
    for (const auto &[p, n] : t) {
        if (n.type == 'f') {
            EXPECT_TRUE(has(res.out, line(v, tag + " cat " + p + " " + std::to_string(n.bytes.size()) + " " +
                                                 std::to_string(n.bytes.size()) + " " + hex(n.bytes))))
                << p;
            continue;
        }
        if (n.type == 'l') {
            std::string l = line(v, tag + " link " + p + " " + std::to_string(n.target.size()) + " " + n.target);
            EXPECT_TRUE(has(res.out, l)) << l;
            continue;
        }
        std::string l =
            line(v, tag + " dir " + p + " 0 " + std::to_string(n.dir_size) + " " + std::to_string(links(t, p)));
        EXPECT_TRUE(has(res.out, l)) << l;
        std::vector<std::string> got = listed(res, v, tag, p), want;
        std::set<std::string> names = children(t, p);
        names.insert(".");
        names.insert("..");
        if (v.hashed && (n.inline_size || n.dir_size == v.block)) {
            // Hash order: by debugfs's hash pair of each name.
            std::vector<std::string> order(names.begin(), names.end());
            std::vector<ext4_dir_tree::hash_pair> h =
                ext4_dir_tree::debugfs_dx_hash(image, v.hash_alg, v.hash_seed, order);
            ASSERT_EQ(h.size(), order.size()) << p;
            std::vector<std::pair<ext4_dir_tree::hash_pair, std::string>> by;
            for (size_t i = 0; i < order.size(); i++)
                by.push_back({h[i], order[i]});
            std::sort(by.begin(), by.end());
            for (const auto &[hp, name] : by)
                want.push_back(name);
        } else {
            // Entry order, "." and ".." first.
            for (const auto &e : ext4_dir_tree::debugfs_ls(image, p == "/" ? "" : p.substr(1)))
                want.push_back(e.name);
            EXPECT_TRUE(want.size() >= 2 && want[0] == "." && want[1] == "..") << p;
            EXPECT_TRUE(std::set<std::string>(want.begin(), want.end()) == names) << p;
        }
        EXPECT_EQ(got, want) << p;
    }
}

struct stat_facts {
    unsigned ino = 0, flags = 0, links = 0;
    uint64_t size = 0;
    long inline_size = -1, value = -1; // "Size of inline data", "system.data (N)"; -1 absent
    std::string text;
};

stat_facts stat_path(const std::string &image, const std::string &p)
{
    stat_facts f;
    f.text = ei::command_output("debugfs -R 'stat \"" + p + "\"' " + image);
    auto number = [&](const std::string &key, int base) -> long {
        size_t s = f.text.find(key);
        return s == std::string::npos ? -1 : strtol(f.text.c_str() + s + key.size(), nullptr, base);
    };
    f.ino = unsigned(number("Inode: ", 10));
    f.flags = unsigned(number("Flags: 0x", 16));
    f.links = unsigned(number("Links: ", 10));
    f.size = uint64_t(number("Size: ", 10));
    f.inline_size = number("Size of inline data: ", 10);
    f.value = number("system.data (", 10);
    return f;
}

constexpr unsigned INLINE_FL = 0x10000000, EXTENTS_FL = 0x80000;

// debugfs's view of every path of the model: the storage, the sizes, the names and contents.
void expect_volume(const volume &v, const std::string &image, const tree &t, const char *when)
{
    SCOPED_TRACE(std::string(v.part) + " " + when);
    for (const auto &[p, n] : t) {
        stat_facts f = stat_path(image, p);
        ASSERT_NE(f.ino, 0u) << p << "\n" << f.text;
        if (p == "/" || p == "/lost+found")
            continue; // mke2fs's blocks, checked by e2fsck
        if (n.type == 'l') {
            EXPECT_EQ(f.size, n.target.size()) << p;
            if (n.inline_size) {
                EXPECT_EQ(f.flags & (INLINE_FL | EXTENTS_FL), INLINE_FL) << p << "\n" << f.text;
                EXPECT_EQ(f.value, long(n.target.size()) - 60) << p << "\n" << f.text;
                EXPECT_TRUE(has(f.text, "Fast link dest: \"" + n.target + "\"")) << p << "\n" << f.text;
            } else {
                EXPECT_EQ(f.flags & (INLINE_FL | EXTENTS_FL), EXTENTS_FL) << p << "\n" << f.text;
                EXPECT_EQ(f.value, -1) << p << "\n" << f.text;
                EXPECT_EQ(ei::command_output("debugfs -R 'cat \"" + p + "\"' " + image), n.target) << p;
            }
            continue;
        }
        uint64_t size = n.type == 'd' ? n.dir_size : n.bytes.size();
        EXPECT_EQ(f.size, size) << p << "\n" << f.text;
        if (n.inline_size) {
            EXPECT_EQ(f.flags & (INLINE_FL | EXTENTS_FL), INLINE_FL) << p << "\n" << f.text;
            EXPECT_EQ(f.inline_size, long(n.inline_size)) << p << "\n" << f.text;
        } else {
            EXPECT_EQ(f.flags & (INLINE_FL | EXTENTS_FL), EXTENTS_FL) << p << "\n" << f.text;
            EXPECT_EQ(f.inline_size, -1) << p << "\n" << f.text;
        }
        if (n.type == 'd') {
            EXPECT_EQ(f.links, links(t, p)) << p;
            continue;
        }
        // debugfs dumps the whole inline area: the contents, then zeros up to the inline size.
        std::vector<uint8_t> want = n.bytes;
        if (n.inline_size > want.size())
            want.resize(n.inline_size, 0);
        std::string out = image + ".dumped";
        unlink(out.c_str());
        ei::command_output("debugfs -R 'dump \"" + p + "\" " + out + "' " + image);
        EXPECT_EQ(hex(ei::read_file(out)), hex(want)) << p;
    }
    // Every directory's names, and its ".." naming its parent.
    for (const auto &[p, n] : t) {
        if (n.type != 'd')
            continue;
        std::vector<ext4_dir_tree::ls_entry> ls = ext4_dir_tree::debugfs_ls(image, p == "/" ? "" : p.substr(1));
        std::set<std::string> got;
        unsigned dotdot = 0;
        for (const auto &e : ls) {
            if (e.name == "..")
                dotdot = e.ino;
            else if (e.name != ".")
                EXPECT_TRUE(got.insert(e.name).second) << p << "/" << e.name << " twice";
        }
        EXPECT_TRUE(got == children(t, p)) << p;
        EXPECT_EQ(dotdot, stat_path(image, parent_of(p)).ino) << p;
    }
}

// The volume's image from its tree, checked by debugfs against the model; the model after the
// run and the lines the program prints of its operations.
void make(volume &v, const std::string &dir)
{
    SCOPED_TRACE(v.part);
    seed_value = v.seed;
    std::string src = dir + "/src-" + v.part;
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    v.pre = write_source(src);
    v.image = ei::make_volume(dir + "/" + v.part + ".img", v.size_kib, v.options, src);
    ASSERT_NE(v.image, "");
    std::string header = ei::command_output("dumpe2fs -h " + v.image);
    ASSERT_TRUE(has(header, "has_journal")) << header;
    ASSERT_TRUE(has(header, "inline_data")) << header;
    ASSERT_EQ(has(header, "dir_index"), v.hashed) << header;
    v.hash_alg = ei::field(header, "Default directory hash");
    v.hash_seed = ext4_dir_tree::hash_seed(v.image);
    // The block directories' sizes as mke2fs made them.
    for (auto &[p, n] : v.pre)
        if (n.type == 'd' && !n.inline_size)
            n.dir_size = stat_path(v.image, p).size;
    ASSERT_TRUE(v.pre.at("/d2").inline_size && !v.pre.at("/d5").inline_size && !v.pre.at("/d40").inline_size);
    expect_volume(v, v.image, v.pre, "before the boot");

    v.post = apply(v.pre, v.block, &v.fill_lines, &v.grow_lines);
    for (std::string &l : v.fill_lines)
        l = line(v, l);
    for (std::string &l : v.grow_lines)
        l = line(v, l);
    auto len = [&](const std::string &p) { return std::to_string(v.post.at(p).bytes.size()); };
    for (const std::string &l : {
             std::string("mount 0"),
             "append /f59 " + std::to_string(v.post.at("/f59").bytes.size() - 59),
             "append /f60 " + std::to_string(v.post.at("/f60").bytes.size() - 60),
             std::string("truncate /f150 0"),
             std::string("truncate /f61 0"),
             "create /new1 " + len("/new1"),
             "create /new2 " + std::to_string(61 + r(63) % 68),
             "create /new3 " + len("/new3"),
             std::string("pwrite /new2 20"),
             std::string("symlink /nl 0"),
             std::string("mkdir /grow 0"),
             std::string("mkdir /nd 0"),
             std::string("size /nd 60"),
             "create /nd/x1 " + std::to_string(1 + r(66) % 40),
             "create /nd/x2 " + len("/nd/x2"),
             std::string("unlink /nd/x1 0"),
             std::string("unlink d2 0"),
             std::string("mkdir /fill 0"),
             std::string("mkdir /pa 0"),
             std::string("mkdir /pb 0"),
             std::string("mkdir /pa/sub 0"),
             "create /pa/sub/z " + len("/pb/sub/z"),
             std::string("rename /pa/sub 0"),
             std::string("mkdir /gone 0"),
             std::string("create /gone/g 5"),
             std::string("rmdir full -39"),
             std::string("unlink /gone/g 0"),
             std::string("rmdir /gone 0"),
             std::string("size /gone -2"),
             std::string("umount 0"),
         })
        v.op_lines.push_back(line(v, l));
}

// Partition 3: an inline directory "bad" whose first record runs 4 bytes past the 56 bytes, a
// file "both" flagged inline and with extents, a file "noattr" flagged inline whose in-inode
// attribute area lost its magic (so no "data" attribute), and an intact directory "good".  Without
// checksums, so that the entry check and the inode check are what refuse them.  The patched
// inodes' bytes are kept for the comparison after the run: 32..99 (the flags and the block-map
// area), and the whole slot of "noattr".
struct corrupt_volume {
    std::string image;
    unsigned bad = 0, both = 0, noattr = 0;
    std::vector<uint8_t> bad_bytes, both_bytes, noattr_bytes, good;
    ei::volume_facts facts;
};

std::vector<uint8_t> inode_bytes(const std::string &image, const ei::volume_facts &f, unsigned ino)
{
    return ei::read_file(image, ei::inode_slot(f, ino) + 32, 68);
}

void make_corrupt(corrupt_volume &c, const std::string &dir)
{
    std::string src = dir + "/src-p3";
    ASSERT_EQ(system(("mkdir -p " + src + "/bad " + src + "/good").c_str()), 0);
    c.good = ei::seeded_bytes(40, seed_value, 900);
    ASSERT_TRUE(ei::write_file(src + "/good/g", 0, c.good.data(), c.good.size()));
    ASSERT_TRUE(ei::write_file(src + "/bad/n0", 0, "n0", 2));
    ASSERT_TRUE(ei::write_file(src + "/both", 0, "both", 4));
    ASSERT_TRUE(ei::write_file(src + "/noattr", 0, "noattr", 6));
    c.image =
        ei::make_volume(dir + "/p3.img", 4096, "-t ext4 -b 1024 -I 256 -O inline_data,^metadata_csum,^dir_index", src);
    ASSERT_NE(c.image, "");
    c.facts = ei::dumpe2fs(c.image);
    ASSERT_TRUE(c.facts.ok);
    c.bad = ei::inode_of(c.image, "/bad");
    c.both = ei::inode_of(c.image, "/both");
    std::vector<uint8_t> b = inode_bytes(c.image, c.facts, c.bad);
    ASSERT_EQ(b.size(), 68u);
    ASSERT_EQ(ei::le32_at(b, 0) & INLINE_FL, INLINE_FL);
    // Bytes 8..11 the parent, then the first record: its inode, its length (56).
    ASSERT_NE(ei::le32_at(b, 12), 0u);
    ASSERT_EQ(ei::le16_at(b, 16), 56u);
    ei::put_le16(b, 16, 60);
    ASSERT_TRUE(ei::write_file(c.image, ei::inode_slot(c.facts, c.bad) + 32, b.data(), b.size()));
    c.bad_bytes = b;
    b = inode_bytes(c.image, c.facts, c.both);
    ASSERT_EQ(ei::le32_at(b, 0) & (INLINE_FL | EXTENTS_FL), INLINE_FL);
    ei::put_le32(b, 0, ei::le32_at(b, 0) | EXTENTS_FL);
    ASSERT_TRUE(ei::write_file(c.image, ei::inode_slot(c.facts, c.both) + 32, b.data(), b.size()));
    c.both_bytes = b;
    // The attribute area's header: after the 128 bytes and the extra fields.
    c.noattr = ei::inode_of(c.image, "/noattr");
    uint64_t slot = ei::inode_slot(c.facts, c.noattr);
    std::vector<uint8_t> extra = ei::read_file(c.image, slot + 128, 2);
    ASSERT_EQ(extra.size(), 2u);
    uint64_t header = slot + 128 + ei::le16_at(extra, 0);
    ASSERT_EQ(ei::le32_at(ei::read_file(c.image, header, 4), 0), 0xEA020000u);
    ASSERT_TRUE(ei::write_file(c.image, header, "\0\0\0\0", 4));
    c.noattr_bytes = ei::read_file(c.image, slot, 256);
}

} // namespace

TEST(ext4_inline, inline_files_and_directories_are_read_written_and_converted_as_modelled)
{
    std::string dir = ei::temp_dir();
    unsigned base = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(base));
    volume vols[2];
    vols[0].part = "p1";
    vols[0].seed = base;
    vols[0].block = 4096;
    vols[0].size_kib = 32768;
    vols[0].options = "-t ext4 -b 4096 -I 256 -O inline_data,metadata_csum";
    vols[0].hashed = true;
    vols[1].part = "p2";
    vols[1].seed = base + 1;
    vols[1].block = 1024;
    vols[1].size_kib = 16384;
    vols[1].options = "-t ext4 -b 1024 -I 256 -O inline_data,^dir_index";
    vols[1].hashed = false;
    for (volume &v : vols) {
        make(v, dir);
        if (HasFatalFailure())
            return;
    }
    corrupt_volume c;
    make_corrupt(c, dir);
    if (HasFatalFailure())
        return;
    // Partition 4: one inline file, to be kept when the volume is full.
    std::string src4 = dir + "/src-p4";
    ASSERT_EQ(mkdir(src4.c_str(), 0755), 0);
    std::vector<uint8_t> keep = ei::seeded_bytes(40, seed_value, 901);
    ASSERT_TRUE(ei::write_file(src4 + "/keep", 0, keep.data(), keep.size()));
    std::string p4 = ei::make_volume(dir + "/p4.img", 4096, "-t ext4 -b 1024 -I 256 -O inline_data", src4);
    ASSERT_NE(p4, "");

    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {vols[0].image, vols[1].image, c.image, p4});
    ASSERT_EQ(starts.size(), 4u);
    result res = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_inline.cpio", "--cmdline",
                       "panic=-1 ext4seed=" + std::to_string(base), "--max-instructions", "20000000000", "--sd", disk});
    ASSERT_FALSE(has(res.out, "ext4i: no /dev/mmcblk0p4")) << res.out;
    ASSERT_TRUE(has(res.out, "ext4i: done\r\n")) << res.out;
    EXPECT_FALSE(has(res.out, "Oops")) << res.out;
    EXPECT_FALSE(has(res.out, "WARNING")) << res.out;
    for (const char *p : {"mmcblk0p1", "mmcblk0p2", "mmcblk0p4"})
        EXPECT_FALSE(has(res.out, std::string("EXT4-fs error (device ") + p)) << res.out;
    EXPECT_FALSE(has(res.out, "potential data loss")) << res.out;

    for (size_t i = 0; i < 2; i++) {
        volume &v = vols[i];
        SCOPED_TRACE(v.part);
        for (const std::string &l : v.op_lines)
            EXPECT_TRUE(has(res.out, l)) << l;
        size_t f = res.out.find(line(v, "fill 0"));
        for (const std::string &l : v.fill_lines)
            EXPECT_TRUE(has(res.out, l)) << l << res.out.substr(f == std::string::npos ? 0 : f, 600);
        std::string past = std::string("ext4i: ") + v.part + " fill " + std::to_string(v.fill_lines.size()) + " ";
        EXPECT_FALSE(has(res.out, past)) << "a name past the model's last";
        for (const std::string &l : v.grow_lines)
            EXPECT_TRUE(has(res.out, l)) << l;
        past = std::string("ext4i: ") + v.part + " grow " + std::to_string(v.grow_lines.size()) + " ";
        EXPECT_FALSE(has(res.out, past)) << "a name past the model's last";
        v.out = dir + "/out-" + v.part + ".img";
        ASSERT_TRUE(ei::extract_partition(disk, starts[i], uint64_t(v.size_kib) * 1024, v.out));
        EXPECT_TRUE(ei::e2fsck_clean(v.out)) << ei::command_output("e2fsck -fn " + v.out + " 2>&1");
        expect_walk(res, v, v.pre, "pre", v.image);
        expect_walk(res, v, v.post, "post", v.out);
        expect_volume(v, v.out, v.post, "after the run");
    }

    // Partition 3: the reports, the refusals, the patched inodes as they were.
    EXPECT_TRUE(has(res.out, "ext4i: p3 mount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 bad ls /bad . ..\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 stat /bad/n0 -117\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 create /bad/zz -117\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 open /both -117\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 open /noattr -117\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "inline data flag without inline data xattr")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 good cat /good/g 40 40 " + hex(c.good) + "\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p3 umount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs error (device mmcblk0p3)")) << res.out;
    EXPECT_TRUE(has(res.out, "bad entry in directory")) << res.out;
    EXPECT_TRUE(has(res.out, "inode has both inline data and extents flags")) << res.out;
    std::string out3 = dir + "/out-p3.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[2], 4096ull * 1024, out3));
    EXPECT_EQ(hex(inode_bytes(out3, c.facts, c.bad)), hex(c.bad_bytes));
    EXPECT_EQ(hex(inode_bytes(out3, c.facts, c.both)), hex(c.both_bytes));
    EXPECT_EQ(hex(ei::read_file(out3, ei::inode_slot(c.facts, c.noattr), 256)), hex(c.noattr_bytes));

    // Partition 4: the append that needed a block was refused and the file stayed as it was.
    EXPECT_TRUE(has(res.out, "ext4i: p4 mount 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p4 fill -28\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p4 append /keep -28\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p4 full cat /keep 40 40 " + hex(keep) + "\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4i: p4 umount 0\r\n")) << res.out;
    std::string out4 = dir + "/out-p4.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[3], 4096ull * 1024, out4));
    EXPECT_TRUE(ei::e2fsck_clean(out4)) << ei::command_output("e2fsck -fn " + out4 + " 2>&1");
    stat_facts f = stat_path(out4, "/keep");
    EXPECT_EQ(f.flags & (INLINE_FL | EXTENTS_FL), INLINE_FL) << f.text;
    EXPECT_EQ(f.size, 40u) << f.text;
    EXPECT_EQ(f.inline_size, 60) << f.text;
    std::string dumped = out4 + ".dumped";
    ei::command_output("debugfs -R 'dump /keep " + dumped + "' " + out4);
    keep.resize(60, 0);
    EXPECT_EQ(hex(ei::read_file(dumped)), hex(keep));
}
