// The unpacker over tmpfs and ramfs: a staging tree of every entry kind made by
// scripts/mkinitramfs unpacks to the tree its list describes, as newc, crc, lz4, zstd and all
// of them joined with zero padding; the error texts of malformed input, each with what stays
// unpacked; replacement of what stands at a name; archives cut short (none is accepted as
// complete, and no output file stays open or longer than what was written); and seeded
// mutations of every archive kind, which end with a message or success, never a crash.
#include "initramfs_env.h"

#include <random>

using namespace initramfs_test;

namespace {

constexpr long long T0 = 1600000000;

// The staging tree: its list for scripts/mkinitramfs and the walk it must give.
struct staging {
    std::string list;
    std::map<std::string, seen> expect;
};

staging make_staging(const scratch &s)
{
    std::string big(1048576 + 3, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + (i * 7 + i / 4096) % 26);
    std::map<std::string, std::string> sources = {
        {"empty", ""}, {"one", "x"}, {"p4095", std::string(4095, 'q')}, {"p4096", std::string(4096, 'r')},
        {"big", big}, {"suid", "#!/bin/sh\n"}};
    (void)!mkdir(s.at("src").c_str(), 0755);
    for (auto &[n, b] : sources)
        write_file(s.at("src/" + n), b);
    std::string t4095(4095, 'T');
    t4095[0] = '/';
    staging st;
    st.list = "dir d 0755 1000 100 1600000001\n"
              "file d/empty 0644 0 0 1600000002 src/empty\n"
              "file d/one 0600 1000 100 1600000003 src/one\n"
              "hardlink d/one-again d/one\n"
              "file d/p4095 0644 0 0 1600000004 src/p4095\n"
              "file d/p4096 0640 0 100 1600000005 src/p4096\n"
              "file d/big 0444 1000 100 1600000006 src/big\n"
              "dir d/sub 0700 1000 100 1600000007\n"
              "dir d/sub/deeper 0751 0 0 1600000008\n"
              "file d/sub/deeper/suid 04755 0 0 1600000009 src/suid\n"
              "symlink d/sub/up 0777 1000 100 1600000010 ../one\n"
              "symlink d/long 0777 0 0 1600000011 " + t4095 + "\n"
              "node d/tty 0620 0 5 1600000012 c 4 64\n"
              "node d/disk 0660 0 6 1600000013 b 8 1048575\n"
              "fifo d/pipe 0644 1000 100 1600000014\n"
              "dir tmp 01777 0 0 1600000015\n";
    auto file = [&](unsigned mode, unsigned uid, unsigned gid, unsigned nlink, long long t, const std::string &src) {
        return seen{'-', mode, uid, gid, nlink, (long long)sources[src].size(), t, sources[src]};
    };
    st.expect = {
        {"/d", {'d', 0755, 1000, 100, 3, 0, T0 + 1, ""}},
        {"/d/empty", file(0644, 0, 0, 1, T0 + 2, "empty")},
        {"/d/one", file(0600, 1000, 100, 2, T0 + 3, "one")},
        {"/d/one-again", file(0600, 1000, 100, 2, T0 + 3, "one")},
        {"/d/p4095", file(0644, 0, 0, 1, T0 + 4, "p4095")},
        {"/d/p4096", file(0640, 0, 100, 1, T0 + 5, "p4096")},
        {"/d/big", file(0444, 1000, 100, 1, T0 + 6, "big")},
        {"/d/sub", {'d', 0700, 1000, 100, 3, 0, T0 + 7, ""}},
        {"/d/sub/deeper", {'d', 0751, 0, 0, 2, 0, T0 + 8, ""}},
        {"/d/sub/deeper/suid", file(04755, 0, 0, 1, T0 + 9, "suid")},
        {"/d/sub/up", {'l', 0777, 1000, 100, 1, 6, T0 + 10, "../one"}},
        {"/d/long", {'l', 0777, 0, 0, 1, 4095, T0 + 11, t4095}},
        {"/d/tty", {'c', 0620, 0, 5, 1, 0, T0 + 12, "4:64"}},
        {"/d/disk", {'b', 0660, 0, 6, 1, 0, T0 + 13, "8:1048575"}},
        {"/d/pipe", {'p', 0644, 1000, 100, 1, 0, T0 + 14, ""}},
        {"/tmp", {'d', 01777, 0, 0, 2, 0, T0 + 15, ""}},
    };
    return st;
}

void expect_tree(const std::map<std::string, seen> &expect, const std::string &what)
{
    std::map<std::string, seen> got = walk_root();
    for (auto &[p, e] : expect) {
        auto it = got.find(p);
        if (it == got.end()) {
            ADD_FAILURE() << what << ": " << p << " is missing";
            continue;
        }
        EXPECT_EQ(it->second, e) << what << ": " << p;
    }
    for (auto &[p, g] : got)
        EXPECT_TRUE(expect.count(p)) << what << ": " << p << " was not in the archive: " << g;
}

} // namespace

