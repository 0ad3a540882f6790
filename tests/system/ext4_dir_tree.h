// The directory tree of the ext4 directory tests and what the tools say about it: a tree
// written from a seed (a directory of 3000 names of 1 to 255 bytes, bytes of 0x80 and above
// among them; one of 20 names; nested directories; a fast and a slow symbolic link and a loop),
// volumes made from it by mke2fs -d and indexed by e2fsck -fyD, and debugfs's view of them:
// "ls -p" (names, inode numbers, block order), "htree_dump" (the index) and "dx_hash" (the
// hash pair of every name, one debugfs run for all of them).  Standard C++ and POSIX only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"

namespace ext4_dir_tree {

namespace ei = ext4_images;

struct tree {
    std::string dir;                                      // the source directory
    std::map<std::string, std::vector<std::string>> names; // directory (relative, "." the root) -> names
    std::string fast_target, slow_target;
};

// Names' bytes: letters, digits, '.', '_', '+', '=', and every byte from 0x80 up; never a
// blank, a quote or '-' (debugfs reads its commands as words and options).
inline std::string random_name(uint32_t &x, size_t len)
{
    static const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+=";
    std::string s;
    for (size_t i = 0; i < len; i++) {
        x = x * 1664525u + 1013904223u;
        unsigned v = x >> 24;
        if (v & 0x80)
            s += char(0x80 | (v & 0x7f));
        else
            s += plain[v % plain.size()];
    }
    return s;
}

inline bool write_file(const std::string &path, const std::string &bytes)
{
    return ei::write_file(path, 0, bytes.data(), bytes.size());
}

inline tree write_tree(const std::string &dir, unsigned seed, unsigned big_names = 3000)
{
    tree t;
    t.dir = dir;
    uint32_t x = seed * 2654435761u + 7;
    mkdir(dir.c_str(), 0755);
    auto add_dir = [&](const std::string &rel) {
        mkdir((dir + "/" + rel).c_str(), 0755);
        t.names[rel];
    };
    t.names["."];
    add_dir("big");
    std::set<std::string> seen;
    while (seen.size() < big_names) {
        x = x * 1664525u + 1013904223u;
        size_t len = 1 + (x >> 8) % 255;
        std::string n = random_name(x, len);
        if (n == "." || n == ".." || !seen.insert(n).second)
            continue;
        write_file(dir + "/big/" + n, "");
        t.names["big"].push_back(n);
    }
    add_dir("small");
    for (int i = 0; i < 20; i++) {
        std::string n = random_name(x, 1 + i * 3) + std::to_string(i);
        if (i == 3)
            mkdir((dir + "/small/" + n).c_str(), 0755);
        else if (i == 5)
            symlink("../a", (dir + "/small/" + n).c_str());
        else
            write_file(dir + "/small/" + n, "small " + std::to_string(i) + "\n");
        t.names["small"].push_back(n);
    }
    add_dir("a");
    add_dir("a/b");
    add_dir("a/b/c");
    add_dir("a/b/c/d");
    write_file(dir + "/a/b/c/d/leaf", "the leaf\n");
    write_file(dir + "/a/b/mid", "mid\n");
    t.names["a"] = {"b"};
    t.names["a/b"] = {"c", "mid"};
    t.names["a/b/c"] = {"d"};
    t.names["a/b/c/d"] = {"leaf"};
    // A fast link (59 bytes, the most the inode holds) and a slow one that resolves to the
    // same file through a long detour.
    t.fast_target = "a/b/c/d/leaf";
    while (t.fast_target.size() < 56)
        t.fast_target = "./" + t.fast_target;
    t.fast_target = ".//" + t.fast_target;
    t.slow_target = "a/b/c/d/leaf";
    while (t.slow_target.size() < 300)
        t.slow_target = "a/../" + t.slow_target;
    symlink(t.fast_target.c_str(), (dir + "/fast").c_str());
    symlink(t.slow_target.c_str(), (dir + "/slow").c_str());
    symlink("loop2", (dir + "/loop1").c_str());
    symlink("loop1", (dir + "/loop2").c_str());
    // mke2fs adds lost+found to the root.
    t.names["."] = {"big", "small", "a", "fast", "slow", "loop1", "loop2", "lost+found"};
    for (auto &[d, v] : t.names) {
        v.push_back(".");
        v.push_back("..");
    }
    return t;
}

// A volume of the tree, indexed by e2fsck -fyD; "" when a tool failed.
inline std::string make_indexed_volume(const std::string &path, unsigned size_kib, const std::string &options,
                                       const std::string &src)
{
    std::string v = ei::make_volume(path, size_kib, options, src);
    if (v.empty())
        return v;
    int st = system(("e2fsck -fyD " + path + " >/dev/null 2>&1").c_str());
    // 0: nothing changed, 1: changed (the directories were indexed).
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) > 1)
        return "";
    return v;
}

