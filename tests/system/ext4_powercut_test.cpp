// ext4 and its journal across power cuts at many points of one workload, each case two boots of
// one SD card.  Boot 1 (user/tests/ext4_powercut.cpp, "pcboot=1") mounts p1 (some cases with
// data=journal), fills directories with entries, fsyncs, deletes and commits them, writes and
// fsyncs the 600,000-byte /big over the blocks they freed, writes and fsyncs /keep, makes /d, arms wiisim's power cut and then fills /d with files of 4-36 KiB (every third
// fsynced, every fifth renamed, every seventh unlinked, a subdirectory after every eleventh)
// until the card has written N more blocks of 512 bytes and loses its power.  Of the cut card:
// - a copy is repaired by e2fsck -fy, whose own replay of the journal (and of its fast-commit
//   log) leaves nothing to fix but the superblock's free totals, after which e2fsck -fn is
//   clean;
// - boot 2 ("pcboot=2") mounts the card itself, which replays the journal in the kernel, reads
//   /keep back and unmounts; e2fsck -fn then finds the volume clean.
// In both, /keep and /big are whole (no logged directory block replayed over the blocks /big
// reused: they were revoked), every file whose fsync returned 0 is whole under its name (the new
// one or, for a rename not yet committed, the old one; an unlinked one may be gone), and the
// two replays leave the same names in /d.  The table covers 1 KiB and 4 KiB blocks, with and
// without fast commits, each cut at the same points of the workload, and data=journal volumes,
// whose cut log (debugfs logdump) holds blocks of /big.  A sweep of dense cuts around the full
// commits that follow fast commits reaches every state those commits pass through on the card
// (read from the cut journal by a model of its format), each checked the same way.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// The bytes of file i (0 = keep) as user/tests/ext4_powercut.cpp makes them.
std::string file_bytes(unsigned seed, unsigned i)
{
    size_t n = i ? 4096 + (i * 7919u + seed) % 33 * 1024 : 20000;
    std::string b(n, '\0');
    unsigned x = seed * 2654435761u + i * 40503u + 1;
    for (size_t k = 0; k < n; k++) {
        x = x * 1103515245u + 12345;
        b[k] = char((x >> 16) | 1);
    }
    return b;
}

// The bytes of /big as user/tests/ext4_powercut.cpp makes them.
std::string big_bytes(unsigned seed)
{
    std::string b(600000, '\0');
    for (size_t k = 0; k < b.size(); k++) {
        unsigned x = unsigned(k) * 2654435761u + seed * 40503u;
        b[k] = char(((x >> 15) ^ (x >> 7)) | 0x80);
    }
    return b;
}

struct powercut_case {
    unsigned block;
    bool fast_commit;
    unsigned cut;
    bool journal_data = false;
    // The workload's seed: 0 for one taken from the case.
    unsigned seed = 0;
    // More options for mke2fs.
    const char *mkfs = "";
};

void PrintTo(const powercut_case &c, std::ostream *os)
{
    *os << c.block << "-byte blocks" << (c.fast_commit ? ", fast_commit" : "")
        << (c.journal_data ? ", data=journal" : "") << ", cut at " << c.cut;
}

std::string case_name(const testing::TestParamInfo<powercut_case> &info)
{
    const powercut_case &c = info.param;
    return (c.block == 1024 ? "1k" : "4k") + std::string(c.fast_commit ? "_fc" : "") +
           (c.journal_data ? "_journal" : "") + "_cut" + std::to_string(c.cut);
}

std::vector<powercut_case> cases()
{
    std::vector<powercut_case> v;
    for (unsigned block : {1024u, 4096u})
        for (bool fc : {false, true})
            for (unsigned cut : {5u, 100u, 1000u, 3000u, 4500u, 5000u, 6000u, 8000u})
                v.push_back({block, fc, cut});
    for (unsigned block : {1024u, 4096u})
        for (unsigned cut : {5u, 1000u, 3000u, 8000u})
            v.push_back({block, false, cut, true});
    return v;
}