TEST(unpack, the_staging_tree_comes_back_whole_in_every_archive_kind)
{
    scratch s;
    staging st = make_staging(s);
    std::map<std::string, std::string> kinds;
    kinds["newc"] = mkinitramfs(s, st.list, s.dir, "newc", "");
    kinds["crc"] = mkinitramfs(s, st.list, s.dir, "crc", "");
    kinds["lz4"] = mkinitramfs(s, st.list, s.dir, "newc", "lz4");
    kinds["zstd"] = mkinitramfs(s, st.list, s.dir, "crc", "zstd");
    kinds["all joined"] = padded(kinds["newc"]) + padded(kinds["lz4"]) + padded(kinds["crc"]) + padded(kinds["zstd"]);
    ASSERT_EQ(kinds["lz4"].substr(0, 2), std::string("\x02\x21"));
    ASSERT_EQ(kinds["zstd"].substr(0, 2), std::string("\x28\xb5"));
    on_each_root([&](fs_type *t) {
        for (auto &[kind, bytes] : kinds) {
            dirops_test::tree inner(t);
            std::string what = std::string(t->name) + " " + kind;
            EXPECT_EQ(unpack(bytes), "") << what;
            expect_tree(st.expect, what);
        }
    });
}

// Each malformed input stops with its text; what came before it stays.
TEST(unpack, malformed_input_ends_with_its_message)
{
    scratch s;
    std::string good = archive({{"keep", S_IFREG | 0644, "kept"}});
    std::string half = good.substr(0, 60); // inside the first header
    struct error_case {
        const char *what;
        std::string bytes;
        const char *message;
        const char *log; // a line the log must hold, or null
        bool keeps;      // whether "keep" exists afterwards
    } cases[] = {
        {"lz4 stream ending inside an entry", compress(s, half, "lz4"), "junk at the end of compressed archive", nullptr, false},
        {"zstd stream ending inside an entry", compress(s, half, "zstd"), "junk at the end of compressed archive", nullptr, false},
        {"junk inside a zstd stream", compress(s, good + "X", "zstd"), "junk within compressed archive", nullptr, true},
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), "decompressor failed",
         "compression method gzip not configured", false},
        {"bzip2 after an archive", good + "BZh9", "decompressor failed", "compression method bzip2 not configured", true},
        {"corrupt lz4 block", std::string("\x02\x21\x4c\x18\x08\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff", 16),
         "Decoding failed", nullptr, false},
        // A frame whose only block is of the reserved type.
        {"corrupt zstd frame", std::string("\x28\xb5\x2f\xfd\x00\x00\x07\x00\x00\x00\x00\x00", 12),
         "ZSTD-compressed data is corrupt", nullptr, false},
        {"unknown magic", "ABCDEFGH", "invalid magic at start of compressed archive", nullptr, false},
        {"old binary cpio", archive({{"x", S_IFREG | 0644, "", 0, 0, 0, 1, 0, 0, 0, -1, -1, "070707"}}),
         "incorrect cpio method used: use -H newc option", nullptr, false},
        {"no magic", good + std::string(110, '0'), "no cpio magic", nullptr, true},
        {"name without its NUL", newc({"abcd", S_IFREG | 0644, "", 0, 0, 0, 1, 0, 0, 0, 4, -1, "070701", -1, false}),
         "malformed archive", "initramfs name without nulterm: abcd", false},
        {"link name without its NUL",
         newc({"lnk1", S_IFLNK | 0777, "target", 0, 0, 0, 1, 0, 0, 0, 4, -1, "070701", -1, false}), "malformed archive",
         "initramfs symlink without nulterm: lnk1", false},
        {"padding that does not end on 4 bytes", good + std::string(1, '\0') + "X", "broken padding", nullptr, true},
    };
    on_each_root([&](fs_type *t) {
        for (auto &c : cases) {
            dirops_test::tree inner(t);
            test_log::clear();
            EXPECT_EQ(unpack(c.bytes), c.message) << t->name << " " << c.what;
            if (c.log)
                EXPECT_NE(test_log::plain().find(c.log), std::string::npos) << c.what << "\n" << test_log::plain();
            stat_attrs st;
            EXPECT_EQ(init_stat("/keep", &st, 0) == 0, c.keeps) << c.what;
        }
    });
}

