// Disks pulled out while in use, on the product image: user/tests/unplug.cpp as /init mounts an
// ext4 volume of mke2fs's on a USB stick (--usb 1:storage or uas) or a FAT volume of mkfs.fat's
// on the SD card, keeps it busy (files written and fsynced one after another, journal commits
// under unsynced writes, a dirty shared mapping, a mapping read after the pull, a directory
// listed over and over, an inotify watch waited on through epoll, io_uring reads in flight, swap
// on the card), and the test's events pull the device out and put it back, slowly or 1 ms
// later.  Every call after the pull fails with an error instead of hanging, the dead volume
// still unmounts (lazily or not), the device comes back as a new disk whose volume mounts and
// holds every file whose fsync succeeded; after the power-off e2fsck -fn or fsck.fat -n finds
// the image clean and the host's own tools (debugfs, mtools) read the synced files back.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// The pattern of user/tests/unplug.cpp: byte i of seed s; file k of a directory has seed k + 1.
const char *py_pattern = "def pat(seed, n): return bytes(((seed*37 + i*7 + (i>>9)) & 0xff) for i in range(n))\n";

result run_unplug(const std::vector<std::string> &devices, const std::string &events, const std::string &steps,
                  const char *budget = "12000000000", const std::string &kernel_args = "")
{
    std::vector<std::string> a = devices;
    std::string ev = temp_text(events);
    std::vector<std::string> rest = {"--usb-strict", "--initrd", wii_build + "/user/tests/unplug.cpio", "--events", ev,
                                     "--max-instructions", budget, "--cmdline",
                                     "panic=-1 " + kernel_args + " rdinit=/bin/unplug -- " + steps};
    a.insert(a.end(), rest.begin(), rest.end());
    result r = boot(a);
    unlink(ev.c_str());
    r.out = unspliced(r.out);
    return r;
}

