// FAT names and directories from user space, as the first program.  The SD card's first two
// partitions (FAT32 and FAT16, filled by the test with mtools) are mounted with "utf8": every
// directory is listed with getdents64 and every entry stat'ed ("fat_names: L<p> <path> d|f
// <size>", bytes past 0x7e as \xHH); lookups by the alias and in another case are compared;
// the root is listed again without "utf8" (ISO 8859-1 names).  Then each volume gets new names,
// directories, a rename across directories, an exchange, a refused rmdir and an unlink; the
// test reads the image afterwards with mdir and fsck.fat.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/node.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/stat.h>

namespace {

// Passed as both directory arguments of renameat2. It only matters for relative paths, and the
// paths built here start at the mount point's absolute path.
constexpr long AT_FDCWD_ = -100;
constexpr unsigned RENAME_EXCHANGE_ = 2;

// The name with bytes past 0x7e written as \xHH.
const char *shown(const char *name)
{
    // The result lives in one static buffer, so it holds only until the next call; list_tree
    // prints it at once.
    static char out[1200];
    static const char hex[] = "0123456789abcdef";
    unsigned long o = 0;
    // One step writes at most four bytes, and the margin of five leaves room for the final zero;
    // longer names are cut. Reading through unsigned char keeps the shift and the table index from
    // going negative.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(name); *s && o + 5 < sizeof(out); s++) {
        if (*s > 0x7e || *s < 0x20) {
            out[o++] = '\\';
            out[o++] = 'x';
            // High digit first: byte 0xe9 gives hex[14] and hex[9], printed as \xe9.
            out[o++] = hex[*s >> 4];
            out[o++] = hex[*s & 15];
        } else {
            out[o++] = char(*s);
        }
    }
    out[o] = 0;
    return out;
}

long stat_path(const char *path, struct stat64 *st) { return syscall(__NR_stat64, long(path), long(st)); }

// Lists dir (a path below the mount point at base) and its subdirectories.
void list_tree(const char *tag, const char *base, const char *rel)
{
    char path[1024];
    // An empty rel is the mount point itself, so no slash is added: "/mnt/1" and "" give "/mnt/1",
    // while "dirA" gives "/mnt/1/dirA".
    snprintf(path, sizeof(path), "%s%s%s", base, *rel ? "/" : "", rel);
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    // One buffer per nesting level, static to keep 32 KiB off the stack and aligned for the 64-bit
    // fields of the records. The depth limit below keeps the index within 0 to 3.
    alignas(8) static char bufs[4][8192];
    static int depth = 0;
    char *buf = bufs[depth];
    char subdirs[64][256];
    int nsub = 0;
    for (;;) {
        long n = getdents64(int(fd), buf, 8192);
        CHECK(n >= 0);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            // Records vary in length. Advancing before the tests lets the skip of "." and ".."
            // still move on to the next record.
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            char child[1024];
            snprintf(child, sizeof(child), "%s/%s", path, d->d_name);
            struct stat64 st;
            CHECK_EQ(stat_path(child, &st), 0l);
            bool is_dir = (st.st_mode & S_IFMT) == S_IFDIR;
            // The type in the directory record must agree with the mode that stat reports.
            CHECK_EQ(d->d_type == DT_DIR, is_dir);
            char relname[1024];
            snprintf(relname, sizeof(relname), "%s%s%s", rel, *rel ? "/" : "", d->d_name);
            printf("fat_names: %s %s %c %llu\n", tag, shown(relname), is_dir ? 'd' : 'f',
                   is_dir ? 0ull : (unsigned long long)st.st_size);
            // A relative path of up to 254 characters fits the 256-byte slot with its zero.
            // Directories past the 64th, or with longer paths, are printed but not entered.
            if (is_dir && nsub < 64 && strlen(relname) < 255)
                strcpy(subdirs[nsub++], relname);
        }
    }
    close(int(fd));
    // Descending only after the close keeps one directory open at a time. The root is depth 0, and
    // directories found at depth 3 are printed but not entered.
    for (int i = 0; i < nsub && depth < 3; i++) {
        depth++;
        list_tree(tag, base, subdirs[i]);
        depth--;
    }
}

unsigned long long ino_of(const char *path)
{
    struct stat64 st;
    // Zero stands for a failed lookup, so the caller must check for it before comparing: two
    // failures would look equal.
    if (stat_path(path, &st))
        return 0;
    return st.st_ino;
}

long create(const char *path)
{
    // O_EXCL makes a name that already exists an error, so success means a new entry was made.
    long fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0)
        return fd;
    close(int(fd));
    return 0;
}

long rename2(const char *a, const char *b, unsigned flags)
{
    return syscall(__NR_renameat2, AT_FDCWD_, long(a), AT_FDCWD_, long(b), long(flags));
}