// A wrong data checksum is reported after the file is written and closed; good ones pass.
TEST(unpack, a_bad_data_checksum_is_reported_with_the_file_written)
{
    newc_entry bad = {"sum", S_IFREG | 0600, "checked body"};
    bad.magic = "070702";
    newc_entry good = bad;
    good.name = "fine";
    bad.checksum = 12345;
    on_each_root([&](fs_type *) {
        EXPECT_EQ(unpack(archive({good})), "");
        EXPECT_EQ(kernel_contents("/fine"), "checked body");
        EXPECT_EQ(unpack(archive({bad, {"after", S_IFREG | 0644, "z"}})), "bad data checksum");
        EXPECT_EQ(kernel_contents("/sum"), "checked body");
        EXPECT_EQ(writers("/sum"), 0) << "closed";
        stat_attrs st;
        EXPECT_EQ(init_stat("/after", &st, 0), -ENOENT) << "the error stops the buffer";
    });
}

// Names of length 0 and above 4096, link targets above 4096 and bodies of other types are
// skipped; the entries after them are unpacked.
TEST(unpack, entries_too_long_or_without_a_name_are_skipped)
{
    std::string name4097(4096, 'n');
    newc_entry zero = {"", S_IFREG | 0644, "body of a nameless file"};
    zero.namesize = 0;
    newc_entry long_name = {name4097, S_IFREG | 0644, "long"};
    std::string t4096(4096, 'L'), t4097(4097, 'L');
    t4096[0] = t4097[0] = '/';
    on_each_root([&](fs_type *t) {
        std::string bytes = archive({zero, long_name, {"l4096", S_IFLNK | 0777, t4096}, {"l4097", S_IFLNK | 0777, t4097},
                                     {"dev-with-body", S_IFCHR | 0600, "data"}, {"last", S_IFREG | 0644, "end"}});
        EXPECT_EQ(unpack(bytes), "") << t->name;
        std::map<std::string, seen> got = walk_root();
        EXPECT_EQ(got.count("/" + name4097), 0u);
        EXPECT_EQ(got.count("/l4097"), 0u) << "a target above 4096 bytes is skipped";
        EXPECT_EQ(got.count("/dev-with-body"), 0u);
        ASSERT_EQ(got.count("/last"), 1u);
        EXPECT_EQ(got["/last"].extra, "end");
        // 4096 bytes is accepted by the parser; the link exists where the file system takes
        // a target that long.
        if (got.count("/l4096"))
            EXPECT_EQ(got["/l4096"].extra, t4096);
    });
}