void expect_clean(const result &r)
{
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    for (const char *bad : {"WARNING", "Oops", "BUG", "check failed", "Kernel panic", "Call Trace"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "unplug: done\r\n")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

// The number in the line that starts with `head` (after it), -1 when there is none.
long number_after(const std::string &out, const std::string &head)
{
    size_t at = out.find(head);
    if (at == std::string::npos)
        return -1;
    return strtol(out.c_str() + at + head.size(), nullptr, 10);
}

// A 32 MiB ext4 stick made by mke2fs with extra options (and the tree `tree` copied in when
// given); "" when mke2fs failed.
std::string ext4_stick(const char *what, const std::string &options, const std::string &tree = "")
{
    std::string img = temp_path(what);
    unlink(img.c_str());
    std::string cmd = "mke2fs -q -F -t ext4 -b 4096 " + options + (tree.empty() ? "" : " -d " + tree) + " " + img +
                      " 32M >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? img : "";
}

std::string run_tool(const std::string &cmd) { return shell_output(cmd + " 2>&1; echo status $?"); }

// How many of the files f0..f(n-1) of the host directory dir hold their pattern, by python.
unsigned python_whole(const std::string &dir, unsigned n, unsigned len)
{
    std::string script = temp_path("whole.py");
    std::ofstream(script) << py_pattern
                          << "import sys, os\nd, n, l = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\nw = 0\n"
                             "for k in range(n):\n"
                             "    p = os.path.join(d, 'f%d' % k)\n"
                             "    if os.path.exists(p) and open(p, 'rb').read() == pat(k + 1, l): w += 1\n"
                             "print(w)\n";
    std::string out = shell_output("python3 " + script + " " + dir + " " + std::to_string(n) + " " + std::to_string(len));
    unlink(script.c_str());
    return unsigned(strtoul(out.c_str(), nullptr, 10));
}

// The directory /d of an ext4 image copied out by debugfs, and how many of its first n files
// are whole.
unsigned debugfs_whole(const std::string &img, unsigned n, unsigned len)
{
    std::string out = temp_path("rdump");
    unlink(out.c_str());
    shell_output("mkdir -p " + out + " && debugfs -R 'rdump /d " + out + "' " + img + " 2>&1");
    unsigned w = python_whole(out + "/d", n, len);
    shell_output("rm -rf " + out);
    return w;
}

// The same for a FAT image, copied out by mtools.
unsigned mtools_whole(const std::string &img, unsigned n, unsigned len)
{
    std::string out = temp_path("mcopy");
    unlink(out.c_str());
    shell_output("mkdir -p " + out + " && mcopy -s -n -i " + img + " ::/d " + out + " 2>&1");
    unsigned w = python_whole(out + "/d", n, len);
    shell_output("rm -rf " + out);
    return w;
}

// "unplug: files DIR synced S, then ...": S, and the rest of the line.
unsigned synced_files(const std::string &out, const std::string &dir, std::string *rest = nullptr)
{
    std::string head = "unplug: files " + dir + " synced ";
    size_t at = out.find(head);
    if (at == std::string::npos)
        return 0;
    if (rest)
        *rest = out.substr(at, out.find('\r', at) - at);
    return unsigned(strtoul(out.c_str() + at + head.size(), nullptr, 10));
}

// The failure after the synced files: an I/O error of the file's or the directory's fsync (the
// data reached the page cache), or a refused open or write; never a full device.
void expect_failure_after(const std::string &line)
{
    long open = 0, write = 0, fsync = 0, dirsync = 0;
    ASSERT_EQ(sscanf(line.c_str() + line.find(", then"), ", then open %ld write %ld fsync %ld dirsync %ld", &open, &write,
                     &fsync, &dirsync),
              4)
        << line;
    auto gone = [](long e) { return e == -5 || e == -19; };
    bool failed_sync = open == 0 && write > 0 && (gone(fsync) || (fsync == 0 && gone(dirsync)));
    bool refused = gone(open) || open == -30 || gone(write) || write == -30;
    EXPECT_TRUE(failed_sync || refused) << line;
}

// e2fsck -fn on the image: clean, status 0.
void expect_e2fsck_clean(const std::string &img)
{
    std::string fsck = run_tool("e2fsck -fn " + img);
    EXPECT_TRUE(has(fsck, "status 0")) << fsck;
}

// The layout of a FAT16 volume, from its boot sector.
struct fat16_geometry {
    unsigned sector, per_cluster, reserved, fats, root_entries, fat_len;
    explicit fat16_geometry(const uint8_t *boot)
        : sector(boot[11] | boot[12] << 8), per_cluster(boot[13]), reserved(boot[14] | boot[15] << 8), fats(boot[16]),
          root_entries(boot[17] | boot[18] << 8), fat_len((boot[22] | boot[23] << 8) * sector)
    {
    }
    // Where table k starts.
    std::streamoff fat_at(unsigned k) const { return std::streamoff(reserved) * sector + std::streamoff(k) * fat_len; }
};

// Deletes the file at path ("/d/n907", in upper case on the volume as its short name) from a
// FAT16 image whose tables all hold fat: its directory entry and the long-name slots before it
// are marked free (0xe5) and its cluster chain freed in every table, following the chain only
// through clusters in use.  False when the path is not found.
bool fat16_delete(std::fstream &f, const fat16_geometry &g, std::vector<uint8_t> &fat, const std::string &path)
{
    unsigned fat_len = g.fat_len, root_entries = g.root_entries, cluster_bytes = g.sector * g.per_cluster;
    std::streamoff root = g.fat_at(g.fats);
    std::streamoff data = root + std::streamoff(root_entries) * 32;
    auto next = [&](unsigned c) { return unsigned(fat[2 * c] | fat[2 * c + 1] << 8); };
    auto in_use = [&](unsigned c) { return c >= 2 && c < fat_len / 2 && next(c) != 0; };
    // The directory being searched: the root's fixed area, or a chain of clusters.
    std::vector<std::streamoff> areas{root};
    unsigned area_bytes = root_entries * 32;
    std::streamoff entry = -1;
    std::vector<std::streamoff> long_parts; // the long-name slots just before the entry
    std::stringstream parts(path.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        char name[11];
        memset(name, ' ', sizeof name);
        size_t dot = part.find('.');
        for (size_t i = 0; i < part.size() && i < dot && i < 8; i++)
            name[i] = char(toupper(part[i]));
        for (size_t i = dot + 1; dot != std::string::npos && i < part.size() && i < dot + 4; i++)
            name[8 + i - dot - 1] = char(toupper(part[i]));
        entry = -1;
        long_parts.clear();
        uint8_t rec[32];
        for (std::streamoff at : areas)
            for (unsigned o = 0; entry < 0 && o < area_bytes; o += 32) {
                f.seekg(at + o);
                f.read(reinterpret_cast<char *>(rec), 32);
                if (rec[0] != 0 && rec[0] != 0xe5 && rec[11] == 0x0f)
                    long_parts.push_back(at + o);
                else if (rec[0] != 0 && rec[0] != 0xe5 && (rec[11] & 0x08) == 0 && !memcmp(rec, name, 11))
                    entry = at + o;
                else
                    long_parts.clear();
            }
        if (entry < 0)
            return false;
        f.seekg(entry);
        f.read(reinterpret_cast<char *>(rec), 32);
        areas.clear();
        area_bytes = cluster_bytes;
        for (unsigned c = rec[26] | rec[27] << 8; in_use(c) && areas.size() < fat_len / 2; c = next(c))
            areas.push_back(data + std::streamoff(c - 2) * cluster_bytes);
    }
    uint8_t rec[32];
    f.seekg(entry);
    f.read(reinterpret_cast<char *>(rec), 32);
    for (unsigned c = rec[26] | rec[27] << 8, n = 0; in_use(c) && n < fat_len / 2; n++) {
        unsigned after = next(c);
        fat[2 * c] = fat[2 * c + 1] = 0;
        c = after;
    }
    const uint8_t deleted = 0xe5;
    long_parts.push_back(entry);
    for (std::streamoff at : long_parts) {
        f.seekp(at);
        f.write(reinterpret_cast<const char *>(&deleted), 1);
    }
    for (unsigned k = 0; k < g.fats; k++) {
        f.seekp(g.fat_at(k));
        f.write(reinterpret_cast<const char *>(fat.data()), std::streamsize(fat_len));
    }
    return true;
}

// fsck.fat -n on a copy of the image whose dirty bit (of a volume pulled out while mounted,
// bit 0 of byte 37 of a FAT16 boot sector) is cleared and whose first FAT is copied over the
// others (a pull between the writes of one table's copies leaves the later copies behind; the
// volume is read by the first): clean.  in_flight names the file whose fsync the pull cut
// short ("/d/n907"), deleted from the copy first when it is there: the fsync writes the file's
// directory entry before the table, so a pull between the two leaves that entry pointing at
// clusters still free.  Every other file and the tables must be consistent.
void expect_fat_clean_but_dirty_bit(const std::string &img, const std::string &in_flight = "")
{
    std::string copy = img + ".clean";
    shell_output("cp " + img + " " + copy);
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        uint8_t boot[64] = {};
        f.read(reinterpret_cast<char *>(boot), sizeof boot);
        boot[37] &= ~1;
        f.seekp(37);
        f.write(reinterpret_cast<const char *>(&boot[37]), 1);
        fat16_geometry g(boot);
        std::vector<uint8_t> first(g.fat_len);
        f.seekg(g.fat_at(0));
        f.read(reinterpret_cast<char *>(first.data()), std::streamsize(g.fat_len));
        for (unsigned k = 1; k < g.fats; k++) {
            f.seekp(g.fat_at(k));
            f.write(reinterpret_cast<const char *>(first.data()), std::streamsize(g.fat_len));
        }
        if (!in_flight.empty())
            fat16_delete(f, g, first, in_flight);
    }
    EXPECT_TRUE(fat_clean(copy)) << shell_output("fsck.fat -n " + copy + " 2>&1");
    unlink(copy.c_str());
}

constexpr unsigned file_len = 8192;
constexpr unsigned many = 2000;

// The stick of port 1 pulled at 3 s (during the fsyncs, which take longer) and plugged in
// again at `back`.
std::string pull_at_3s(const std::string &device, const char *back = "5s")
{
    return std::string("3s usb-detach 1\n") + back + " usb-attach 1 " + device + "\n";
}

// Files fsynced one after another on an ext4 stick when it is pulled out: the dead volume is
// unmounted (`lazy` or not), the stick comes back as sda, whose volume mounts (the journal, if
// any, replayed) and holds every synced file, also after the 6 s in which the mount's lazy
// initialisation zeroes the inode tables mke2fs left unzeroed (a volume made on a new file);
// then the image is checked on the host.
void fsyncs_on_an_ext4_stick(const char *kind, const std::string &options, bool lazy, bool journal)
{
    std::string img = ext4_stick("unplugext4", options);
    ASSERT_NE(img, "");
    std::string device = std::string(kind) + ":" + img;
    result r = run_unplug({"--usb", "1:" + device}, pull_at_3s(device),
                          "wait:sda:5000 mount:sda:/mnt:ext4 mkdir:/mnt/d files:/mnt/d:2000:8192 umount:/mnt:" +
                              std::string(lazy ? "2" : "0") +
                              " gone:sda:3000 wait:sda:5000 mount:sda:/m2:ext4 sleep:6000 check:/m2/d:2000:8192 "
                              "umount:/m2");
    expect_clean(r);
    std::string line;
    unsigned synced = synced_files(r.out, "/mnt/d", &line);
    EXPECT_GT(synced, 10u) << r.out;
    EXPECT_LT(synced, many) << "the pull came after the last file";
    expect_failure_after(line);
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: mount sda on /mnt: 0\r\n", "usb 1-1: USB disconnect, device number 2\r\n",
                                       "unplug: files /mnt/d synced ", "unplug: umount /mnt: 0\r\n",
                                       "unplug: sda absent\r\n", "usb 1-1: new high-speed USB device number 3",
                                       "unplug: sda present\r\n", "unplug: mount sda on /m2: 0\r\n",
                                       "unplug: check /m2/d ", "unplug: umount /m2: 0\r\n"}))
        << r.out;
    // Every synced file read back by the kernel from the new disk (the failed one may be whole too).
    long whole = number_after(r.out, "unplug: check /m2/d ");
    EXPECT_TRUE(whole == long(synced) || whole == long(synced) + 1) << r.out;
    if (journal) {
        EXPECT_TRUE(has(r.out, "Aborting journal on device sda-8.")) << r.out;
        expect_e2fsck_clean(img);
    } else {
        // Without a journal an fsync writes the file and its directory but not the group's
        // counters and bitmaps, so the volume pulled out needs e2fsck's repair; the repair keeps
        // every synced file.
        std::string fix = run_tool("e2fsck -fy " + img);
        EXPECT_FALSE(has(fix, "status 0")) << "nothing to repair?\n" << fix;
        expect_e2fsck_clean(img);
    }
    EXPECT_GE(debugfs_whole(img, synced, file_len), synced);
    unlink(img.c_str());
}

} // namespace

