// The descriptor mount calls and the mount listings from user space: listmount over the whole
// tree, the statmount record of the root (by a descriptor of "/"), a tmpfs mounted with mount(2),
// cloned with open_tree, attached elsewhere with move_mount and made read-only there with
// mount_setattr (a write then fails with EROFS while the source stays writable), open_tree's
// new-namespace files (entered with setns by a child, whose root is then the copy of the tmpfs,
// with the mount inside it only when recursive), and the calls' refusals of bad flags and the
// no-op of an empty attribute record.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mount.h>
#include <uapi/vorel/nsfs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr const char *SRC = "/tmp/mounts-src";
constexpr const char *DST = "/tmp/mounts-dst";
constexpr const char *INNER = "/tmp/mounts-src/inner";
constexpr long CLONE_NEWNS = 0x20000;

long listmount_all(unsigned long long *ids, unsigned long count)
{
    mnt_id_request req = {};
    req.size = MNT_ID_REQ_SIZE_VER1;
    req.mnt_id = LISTMOUNT_ROOT;
    return syscall(__NR_listmount, long(&req), long(ids), long(count), 0);
}

// The reply and its string area.
union statmount_buf {
    statmount_reply sm;
    char bytes[4096];
};

long statmount_fd(int fd, unsigned long long mask, statmount_buf *buf)
{
    mnt_id_request req = {};
    req.size = MNT_ID_REQ_SIZE_VER1;
    req.fd = unsigned(fd);
    req.param = mask;
    return syscall(__NR_statmount, long(&req), long(buf), long(sizeof(*buf)), STATMOUNT_BY_FD);
}

long open_tree(int dfd, const char *path, unsigned flags)
{
    return syscall(__NR_open_tree, dfd, long(path), long(flags));
}

long move_mount(int from_dfd, const char *from, int to_dfd, const char *to, unsigned flags)
{
    return syscall(__NR_move_mount, from_dfd, long(from), to_dfd, long(to), long(flags));
}

long mount_setattr(int dfd, const char *path, unsigned flags, mount_attr_record *attr, unsigned long size)
{
    return syscall(__NR_mount_setattr, dfd, long(path), long(flags), long(attr), long(size));
}

long create_file(const char *dir, const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    long fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd >= 0)
        close(int(fd));
    return fd < 0 ? fd : 0;
}

bool exists(const char *path)
{
    struct stat64 st = {};
    return stat64(path, &st) == 0;
}

long setns(long fd, long type) { return syscall(__NR_setns, fd, type); }

// In a child: enter the namespace of each file and look at its root.  The exit status names
// the first thing that was not as expected (0: all were).
long look_from_inside(long alone, long whole)
{
    flush_all();
    long child = fork();
    if (child == 0) {
        int code = 0;
        if (setns(alone, CLONE_NEWNS) != 0)
            code = 1;
        else if (!exists("/after") || !exists("/inner"))
            code = 2; // the root is the tmpfs copy
        else if (exists("/inner/deep") || exists("/tmp"))
            code = 3; // the mount inside it stays out, and nothing else is seen
        else if (setns(whole, 0) != 0)
            code = 4;
        else if (!exists("/inner/deep"))
            code = 5; // the recursive copy brings it along
        rt_exit(code);
    }
    if (child < 0)
        return child;
    int status = -1;
    if (wait4(int(child), &status, 0, nullptr) != child)
        return -1;
    return status;
}

} // namespace