// What stands at a name: a directory replaces a file, a file replaces an empty directory but
// not a full one, and an existing file is rewritten from its start.
TEST(unpack, entries_replace_what_stands_at_their_name)
{
    on_each_root([&](fs_type *t) {
        EXPECT_EQ(unpack(archive({{"f2d", S_IFREG | 0644, "file"},
                                  {"d2f", S_IFDIR | 0755, ""},
                                  {"full", S_IFDIR | 0755, ""},
                                  {"full/inside", S_IFREG | 0644, "x"},
                                  {"rewritten", S_IFREG | 0644, "a long first body"}})),
                  "");
        EXPECT_EQ(unpack(archive({{"f2d", S_IFDIR | 0700, ""},
                                  {"d2f", S_IFREG | 0600, "now a file"},
                                  {"full", S_IFREG | 0600, "refused"},
                                  {"rewritten", S_IFREG | 0600, "short"}})),
                  "");
        std::map<std::string, seen> got = walk_root();
        EXPECT_EQ(got["/f2d"].type, 'd') << t->name;
        EXPECT_EQ(got["/f2d"].mode, 0700u);
        EXPECT_EQ(got["/d2f"].type, '-');
        EXPECT_EQ(got["/d2f"].extra, "now a file");
        EXPECT_EQ(got["/full"].type, 'd') << "a directory with entries stays";
        EXPECT_EQ(got["/full/inside"].extra, "x");
        EXPECT_EQ(got["/rewritten"].extra, "short");
        EXPECT_EQ(got["/rewritten"].mode, 0600u);
    });
}

// Directory times are applied after the whole buffer, so what is created inside does not move
// them; a hard-linked pair gets the second entry's body.
TEST(unpack, directory_times_and_hard_links_follow_the_archive)
{
    newc_entry a = {"pair-a", S_IFREG | 0644, ""}, b = {"dir/pair-b", S_IFREG | 0644, "shared body"};
    a.ino = b.ino = 77;
    a.nlink = b.nlink = 2;
    on_each_root([&](fs_type *t) {
        newc_entry dir = {"dir", S_IFDIR | 0755, ""};
        dir.mtime = 1234567;
        newc_entry inside = {"dir/inner", S_IFDIR | 0755, ""};
        inside.mtime = 7654321;
        EXPECT_EQ(unpack(archive({dir, inside, {"dir/inner/f", S_IFREG | 0644, "f"}, a, b})), "");
        std::map<std::string, seen> got = walk_root();
        EXPECT_EQ(got["/dir"].mtime, 1234567) << t->name;
        EXPECT_EQ(got["/dir/inner"].mtime, 7654321);
        EXPECT_EQ(got["/pair-a"].nlink, 2u);
        EXPECT_EQ(got["/pair-a"].extra, "shared body");
        EXPECT_EQ(got["/dir/pair-b"].extra, "shared body");
    });
}