TEST(unplug_usb_ext4, a_journalled_stick_pulled_during_fsyncs_keeps_every_synced_file)
{
    fsyncs_on_an_ext4_stick("storage", "", true, true);
}

TEST(unplug_usb_ext4, a_stick_without_journal_pulled_during_fsyncs_unmounts_and_keeps_every_synced_file)
{
    fsyncs_on_an_ext4_stick("storage", "-O ^has_journal", false, false);
}

// A UAS stick pulled while a child lists the volume's root over and over and the files are
// fsynced: the listing ends with an error, the child exits.
TEST(unplug_usb_ext4, a_uas_stick_pulled_during_a_listing_and_fsyncs_keeps_every_synced_file)
{
    std::string img = ext4_stick("unpluguas", "");
    ASSERT_NE(img, "");
    std::string device = "uas:" + img;
    result r = run_unplug({"--usb", "1:" + device}, pull_at_3s(device),
                          "wait:sda:5000 mount:sda:/mnt:ext4 mkdir:/mnt/d list:/mnt/d:100000 files:/mnt/d:2000:8192 "
                          "reap umount:/mnt:2 gone:sda:3000 wait:sda:5000 mount:sda:/m2:ext4 check:/m2/d:2000:8192 "
                          "umount:/m2");
    expect_clean(r);
    std::string line;
    unsigned synced = synced_files(r.out, "/mnt/d", &line);
    EXPECT_GT(synced, 10u) << r.out;
    EXPECT_LT(synced, many);
    expect_failure_after(line);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("unplug: list /mnt/d: [0-9]+ entries, [1-9][0-9]* listings, then "
                                                    "-(5|19)\r\n")))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"scsi host0: uas\r\n", "unplug: child 0: exit 0\r\n", "unplug: umount /mnt: 0\r\n",
                                       "unplug: sda present\r\n", "unplug: mount sda on /m2: 0\r\n"}))
        << r.out;
    long whole = number_after(r.out, "unplug: check /m2/d ");
    EXPECT_TRUE(whole == long(synced) || whole == long(synced) + 1) << r.out;
    expect_e2fsck_clean(img);
    EXPECT_GE(debugfs_whole(img, synced, file_len), synced);
    unlink(img.c_str());
}

