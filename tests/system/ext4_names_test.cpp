// ext4 names on the console: an SD card of four volumes without journals made by mke2fs -d (p1:
// 4 KiB blocks, dir_index and metadata_csum; p2: 1 KiB blocks, no index, no checksums, block
// maps; p3: a handful of inodes; p4: a directory whose block the test corrupts).
// user/tests/ext4_names.cpp as /init makes trees, many files, special files, links, a linked
// temporary file, unlinks, removes, renames, exchanges and whiteouts with names from the run's
// seed.  After the power-off e2fsck -fn finds p1 to p3 clean, debugfs's "ls -l" of every
// directory equals the test's model of the operations (names, types, modes, link counts, device
// numbers), "htree_dump" of p1's big directory is an index whose hashes debugfs's dx_hash gives,
// and every link reads back its target.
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
#include <zlib.h>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// Set once by the test, before anything calls r, many_name or model, and handed to the console
// program as ext4seed= so that both sides can derive the same names and link lengths.
unsigned seed_value;
// A pure function of the seed and k, with no running state, so values may be asked for in any
// order and as often as needed. Products wrap modulo 2^32.
unsigned r(unsigned k) { return ((seed_value * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

// Name of file i: its number in base 36, then, if the drawn length (1 to 255, the longest name
// ext4 takes) leaves room, a '-' and letters up to that length. Digits alone differ for each i and
// the padding holds no '-', so no two files share a name. For i = 38 and length 6: digits "12",
// then "12-", then letters 7, 14 and 21, giving "12-hov".
std::string many_name(unsigned i)
{
    std::string digits;
    unsigned v = i;
    // A do loop, so that i = 0 still gives the digit "0" instead of an empty name.
    do {
        unsigned d = v % 36;
        digits.insert(digits.begin(), char(d < 10 ? '0' + d : 'a' + d - 10));
        v /= 36;
    } while (v);
    std::string s = digits;
    size_t want = 1 + r(i * 7 + 3) % 255;
    // A drawn length no longer than the digits is ignored: the digits are never cut, since that
    // could make two names equal.
    if (want > s.size()) {
        s += '-';
        while (s.size() < want)
            s += char('a' + (i + unsigned(s.size()) * 7) % 26);
    }
    return s;
}

// Link target of exactly n characters, with a slash at every 13th, so no component is longer than
// 12 letters; k shifts the letters and so tells the links apart. target(14, 1) is
// "behknqtwzcfi/o". The targets are only read back as text, so nothing needs to exist at these
// paths.
std::string target(unsigned n, unsigned k)
{
    std::string s(n, 'a');
    for (unsigned i = 0; i < n; i++)
        s[i] = (i % 13 == 12) ? '/' : char('a' + (k + i * 3) % 26);
    return s;
}

unsigned crc(const std::string &s) { return unsigned(crc32(0, reinterpret_cast<const Bytef *>(s.data()), unsigned(s.size()))); }

// One name of the model: its mode as debugfs prints it (type and permissions), its entry type,
// and the link count of its inode.
struct entry {
    unsigned mode;
    // The type byte of an ext4 directory entry: 1 regular, 2 directory, 3 character device, 5
    // FIFO, 7 symbolic link. It is stored apart from the inode's mode, so both are compared.
    unsigned ft;
    unsigned links;
};
using dir_model = std::map<std::string, entry>;
using volume_model = std::map<std::string, dir_model>; // by directory path ("/" for the root)

// File-type bits of the mode, in octal. LNK already includes the permissions 0777; the others are
// bare and get theirs or'ed in.
constexpr unsigned DIR = 040000, REG = 0100000, LNK = 0120777, FIFO = 010000, CHR = 020000;

// The tree expected after all operations, not after each one: names that were removed or renamed
// away do not appear. nfiles is the number of files created in /many, before the deletions. Every
// directory needs both an entry in its parent and a key of its own in the map, even when empty,
// because the link-count pass and expect_volume walk the keys.
volume_model model(bool p1, unsigned nfiles)
{
    volume_model m;
    auto d = [](unsigned perm) { return entry{DIR | perm, 2, 2}; };
    auto f = [](unsigned links = 1) { return entry{REG | 0644, 1, links}; };
    dir_model &root = m["/"];
    root["lost+found"] = {DIR | 0700, 2, 2};
    root["readme"] = {REG | 0644, 1, 1};
    root["t1"] = d(0755);
    root["many"] = d(0755);
    root["fifo"] = {FIFO | 0644, 5, 1};
    root["chr"] = {CHR | 0600, 3, 1};
    root["fast"] = {LNK, 7, 1};
    root["slow"] = {LNK, 7, 1};
    // Three names share this inode: /hfile, /hlink2 and /t1/hlink, hence a count of 3 at each.
    root["hfile"] = f(3);
    root["hlink2"] = f(3);
    root["tmplinked"] = {REG | 0600, 1, 1};
    root["r1b"] = f();
    root["r4"] = f();
    // The result of the exchange: xf was created as a file and t1/xd as a directory, and here they
    // have swapped places.
    root["xf"] = d(0755);
    // The whiteout left behind by the rename of w1 to w2: a character device with no permission
    // bits, whose number 0:0 expect_volume checks.
    root["w1"] = {CHR, 3, 1};
    root["w2"] = f();
    // Only 4 KiB blocks can hold the 4095-byte target; on the other volume expect_run wants the
    // creation refused.
    if (p1)
        root["toolong"] = {LNK, 7, 1};
    dir_model &t1 = m["/t1"];
    t1["t2"] = d(0755);
    t1["hlink"] = f(3);
    t1["r2"] = f();
    t1["d3"] = d(0755);
    t1["d4b"] = d(0755);
    t1["xd"] = f();
    dir_model &t2 = m["/t1/t2"];
    t2["t3"] = d(0750);
    t2["d2"] = d(0755);
    m["/t1/t2/t3"]["leaf"] = f();
    // Indexing alone creates the empty listing, so that the directory is visited and must be found
    // empty.
    m["/t1/t2/d2"];
    m["/t1/d3"];
    m["/t1/d4b"];
    m["/xf"];
    m["/lost+found"];
    dir_model &many = m["/many"];
    // Files whose number divides by 3 are gone: 2000 of 3000 remain on p1, 133 of 200 on p2.
    for (unsigned i = 0; i < nfiles; i++)
        if (i % 3)
            many[many_name(i)] = f();
    // A directory's count: its "." and its name, and each subdirectory's "..".
    for (auto &[path, entries] : m) {
        unsigned subdirs = 0;
        for (auto &[name, e] : entries)
            subdirs += (e.mode & 0170000) == DIR;
        // For "/t1/t2" the parent is "/t1" and the base "t2"; for "/t1" the parent comes out empty
        // and stands for "/". With t3 and d2 below it, t2 gets 2 + 2 = 4 links.
        std::string parent = path == "/" ? "" : path.substr(0, path.rfind('/'));
        std::string base = path.substr(path.rfind('/') + 1);
        if (path == "/")
            continue;
        // Both keys already exist, so this only updates a count. A directory listed without an
        // entry in its parent would gain a bogus one here.
        m[parent.empty() ? "/" : parent][base].links = 2 + subdirs;
    }
    unsigned root_subdirs = 0;
    for (auto &[name, e] : m["/"])
        root_subdirs += (e.mode & 0170000) == DIR;
    (void)root_subdirs;
    return m;
}

struct listed {
    unsigned ino, mode, ft;
};

// debugfs "ls -l" of a directory: name → inode, mode, entry type ("." and ".." left out).
std::map<std::string, listed> ls_l(const std::string &image, const std::string &dir, std::string *text)
{
    std::map<std::string, listed> out;
    *text = ei::command_output("debugfs -R 'ls -l " + dir + "' " + image);
    std::istringstream in(*text);
    std::string l;
    while (std::getline(in, l)) {
        unsigned ino, mode, ft;
        // Lines of any other shape are skipped. The mode is read as octal, which lets it be
        // compared directly with the model's constants.
        if (sscanf(l.c_str(), " %u %o (%u)", &ino, &mode, &ft) != 3)
            continue;
        // The name is whatever follows the last space, which holds as long as no name in the tests
        // contains one.
        size_t sp = l.find_last_of(' ');
        std::string name = l.substr(sp + 1);
        // Free records of a block are listed with inode 0.
        if (name == "." || name == ".." || ino == 0)
            continue;
        out[name] = {ino, mode, ft};
    }
    return out;
}

std::string stat_text(const std::string &image, unsigned ino)
{
    // Angle brackets make debugfs take the number as an inode instead of a path; the single quotes
    // keep the shell from treating them as redirections.
    return ei::command_output("debugfs -R 'stat <" + std::to_string(ino) + ">' " + image);
}

// Compares an extracted volume with the model. Equal entry counts together with every modelled
// name being found leave no room for stray names, which the loop over the model alone would not
// notice.
void expect_volume(const std::string &image, const volume_model &m, const char *part)
{
    SCOPED_TRACE(part);
    std::string fsck = ei::command_output("e2fsck -fn " + image + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(image)) << fsck;
    for (const auto &[dir, entries] : m) {
        std::string text;
        std::map<std::string, listed> got = ls_l(image, dir, &text);
        // The raw listing is attached only for small directories, to keep a failure in /many
        // readable.
        EXPECT_EQ(got.size(), entries.size()) << dir << "\n" << (entries.size() < 100 ? text : "");
        for (const auto &[name, e] : entries) {
            auto it = got.find(name);
            if (it == got.end()) {
                ADD_FAILURE() << dir << "/" << name << " missing";
                continue;
            }
            EXPECT_EQ(it->second.mode, e.mode) << dir << "/" << name;
            EXPECT_EQ(it->second.ft, e.ft) << dir << "/" << name;
            // Link counts of everything but the many plain files, which are all alike.
            if (dir != "/many" || it == got.begin()) {
                // Each call asks debugfs about one inode, so /many is sampled by its first listed
                // name only.
                ei::inode_facts st = ei::debugfs_stat(image, it->second.ino);
                EXPECT_EQ(st.links, e.links) << dir << "/" << name;
            }
        }
    }
    // Special files: the character device 1:3 and the whiteout 0:0.
    unsigned chr = ei::inode_of(image, "/chr"), wh = ei::inode_of(image, "/w1");
    EXPECT_TRUE(has(stat_text(image, chr), "Device major/minor number: 01:03")) << stat_text(image, chr);
    EXPECT_TRUE(has(stat_text(image, wh), "Device major/minor number: 00:00")) << stat_text(image, wh);
    // The moved directories' ".." entries.
    for (auto [path, parent] : std::vector<std::pair<std::string, std::string>>{
             {"/xf", "/"}, {"/t1/t2/d2", "/t1/t2"}, {"/t1/d3", "/t1"}, {"/t1/d4b", "/t1"}}) {
        // ls_l drops "..", so the listing is parsed again here for that one entry. A rename or
        // exchange that moves a directory to another parent has to rewrite it, and its inode must
        // be that of the parent the model gives.
        std::string text;
        std::string dd = ei::command_output("debugfs -R 'ls -l " + path + "' " + image);
        unsigned want = ei::inode_of(image, parent);
        bool found = false;
        std::istringstream in(dd);
        std::string l;
        while (std::getline(in, l)) {
            unsigned ino, mode, ft;
            // The size check comes before the subtraction, which would wrap for a line shorter
            // than three characters.
            if (sscanf(l.c_str(), " %u %o (%u)", &ino, &mode, &ft) == 3 && l.size() > 2 &&
                l.substr(l.size() - 3) == " ..") {
                found = true;
                EXPECT_EQ(ino, want) << path << "\n" << dd;
            }
        }
        EXPECT_TRUE(found) << path << "\n" << dd;
    }
    EXPECT_EQ(ei::command_output("debugfs -R 'cat /tmplinked' " + image), "tmpdata\n");
}

// htree_dump of the directory: every leaf's hashes lie in the range its index entry gives, every
// name is listed once, and debugfs's dx_hash with the volume's seed gives the same hash.
void expect_index(const std::string &image, const std::string &dir, const dir_model &names, unsigned levels)
{
    std::string dump = ei::command_output("debugfs -R 'htree_dump " + dir + "' " + image);
    ASSERT_TRUE(has(dump, "Root node dump:")) << dump.substr(0, 2000);
    EXPECT_TRUE(has(dump, "Indirect levels: " + std::to_string(levels) + "\n")) << dump.substr(0, 2000);
    std::string header = ei::command_output("dumpe2fs -h " + image);
    size_t sp = header.find("Directory Hash Seed:");
    ASSERT_NE(sp, std::string::npos);
    std::string seed = header.substr(sp + 20);
    seed = seed.substr(seed.find_first_not_of(' '));
    seed = seed.substr(0, seed.find('\n'));
    ASSERT_TRUE(has(header, "signed_directory_hash")) << header;

    // The root's entries: hash and block, in order.
    std::vector<std::pair<uint32_t, unsigned>> index;
    std::istringstream in(dump);
    std::string l;
    bool root = true;
    std::map<std::string, uint32_t> hash_of;
    std::map<unsigned, std::pair<uint32_t, uint32_t>> range; // block → [low, high]
    unsigned block = ~0u;
    while (std::getline(in, l)) {
        unsigned k, b;
        uint32_t h, minor;
        if (sscanf(l.c_str(), "Entry #%u: Hash 0x%x, block %u", &k, &h, &b) == 3) {
            // Entry lines after the root belong to lower nodes and are not collected.
            if (root)
                index.push_back({h, b});
            continue;
        }
        if (l.empty() && !index.empty()) {
            if (root) {
                root = false;
                for (size_t i = 0; i < index.size(); i++) {
                    // The lowest bit of an index hash is not part of the hash: it marks a block
                    // that continues a run of equal hashes, so it is masked off. The upper bound
                    // is the next entry's start and is inclusive, because such a run may begin at
                    // the end of this block. Starts 0, 0x40000000 and 0x80000001 give [0,
                    // 0x40000000], [0x40000000, 0x80000000] and [0x80000000, 0xffffffff].
                    uint32_t lo = index[i].first & ~1u;
                    uint32_t hi = i + 1 < index.size() ? (index[i + 1].first & ~1u) : 0xffffffffu;
                    range[index[i].second] = {lo, hi};
                }
            }
            continue;
        }
        if (sscanf(l.c_str(), "Reading directory block %u", &b) == 1) {
            block = b;
            continue;
        }
        // A leaf's line holds one or more "inode 0xHASH-MINOR (rec_len) name" groups.
        std::istringstream words(l);
        std::vector<std::string> w;
        for (std::string t; words >> t;)
            w.push_back(t);
        // Four words make one group. Lines that are not leaf records fail the scan below and end
        // the loop at once.
        for (size_t i = 0; i + 2 < w.size(); i += 4) {
            unsigned rec;
            if (sscanf(w[i + 1].c_str(), "0x%x-%x", &h, &minor) != 2 || sscanf(w[i + 2].c_str(), "(%u)", &rec) != 1)
                break;
            // A free record (the first of a block whose name was removed) has no name.
            if (w[i] == "0") {
                // A nameless record has three words, so the net step must be 3: from i = 0 this
                // wraps below zero and the loop's += 4 brings it to 3, where the next group
                // starts. The wrap is well defined for size_t.
                i -= 1;
                continue;
            }
            if (i + 3 >= w.size())
                break;
            std::string nm = w[i + 3];
            EXPECT_EQ(hash_of.count(nm), 0u) << nm;
            hash_of[nm] = h;
            // Below a node level the ranges are e2fsck's to check.
            auto rg = range.find(block);
            if (levels)
                continue;
            if (rg != range.end()) {
                EXPECT_GE(h, rg->second.first) << nm << " in block " << block;
                EXPECT_LE(h, rg->second.second) << nm << " in block " << block;
            } else {
                ADD_FAILURE() << "block " << block << " not in the root";
            }
        }
    }
    EXPECT_GT(index.size(), levels ? 1u : 10u) << dump.substr(0, 2000);
    // Same size, plus each expected name present, means the index holds exactly the expected
    // names.
    EXPECT_EQ(hash_of.size(), names.size());
    for (const auto &[name, e] : names)
        EXPECT_EQ(hash_of.count(name), 1u) << name;
    // A sample of the names hashed by debugfs.
    unsigned n = 0;
    // Every 97th name in sorted order, starting with the first, as each one costs a debugfs run;
    // 2000 names give 21 samples.
    for (const auto &[name, h] : hash_of) {
        if (n++ % 97)
            continue;
        std::string out = ei::command_output("debugfs -R 'dx_hash -s " + seed + " -h half_md4 " + name + "' " + image);
        size_t is = out.rfind(" is 0x");
        ASSERT_NE(is, std::string::npos) << out;
        // Skips the six characters of " is 0x"; strtoul then stops at the first character that is
        // not a hex digit.
        EXPECT_EQ(uint32_t(strtoul(out.c_str() + is + 6, nullptr, 16)), h) << name << ": " << out;
    }
}

// One whole console line, such as "ext4n: p1 mount 0\r\n". The line end matters: without it a
// search for a result of "-2" would also match "-22".
std::string line(const char *part, const std::string &rest) { return std::string("ext4n: ") + part + " " + rest + "\r\n"; }

// Checks what the program printed while it ran, where expect_volume checks what reached the disk.
// Results are 0 or a negative errno.
void expect_run(const result &res, const char *part, bool p1, const volume_model &m)
{
    for (const char *op : {"mkdir t1", "mkdir t2", "mkdir t3", "create leaf", "mkdir many", "created", "mknod fifo",
                           "mknod chr", "symlink fast", "symlink slow", "create hfile", "link hlink", "link hlink2",
                           "tmpfile", "linkat", "unlinked", "mkdir gone", "create gone/x", "unlink gone/x",
                           "rmdir gone", "create r1", "rename r1", "create r2", "rename r2", "create r3", "create r4",
                           "rename r3", "mkdir d1", "mkdir d2", "rename d1", "mkdir d3", "rename d3", "mkdir d4",
                           "rename d4", "create xf", "mkdir xd", "exchange", "create w1", "whiteout"})
        EXPECT_TRUE(has(res.out, line(part, std::string(op) + " 0"))) << part << " " << op;
    EXPECT_TRUE(has(res.out, line(part, "tmpfile write 8")));
    // -36 is ENAMETOOLONG, for a name one past the 255-byte limit; below, -39 is ENOTEMPTY, -22
    // EINVAL and -1 EPERM.
    EXPECT_TRUE(has(res.out, line(part, "mknod 256 -36")));
    EXPECT_TRUE(has(res.out, line(part, "mknod slash -2")));
    EXPECT_TRUE(has(res.out, line(part, "rmdir full -39")));
    EXPECT_TRUE(has(res.out, line(part, "rmdir dot -22")));
    EXPECT_TRUE(has(res.out, line(part, "rename into -22")));
    EXPECT_TRUE(has(res.out, line(part, "link dir -1")));
    EXPECT_TRUE(has(res.out, line(part, "flags -22")));
    // A long target must fit in one block with its terminating zero: 4095 + 1 bytes just fill p1's
    // 4096-byte block, but cannot go into 1024 bytes.
    EXPECT_TRUE(has(res.out, line(part, std::string("symlink 4095 ") + (p1 ? "0" : "-36"))));
    EXPECT_TRUE(has(res.out, line(part, "symlink 4096 -36")));
    EXPECT_TRUE(has(res.out, line(part, "tmplinked 8")));
    // What the program listed.
    for (const auto &[dir, entries] : m) {
        // /many is checked through its count and checksum below instead of thousands of lines.
        if (dir == "/many" || dir == "/lost+found")
            continue;
        std::string rel = dir == "/" ? "" : dir.substr(1);
        for (const auto &[name, e] : entries) {
            // The mode's type bits shifted down are the d_type values of a directory listing, not
            // the on-disk entry types: 040000 gives 4 for a directory, 0100000 gives 8 for a
            // regular file, 0120000 gives 10 for a link.
            unsigned dt = (e.mode & 0170000) >> 12;
            EXPECT_TRUE(has(res.out, line(part, "ls " + rel + " " + name + " " + std::to_string(dt))))
                << part << " " << dir << "/" << name;
        }
    }
    // Adding the CRCs, with wrap at 2^32, makes the result independent of the listing order, which
    // on an indexed directory follows the hashes and not the names.
    unsigned sum = 0;
    for (const auto &[name, e] : m.at("/many"))
        sum += crc(name);
    char s[64];
    snprintf(s, sizeof s, "sum many %zu %08x", m.at("/many").size(), sum);
    EXPECT_TRUE(has(res.out, line(part, s))) << s;
}

} // namespace

TEST(ext4_names, names_are_created_removed_and_renamed_as_modelled_on_both_volumes)
{
    std::string dir = ei::temp_dir();
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    std::vector<std::string> src;
    for (int i = 1; i <= 4; i++) {
        std::string s = dir + "/src" + std::to_string(i);
        ASSERT_EQ(system(("mkdir -p " + s + " && printf 'read me\\n' > " + s + "/readme").c_str()), 0);
        src.push_back(s);
    }
    // p4 gets a directory with two empty files, whose entries are edited below.
    ASSERT_EQ(system(("mkdir -p " + src[3] + "/bad && : > " + src[3] + "/bad/a && : > " + src[3] + "/bad/b").c_str()),
              0);
    std::string p1 = ei::make_volume(dir + "/p1.img", 49152,
                                     "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,dir_index,^has_journal", src[0]);
    std::string p2 = ei::make_volume(dir + "/p2.img", 16384,
                                     "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal,^dir_index", src[1]);
    std::string p3 = ei::make_volume(dir + "/p3.img", 4096,
                                     "-t ext4 -b 1024 -I 128 -N 1100 -O ^metadata_csum,^has_journal,dir_index", src[2]);
    std::string p4 = ei::make_volume(dir + "/p4.img", 2048,
                                     "-t ext4 -b 1024 -O ^metadata_csum,^has_journal,^dir_index", src[3]);
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    ASSERT_NE(p3, "");
    ASSERT_NE(p4, "");
    // p4: the entry of "a" names an inode past the volume's last.
    std::string blocks = ei::command_output("debugfs -R 'blocks /bad' " + p4);
    // Takes the first number of the list; output without a number gives 0, which the next check
    // rejects.
    unsigned bad_block = unsigned(strtoul(blocks.c_str(), nullptr, 10));
    ASSERT_NE(bad_block, 0u) << blocks;
    {
        std::vector<uint8_t> b = ei::read_file(p4, uint64_t(bad_block) * 1024, 1024);
        ASSERT_EQ(b.size(), 1024u);
        size_t off = 0;
        bool done = false;
        // Walks the directory records: inode number in bytes 0 to 3, record length in 4 and 5,
        // name length in 6, name from 8, little-endian. The bound keeps the header and the first
        // name byte inside the block. "." also has length 1, so the letter is compared too.
        while (off + 8 < 1024) {
            unsigned rec = b[off + 4] | (b[off + 5] << 8);
            if (b[off + 6] == 1 && b[off + 8] == 'a') {
                // Three low bytes of 0xff make the inode number at least 0xffffff, about 16.7
                // million, on a volume of 2048 blocks. p4 is made without metadata_csum, so the
                // block carries no checksum to renew.
                b[off] = 0xff;
                b[off + 1] = 0xff;
                b[off + 2] = 0xff;
                done = true;
                break;
            }
            // A zero record length would keep the walk on the same spot forever.
            if (rec == 0)
                break;
            off += rec;
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(ei::write_file(p4, uint64_t(bad_block) * 1024, b.data(), b.size()));
    }
    // Taken after the corruption, to show at the end that the failed create left the block alone.
    std::vector<uint8_t> bad_before = ei::read_file(p4, uint64_t(bad_block) * 1024, 1024);
    std::string h3 = ei::command_output("dumpe2fs -h " + p3);
    size_t fi = h3.find("Free inodes:");
    ASSERT_NE(fi, std::string::npos);
    // Read before the run, since it predicts how many files the program can create on p3 and which
    // names /deep must hold.
    unsigned p3_free = unsigned(strtoul(h3.c_str() + fi + 12, nullptr, 10));

    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2, p3, p4});
    ASSERT_EQ(starts.size(), 4u);
    // The volumes take 48 + 16 + 4 + 2 = 70 MiB; the card is extended to 80.
    ASSERT_EQ(truncate(disk.c_str(), 80 << 20), 0);
    result res = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_names.cpio", "--cmdline",
                       "panic=-1 ext4seed=" + std::to_string(seed_value), "--max-instructions", "60000000000", "--sd",
                       disk});
    ASSERT_FALSE(has(res.out, "ext4n: no /dev/mmcblk0p4")) << res.out;
    for (const char *p : {"p1", "p2", "p3", "p4"}) {
        EXPECT_TRUE(has(res.out, line(p, "mount 0"))) << res.out;
        EXPECT_TRUE(has(res.out, line(p, "umount 0"))) << res.out;
    }
    // Fatal, because the images are only worth comparing once the program has got through all its
    // steps.
    ASSERT_TRUE(has(res.out, "ext4n: done\r\n")) << res.out;
    EXPECT_FALSE(has(res.out, "Oops")) << res.out;
    EXPECT_FALSE(has(res.out, "WARNING")) << res.out;
    // The only error is p4's corrupt entry.
    for (const char *p : {"mmcblk0p1", "mmcblk0p2", "mmcblk0p3"})
        EXPECT_FALSE(has(res.out, std::string("EXT4-fs error (device ") + p)) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs error (device mmcblk0p4)")) << res.out;

    volume_model m1 = model(true, 3000), m2 = model(false, 200);
    expect_run(res, "p1", true, m1);
    expect_run(res, "p2", false, m2);
    // -18 is EXDEV: a hard link cannot cross from one volume to another.
    EXPECT_TRUE(has(res.out, line("p1", "link xdev -18")));
    // The directory takes one inode, its files the others.
    EXPECT_TRUE(has(res.out, line("p3", "mkdir deep 0")));
    // -28 is ENOSPC. The exact number shows that the last free inode was handed out before the
    // refusal.
    EXPECT_TRUE(has(res.out, line("p3", "full " + std::to_string(p3_free - 1) + " -28"))) << res.out;
    EXPECT_TRUE(has(res.out, line("p3", "mkdir full -28")));
    EXPECT_TRUE(has(res.out, line("p3", "symlink full -28")));
    EXPECT_TRUE(has(res.out, line("p4", "create bad -117"))) << res.out;

    // A target of up to 59 bytes fits, with its terminator, in the 60 bytes of the inode's block
    // area; longer ones need a data block. So fast1 is 1 to 59, slow1 60 to 4095 and slow2 60 to
    // 1023, the most a 1 KiB block holds beside the terminator.
    unsigned fast1 = 1 + r(11) % 59, slow1 = 60 + r(12) % (4095 - 59), slow2 = 60 + r(12) % (1023 - 59);
    char l[80];
    snprintf(l, sizeof l, "readlink fast %u %08x", fast1, crc(target(fast1, 1)));
    EXPECT_TRUE(has(res.out, line("p1", l))) << l;
    EXPECT_TRUE(has(res.out, line("p2", l))) << l;
    snprintf(l, sizeof l, "readlink slow %u %08x", slow1, crc(target(slow1, 2)));
    EXPECT_TRUE(has(res.out, line("p1", l))) << l;
    snprintf(l, sizeof l, "readlink slow %u %08x", slow2, crc(target(slow2, 2)));
    EXPECT_TRUE(has(res.out, line("p2", l))) << l;

    std::string v[4];
    uint64_t sizes[4] = {49152ull * 1024, 16384ull * 1024, 4096ull * 1024, 2048ull * 1024};
    for (int i = 0; i < 4; i++) {
        v[i] = dir + "/out" + std::to_string(i + 1) + ".img";
        ASSERT_TRUE(ei::extract_partition(disk, starts[size_t(i)], sizes[i], v[i]));
    }
    expect_volume(v[0], m1, "p1");
    expect_volume(v[1], m2, "p2");
    std::string fsck3 = ei::command_output("e2fsck -fn " + v[2] + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(v[2])) << fsck3;
    // p4 is compared bytewise and not given to e2fsck, which would object to the entry planted
    // above.
    EXPECT_TRUE(ei::read_file(v[3], uint64_t(bad_block) * 1024, 1024) == bad_before);

    // Links read back.
    for (int i = 0; i < 2; i++) {
        unsigned slow = i ? slow2 : slow1;
        std::string st = ei::command_output("debugfs -R 'stat /fast' " + v[i]);
        // debugfs prints this label for a target kept in the inode itself, so the match also
        // proves where the link is stored.
        EXPECT_TRUE(has(st, "Fast link dest: \"" + target(fast1, 1) + "\"")) << st;
        EXPECT_EQ(ei::command_output("debugfs -R 'cat /slow' " + v[i]), target(slow, 2));
    }
    EXPECT_EQ(ei::command_output("debugfs -R 'cat /toolong' " + v[0]), target(4095, 3));
    // p1's many-file directory is indexed, p2's is not.
    EXPECT_TRUE(has(ei::command_output("debugfs -R 'stat /many' " + v[0]), "Flags: 0x81000")) <<
        ei::command_output("debugfs -R 'stat /many' " + v[0]);
    expect_index(v[0], "/many", m1.at("/many"), 0);
    dir_model deep;
    // Rebuilds the names of the p3_free - 1 files, each padded to 240 characters; file 7 starts
    // "7-op". Only the keys matter to expect_index. At 248 bytes a record, four fit in a 1 KiB
    // block, so about a thousand names need some 250 leaves, more than the 120-odd entries the
    // root has room for. That forces the one extra index level expected below.
    for (unsigned i = 0; i + 1 < p3_free; i++) {
        std::string n = std::to_string(i) + "-";
        while (n.size() < 240)
            n += char('a' + (i + unsigned(n.size()) + 5) % 26);
        deep[n] = {REG | 0644, 1, 1};
    }
    expect_index(v[2], "/deep", deep, 1);
}