// How many blocks of the given files (on the replayed volume) a log listing (debugfs logdump -a
// of the cut card) shows logged.
unsigned data_blocks_in_log(const std::string &volume, const std::string &dir, const std::vector<std::string> &files,
                            const std::string &log)
{
    std::string requests;
    for (const std::string &f : files)
        requests += "blocks " + f + "\n";
    std::string cmds = dir + "/blocks.cmd";
    FILE *out = fopen(cmds.c_str(), "w");
    if (!out)
        return 0;
    fputs(requests.c_str(), out);
    fclose(out);
    std::string blocks = ei::command_output("debugfs -f " + cmds + " " + volume + " 2>/dev/null");
    std::set<std::string> data;
    for (size_t at = 0; at < blocks.size();) {
        size_t end = blocks.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = blocks.size();
        if (end > at && isdigit((unsigned char)blocks[at]))
            data.insert(blocks.substr(at, end - at));
        at = end + 1;
    }
    unsigned n = 0;
    for (size_t at = 0; (at = log.find("FS block ", at)) != std::string::npos; at += 9) {
        size_t end = log.find(' ', at + 9);
        if (data.count(log.substr(at + 9, end - at - 9)))
            n++;
    }
    return n;
}

// What a replay left of /big: "" when whole.
std::string big_lost(const std::string &volume, const std::string &dir, unsigned seed)
{
    std::string big = dir + "/big";
    unlink(big.c_str());
    ei::command_output("debugfs -R 'dump /big " + big + "' " + volume);
    std::string got = slurp(big), want = big_bytes(seed);
    if (got.size() != want.size())
        return "/big has " + std::to_string(got.size()) + " bytes";
    size_t bad = 0;
    for (size_t k = 0; k < got.size(); k++)
        bad += got[k] != want[k];
    return bad ? "/big: " + std::to_string(bad) + " bytes differ" : "";
}

// The files (name -> bytes; directories as "/") below /d of a volume, read through debugfs.
std::map<std::string, std::string> tree_of(const std::string &volume, const std::string &dir)
{
    std::map<std::string, std::string> files;
    std::string out = dir + "/rdump";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    ei::command_output("debugfs -R 'rdump /d " + out + "' " + volume);
    if (!std::filesystem::exists(out + "/d"))
        return files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(out + "/d")) {
        std::string rel = e.path().string().substr(out.size() + 3);
        files[rel] = e.is_directory() ? "/" : slurp(e.path().string());
    }
    return files;
}

// What a replay must have kept: /keep whole and every file fsynced before the cut whole under
// one of its names (none only for an unlinked one).
std::string synced_lost(const std::string &volume, const std::string &dir, unsigned seed,
                        const std::vector<unsigned> &synced, const std::map<std::string, std::string> &tree)
{
    std::string lost;
    std::string keep = dir + "/keep";
    unlink(keep.c_str());
    ei::command_output("debugfs -R 'dump /keep " + keep + "' " + volume);
    if (slurp(keep) != file_bytes(seed, 0))
        lost += "keep; ";
    std::string big = big_lost(volume, dir, seed);
    if (!big.empty())
        lost += big + "; ";
    for (unsigned i : synced) {
        std::string want = file_bytes(seed, i);
        unsigned found = 0;
        for (const char *prefix : {"f", "r"}) {
            auto it = tree.find(prefix + std::to_string(i));
            if (it == tree.end())
                continue;
            found++;
            if (it->second != want)
                lost += prefix + std::to_string(i) + " of " + std::to_string(tree.size()) + " differs; ";
        }
        if (i % 7 == 0 ? found > 1 : found != 1)
            lost += "file " + std::to_string(i) + " fsynced before the cut has " + std::to_string(found) + " names; ";
    }
    return lost;
}

void expect_synced_kept(const std::string &volume, const std::string &dir, unsigned seed,
                        const std::vector<unsigned> &synced, const std::map<std::string, std::string> &tree)
{
    EXPECT_EQ(synced_lost(volume, dir, seed, synced, tree), "");
}