// Unsynced files written while the journal commits every second (commit=1): the commit after
// the pull fails and the journal aborts, so later changes are refused; the re-attached stick
// replays what committed and the image is clean.
TEST(unplug_usb_ext4, a_stick_pulled_while_the_journal_commits_unsynced_writes_comes_back_clean)
{
    std::string img = ext4_stick("unplugcommit", "");
    ASSERT_NE(img, "");
    std::string device = "storage:" + img;
    result r = run_unplug({"--usb", "1:" + device}, pull_at_3s(device),
                          "wait:sda:5000 mount:sda:/mnt:ext4:commit=1 unsynced:/mnt:100000:4096 umount:/mnt:0 sync "
                          "gone:sda:3000 wait:sda:5000 mount:sda:/m2:ext4 umount:/m2");
    expect_clean(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("unplug: unsynced /mnt wrote [1-9][0-9]*, then open (-5|-30|0) "
                                                    "write (-5|-28|-30|0)\r\n")))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"Aborting journal on device sda-8.", "unplug: umount /mnt: 0\r\n", "unplug: sync 0\r\n", "unplug: sda present\r\n",
                                       "unplug: mount sda on /m2: 0\r\n", "unplug: umount /m2: 0\r\n"}))
        << r.out;
    expect_e2fsck_clean(img);
    unlink(img.c_str());
}

// A file mapped shared and dirtied again after an fsync when the stick goes: msync reports the
// lost write-back, munmap and close succeed, the volume unmounts; on the host each page of the
// file holds the synced pattern or the later one.  A child that maps a file of the volume
// before the pull and reads it after is killed by SIGBUS.
TEST(unplug_usb_ext4, a_stick_pulled_under_mappings_fails_msync_and_kills_a_reader_with_sigbus)
{
    std::string tree = temp_path("unplugtree");
    unlink(tree.c_str());
    std::string script = temp_path("data.py");
    std::ofstream(script) << py_pattern << "import sys\nopen(sys.argv[1], 'wb').write(pat(5, 2 << 20))\n";
    shell_output("mkdir -p " + tree + " && python3 " + script + " " + tree + "/data.bin");
    unlink(script.c_str());
    std::string img = ext4_stick("unplugmap", "", tree);
    shell_output("rm -rf " + tree);
    ASSERT_NE(img, "");
    std::string device = "storage:" + img;
    result r = run_unplug({"--usb", "1:" + device}, pull_at_3s(device),
                          "wait:sda:5000 mount:sda:/mnt:ext4 mapdirty:/mnt/m:1048576:3 mapread:/mnt/data.bin:2000 "
                          "mapsync umount:/mnt:0 gone:sda:3000 wait:sda:5000 mount:sda:/m2:ext4 "
                          "mapread:/m2/data.bin:0 umount:/m2");
    expect_clean(r);
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: mapdirty /mnt/m 1048576: fsync 0, dirty again\r\n",
                                       "usb 1-1: USB disconnect, device number 2\r\n", "bus error (7)",
                                       "unplug: mapread /mnt/data.bin: signal 7\r\n",
                                       "unplug: mapsync: msync -5 read done munmap 0 fsync -5 close 0\r\n",
                                       "unplug: umount /mnt: 0\r\n", "unplug: sda present\r\n",
                                       "unplug: mount sda on /m2: 0\r\n",
                                       "unplug: mapread /m2/data.bin: 2097152 bytes read\r\n",
                                       "unplug: mapread /m2/data.bin: exit 0\r\n", "unplug: umount /m2: 0\r\n"}))
        << r.out;
    expect_e2fsck_clean(img);
    std::string out = temp_path("mapped");
    shell_output("debugfs -R 'dump /m " + out + "' " + img + " 2>&1");
    std::string check = temp_path("pages.py");
    std::ofstream(check) << py_pattern
                         << "import sys\nd = open(sys.argv[1], 'rb').read()\na, b = pat(3, 1 << 20), pat(4, 1 << 20)\n"
                            "bad = [p for p in range(256) if d[p*4096:(p+1)*4096] not in (a[p*4096:(p+1)*4096], "
                            "b[p*4096:(p+1)*4096])]\n"
                            "print('%d bytes, pages wrong %d' % (len(d), len(bad)))\n";
    EXPECT_EQ(shell_output("python3 " + check + " " + out), "1048576 bytes, pages wrong 0\n");
    unlink(check.c_str());
    unlink(out.c_str());
    unlink(img.c_str());
}