struct ls_entry {
    std::string name;
    unsigned ino;
};

// debugfs "ls -p": the live entries of a directory in block order.
inline std::vector<ls_entry> debugfs_ls(const std::string &image, const std::string &rel)
{
    std::vector<ls_entry> v;
    std::string out = ei::command_output("debugfs -R 'ls -p \"/" + rel + "\"' " + image);
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos)
            e = out.size();
        std::string line = out.substr(p, e - p);
        p = e + 1;
        // /ino/mode/uid/gid/name/size/
        if (line.size() < 2 || line[0] != '/')
            continue;
        std::vector<std::string> f;
        size_t a = 1;
        for (int i = 0; i < 4; i++) {
            size_t b = line.find('/', a);
            if (b == std::string::npos)
                break;
            f.push_back(line.substr(a, b - a));
            a = b + 1;
        }
        size_t last = line.rfind('/', line.size() - 2);
        if (f.size() != 4 || last == std::string::npos || last < a)
            continue;
        unsigned ino = unsigned(strtoul(f[0].c_str(), nullptr, 10));
        if (ino)
            v.push_back({line.substr(a, last - a), ino});
    }
    return v;
}

// debugfs "htree_dump": -1 when the directory has no index, else the root's indirect levels.
inline int htree_levels(const std::string &image, const std::string &rel)
{
    std::string out = ei::command_output("debugfs -R 'htree_dump \"/" + rel + "\"' " + image);
    if (out.find("Root node dump:") == std::string::npos)
        return -1;
    size_t p = out.find("Indirect levels: ");
    return p == std::string::npos ? -1 : atoi(out.c_str() + p + 17);
}

struct hash_pair {
    uint32_t major = 0, minor = 0;
    bool operator<(const hash_pair &o) const { return major != o.major ? major < o.major : minor < o.minor; }
    bool operator==(const hash_pair &o) const { return major == o.major && minor == o.minor; }
};

// debugfs "dx_hash -h ALG -s SEED NAME" for every name, one run with a command file; the
// pairs in the names' order (an empty vector when the run failed).
inline std::vector<hash_pair> debugfs_dx_hash(const std::string &image, const std::string &alg, const std::string &seed,
                                              const std::vector<std::string> &names)
{
    std::string cmds;
    for (const std::string &n : names)
        cmds += "dx_hash -h " + alg + (seed.empty() ? "" : " -s " + seed) + " " + n + "\n";
    char tmpl[] = "/tmp/ext4dxhash.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return {};
    bool ok = write(fd, cmds.data(), cmds.size()) == ssize_t(cmds.size());
    close(fd);
    std::string out = ok ? ei::command_output("debugfs -f " + std::string(tmpl) + " " + image) : "";
    unlink(tmpl);
    std::vector<hash_pair> v;
    size_t p = 0;
    while ((p = out.find("Hash of ", p)) != std::string::npos) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t h = line.rfind(" is 0x");
        size_t m = line.rfind("(minor 0x");
        if (h == std::string::npos || m == std::string::npos)
            return {};
        hash_pair hp;
        hp.major = uint32_t(strtoul(line.c_str() + h + 6, nullptr, 16));
        hp.minor = uint32_t(strtoul(line.c_str() + m + 9, nullptr, 16));
        v.push_back(hp);
        p = e == std::string::npos ? out.size() : e;
    }
    if (v.size() != names.size())
        return {};
    return v;
}

// The volume's hash seed as dumpe2fs prints it.
inline std::string hash_seed(const std::string &image)
{
    std::string out = ei::command_output("dumpe2fs -h " + image);
    return ei::field(out, "Directory Hash Seed");
}

} // namespace ext4_dir_tree