void changes(const char *m)
{
    char p[600], q[600];
    // The two helpers write to separate buffers because a rename needs both paths at once; a
    // second call to the same helper overwrites its earlier path.
    auto at = [&](const char *rel) {
        snprintf(p, sizeof(p), "%s/%s", m, rel);
        return p;
    };
    auto at2 = [&](const char *rel) {
        snprintf(q, sizeof(q), "%s/%s", m, rel);
        return q;
    };
    static const char *const fine[] = {"readme.txt", "README2.TXT", "a+b.c", ".bashrc"};
    for (const char *n : fine) {
        check_case("create %s", n);
        CHECK_EQ(create(at(n)), 0l);
    }
    // The ten names share their first characters and extension, so their 8.3 aliases need
    // different endings.
    for (int i = 1; i <= 10; i++) {
        char n[40];
        snprintf(n, sizeof(n), "longfilename%d.txt", i);
        check_case("create %s", n);
        CHECK_EQ(create(at(n)), 0l);
    }
    char longest[300];
    // 251 letters and ".txt" make 255, the longest name allowed; strcpy also supplies the
    // terminator that memset doesn't.
    memset(longest, 'n', 251);
    strcpy(longest + 251, ".txt");
    check_case("a name of 255 units");
    CHECK_EQ(create(at(longest)), 0l);
    memset(longest, 'n', 252);
    strcpy(longest + 252, ".txt");
    check_case("a name of 256 units");
    CHECK_EQ(create(at(longest)), -long(ENAMETOOLONG));
    check_case("x?");
    CHECK_EQ(create(at("x?")), -long(EINVAL));
    check_case("trailing space");
    CHECK_EQ(create(at("y ")), -long(EINVAL));

    check_case("directories");
    CHECK_EQ(mkdir(at("dirA"), 0755), 0l);
    CHECK_EQ(mkdir(at("dirB"), 0755), 0l);
    CHECK_EQ(mkdir(at("dirA/moved"), 0755), 0l);
    CHECK_EQ(create(at("dirA/moved/inside")), 0l);
    CHECK_EQ(create(at("dirB/file")), 0l);
    CHECK_EQ(mkdir(at("dirA/swap"), 0755), 0l);
    check_case("rename across directories");
    CHECK_EQ(rename2(at("dirA/moved"), at2("dirB/moved"), 0), 0l);
    check_case("exchange a file and a directory");
    // Both names must exist beforehand. Afterwards dirA/swap is the regular file and dirB/file the
    // directory, which the modes below confirm.
    CHECK_EQ(rename2(at("dirB/file"), at2("dirA/swap"), RENAME_EXCHANGE_), 0l);
    struct stat64 st;
    CHECK_EQ(stat_path(at("dirA/swap"), &st), 0l);
    CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFREG));
    CHECK_EQ(stat_path(at("dirB/file"), &st), 0l);
    CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFDIR));
    check_case("rmdir of a non-empty directory");
    // dirB now holds "moved" and the directory named "file".
    CHECK_EQ(rmdir(at("dirB")), -long(ENOTEMPTY));
    check_case("unlink");
    // unlink works here only because the exchange left a regular file under this name.
    CHECK_EQ(unlink(at("dirA/swap")), 0l);
    CHECK_EQ(stat_path(at("dirA/swap"), &st), -long(ENOENT));
}

} // namespace

int main(int, char **, char **)
{
    check_case("mount devtmpfs");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("fat_names: no partitions\n");
        check_case(nullptr);
        return check_summary("fat_names");
    }
    static const char *const nodes[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2"};
    static const char *const dirs[] = {"/mnt/1", "/mnt/2"};
    for (int i = 0; i < 2; i++) {
        char tag[8];
        check_case("mount %s utf8", nodes[i]);
        CHECK_EQ(mount(nodes[i], dirs[i], "vfat", 0, "utf8"), 0l);
        snprintf(tag, sizeof(tag), "U%d", i + 1);
        list_tree(tag, dirs[i], "");
        char a[300], b[300], c[300];
        snprintf(a, sizeof(a), "%s/A Long File Name.text", dirs[i]);
        // The alias drops the spaces, keeps six upper-case characters, adds ~1 and cuts the
        // extension to three.
        snprintf(b, sizeof(b), "%s/ALONGF~1.TEX", dirs[i]);
        snprintf(c, sizeof(c), "%s/a LONG file name.TEXT", dirs[i]);
        check_case("alias and case lookups");
        unsigned long long ia = ino_of(a);
        CHECK(ia != 0);
        CHECK_EQ(ino_of(b), ia);
        CHECK_EQ(ino_of(c), ia);
        printf("fat_names: L%d same inode by alias=%d case=%d\n", i + 1, ino_of(b) == ia, ino_of(c) == ia);
        CHECK_EQ(umount2(dirs[i], 0), 0l);

        check_case("mount %s iso8859-1", nodes[i]);
        CHECK_EQ(mount(nodes[i], dirs[i], "vfat", 0, nullptr), 0l);
        snprintf(tag, sizeof(tag), "I%d", i + 1);
        list_tree(tag, dirs[i], "");
        // Changes come after both listings, so these show the volume as it was filled.
        changes(dirs[i]);
        CHECK_EQ(umount2(dirs[i], 0), 0l);
    }
    check_case(nullptr);
    return check_summary("fat_names");
}