// The stick pulled and plugged in again 1 ms later while mounted: the old volume's calls fail,
// the stick is a new disk (sdb on SCSI host 1, as sda and host 0 are still held by the mount)
// whose volume mounts beside the dead one with every synced file; then both unmount, which
// lets the old disk go: pulled and plugged in once more, the stick is sda on host 0 again.
TEST(unplug_usb_ext4, a_stick_pulled_and_plugged_in_again_at_once_is_a_new_disk_beside_the_dead_mount)
{
    std::string img = ext4_stick("unplugquick", "");
    ASSERT_NE(img, "");
    std::string device = "storage:" + img;
    result r = run_unplug({"--usb", "1:" + device}, pull_at_3s(device, "3001ms") + "7s usb-detach 1\n8s usb-attach 1 " + device + "\n",
                          "wait:sda:5000 mount:sda:/mnt:ext4 mkdir:/mnt/d files:/mnt/d:2000:8192 wait:sdb:5000 "
                          "mount:sdb:/m2:ext4 check:/m2/d:2000:8192 umount:/m2 umount:/mnt:0 cat:/proc/partitions "
                          "gone:sdb:5000 wait:sda:5000 cat:/proc/partitions");
    expect_clean(r);
    std::string line;
    unsigned synced = synced_files(r.out, "/mnt/d", &line);
    EXPECT_GT(synced, 10u) << r.out;
    expect_failure_after(line);
    EXPECT_TRUE(lines_in_order(r.out, {"usb 1-1: USB disconnect, device number 2\r\n", "unplug: files /mnt/d synced ",
                                       "scsi host1: usb-storage 1-1:1.0\r\n", "unplug: sdb present\r\n",
                                       "unplug: mount sdb on /m2: 0\r\n", "unplug: check /m2/d ",
                                       "unplug: umount /m2: 0\r\n", "unplug: umount /mnt: 0\r\n",
                                       "unplug: /proc/partitions:    8       16      32768 sdb\r\n",
                                       "usb 1-1: USB disconnect, device number 3\r\n", "unplug: sdb absent\r\n",
                                       "scsi host0: usb-storage 1-1:1.0\r\n", "unplug: sda present\r\n",
                                       "unplug: /proc/partitions:    8        0      32768 sda\r\n"}))
        << r.out;
    long whole = number_after(r.out, "unplug: check /m2/d ");
    EXPECT_TRUE(whole == long(synced) || whole == long(synced) + 1) << r.out;
    expect_e2fsck_clean(img);
    EXPECT_GE(debugfs_whole(img, synced, file_len), synced);
    unlink(img.c_str());
}

// ---- The SD card with FAT ----

namespace {

// A 64 MiB FAT16 card image of mkfs.fat's.
std::string fat_card(const char *what)
{
    std::string img = temp_path(what);
    if (truncate(img.c_str(), 64 << 20) || system(("mkfs.fat -n CARD " + img + " >/dev/null 2>&1").c_str()))
        return "";
    return img;
}

} // namespace

