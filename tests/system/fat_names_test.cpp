// FAT names and directories on the product image, user/tests/fat_names.cpp as the first program:
// an SD card with a FAT32 and a FAT16 partition (sfdisk, mkfs.fat) filled by mtools with long
// names, mixed case, spaces, Latin-1 letters and a directory of 300 entries.  The program's
// listing (names, types, sizes) equals what mdir shows, in UTF-8 with "utf8" and ISO 8859-1
// without; afterwards fsck.fat -n finds each volume clean and mdir shows the names the program
// made with their aliases.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "tests/shared/mdir_rows.h"
#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// The shell gets "2>&1" after the whole command, so error messages land in the returned text. If
// popen fails, st is -1, which WIFEXITED rejects, and the caller sees status -1, as it does for a
// command ended by a signal.
std::string run_tool(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The environment settings are a shell prefix, so cmd has to begin with the tool's name.
// MTOOLS_SKIP_CHECK turns off mtools' own geometry checks, and the UTF-8 locale lets names such as
// "café" pass through unchanged. A failing tool is recorded but does not stop the test.
std::string mtools(const std::string &cmd)
{
    int st;
    std::string out = run_tool("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd, &st);
    EXPECT_EQ(st, 0) << cmd << ": " << out;
    return out;
}

using mdir_row = mdir_rows::row;

// The entries of the directory as mdir lists them, without "." and "..".
std::vector<mdir_row> mdir(const std::string &part, const std::string &dir)
{
    std::vector<mdir_row> rows;
    // The single quotes keep a path such as "/Docs/Sub Dir" one argument; a path with a quote in
    // it would break the command.
    for (const mdir_row &r : mdir_rows::parse(mtools("mdir -a -i " + part + " '::" + dir + "'")))
        if (r.name != "." && r.name != "..")
            rows.push_back(r);
    return rows;
}

// Bytes past 0x7e as \xHH, as the program prints them.
std::string escaped(const std::string &s)
{
    std::string out;
    char buf[8];
    // The loop variable is unsigned because a signed char from 0x80 up would be negative. Control
    // bytes are escaped too, while the space, 0x20, stays as it is.
    for (unsigned char c : s) {
        if (c > 0x7e || c < 0x20) {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string to_latin1(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A two-byte UTF-8 sequence becomes one byte: "é" is c3 a9, and (3 << 6) | 0x29 gives
        // 0xe9. The result fits a byte only for lead bytes c2 and c3, that is up to U+00FF.
        if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            out += char(((c & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
            i++;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Every listing line mdir gives of the tree, as the program prints it.
void tree_lines(const std::string &part, const std::string &rel, bool latin1, const std::string &tag,
                std::set<std::string> *lines)
{
    for (const mdir_row &r : mdir(part, "/" + rel)) {
        std::string path = rel.empty() ? r.name : rel + "/" + r.name;
        // A file gives a line like "fat_names: U1 Docs/Sub Dir/x y z f 3000"; a directory ends in
        // "d 0".
        lines->insert("fat_names: " + tag + " " + escaped(latin1 ? to_latin1(path) : path) + " " +
                      (r.dir ? "d 0" : "f " + std::to_string(r.size)));
        // The recursion passes the UTF-8 path even when latin1 is set, since mdir must find the
        // directory by it. It ends because mdir() drops "." and "..", which would lead back into
        // the same tree.
        if (r.dir)
            tree_lines(part, path, latin1, tag, lines);
    }
}

std::set<std::string> printed(const std::string &out, const std::string &tag)
{
    // A set makes the comparison independent of directory order, and a line printed twice counts
    // once.
    std::set<std::string> lines;
    std::string prefix = "fat_names: " + tag + " ";
    size_t start = 0;
    while ((start = out.find(prefix, start)) != std::string::npos) {
        // On a last line without "\r\n", end is npos: substr takes the rest of the text and the
        // next find ends the loop.
        size_t end = out.find("\r\n", start);
        lines.insert(out.substr(start, end - start));
        start = end;
    }
    return lines;
}

// start and sectors count 512-byte sectors, the unit of both sfdisk and the dd commands.
struct partition {
    const char *mkfs_args;
    unsigned long start, sectors;
    const char *type;
    std::string file; // the partition's bytes while filled and checked
};

// Overwrites p.file with the partition's present bytes in the image; the boot changes only the
// image, so this has to run before any check of the result.
bool extract(const std::string &image, partition &p)
{
    std::string cmd = "dd if=" + image + " of=" + p.file + " bs=512 skip=" + std::to_string(p.start) +
                      " count=" + std::to_string(p.sectors) + " status=none";
    return system(cmd.c_str()) == 0;
}

} // namespace

// Each volume is built in its own file, listed there for the expected output, and copied into the
// image. After the boot it is copied back out and checked with the host's tools.
TEST(fat_names_boot, names_listed_created_and_renamed_agree_with_mtools)
{
    // The partitions adjoin: 2048 + 81920 = 83968. The second ends at sector 116736, which is 57
    // MiB and so within the 60 MiB image.
    partition parts[] = {
        // FAT32 with one sector a cluster needs 65525 clusters or more: 40 MiB.
        {"-F 32 -s 1", 2048, 81920, "c", temp_path("fatn1")},
        {"-F 16 -s 4", 83968, 32768, "6", temp_path("fatn2")},
    };
    std::string image = temp_path("fatnsd");
    ASSERT_EQ(truncate(image.c_str(), 60 << 20), 0);
    std::string table = "label: dos\n";
    for (const partition &p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string script = temp_text(table);
    int sfdisk_status;
    std::string sfdisk_out = run_tool("sfdisk --no-reread --no-tell-kernel " + image + " < " + script, &sfdisk_status);
    ASSERT_EQ(sfdisk_status, 0) << sfdisk_out;

    // The files mtools copies: 300 entries of one directory, and a few of other sizes.
    std::string src = temp_path("fatnsrc");
    ASSERT_EQ(system(("rm -rf " + src + " && mkdir -p " + src + "/Big").c_str()), 0);
    for (int i = 0; i < 300; i++) {
        FILE *f = fopen((src + "/Big/Entry number " + std::to_string(i) + ".dat").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The field width pads each file to i bytes, so entry 299 holds 299 bytes; entry 0 still
        // prints its digit and holds 1. Nearly every entry thus has a size of its own, and a size
        // shown against the wrong name is noticed.
        fprintf(f, "%*d", i, i);
        fclose(f);
    }
    std::string f1 = src + "/f1", f2 = src + "/f2";
    ASSERT_EQ(system(("head -c 100 /dev/zero > " + f1 + " && head -c 3000 /dev/zero > " + f2).c_str()), 0);
    for (partition &p : parts) {
        // mkfs.fat -C creates the file itself and refuses one that exists.
        unlink(p.file.c_str());
        // mkfs.fat takes its size in 1 KiB blocks, hence half the sectors: 81920 become 40960.
        std::string cmd = std::string("mkfs.fat -C ") + p.mkfs_args + " " + p.file + " " + std::to_string(p.sectors / 2);
        int st;
        std::string out = run_tool(cmd, &st);
        printf("%s\n%s", cmd.c_str(), out.c_str());
        ASSERT_EQ(st, 0) << cmd << ": " << out;
        // mkfs.fat can warn, for instance of too few clusters for the FAT size, and still exit
        // with 0.
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << cmd << ": " << out;
        std::string i = " -i " + p.file + " ";
        mtools("mmd" + i + "::Docs");
        mtools("mmd" + i + "'::Docs/Sub Dir'");
        mtools("mcopy" + i + f1 + " '::A Long File Name.text'");
        mtools("mcopy" + i + f2 + " ::MixedCase.Txt");
        mtools("mcopy" + i + f1 + " ::notes.TXT");
        mtools("mcopy" + i + f1 + " '::Docs/Documents café crème.doc'");
        mtools("mcopy" + i + f2 + " '::Docs/Sub Dir/x y z'");
        // Each of these names needs two long-name entries and a short one. With 300 files that is
        // about 28800 bytes, so the directory runs over many clusters on both volumes.
        mtools("mcopy -s" + i + src + "/Big ::");
        // Without conv=notrunc dd would cut the image off behind the partition it writes.
        cmd = "dd if=" + p.file + " of=" + image + " bs=512 seek=" + std::to_string(p.start) + " conv=notrunc status=none";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::set<std::string> want_u[2], want_i[2];
    for (int k = 0; k < 2; k++) {
        tree_lines(parts[k].file, "", false, "U" + std::to_string(k + 1), &want_u[k]);
        tree_lines(parts[k].file, "", true, "I" + std::to_string(k + 1), &want_i[k]);
        // 308 lines are due: the 300 entries and eight others. The bound keeps two empty sets from
        // passing as equal below.
        ASSERT_GT(want_u[k].size(), 300u);
    }

    result r = boot({"--initrd", wii_build + "/user/tests/fat_names.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/fat_names", "--max-instructions", "20000000000", "--sd", image});
    EXPECT_TRUE(has(r.out, " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(parts[k].mkfs_args);
        std::string n = std::to_string(k + 1);
        EXPECT_EQ(printed(r.out, "U" + n), want_u[k]);
        EXPECT_EQ(printed(r.out, "I" + n), want_i[k]);
        EXPECT_TRUE(has(r.out, "fat_names: L" + n + " same inode by alias=1 case=1")) << r.out;
    }

    // After the run: each volume clean, with the new names and their aliases.
    for (partition &p : parts) {
        SCOPED_TRACE(p.mkfs_args);
        ASSERT_TRUE(extract(image, p));
        int st;
        // With -n fsck.fat repairs nothing, and exits with 0 only if it found no errors.
        std::string out = run_tool("fsck.fat -n " + p.file, &st);
        EXPECT_EQ(st, 0) << out;
        std::map<std::string, std::string> alias;
        std::set<std::string> root;
        for (const mdir_row &row : mdir(p.file, "/")) {
            alias[row.name] = row.alias;
            root.insert(row.name);
        }
        // What mtools put there and what the program made, and nothing else.
        std::set<std::string> want_root = {"Docs", "A Long File Name.text", "MixedCase.Txt", "notes.TXT", "Big",
                                           "readme.txt", "README2.TXT", "a+b.c", ".bashrc",
                                           std::string(251, 'n') + ".txt", "dirA", "dirB"};
        for (int i = 1; i <= 10; i++)
            want_root.insert("longfilename" + std::to_string(i) + ".txt");
        EXPECT_EQ(root, want_root);
        // Aliases are the 11 bytes of the short name, eight and three, padded with spaces and
        // without the dot. A missing name yields an empty string here and fails the comparison.
        EXPECT_EQ(alias["readme.txt"], "README  TXT");
        EXPECT_EQ(alias["README2.TXT"], "README2 TXT");
        EXPECT_EQ(alias["a+b.c"], "A_B~1   C  "); // lossy ('+' replaced): a numeric tail
        EXPECT_EQ(alias[".bashrc"], "BASHRC~1   ");
        for (int i = 1; i <= 9; i++)
            EXPECT_EQ(alias["longfilename" + std::to_string(i) + ".txt"], "LONGFI~" + std::to_string(i) + "TXT");
        // With ~1 to ~9 taken, the tenth name gets two letters, four hex digits and a new tail.
        EXPECT_TRUE(std::regex_match(alias["longfilename10.txt"], std::regex("LO[0-9A-F]{4}~[1-8]TXT")))
            << alias["longfilename10.txt"];
        // 251 letters and ".txt" make 255 characters, the longest name VFAT allows.
        EXPECT_EQ(alias.count(std::string(251, 'n') + ".txt"), 1u);
        EXPECT_EQ(alias.count("x?") + alias.count("y "), 0u);
        std::set<std::string> a, b, moved_parent;
        for (const mdir_row &row : mdir(p.file, "/dirA"))
            a.insert(row.name);
        for (const mdir_row &row : mdir(p.file, "/dirB"))
            b.insert(row.name);
        // Listing through ".." follows the entry stored in the moved directory, which must now
        // lead to dirB and no longer to its former parent.
        for (const mdir_row &row : mdir(p.file, "/dirB/moved/.."))
            moved_parent.insert(row.name);
        EXPECT_EQ(a, std::set<std::string>{});
        EXPECT_EQ(b, (std::set<std::string>{"moved", "file"}));
        EXPECT_EQ(moved_parent, b);
        unlink(p.file.c_str());
    }
    system(("rm -rf " + src).c_str());
    unlink(image.c_str());
    unlink(script.c_str());
}