// e2fsck's exit status and output.
std::string fsck(const std::string &args, const std::string &volume, int *status)
{
    int st = 0;
    // Its messages on stderr (a refused journal) belong to the output: the group merges them
    // before command_output drops the stderr of the shell.
    std::string out = ei::command_output("{ e2fsck " + args + " " + volume + " 2>&1; }", &st);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The repairs of an e2fsck -fy run: the text of each question answered "yes".
std::vector<std::string> repairs(const std::string &out)
{
    std::vector<std::string> v;
    size_t from = 0;
    // The question ends the line of its message, or stands alone on the next line ("Fix?").
    for (size_t p; (p = out.find("? yes", from)) != std::string::npos; from = p + 5) {
        size_t start = out.rfind('\n', p);
        start = start == std::string::npos ? 0 : start + 1;
        if (out.compare(start, 4, "Fix?") == 0 && start >= 2) {
            size_t prev = out.rfind('\n', start - 2);
            start = prev == std::string::npos ? 0 : prev + 1;
        }
        v.push_back(out.substr(start, p - start));
    }
    return v;
}

bool begins(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool total_repair(const std::string &r) { return begins(r, "Free blocks count wrong (") || begins(r, "Free inodes count wrong ("); }

// The device block of the first block of the journal's fast-commit area ("" without one).
std::string fast_commit_head_block(const std::string &volume)
{
    std::string h = ei::command_output("dumpe2fs -h " + volume);
    size_t t = h.find("Total journal blocks:"), f = h.find("Fast commit length:");
    if (t == std::string::npos || f == std::string::npos)
        return "";
    unsigned long total = strtoul(h.c_str() + t + 21, nullptr, 10), fc = strtoul(h.c_str() + f + 19, nullptr, 10);
    if (!fc || fc >= total)
        return "";
    // -c: a card cut while blocks were written in place may hold a bitmap and a descriptor of
    // different commits until its journal is replayed, and debugfs would not open it otherwise.
    std::string b = ei::command_output("debugfs -c -R 'bmap <8> " + std::to_string(total - fc + 1) + "' " + volume);
    return std::to_string(strtoul(b.c_str(), nullptr, 10));
}

uint32_t be32_of(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

// The journal of a cut card as its on-disk format describes it: the superblock, the log from
// its start, and the head record of the fast-commit area.
struct journal_view {
    std::string bytes;
    unsigned bs = 0;
    uint32_t maxlen = 0, first = 0, sequence = 0, start = 0, incompat = 0, fc_blocks = 0;
    bool fc_feature() const { return incompat & 0x20; }
    // Log blocks are [first, last): the fast-commit area follows when the feature is set.
    uint32_t last() const { return fc_feature() ? maxlen - fc_blocks : maxlen; }
    uint32_t wrap(uint32_t b) const { return b >= last() ? b - (last() - first) : b; }
    std::string block(uint32_t b) const { return b < maxlen ? bytes.substr(size_t(b) * bs, bs) : std::string(); }
    unsigned tag_bytes() const
    {
        if (incompat & 0x10)
            return 16;
        return (incompat & 0x8 ? 14 : 12) - (incompat & 0x2 ? 0 : 4);
    }
    // The header of block b: its type when it belongs to transaction tid, else 0.
    uint32_t type_of(uint32_t b, uint32_t tid) const
    {
        std::string h = block(b);
        if (h.size() < 12 || be32_of(h, 0) != 0xC03B3998u || be32_of(h, 8) != tid)
            return 0;
        return be32_of(h, 4);
    }
    // Walks transaction tid from block b: true when its commit block is there, *next then the
    // block after it; *any whether the transaction has a block at b at all.
    bool transaction_at(uint32_t b, uint32_t tid, uint32_t *next, bool *any) const
    {
        *any = false;
        for (unsigned guard = 0; guard < maxlen; guard++) {
            uint32_t type = type_of(b, tid);
            if (!type)
                return false;
            *any = true;
            std::string d = block(b);
            b = wrap(b + 1);
            if (type == 2) {
                *next = b;
                return true;
            }
            if (type != 1)
                continue;
            unsigned size = bs - (incompat & 0x18 ? 4 : 0);
            for (unsigned off = 12; off + tag_bytes() <= size;) {
                uint32_t flags = incompat & 0x10 ? be32_of(d, off + 4) : be32_of(d, off + 4) & 0xffff;
                b = wrap(b + 1);
                off += tag_bytes() + (flags & 0x2 ? 0 : 16);
                if (flags & 0x8)
                    break;
            }
        }
        return false;
    }
    // The tid named by the head record of the fast-commit area, or -1 without one.
    long head_tid() const
    {
        std::string h = block(maxlen - fc_blocks + 1);
        // The record: tag 9 and length 8 (little-endian), then the features and the tid.
        if (h.size() < 12 || uint8_t(h[0]) != 9 || h[1] || uint8_t(h[2]) != 8 || h[3])
            return -1;
        return long(uint8_t(h[8]) | uint8_t(h[9]) << 8 | uint8_t(h[10]) << 16 | uint32_t(uint8_t(h[11])) << 24);
    }
};

// Where a cut card stands in a full commit that covers fast commits (and in the fast commits
// between them), from its journal: the names below, or "stale head" for a state that the
// repair tool refuses.
std::string journal_state(const std::string &volume, const std::string &dir)
{
    std::string dump = dir + "/journal.bin";
    unlink(dump.c_str());
    ei::command_output("debugfs -c -R 'dump <8> " + dump + "' " + volume + " 2>/dev/null");
    journal_view j;
    j.bytes = slurp(dump);
    if (j.bytes.size() < 1024)
        return "no journal";
    j.bs = be32_of(j.bytes, 12);
    j.maxlen = be32_of(j.bytes, 16);
    j.first = be32_of(j.bytes, 20);
    j.sequence = be32_of(j.bytes, 24);
    j.start = be32_of(j.bytes, 28);
    j.incompat = be32_of(j.bytes, 40);
    j.fc_blocks = be32_of(j.bytes, 84);
    if (!j.bs || j.bytes.size() < size_t(j.maxlen) * j.bs || j.fc_blocks >= j.maxlen)
        return "no journal";
    if (!j.start)
        return "empty log";
    long head = j.head_tid();
    printf("journal: sequence %u from block %u of %u..%u, fast-commit feature %s, area head %ld\n", j.sequence,
           j.start, j.first, j.last(), j.fc_feature() ? "set" : "cleared", head);
    if (!j.fc_feature())
        return head >= 0 ? "superblock without the area, old head" : "superblock without the area, area clear";
    // The complete transactions from the start: tid names the first one that is not there.
    uint32_t tid = j.sequence, end = j.start, next;
    bool any;
    unsigned complete = 0;
    while (j.transaction_at(end, tid, &next, &any)) {
        end = next;
        tid++;
        complete++;
    }
    if (head < 0)
        return "area clear";
    if (uint32_t(head) != tid)
        return "stale head";
    // A transaction of tid one block past the log's end, written but not named yet.
    bool past = j.transaction_at(j.wrap(end + 1), tid, &next, &any);
    std::string where = !complete && j.start == j.first ? " at the first log block" : "";
    if (past)
        return "commit past the log's end" + where;
    if (any)
        return "log past the log's end" + where;
    return "fast commits after the log";
}

class ext4_powercut : public testing::TestWithParam<powercut_case> {};

// One case: boot 1 cut at c.cut, then both replays checked; *state is the journal's state on
// the cut card.
void check_cut(const powercut_case &c, std::string *state)
{
    // The workload's sizes come from a seed fixed per case, so that a run repeats; VOREL_PCSEED
    // gives another seed to explore with.
    unsigned seed = c.seed ? c.seed : c.block * 2654435761u ^ c.cut * 40503u ^ (c.fast_commit ? 0x9e3779b9u : 0u);
    if (const char *e = getenv("VOREL_PCSEED"))
        seed ^= unsigned(strtoul(e, nullptr, 0));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string dir = ei::temp_dir();
    const uint64_t kib = 32768;
    std::string vol = dir + "/p1.img";
    std::string options = "-t ext4 -b " + std::to_string(c.block) + (c.fast_commit ? " -O fast_commit " : " ") + c.mkfs;
    std::string cmdline_options = c.journal_data ? " pcopts=data=journal" : "";
    ASSERT_NE(ei::make_volume(vol, kib, options), "");
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {vol});
    ASSERT_EQ(starts.size(), 1u);
    std::string initrd = std::string(VOREL_WII_BUILD) + "/user/tests/ext4_powercut.cpio";
    std::string cmd = "panic=-1 pcseed=" + std::to_string(seed) + cmdline_options;
    const char *const bad[] = {"BUG:", "Oops", "WARNING:", "EXT4-fs error", "Aborting journal", "aborted journal",
                               "Kernel panic"};

    result r1 = boot({"--initrd", initrd, "--cmdline", cmd + " pcboot=1", "--max-instructions", "8000000000",
                      "--sd", disk, "--sd-power-cut", std::to_string(c.cut)});
    ASSERT_TRUE(has(r1.out, "pc: boot 1 mount 0\r\n")) << r1.out;
    ASSERT_TRUE(has(r1.out, "pc: old directories 0\r\n")) << r1.out;
    ASSERT_TRUE(has(r1.out, "pc: big 0\r\n")) << r1.out;
    ASSERT_TRUE(has(r1.out, "pc: keep 0\r\n")) << r1.out;
    ASSERT_TRUE(has(r1.out, "pc: armed 1\r\n")) << r1.out;
    EXPECT_TRUE(has(r1.err, "wiisim: power cut: " + std::to_string(c.cut) + " blocks written")) << r1.err;
    EXPECT_EQ(r1.status, 3) << r1.err;
    EXPECT_FALSE(has(r1.out, "pc: the power stayed on")) << r1.out;
    EXPECT_FALSE(has(r1.out, "pc: file ")) << r1.out;
    for (const char *b : bad)
        EXPECT_FALSE(has(r1.out, b)) << b << "\n" << r1.out;
    std::vector<unsigned> synced;
    for (size_t at = 0; (at = r1.out.find("pc: synced ", at)) != std::string::npos; at++)
        synced.push_back(unsigned(strtoul(r1.out.c_str() + at + 11, nullptr, 10)));

    // e2fsck's own replay, on a copy of the cut card.
    std::string cut = dir + "/cut.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, cut));
    // The log as the cut left it.
    std::string log = ei::command_output("debugfs -c -R 'logdump -a' " + cut + " 2>/dev/null");
    *state = journal_state(cut, dir);
    if (c.fast_commit)
        printf("journal of the cut card: %s\n", state->c_str());
    EXPECT_NE(*state, "stale head") << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    int st = 0;
    if (c.fast_commit) {
        // The journal alone: the same card with its fast-commit head cleared.
        std::string journal = dir + "/journal.img";
        ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, journal));
        std::string head = fast_commit_head_block(journal);
        ASSERT_NE(head, "");
        ASSERT_NE(head, "0");
        ASSERT_EQ(system(("dd if=/dev/zero of=" + journal + " bs=" + std::to_string(c.block) + " seek=" + head +
                          " count=1 conv=notrunc status=none")
                             .c_str()),
                  0);
        std::string only = fsck("-fy", journal, &st);
        EXPECT_LE(st, 1) << only;
        for (const std::string &r : repairs(only))
            EXPECT_TRUE(total_repair(r)) << r << "\n" << only;
    }
    std::string fixed = fsck("-fy", cut, &st);
    EXPECT_LE(st, 1) << fixed;
    for (const std::string &r : repairs(fixed))
        EXPECT_TRUE(total_repair(r)) << r << "\n" << fixed;
    std::string again = fsck("-fn", cut, &st);
    EXPECT_EQ(st, 0) << again;
    // Under data=journal the file data went through the log.
    if (c.journal_data) {
        std::vector<std::string> files = {"/big", "/keep"};
        for (const auto &[name, bytes] : tree_of(cut, dir))
            if (bytes != "/")
                files.push_back("/d/" + name);
        EXPECT_GT(data_blocks_in_log(cut, dir, files, log), 0u) << log.substr(0, 4000);
    }
    std::map<std::string, std::string> by_e2fsck = tree_of(cut, dir);
    EXPECT_FALSE(has(fixed, "while recovering journal")) << fixed;
    {
        SCOPED_TRACE("e2fsck's replay:\n" + fixed);
        expect_synced_kept(cut, dir, seed, synced, by_e2fsck);
    }

    // The kernel's replay, then a clean unmount.
    result r2 = boot({"--initrd", initrd, "--cmdline", cmd + " pcboot=2", "--max-instructions", "8000000000",
                      "--sd", disk});
    ASSERT_TRUE(has(r2.out, "pc: boot 2 mount 0\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "pc: keep read 20000 intact ")) << r2.out;
    EXPECT_TRUE(has(r2.out, "pc: big read 600000, 0 bytes differ\r\n")) << r2.out;
    EXPECT_TRUE(has(r2.out, "pc: umount 0\r\n")) << r2.out;
    for (const char *b : bad)
        EXPECT_FALSE(has(r2.out, b)) << b << "\n" << r2.out;
    std::string out = dir + "/out.img";
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], kib * 1024, out));
    std::string clean = fsck("-fn", out, &st);
    EXPECT_EQ(st, 0) << clean;
    std::map<std::string, std::string> by_kernel = tree_of(out, dir);
    {
        SCOPED_TRACE("the kernel's replay");
        expect_synced_kept(out, dir, seed, synced, by_kernel);
    }
    std::set<std::string> names_e2fsck, names_kernel;
    for (const auto &[name, bytes] : by_e2fsck)
        names_e2fsck.insert(name);
    for (const auto &[name, bytes] : by_kernel)
        names_kernel.insert(name);
    EXPECT_EQ(names_kernel, names_e2fsck);
}

