// Mount namespaces from user space: clone with CLONE_NEWNS starts a child in a copy of the
// mount tree; unshare gives the program a copy of its own, in which a tmpfs mounted on a
// directory stays invisible to a child left in the first namespace;
// setns through the namespace files of /proc/self/ns/mnt goes back and forth between the two;
// fsmount's namespace flag hands out the file of a new namespace whose root shows the new mount.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/nsfs.h>
#include <uapi/vorel/wait.h>

namespace {

constexpr const char *PROC = "/mntns-proc";
constexpr const char *DIR = "/mntns-dir";
constexpr const char *INSIDE = "/mntns-dir/inside";
constexpr const char *BIND_TARGET = "/mntns-file";
constexpr unsigned long MS_BIND = 0x1000;
constexpr long CLONE_NEWNS = 0x20000;

// The inode number in a namespace link's "mnt:[N]".
unsigned long link_inode(const char *link)
{
    unsigned long v = 0;
    for (const char *s = link + 5; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + unsigned(*s - '0');
    return v;
}

// The inode number of the caller's mount namespace, from its /proc link.
unsigned long own_namespace()
{
    char path[64], link[64] = {};
    snprintf(path, sizeof path, "%s/self/ns/mnt", PROC);
    long n = readlink(path, link, sizeof link - 1);
    CHECK(n > 0);
    CHECK(strncmp(link, "mnt:[", 5) == 0);
    return link_inode(link);
}

long open_own_namespace()
{
    char path[64];
    snprintf(path, sizeof path, "%s/self/ns/mnt", PROC);
    return open(path, O_RDONLY);
}

bool exists(const char *path)
{
    struct stat64 st = {};
    return stat64(path, &st) == 0;
}

long setns(long fd, long type) { return syscall(__NR_setns, fd, type); }

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    mkdir(DIR, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    unsigned long first = own_namespace();
    long home = open_own_namespace();
    CHECK(home >= 0);
    CHECK_EQ(ioctl(int(home), NS_GET_NSTYPE, 0ul), CLONE_NEWNS);

    // A child cloned into a namespace of its own: another namespace file, the same tree.
    flush_all();
    long cloned = syscall(__NR_clone, CLONE_NEWNS | 17 /* SIGCHLD */, 0, 0, 0, 0);
    if (cloned == 0)
        rt_exit(own_namespace() != first && exists(PROC) ? 0 : 1);
    CHECK(cloned > 0);
    int cstatus = -1;
    CHECK_EQ(wait4(int(cloned), &cstatus, 0, nullptr), cloned);
    printf("mntns: clone into a new namespace: exit status %d\n", cstatus);
    CHECK_EQ(cstatus, 0);

    // A child stays in the first namespace and looks once the parent has mounted.
    int go[2], done[2];
    CHECK_EQ(pipe2(go, 0), 0l);
    CHECK_EQ(pipe2(done, 0), 0l);
    flush_all();
    long child = fork();
    if (child == 0) {
        char c;
        read(go[0], &c, 1);
        char seen = exists(INSIDE) ? 'y' : 'n';
        write(done[1], &seen, 1);
        rt_exit(0);
    }
    CHECK(child > 0);

    CHECK_EQ(syscall(__NR_unshare, CLONE_NEWNS), 0l);
    unsigned long second = own_namespace();
    printf("mntns: unshare: mnt:[%lu] -> mnt:[%lu]\n", first, second);
    CHECK(second != first);
    CHECK_EQ(mount("tmpfs", DIR, "tmpfs", 0, "size=64k"), 0l);
    long fd = open(INSIDE, O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(int(fd));
    CHECK(exists(INSIDE));
    char c = 'g', seen = '?';
    write(go[1], &c, 1);
    CHECK_EQ(read(done[0], &seen, 1), 1l);
    printf("mntns: the first namespace %s the new tmpfs\n", seen == 'n' ? "does not see" : "sees");
    CHECK_EQ(seen, 'n');
    int status = 0;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);

    // Back and forth through the namespace files.  A namespace's file bound into a namespace
    // that is not older could keep it alive through its own tree: refused; bound into the older
    // one it is fine.
    long mine = open_own_namespace();
    CHECK(mine >= 0);
    fd = open(BIND_TARGET, O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(int(fd));
    char mine_path[64];
    snprintf(mine_path, sizeof mine_path, "%s/self/fd/%ld", PROC, mine);
    CHECK_EQ(mount(mine_path, BIND_TARGET, nullptr, MS_BIND, nullptr), -EINVAL);
    CHECK_EQ(setns(home, CLONE_NEWNS), 0l);
    CHECK_EQ(mount(mine_path, BIND_TARGET, nullptr, MS_BIND, nullptr), 0l);
    CHECK_EQ(umount2(BIND_TARGET, 0), 0l);
    printf("mntns: the newer namespace's file binds into the older namespace, not into itself\n");
    CHECK_EQ(own_namespace(), first);
    CHECK(!exists(INSIDE));
    printf("mntns: setns back to mnt:[%lu]: %s %s\n", first, INSIDE, exists(INSIDE) ? "present" : "absent");
    CHECK_EQ(setns(mine, 0), 0l);
    CHECK_EQ(own_namespace(), second);
    CHECK(exists(INSIDE));
    CHECK_EQ(setns(home, 0x04000000), -EINVAL); // a file of another kind
    CHECK_EQ(setns(home, 0), 0l);
    close(int(mine)); // the second namespace goes with its last reference, and its tmpfs with it

    // fsmount's namespace flag: a new namespace whose "/" is the new tmpfs.
    long cfd = syscall(__NR_fsopen, reinterpret_cast<long>("tmpfs"), 0);
    CHECK(cfd >= 0);
    CHECK_EQ(syscall(__NR_fsconfig, cfd, 6, 0, 0, 0), 0l);
    long nsfd = syscall(__NR_fsmount, cfd, 0x2, 0);
    CHECK(nsfd >= 0);
    close(int(cfd));
    CHECK_EQ(ioctl(int(nsfd), NS_GET_NSTYPE, 0ul), CLONE_NEWNS);
    CHECK_EQ(setns(nsfd, CLONE_NEWNS), 0l);
    fd = open("/marker", O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(int(fd));
    struct stat64 st = {};
    CHECK_EQ(stat64("/bin", &st), -ENOENT); // only the new tmpfs is seen
    CHECK_EQ(setns(home, CLONE_NEWNS), 0l);
    CHECK(!exists("/marker"));
    CHECK(exists("/bin"));
    printf("mntns: fsmount namespace: /marker made there, absent here\n");
    close(int(nsfd));
    close(int(home));

    CHECK_EQ(umount2(PROC, 0), 0l);
    rmdir(PROC);
    rmdir(DIR);
    unlink(BIND_TARGET);
    return check_summary("mntns");
}