// Files of 2 KiB fsynced one by one into a directory (each fsync of the file, then of the
// directory, whose entries it writes), and in a second run files of 6 MB, when the card
// is pulled: the card put back mounts again with every synced file, as mtools reads it too.
TEST(unplug_sd_fat, a_card_pulled_while_files_and_the_directory_are_written_keeps_every_synced_file)
{
    struct run_case {
        unsigned n, len;
    };
    for (run_case c : {run_case{2000, 2048}, run_case{10, 6000000}}) {
        std::string img = fat_card("unplugfat");
        ASSERT_NE(img, "");
        std::string files = std::to_string(c.n) + ":" + std::to_string(c.len);
        result r = run_unplug({"--sd", img}, "3s sd-remove\n5s sd-insert\n",
                              "wait:mmcblk0:5000 mount:mmcblk0:/mnt:vfat mkdir:/mnt/d files:/mnt/d:" + files +
                                  " umount:/mnt:0 gone:mmcblk0:3000 wait:mmcblk0:5000 mount:mmcblk0:/m2:vfat "
                                  "check:/m2/d:" +
                                  files + " umount:/m2",
                              "20000000000");
        expect_clean(r);
        std::string line;
        unsigned synced = synced_files(r.out, "/mnt/d", &line);
        EXPECT_GT(synced, 0u) << r.out;
        EXPECT_LT(synced, c.n) << "the pull came after the last file";
        expect_failure_after(line);
        EXPECT_TRUE(lines_in_order(r.out, {"unplug: mount mmcblk0 on /mnt: 0\r\n", "unplug: mkdir /mnt/d: 0\r\n",
                                           "unplug: files /mnt/d synced ", "unplug: umount /mnt: 0\r\n",
                                           "mmc0: card 0001 removed\r\n", "unplug: mmcblk0 absent\r\n",
                                           "mmcblk0: mmc0:0001 WIISD 64.0 MiB\r\n", "unplug: mmcblk0 present\r\n",
                                           "unplug: mount mmcblk0 on /m2: 0\r\n", "unplug: check /m2/d ",
                                           "unplug: umount /m2: 0\r\n"}))
            << r.out;
        long whole = number_after(r.out, "unplug: check /m2/d ");
        EXPECT_TRUE(whole == long(synced) || whole == long(synced) + 1) << r.out;
        EXPECT_GE(mtools_whole(img, synced, c.len), synced);
        expect_fat_clean_but_dirty_bit(img, "/d/f" + std::to_string(synced));
        unlink(img.c_str());
    }
}

// The card pulled and put back 1 ms later, twice in a row and once more 200 ms later, while
// files are fsynced: the old volume's calls fail, the card put back mounts with every synced
// file beside the dead volume, and the unmount of the dead volume lets its disk go.  A card pulled and put back while it is being mounted fails
// that mount with an I/O error, and the card mounts afterwards.
TEST(unplug_sd_fat, a_card_pulled_and_put_back_at_once_fails_the_old_mount_and_mounts_again)
{
    std::string img = fat_card("unplugtoggle");
    ASSERT_NE(img, "");
    result r = run_unplug({"--sd", img},
                          "2s sd-remove\n2001ms sd-insert\n2002ms sd-remove\n2003ms sd-insert\n2200ms sd-remove\n"
                          "2201ms sd-insert\n9s sd-remove\n10s sd-insert\n",
                          "wait:mmcblk0:5000 mount:mmcblk0:/mnt:vfat mkdir:/mnt/d files:/mnt/d:2000:4096 sleep:1000 "
                          "wait:mmcblk0:5000 mount:mmcblk0:/m2:vfat check:/m2/d:2000:4096 umount:/m2 umount:/mnt:0 "
                          "cat:/proc/partitions gone:mmcblk0:5000 wait:mmcblk0:5000 cat:/proc/partitions");
    expect_clean(r);
    std::string line;
    unsigned synced = synced_files(r.out, "/mnt/d", &line);
    EXPECT_GT(synced, 10u) << r.out;
    expect_failure_after(line);
    // The card in the slot got the second disk index (minors 8 on) while the first was held; once
    // the dead volume is unmounted the old disks are gone, and the card put back after it gets
    // the first index again.
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: files /mnt/d synced ", "unplug: mmcblk0 present\r\n",
                                       "unplug: mount mmcblk0 on /m2: 0\r\n", "unplug: check /m2/d ",
                                       "unplug: umount /m2: 0\r\n", "unplug: umount /mnt: 0\r\n",
                                       "unplug: /proc/partitions:  179        8      65536 mmcblk0\r\n",
                                       "mmc0: card 0001 removed\r\n", "unplug: mmcblk0 absent\r\n",
                                       "unplug: mmcblk0 present\r\n",
                                       "unplug: /proc/partitions:  179        0      65536 mmcblk0\r\n"}))
        << r.out;
    long whole = number_after(r.out, "unplug: check /m2/d ");
    EXPECT_TRUE(whole == long(synced) || whole == long(synced) + 1) << r.out;
    EXPECT_GE(mtools_whole(img, synced, 4096), synced);
    unlink(img.c_str());

    img = fat_card("unplugmount");
    ASSERT_NE(img, "");
    // The mount starts 150 ms after the program finds the card: after the pull at 250 ms (the
    // program starts before 200 ms), before the removal is noticed (about 190 ms after the pull),
    // whatever the boot's own length within those bounds.
    r = run_unplug({"--sd", img}, "250ms sd-remove\n251ms sd-insert\n",
                   "wait:mmcblk0:5000 sleep:150 mount:mmcblk0:/mnt:vfat sleep:500 wait:mmcblk0:5000 "
                   "mount:mmcblk0:/m2:vfat "
                   "mkdir:/m2/d files:/m2/d:3:4096 umount:/m2");
    expect_clean(r);
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: mount mmcblk0 on /mnt: -5\r\n", "unplug: mount mmcblk0 on /m2: 0\r\n",
                                       "unplug: files /m2/d synced 3, then open 0 write 0 fsync 0 dirsync 0\r\n",
                                       "unplug: umount /m2: 0\r\n"}))
        << r.out;
    EXPECT_TRUE(fat_clean(img)) << shell_output("fsck.fat -n " + img + " 2>&1");
    EXPECT_EQ(mtools_whole(img, 3, 4096), 3u);
    unlink(img.c_str());
}

