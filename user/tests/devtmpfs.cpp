// The kernel's device nodes from user space: devtmpfs mounted on /dev and on /mnt shows the same
// nodes, each line "devtmpfs: MOUNT/NAME TYPE MAJOR:MINOR MODE UID:GID" in name order, with the
// console's nodes and the USB Gecko's as the kernel made them; devices without a number (the
// OTP memory) have none.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr int MAX_NODES = 256;

struct node {
    char name[64];
    char type;
    unsigned major, minor, mode, uid, gid;
};

struct listing {
    node nodes[MAX_NODES];
    int n;
};

char type_of(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFDIR:
        return 'd';
    default:
        return '-';
    }
}

// The entries of the directory, sorted by name, with their attributes from stat64.
void list(const char *dir, listing *l)
{
    l->n = 0;
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    alignas(8) char buf[2048];
    for (;;) {
        long got = getdents64(int(fd), buf, sizeof buf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            CHECK(l->n < MAX_NODES);
            if (l->n == MAX_NODES)
                break;
            node &e = l->nodes[l->n++];
            CHECK(strlen(d->d_name) < sizeof e.name);
            memcpy(e.name, d->d_name, strlen(d->d_name) + 1);
            char path[128];
            snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
            struct stat64 st;
            CHECK_EQ(stat64(path, &st), 0l);
            e.type = type_of(st.st_mode);
            e.major = unsigned(st.st_rdev >> 8) & 0xfff;
            e.minor = unsigned(st.st_rdev & 0xff) | (unsigned(st.st_rdev >> 12) & 0xfff00);
            e.mode = st.st_mode & 07777;
            e.uid = st.st_uid;
            e.gid = st.st_gid;
        }
    }
    close(int(fd));
    for (int i = 1; i < l->n; i++)
        for (int j = i; j > 0 && strcmp(l->nodes[j - 1].name, l->nodes[j].name) > 0; j--) {
            node t = l->nodes[j - 1];
            l->nodes[j - 1] = l->nodes[j];
            l->nodes[j] = t;
        }
    for (int i = 0; i < l->n; i++) {
        const node &e = l->nodes[i];
        printf("devtmpfs: %s/%s %c %u:%u %04o %u:%u\n", dir, e.name, e.type, e.major, e.minor, e.mode, e.uid, e.gid);
    }
}

const node *find(const listing *l, const char *name)
{
    for (int i = 0; i < l->n; i++)
        if (!strcmp(l->nodes[i].name, name))
            return &l->nodes[i];
    return nullptr;
}

listing dev, mnt;

} // namespace

int main(int, char **, char **)
{
    check_case("mount on /dev");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    list("/dev", &dev);

    struct {
        const char *name;
        unsigned major, minor, mode;
    } want[] = {
        {"console", 5, 1, 0600},
        {"tty", 5, 0, 0666},
        {"usbgeckocon0", 4, 64, 0600},
    };
    for (auto &w : want) {
        check_case("node %s", w.name);
        const node *e = find(&dev, w.name);
        CHECK(e != nullptr);
        if (!e)
            continue;
        CHECK_EQ(e->type, 'c');
        CHECK_EQ(e->major, w.major);
        CHECK_EQ(e->minor, w.minor);
        CHECK_EQ(e->mode, w.mode);
        CHECK_EQ(e->uid, 0u);
        CHECK_EQ(e->gid, 0u);
    }
    // Devices without a number have no node.
    static const char *const absent[] = {"nvmem0", "nvmem", "d800100.otp"};
    for (const char *name : absent) {
        check_case("no node %s", name);
        CHECK(find(&dev, name) == nullptr);
    }

    check_case("a second mount on /mnt");
    CHECK_EQ(mount("devtmpfs", "/mnt", "devtmpfs", 0, nullptr), 0l);
    list("/mnt", &mnt);
    CHECK_EQ(mnt.n, dev.n);
    for (int i = 0; i < dev.n && i < mnt.n; i++) {
        check_case("entry %d", i);
        CHECK_STR(mnt.nodes[i].name, dev.nodes[i].name);
        CHECK_EQ(mnt.nodes[i].major, dev.nodes[i].major);
        CHECK_EQ(mnt.nodes[i].minor, dev.nodes[i].minor);
        CHECK_EQ(mnt.nodes[i].mode, dev.nodes[i].mode);
    }
    // A node made through one mount is seen through the other: one instance.
    check_case("one instance");
    CHECK_EQ(mknod("/mnt/made-by-user", S_IFCHR | 0640, (1u << 8) | 3u), 0l);
    struct stat64 st;
    CHECK_EQ(stat64("/dev/made-by-user", &st), 0l);
    CHECK_EQ(unlink("/dev/made-by-user"), 0l);
    check_case(nullptr);
    return check_summary("devtmpfs");
}