TEST_P(ext4_powercut, both_replays_keep_every_fsynced_file_and_leave_a_clean_volume)
{
    std::string state;
    check_cut(GetParam(), &state);
}

// Dense cuts over a stretch of the workload with full commits that follow fast commits: every
// state such a commit passes through on the card is reached, and each is checked as above.  A
// stretch on a volume with the smallest journal (1,024 blocks) crosses the log's end: there a
// full commit that does not fit before the fast-commit area starts over at the log's first
// block (a state reached by some of its cuts, not by a given one: the timing of the commits
// varies a little from run to run that far into the workload).  VOREL_PCSWEEP="block first last
// step seed" runs another stretch, with the mke2fs options of VOREL_PCMKFS.
TEST(ext4_powercut_sweep, every_step_of_a_full_commit_over_fast_commits_is_replayed_soundly)
{
    // One workload (one seed) a stretch, so that the cuts walk through its commits in order.
    struct stretch {
        unsigned block, first, last, step, seed;
        const char *mkfs;
        bool every_state;
    };
    std::vector<stretch> stretches = {{4096, 60, 180, 2, 1, "", true},
                                      {1024, 60, 124, 1, 1, "", true},
                                      {1024, 8600, 8900, 15, 1, "-J size=1", false}};
    if (const char *e = getenv("VOREL_PCSWEEP")) {
        stretch s = {};
        s.mkfs = getenv("VOREL_PCMKFS") ? getenv("VOREL_PCMKFS") : "";
        if (sscanf(e, "%u %u %u %u %u", &s.block, &s.first, &s.last, &s.step, &s.seed) == 5 && s.step)
            stretches = {s};
    }
    for (const stretch &s : stretches) {
        std::set<std::string> seen;
        for (unsigned cut = s.first; cut <= s.last; cut += s.step) {
            SCOPED_TRACE(std::to_string(s.block) + "-byte blocks " + s.mkfs + ", cut at " + std::to_string(cut));
            std::string state;
            check_cut({s.block, true, cut, false, s.seed, s.mkfs}, &state);
            printf("%u-byte blocks, cut at %u: %s\n", s.block, cut, state.c_str());
            seen.insert(state);
            if (HasFatalFailure())
                return;
        }
        if (!s.every_state)
            continue;
        for (const char *want : {"fast commits after the log", "log past the log's end", "commit past the log's end",
                                 "superblock without the area, old head", "superblock without the area, area clear",
                                 "area clear"})
            EXPECT_TRUE(seen.count(want)) << s.block << "-byte blocks: " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(, ext4_powercut, testing::ValuesIn(cases()), case_name);

} // namespace