// A program waits in epoll_wait on an inotify watch of a directory of the card while a child
// creates files there, and the card goes: the child's fsync fails, the waits end by their
// time-outs, the lazy unmount of the dead volume reports the watch's unmount.  io_uring reads
// of the card's disk, or of a file of its volume, in flight at the pull complete with I/O
// errors; the disk's node goes, and the card put back is read whole.
TEST(unplug_sd_fat, a_card_pulled_under_epoll_and_io_uring_waits_ends_them)
{
    std::string img = fat_card("unplugwait");
    ASSERT_NE(img, "");
    result r = run_unplug({"--sd", img}, "3s sd-remove\n5s sd-insert\n",
                          "wait:mmcblk0:5000 mount:mmcblk0:/mnt:vfat mkdir:/mnt/d notify:/mnt/d:500 umount:/mnt:2 "
                          "notified:1000 gone:mmcblk0:3000 wait:mmcblk0:5000 mount:mmcblk0:/m2:vfat umount:/m2");
    expect_clean(r);
    std::smatch made;
    EXPECT_TRUE(std::regex_search(r.out, made,
                                  std::regex("unplug: notify writer made ([1-9][0-9]*), then open 0 write 4096 fsync -5\r\n")))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: card 0001 removed\r\n",
                                       "unplug: notify /mnt/d: watch 1 ctl 0, created some, unmounted 0, ignored 0, "
                                       "waits ended by time-out yes\r\n",
                                       "unplug: umount /mnt: 0\r\n", "unplug: notified: 1 ready, unmounted 1, ignored 1\r\n",
                                       "unplug: mount mmcblk0 on /m2: 0\r\n", "unplug: umount /m2: 0\r\n"}))
        << r.out;
    expect_fat_clean_but_dirty_bit(img, made.empty() ? "" : "/d/n" + made[1].str());
    unlink(img.c_str());

    img = fat_card("unpluguring");
    ASSERT_NE(img, "");
    r = run_unplug({"--sd", img}, "3s sd-remove\n5s sd-insert\n",
                   "wait:mmcblk0:5000 sleep:2300 uring:/dev/mmcblk0:64 uring:/dev/mmcblk0:64 uring:/dev/mmcblk0:64 "
                   "uring:/dev/mmcblk0:64 uring:/dev/mmcblk0:64 gone:mmcblk0:3000 uring:/dev/mmcblk0:4 "
                   "wait:mmcblk0:5000 uring:/dev/mmcblk0:64");
    expect_clean(r);
    // Each ring's 64 reads all complete: whole before the pull, failed with I/O errors after it
    // (the ring in flight at the pull has both); the node gone, the disk put back is read whole.
    std::vector<std::string> rings = tagged_lines(r.out, "unplug: uring /dev/mmcblk0: ");
    ASSERT_EQ(rings.size(), 7u) << r.out;
    unsigned before = 0, after = 0;
    for (unsigned i = 0; i < 5; i++) {
        unsigned whole = 0, failed = 0;
        ASSERT_EQ(sscanf(rings[i].c_str(), "submitted 64, completed 64: %u whole, 0 short, %u failed", &whole, &failed), 2)
            << rings[i];
        EXPECT_EQ(whole + failed, 64u) << rings[i];
        before += whole == 64;
        after += failed == 64;
        if (failed)
            EXPECT_TRUE(has(rings[i], "(-5)")) << rings[i];
    }
    EXPECT_GT(before, 0u) << r.out;
    EXPECT_GT(after, 0u) << r.out;
    EXPECT_EQ(rings[5], "open -2") << r.out;
    EXPECT_EQ(rings[6], "submitted 64, completed 64: 64 whole, 0 short, 0 failed (0)") << r.out;
    unlink(img.c_str());

    // The same reads of a 4 MiB file of the volume (copied in by mtools), through the page cache:
    // those that need the card after the pull fail, and the file reads whole from the card put
    // back.
    img = fat_card("unplugfile");
    ASSERT_NE(img, "");
    std::string big = temp_path("big");
    std::string script = temp_path("big.py");
    std::ofstream(script) << py_pattern << "import sys\nopen(sys.argv[1], 'wb').write(pat(6, 4 << 20))\n";
    shell_output("python3 " + script + " " + big + " && mcopy -i " + img + " " + big + " ::/big.bin");
    unlink(script.c_str());
    unlink(big.c_str());
    r = run_unplug({"--sd", img}, "3s sd-remove\n5s sd-insert\n",
                   "wait:mmcblk0:5000 mount:mmcblk0:/mnt:vfat sleep:2700 uring:/mnt/big.bin:64 umount:/mnt:2 "
                   "gone:mmcblk0:3000 wait:mmcblk0:5000 mount:mmcblk0:/m2:vfat uring:/m2/big.bin:64 umount:/m2");
    expect_clean(r);
    rings = tagged_lines(r.out, "unplug: uring /mnt/big.bin: ");
    ASSERT_EQ(rings.size(), 1u) << r.out;
    unsigned whole = 0, part = 0, failed = 0;
    ASSERT_EQ(sscanf(rings[0].c_str(), "submitted 64, completed 64: %u whole, %u short, %u failed", &whole, &part, &failed),
              3)
        << rings[0];
    EXPECT_EQ(whole + part + failed, 64u) << rings[0];
    EXPECT_GT(failed, 0u) << rings[0];
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: umount /mnt: 0\r\n", "unplug: mmcblk0 absent\r\n",
                                       "unplug: mount mmcblk0 on /m2: 0\r\n",
                                       "unplug: uring /m2/big.bin: submitted 64, completed 64: 64 whole, 0 short, 0 "
                                       "failed (0)\r\n",
                                       "unplug: umount /m2: 0\r\n"}))
        << r.out;
    expect_fat_clean_but_dirty_bit(img);
    unlink(img.c_str());
}

