// Disk images for the partition tests, made by the host's sfdisk, parted, mkfs.fat and python3
// (for an Apple partition map), or built here byte by byte (extended chains the tools will not
// write), with what sfdisk --json says of them; and patching of GPT images with their CRC32s
// recomputed by an independent bitwise CRC-32.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace part_images {

using bytes = std::vector<uint8_t>;

inline std::string temp_file(uint64_t size)
{
    char p[] = "/tmp/vorel-part-XXXXXX";
    int fd = mkstemp(p);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    return p;
}

inline std::string run_out(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

inline bytes file_bytes(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    fseek(f, 0, SEEK_END);
    b.resize(size_t(ftell(f)));
    fseek(f, 0, SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    return b;
}

// One partition as sfdisk --json lists it.
struct listed {
    unsigned partno;
    uint64_t start, size;
    std::string uuid, name;
};
struct made {
    bytes img;
    std::string id; // the disk identifier
    std::vector<listed> parts;
};

inline made from_file(const std::string &path, bool list = true)
{
    made m;
    if (list) {
        std::string json = run_out("sfdisk --json " + path);
        std::smatch id;
        if (std::regex_search(json, id, std::regex("\"id\": \"([^\"]*)\"")))
            m.id = id[1];
        std::regex part("\\{\\s*\"node\": \"[^\"]*?(\\d+)\",\\s*\"start\": (\\d+),\\s*\"size\": (\\d+),\\s*\"type\": "
                        "\"[^\"]*\"(,\\s*\"uuid\": \"([^\"]*)\")?(,\\s*\"name\": \"([^\"]*)\")?");
        for (std::sregex_iterator it(json.begin(), json.end(), part), end; it != end; ++it)
            m.parts.push_back({unsigned(std::stoul((*it)[1])), std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[5],
                               (*it)[7]});
    }
    m.img = file_bytes(path);
    unlink(path.c_str());
    return m;
}

// An image of the size given with the table the sfdisk script describes.
inline made sfdisk_image(uint64_t sectors, const std::string &script)
{
    std::string p = temp_file(sectors * 512);
    std::string s = temp_file(0);
    FILE *f = fopen(s.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    run_out("sfdisk -q " + p + " < " + s + " >/dev/null 2>&1");
    unlink(s.c_str());
    return from_file(p);
}

inline made parted_image(uint64_t sectors, const std::string &commands)
{
    std::string p = temp_file(sectors * 512);
    run_out("parted -s " + p + " " + commands + " >/dev/null 2>&1");
    return from_file(p);
}

inline bytes fat_image(uint64_t sectors)
{
    std::string p = temp_file(sectors * 512);
    run_out("mkfs.fat " + p + " >/dev/null 2>&1");
    return from_file(p, false).img;
}

// An Apple partition map written by python3 from Apple's layout: a driver descriptor with the
// block size, and map entries of (start block, block count, type).
struct mac_entry {
    uint32_t start, count;
    std::string type;
};
inline bytes mac_image(uint64_t sectors, unsigned block_size, const std::vector<mac_entry> &entries)
{
    std::string p = temp_file(sectors * 512);
    std::string py = "import struct,sys\n"
                     "f=open(sys.argv[1],'r+b')\n"
                     "bs=" + std::to_string(block_size) + "\n"
                     "f.write(struct.pack('>HHI', 0x4552, bs, " + std::to_string(sectors) + "))\n"
                     "ents=[";
    for (auto &e : entries)
        py += "(" + std::to_string(e.start) + "," + std::to_string(e.count) + ",b'" + e.type + "'),";
    py += "]\n"
          "for i,(s,c,t) in enumerate(ents):\n"
          "    f.seek((i+1)*bs)\n"
          "    f.write(struct.pack('>HHIII32s32s', 0x504d, 0, len(ents), s, c, b'part%d' % i, t))\n"
          "f.close()\n";
    std::string s = temp_file(0);
    FILE *f = fopen(s.c_str(), "w");
    fputs(py.c_str(), f);
    fclose(f);
    run_out("python3 " + s + " " + p);
    unlink(s.c_str());
    return from_file(p, false).img;
}

inline std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

inline void write_file(const std::string &path, const bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

// ---- Byte access and GPT patching ---------------------------------------------------------------

inline uint32_t le32(const bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
inline uint64_t le64(const bytes &b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
inline void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline void put_le64(bytes &b, size_t at, uint64_t v)
{
    put_le32(b, at, uint32_t(v));
    put_le32(b, at + 4, uint32_t(v >> 32));
}

inline uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffff;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    return ~c;
}

// Recomputes the entry-array and header CRCs of the header at lba (512-byte blocks).
inline void gpt_fix(bytes &img, uint64_t lba)
{
    size_t h = size_t(lba * 512);
    uint64_t array = le64(img, h + 72) * 512;
    uint64_t len = uint64_t(le32(img, h + 80)) * le32(img, h + 84);
    if (array + len <= img.size())
        put_le32(img, h + 88, crc32(img.data() + array, size_t(len)));
    uint32_t hsize = le32(img, h + 12);
    if (hsize > 512)
        hsize = 92;
    put_le32(img, h + 16, 0);
    put_le32(img, h + 16, crc32(img.data() + h, hsize));
}

// ---- Extended chains built by hand -----------------------------------------------------------

inline void mbr_entry(bytes &img, uint64_t sector, int i, uint8_t type, uint32_t start, uint32_t count, uint8_t boot = 0)
{
    size_t e = size_t(sector * 512 + 0x1be + 16 * unsigned(i));
    img[e] = boot;
    img[e + 4] = type;
    put_le32(img, e + 8, start);
    put_le32(img, e + 12, count);
    img[size_t(sector * 512 + 510)] = 0x55;
    img[size_t(sector * 512 + 511)] = 0xaa;
}

} // namespace part_images