int main(int, char **, char **)
{
    check_case("listmount over the whole tree");
    unsigned long long ids[64];
    // The root itself is the origin, which is not listed.
    long before = listmount_all(ids, 64);
    CHECK(before >= 0);
    for (long i = 1; i < before; i++)
        CHECK(ids[i] > ids[i - 1]);
    printf("mounts: %ld mounts below the root\n", before);

    check_case("the statmount record of the root");
    statmount_buf buf;
    memset(&buf, 0, sizeof buf);
    long rootfd = open("/", O_PATH_ONLY);
    CHECK(rootfd >= 0);
    CHECK_EQ(statmount_fd(int(rootfd), STATMOUNT_MNT_BASIC | STATMOUNT_MNT_POINT | STATMOUNT_FS_TYPE, &buf), 0l);
    CHECK(buf.sm.mask & STATMOUNT_MNT_POINT);
    CHECK(buf.sm.mask & STATMOUNT_MNT_BASIC);
    CHECK(buf.sm.mnt_id > MNT_ID_UNIQUE_MIN);
    CHECK_STR(buf.bytes + STATMOUNT_REPLY_SIZE + buf.sm.mnt_point, "/");
    printf("mounts: root is %s, id %llu\n", buf.bytes + STATMOUNT_REPLY_SIZE + buf.sm.fs_type, buf.sm.mnt_id);
    close(int(rootfd));

    check_case("a tmpfs cloned, moved and made read-only");
    mkdir(SRC, 0755);
    mkdir(DST, 0755);
    CHECK_EQ(mount("tmpfs", SRC, "tmpfs", 0, nullptr), 0l);
    long tree = open_tree(AT_FDCWD, SRC, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    CHECK(tree >= 0);
    CHECK_EQ(move_mount(int(tree), "", AT_FDCWD, DST, MOVE_MOUNT_F_EMPTY_PATH), 0l);
    close(int(tree));
    CHECK_EQ(create_file(DST, "before"), 0l);
    mount_attr_record attr = {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    CHECK_EQ(mount_setattr(AT_FDCWD, DST, 0, &attr, sizeof attr), 0l);
    CHECK_EQ(create_file(DST, "after"), -long(EROFS));
    CHECK_EQ(create_file(SRC, "after"), 0l);
    long after = listmount_all(ids, 64);
    CHECK_EQ(after, before + 2);
    for (long i = 1; i < after; i++)
        CHECK(ids[i] > ids[i - 1]);

    check_case("a new namespace around a copy of the tmpfs");
    mkdir(INNER, 0755);
    CHECK_EQ(mount("tmpfs", INNER, "tmpfs", 0, nullptr), 0l);
    CHECK_EQ(create_file(INNER, "deep"), 0l);
    long alone = open_tree(AT_FDCWD, SRC, OPEN_TREE_NAMESPACE | OPEN_TREE_CLOEXEC);
    CHECK(alone >= 0);
    long whole = open_tree(AT_FDCWD, SRC, OPEN_TREE_NAMESPACE | OPEN_TREE_RECURSIVE);
    CHECK(whole >= 0);
    CHECK_EQ(ioctl(int(alone), NS_GET_NSTYPE, 0ul), CLONE_NEWNS);
    CHECK_EQ(setns(alone, 0x04000000), -long(EINVAL)); // not a file of that kind
    long inside = look_from_inside(alone, whole);
    printf("mounts: open_tree namespaces seen from inside: exit status %ld\n", inside);
    CHECK_EQ(inside, 0l);
    CHECK(exists("/tmp/mounts-src/inner/deep"));
    close(int(alone));
    close(int(whole));
    CHECK_EQ(open_tree(AT_FDCWD, SRC, OPEN_TREE_NAMESPACE | OPEN_TREE_CLONE), -long(EINVAL));
    CHECK_EQ(open_tree(AT_FDCWD, "/tmp/mounts-src/after", OPEN_TREE_NAMESPACE), -long(ENOTDIR));
    CHECK_EQ(open_tree(AT_FDCWD, "/tmp/mounts-nowhere", OPEN_TREE_NAMESPACE), -long(ENOENT));
    CHECK_EQ(umount2(INNER, 0), 0l);

    check_case("refusals and the empty record");
    CHECK_EQ(open_tree(AT_FDCWD, SRC, OPEN_TREE_RECURSIVE), -long(EINVAL));
    CHECK_EQ(move_mount(AT_FDCWD, SRC, AT_FDCWD, DST, MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH), -long(EINVAL));
    mount_attr_record none = {};
    CHECK_EQ(mount_setattr(AT_FDCWD, "/no/such/path", 0, &none, sizeof none), 0l);

    umount2(DST, 0);
    umount2(SRC, 0);
    check_case(nullptr);
    return check_summary("mounts");
}