// Swap on the card: a child's pages pushed out to it, then the card pulled.  The child reading
// them back is killed by SIGBUS, not left waiting; a second child that fills memory while the
// area cannot be written is killed by the OOM killer; the first program (its pages locked)
// lives on.  The area, listed with its node gone, is turned off by the path it was turned on
// with, and is no longer listed.
TEST(unplug_sd_swap, a_card_pulled_under_swap_kills_what_needs_its_pages)
{
    std::string img = temp_path("unplugswap");
    ASSERT_EQ(truncate(img.c_str(), 64 << 20), 0);
    std::string table = temp_text("label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=98304, type=82\n");
    shell_output("sfdisk --no-reread --no-tell-kernel " + img + " < " + table + " 2>&1");
    unlink(table.c_str());
    std::string area = temp_path("unplugarea");
    ASSERT_EQ(truncate(area.c_str(), 98304 * 512), 0);
    ASSERT_TRUE(has(run_tool("mkswap " + area), "status 0"));
    ASSERT_EQ(system(("dd if=" + area + " of=" + img + " bs=512 seek=10240 conv=notrunc status=none").c_str()), 0);
    unlink(area.c_str());
    // The memory held to 32 MiB, so that 30 MB of a child's memory goes out to the area.
    result r = run_unplug({"--sd", img}, "12s sd-remove\n",
                          "watchdog:60000:w wait:mmcblk0p2:5000 swapfill:mmcblk0p2:30000 gone:mmcblk0:20000 swapread "
                          "swapfill:mmcblk0p2:30000 swapread cat:/proc/swaps swapoff:mmcblk0p2 cat:/proc/swaps",
                          "30000000000", "mem=32M");
    EXPECT_TRUE(has(r.out, "unplug: done\r\n")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    for (const char *bad : {"WARNING", "Oops", "BUG", "check failed", "Kernel panic", "sysrq"})
        EXPECT_FALSE(has(r.out, bad)) << bad << "\n" << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"unplug: mlockall 0, swapon mmcblk0p2: 0\r\n", "unplug: swap filled 30000 kB: 1\r\n",
                                       "mmc0: card 0001 removed\r\n", "unplug: mmcblk0 absent\r\n",
                                       "Read-error on swap-device (179:2:", "bus error (7)",
                                       "unplug: swap reader: signal 7\r\n", "unplug: mlockall 0, swapon mmcblk0p2: -2\r\n",
                                       "Write-error on swap-device (179:2:", "Out of memory: Killed process",
                                       "unplug: swap filled 30000 kB: 0\r\n", "unplug: swap reader: signal 9\r\n",
                                       "unplug: /proc/swaps: /dev/mmcblk0p2\\040(deleted) ",
                                       "unplug: swapoff mmcblk0p2: 0\r\n", "unplug: /proc/swaps: Filename"}))
        << r.out;
    // Listed once, before the swapoff.
    size_t listed = r.out.find("unplug: /proc/swaps: /dev/mmcblk0p2");
    ASSERT_NE(listed, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unplug: /proc/swaps: /dev/mmcblk0p2", listed + 1), std::string::npos) << r.out;
    unlink(img.c_str());
}

// With the memory held below MEM2 (mem=32M, as the swap test uses) the USB controllers' bounce
// region lies outside the kernel's memory: both controllers give up at probe with a message,
// and a stick plugged in enumerates nowhere, instead of the first transfer crashing.
TEST(usb_mem_limit, a_memory_limit_below_mem2_leaves_the_usb_controllers_unprobed)
{
    std::string img = ext4_stick("unplugmem", "");
    ASSERT_NE(img, "");
    result r = run_unplug({"--usb", "2:keyboard"}, "1s usb-attach 1 storage:" + img + "\n",
                          "sleep:3000 cat:/proc/partitions", "3000000000", "mem=32M");
    expect_clean(r);
    for (const char *hc : {"ehci-hlwd d040000.usb", "ohci-hlwd d050000.usb"})
        EXPECT_TRUE(lines_in_order(r.out, {std::string(hc) + ": bounce region 0x13e80000 is outside the kernel's memory\r\n",
                                           std::string(hc) + ": failed to init MEM2 bounce pool: -19\r\n"}))
            << r.out;
    EXPECT_FALSE(has(r.out, "new high-speed USB device")) << r.out;
    EXPECT_FALSE(has(r.out, " sda")) << r.out;
    unlink(img.c_str());
}