// An input that ends inside an entry is never complete: "malformed archive" uncompressed, and
// the output file in progress is closed with the bytes written, not its announced length.
// Only the padding after the last entry may be missing.
TEST(unpack, an_archive_cut_short_is_malformed_and_leaves_no_open_file)
{
    std::string body(10000, 'b');
    std::string whole = archive({{"dir", S_IFDIR | 0755, ""}, {"dir/file", S_IFREG | 0644, body},
                                 {"link", S_IFLNK | 0777, "dir/file"}});
    const size_t file_hdr = newc({"dir", S_IFDIR | 0755, ""}).size();
    const size_t file_body = file_hdr + 112 + 8; // header, "dir/file\0" padded to 4
    struct cut_case {
        const char *what;
        size_t at;
        std::string message;
        long long file_size; // -1: no file
    } cases[] = {
        {"inside a header", file_hdr + 50, "malformed archive", -1},
        {"inside a name", file_hdr + 113, "malformed archive", -1},
        {"inside a body", file_body + 4000, "malformed archive", 4000},
        {"inside a link target", whole.size() - trailer().size() - 6, "malformed archive", 10000},
        {"inside the trailer", whole.size() - 20, "malformed archive", 10000},
    };
    scratch s;
    on_each_root([&](fs_type *t) {
        for (auto &c : cases) {
            dirops_test::tree inner(t);
            std::string what = std::string(t->name) + " " + c.what;
            EXPECT_EQ(unpack(whole.substr(0, c.at)), c.message) << what;
            stat_attrs st;
            int err = init_stat("/dir/file", &st, 0);
            if (c.file_size < 0) {
                EXPECT_EQ(err, -ENOENT) << what;
                continue;
            }
            ASSERT_EQ(err, 0) << what;
            EXPECT_EQ(st.size, c.file_size) << what;
            EXPECT_EQ(kernel_contents("/dir/file"), body.substr(0, size_t(c.file_size))) << what;
            EXPECT_EQ(writers("/dir/file"), 0) << what;
        }
        // Only the padding after a body is missing: complete.
        dirops_test::tree inner(t);
        std::string tail = newc({"tail", S_IFREG | 0644, "abc"});
        EXPECT_EQ(unpack(tail.substr(0, tail.size() - 1)), "");
        EXPECT_EQ(kernel_contents("/tail"), "abc");
        // Compressed, the cut keeps its own message; the file is closed all the same.
        EXPECT_EQ(unpack(compress(s, whole.substr(0, file_body + 4000), "lz4")), "junk at the end of compressed archive");
        EXPECT_EQ(kernel_contents("/dir/file"), body.substr(0, 4000));
        EXPECT_EQ(writers("/dir/file"), 0);
    });
}

// Seeded mutations of each archive kind (flipped bytes, cuts, huge fields, names with "..",
// deep paths, hard-link storms, conflicting types) end with a message or success; nothing is
// written outside the root and no file stays open.
TEST(unpack, mutated_archives_end_with_a_message_or_success)
{
    scratch s;
    std::vector<newc_entry> entries = {{"a", S_IFDIR | 0755, ""}, {"a/f", S_IFREG | 0644, std::string(3000, 'f')},
                                       {"../escape", S_IFREG | 0644, "outside?"}, {"a/../../up", S_IFREG | 0644, "up"},
                                       {"a/l", S_IFLNK | 0777, "/a/f"}, {"a/f", S_IFDIR | 0755, ""}};
    std::string deep;
    for (int i = 0; i < 60; i++) {
        deep += (i ? "/" : "") + std::string(60, char('a' + i % 26));
        entries.push_back({deep, S_IFDIR | 0755, ""});
    }
    for (unsigned i = 0; i < 40; i++) {
        newc_entry h = {"h" + std::to_string(i), S_IFREG | 0644, "storm"};
        h.ino = 5;
        h.nlink = 40;
        entries.push_back(h);
    }
    newc_entry huge = {"huge", S_IFREG | 0644, "tiny"};
    huge.filesize = 0xffffffff;
    std::string plain = archive(entries);
    std::vector<std::string> kinds = {plain, compress(s, plain, "lz4"), compress(s, plain, "zstd"), newc(huge)};
    std::mt19937 rng(110);
    on_each_root([&](fs_type *t) {
        dirops_test::tree inner(t);
        EXPECT_EQ(unpack(plain), "");
        std::map<std::string, seen> got = walk_root();
        EXPECT_EQ(got["/escape"].extra, "outside?") << "\"..\" stops at the root";
        EXPECT_EQ(got["/up"].extra, "up");
        EXPECT_EQ(got["/h39"].nlink, 40u);
        EXPECT_EQ(unpack(newc(huge)), "malformed archive");
        EXPECT_EQ(kernel_contents("/huge"), "tiny");
        for (int round = 0; round < 60; round++) {
            std::string m = kinds[size_t(round) % kinds.size()];
            switch (rng() % 3) {
            case 0:
                for (int k = 0; k < 4; k++)
                    m[rng() % m.size()] = char(rng());
                break;
            case 1:
                m.resize(rng() % m.size());
                break;
            default:
                m.insert(rng() % m.size(), std::string(1 + rng() % 16, char(rng())));
                break;
            }
            dirops_test::tree again(t);
            (void)unpack(m);
            walk_root();
        }
    });
}
