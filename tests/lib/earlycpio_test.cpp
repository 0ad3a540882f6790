// cpio search over real archives written by the host's cpio in both "newc" forms (070701 and,
// with checksums, 070702), including padding between archives, long names and damaged copies.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <tests/shared/printk_capture.h>
#include <vorel/printk.h>
#include <vorel/earlycpio.h>

using namespace vorel;

namespace {

struct member {
    std::string name;
    std::string data; // empty with dir set: a directory
    bool dir = false;
};

// Builds the files in a fresh directory and archives them with `cpio -o -H format`.
std::string make_archive(const char *format, const std::vector<member> &members)
{
    char tmpl[] = "/tmp/vorel-cpio-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    std::string list;
    for (auto &m : members) {
        std::string path = std::string(dir) + "/" + m.name;
        for (size_t p = path.find('/', strlen(dir) + 1); p != std::string::npos; p = path.find('/', p + 1))
            mkdir(path.substr(0, p).c_str(), 0755);
        if (m.dir)
            mkdir(path.c_str(), 0755);
        else
            std::ofstream(path, std::ios::binary) << m.data;
        list += m.name + "\n";
    }
    std::string listfile = std::string(dir) + ".list", out = std::string(dir) + ".cpio";
    std::ofstream(listfile) << list;
    std::string cmd = std::string("cd ") + dir + " && cpio --quiet -o -H " + format + " < " + listfile +
                      " > " + out;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    system((std::string("rm -rf ") + dir + " " + listfile + " " + out).c_str());
    return ss.str();
}

const std::vector<member> firmware = {
    {"lib/firmware/a.bin", "alpha"},
    {"lib/firmware/sub", "", true},
    {"other/b.bin", "not under the prefix"},
    {"lib/firmware/exactly_17_chars_", "x"},
    {"lib/firmware/a_name_of_eighteen", "eighteen"},
    {"lib/firmware/c.bin", std::string(1001, 'c')},
};

// All regular files under the prefix, walking with nextoff as callers do.
std::vector<std::pair<std::string, std::string>> find_all(std::string &archive, const char *prefix)
{
    std::vector<std::pair<std::string, std::string>> found;
    size_t off = 0;
    while (off < archive.size()) {
        long next = -1;
        cpio_data cd = find_cpio_data(prefix, archive.data() + off, archive.size() - off, &next);
        if (!cd.data)
            break;
        found.push_back({cd.name, std::string(static_cast<char *>(cd.data), cd.size)});
        EXPECT_GT(next, 0);
        off += size_t(next);
    }
    return found;
}

TEST(find_cpio_data, finds_regular_files_in_newc_and_crc_archives)
{
    for (const char *format : {"newc", "crc"}) {
        std::string archive = make_archive(format, firmware);
        ASSERT_EQ(archive.compare(0, 6, strcmp(format, "crc") ? "070701" : "070702"), 0);
        test_log::clear();
        auto found = find_all(archive, "lib/firmware/");
        decltype(found) want = {
            {"a.bin", "alpha"},
            {"exactly_17_chars_", "x"},
            {"a_name_of_eightee", "eighteen"}, // cut to 17 characters and its NUL
            {"c.bin", std::string(1001, 'c')},
        };
        EXPECT_EQ(found, want) << format;
        // Only the remainder of 18 characters or more is reported.
        ASSERT_EQ(test_log::lines().size(), 1u) << format;
        EXPECT_EQ(test_log::lines()[0],
                  KERN_WARNING "File lib/firmware/a_name_of_eighteen exceeding MAX_CPIO_FILE_NAME [18]\n");
        EXPECT_EQ(find_cpio_data("nothing/", archive.data(), archive.size(), nullptr).data, nullptr);
    }
}

TEST(find_cpio_data, skips_the_padding_between_concatenated_archives)
{
    std::string first = make_archive("newc", {{"one", "1"}});
    std::string second = make_archive("crc", {{"kernel/two", "22"}});
    for (size_t pad : {4, 8, 512}) {
        std::string both = first + std::string(pad, '\0') + second;
        cpio_data cd = find_cpio_data("kernel/", both.data(), both.size(), nullptr);
        ASSERT_NE(cd.data, nullptr) << pad;
        EXPECT_EQ(std::string(static_cast<char *>(cd.data), cd.size), "22");
        EXPECT_STREQ(cd.name, "two");
    }
}

TEST(find_cpio_data, damaged_or_cut_archives_find_nothing_and_stay_in_bounds)
{
    std::string archive = make_archive("newc", {{"dir/file", "payload"}});
    size_t complete = 0;
    // Every cut of the archive, in a heap block of exactly that size.
    for (size_t len = 0; len <= archive.size(); len++) {
        std::vector<char> cut(archive.begin(), archive.begin() + len);
        cpio_data cd = find_cpio_data("dir/", cut.data(), cut.size(), nullptr);
        if (cd.data) {
            EXPECT_EQ(std::string(static_cast<char *>(cd.data), cd.size), "payload");
            if (!complete)
                complete = len;
        }
    }
    EXPECT_GT(complete, 110u + 8 + 7 - 1); // found only once the data fits
    // A non-hex header digit, a wrong magic and sizes that run past the buffer end the search.
    auto damaged = [&](size_t pos, const char *text) {
        std::string d = archive;
        d.replace(pos, strlen(text), text);
        return find_cpio_data("dir/", d.data(), d.size(), nullptr).data;
    };
    EXPECT_EQ(damaged(20, "z"), nullptr);
    EXPECT_EQ(damaged(0, "070703"), nullptr);
    EXPECT_EQ(damaged(6 + 6 * 8, "FFFFFFFF"), nullptr);  // file size
    EXPECT_EQ(damaged(6 + 11 * 8, "FFFFFFFF"), nullptr); // name size
    EXPECT_EQ(damaged(6 + 11 * 8, "00000000"), nullptr); // no room for the name's NUL
}

} // namespace
