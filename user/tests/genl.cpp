// Generic netlink from user space, as /init: the controller resolves "nlctrl" and "handshake"
// by name (the name wins over an id), refuses an unknown name, lists every family once in a
// dump and describes its own policies in a policy dump; malformed requests get their errors
// (an attribute of the wrong size with the extended acknowledgement naming the policy entry);
// the handshake family answers an accept with nothing pending and lets root join "tlshd".
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/handshake.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>

namespace {

// Header of a netlink attribute. len counts these 4 bytes and the payload but not the padding that
// aligns the next attribute.
struct attr {
    unsigned short len, type;
};

long fd;
// Each request built takes the next number, so no two requests share a sequence number.
unsigned seq = 1;
// Every receive() overwrites this buffer, so pointers into it, such as those from find(), are good
// only until the next call.
char rx[16384];

// Builds a request: header, generic header, then attributes added with put().
struct request {
    // Aligned to 4 because the message headers and attributes are written through casts into it.
    // put() does no bounds check, so the attributes of one request have to fit.
    alignas(4) char buf[512];
    // Offset at which the next attribute goes and, at send(), the length of the message.
    unsigned len;
    request(unsigned short type, unsigned short flags, unsigned char cmd, unsigned char version = 1)
    {
        // Zeroing first means that padding bytes and unset header fields go out as 0.
        memset(buf, 0, sizeof(buf));
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = seq++;
        auto *g = reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = version;
        len = NLMSG_HDRLEN + GENL_HDRLEN;
    }
    void put(unsigned short type, const void *data, unsigned n)
    {
        auto *a = reinterpret_cast<attr *>(buf + len);
        // The stored length is the exact one, while len moves on by the padded one. "nlctrl" with
        // its NUL is 7 bytes, so the attribute says 11 and the next starts 12 bytes further on.
        a->len = (unsigned short)(4 + n);
        a->type = type;
        memcpy(buf + len + 4, data, n);
        len += (4 + n + 3) & ~3u;
    }
    // The terminating NUL is part of the payload.
    void put_str(unsigned short type, const char *s) { put(type, s, unsigned(strlen(s)) + 1); }
    long send()
    {
        // The length is filled in only here, so a test can change len beforehand to send a message
        // that is deliberately cut short.
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = len;
        // Port 0 addresses the kernel itself.
        sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), len, 0, long(&to), sizeof(to));
    }
};

long receive() { return syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), 0, 0, 0); }

// The first attribute of type (flag bits ignored) in [p, p + n), or null.
const attr *find(const char *p, long n, unsigned short type)
{
    // Stops when less than a header is left, so an empty or negative n gives null without reading
    // anything.
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const attr *>(p + at);
        // A length below 4 would keep the walk from advancing properly, and one past n would read
        // outside the range; both end the search.
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        // The two top bits of the type are the nested and byte-order flags, so a nested attribute
        // is found by its plain number.
        if ((a->type & 0x3fff) == type)
            return a;
        at += (a->len + 3) & ~3;
    }
    return nullptr;
}
const char *payload(const attr *a) { return reinterpret_cast<const char *>(a) + 4; }
long payload_len(const attr *a) { return long(a->len) - 4; }
unsigned u32_of(const attr *a) { unsigned v; memcpy(&v, payload(a), 4); return v; }
unsigned u16_of(const attr *a) { unsigned short v; memcpy(&v, payload(a), 2); return v; }

const char *attrs_of(const nlmsghdr *nlh) { return reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN + GENL_HDRLEN; }
// Negative for a message shorter than both headers, which find() treats as empty.
long attrs_len(const nlmsghdr *nlh) { return long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN; }

struct family_info {
    unsigned id, version, cmd;
    char name[32];
    char groups[128]; // "name=id ..."
    // Stays 0 when the family has no such group; main() prints "missing" in that case.
    unsigned tlshd;   // the id of a group named "tlshd"
};

// Appends text to a NUL-terminated buffer of size bytes.
void append(char *buf, unsigned long size, const char *text)
{
    unsigned long at = strlen(buf);
    // Text that does not fit is cut by snprintf(), and a full buffer is left as it is, so the
    // result remains terminated.
    if (at + 1 < size)
        snprintf(buf + at, size - at, "%s", text);
}

void describe(const nlmsghdr *nlh, family_info *f)
{
    // Attributes that are absent from the message therefore read as 0 or as an empty string.
    memset(f, 0, sizeof(*f));
    f->cmd = reinterpret_cast<const genlmsghdr *>(reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN)->cmd;
    const char *p = attrs_of(nlh);
    long n = attrs_len(nlh);
    if (const attr *a = find(p, n, CTRL_ATTR_FAMILY_ID))
        f->id = u16_of(a);
    if (const attr *a = find(p, n, CTRL_ATTR_VERSION))
        f->version = u32_of(a);
    if (const attr *a = find(p, n, CTRL_ATTR_FAMILY_NAME))
        snprintf(f->name, sizeof(f->name), "%s", payload(a));
    const attr *g = find(p, n, CTRL_ATTR_MCAST_GROUPS);
    if (!g)
        return;
    // Each group: a nest of type index + 1 with its id and name.
    for (long at = 0; at + 4 <= payload_len(g);) {
        // The groups are walked by hand because their types are just running indexes; find() then
        // looks up the id and the name inside each nest.
        auto *grp = reinterpret_cast<const attr *>(payload(g) + at);
        if (grp->len < 4)
            break;
        const attr *id = find(payload(grp), payload_len(grp), CTRL_ATTR_MCAST_GRP_ID);
        const attr *name = find(payload(grp), payload_len(grp), CTRL_ATTR_MCAST_GRP_NAME);
        if (id && name) {
            char one[40];
            // The separating space is added from the second group on, giving for example "a=3
            // b=4".
            snprintf(one, sizeof(one), "%s%s=%u", f->groups[0] ? " " : "", payload(name), u32_of(id));
            append(f->groups, sizeof(f->groups), one);
            if (!strcmp(payload(name), "tlshd"))
                f->tlshd = u32_of(id);
        }
        at += (grp->len + 3) & ~3;
    }
}

int error_of(const nlmsghdr *nlh) { return reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(nlh))->error; }

// Sends GETFAMILY with the given selectors and prints the answer.
void get_family(const char *label, const char *name, int id, family_info *out)
{
    // A negative id or a null name leaves that selector out, and passing both asks the kernel
    // which one takes precedence.
    request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    if (id >= 0) {
        unsigned short v = (unsigned short)id;
        r.put(CTRL_ATTR_FAMILY_ID, &v, 2);
    }
    if (name)
        r.put_str(CTRL_ATTR_FAMILY_NAME, name);
    CHECK_EQ(r.send(), long(r.len));
    long n = receive();
    CHECK(n >= long(NLMSG_HDRLEN));
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    // On an error answer the caller's structure is not written, so it keeps what it held before.
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        printf("genl: %s error=%d\n", label, error_of(nlh));
        return;
    }
    family_info f;
    describe(nlh, &f);
    printf("genl: %s cmd=%u name=%s id=%u version=%u groups=%s\n", label, f.cmd, f.name, f.id, f.version, f.groups);
    if (out)
        *out = f;
}

// Reads a dump to its end; calls each(message) for every answer message.
template <typename F> int read_dump(F each)
{
    // A dump may arrive as several datagrams, each with several messages: the outer loop receives
    // and the inner one steps through the messages. The message handed to the callback is valid
    // only during that call.
    for (;;) {
        long n = receive();
        if (n <= 0)
            return int(n);
        for (long at = 0; at + long(NLMSG_HDRLEN) <= n;) {
            auto *nlh = reinterpret_cast<nlmsghdr *>(rx + at);
            // A length below the header size or past the received data returns -1000, a value
            // chosen apart from the error numbers the kernel sends.
            if (nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) || at + long(nlh->nlmsg_len) > n)
                return -1000;
            // The closing message carries the dump's status as an int, 0 on success, and that
            // becomes the result.
            if (nlh->nlmsg_type == NLMSG_DONE)
                return *reinterpret_cast<int *>(NLMSG_DATA(nlh));
            if (nlh->nlmsg_type == NLMSG_ERROR)
                return error_of(nlh);
            each(nlh);
            at += NLMSG_ALIGN(nlh->nlmsg_len);
        }
    }
}

// One answer that must be an error message; prints it with its extended attributes.
void expect_error(const char *label)
{
    long n = receive();
    // The answer must hold at least the header and the whole error record, which itself contains
    // the header of the failed request.
    CHECK(n >= long(NLMSG_HDRLEN + sizeof(nlmsgerr)));
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    if (nlh->nlmsg_type != NLMSG_ERROR) {
        printf("genl: %s type=%u (no error)\n", label, nlh->nlmsg_type);
        return;
    }
    printf("genl: %s error=%d", label, error_of(nlh));
    if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
        // After the error record with the request's header (capped answers hold no payload).
        long off = NLMSG_HDRLEN + long(sizeof(nlmsgerr));
        // The fixed part is 16 + 20 = 36 bytes. Without capping the request's payload is echoed as
        // well: a 24-byte request adds 24 - 16 = 8, so the attributes start at 44.
        if (!(nlh->nlmsg_flags & NLM_F_CAPPED))
            off += long(NLMSG_ALIGN(reinterpret_cast<nlmsgerr *>(NLMSG_DATA(nlh))->msg.nlmsg_len)) - NLMSG_HDRLEN;
        const char *p = rx + off;
        long len = long(nlh->nlmsg_len) - off;
        if (const attr *m = find(p, len, NLMSGERR_ATTR_MSG))
            printf(" msg=\"%s\"", payload(m));
        if (const attr *o = find(p, len, NLMSGERR_ATTR_OFFS))
            printf(" offset=%u", u32_of(o));
        if (const attr *pol = find(p, len, NLMSGERR_ATTR_POLICY)) {
            // The policy attribute is a nest, so its type entry is searched for inside its
            // payload.
            if (const attr *t = find(payload(pol), payload_len(pol), NL_POLICY_TYPE_ATTR_TYPE))
                printf(" policy-type=%u", u32_of(t));
        }
        if (const attr *mt = find(p, len, NLMSGERR_ATTR_MISS_TYPE))
            printf(" missing=%u", u32_of(mt));
    }
    printf("\n");
}

} // namespace

int main(int, char **, char **)
{
    fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK(fd >= 0);
    // Port 0 in a bind lets the kernel choose a free port id for this socket.
    sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&me), sizeof(me)), 0l);
    int one = 1;
    // Without this option, errors come back as bare numbers. The next one keeps the request's
    // payload out of them, which expect_error() notices through the capped flag.
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_CAP_ACK, long(&one), sizeof(one)), 0l);

    // Zeroed first, because get_family() leaves them alone on an error and hs is used further down
    // for its id and group.
    family_info ctrl = {}, hs = {};
    get_family("nlctrl", "nlctrl", -1, &ctrl);
    get_family("handshake", "handshake", -1, &hs);
    // The id is handed out at run time, so the output states only which side of 18 it falls on and
    // stays the same between runs.
    printf("genl: handshake id %s 18\n", hs.id >= 18 ? "at least" : "below");
    get_family("nosuch", "nosuch", -1, nullptr);
    // The selectors contradict each other on purpose; the answer must describe the family that was
    // named.
    get_family("id 16 and name handshake", "handshake", GENL_ID_CTRL, nullptr);
    get_family("id 16", nullptr, GENL_ID_CTRL, nullptr);

    // The family dump: every family once.
    {
        request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY);
        CHECK_EQ(r.send(), long(r.len));
        char names[256] = {};
        int count = 0, nlctrl = 0, handshake = 0;
        // Counting matches, rather than just noting them, shows a family that is listed twice.
        int done = read_dump([&](const nlmsghdr *nlh) {
            family_info f;
            describe(nlh, &f);
            count++;
            nlctrl += !strcmp(f.name, "nlctrl");
            handshake += !strcmp(f.name, "handshake");
            append(names, sizeof(names), " ");
            append(names, sizeof(names), f.name);
        });
        printf("genl: family dump done=%d families=%d nlctrl=%d handshake=%d:%s\n", done, count, nlctrl, handshake,
               names);
    }

    // The policy dump of the controller: command-policy messages, then policy messages.
    {
        request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETPOLICY);
        r.put_str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
        CHECK_EQ(r.send(), long(r.len));
        int op_policies = 0, policies = 0, others = 0;
        int done = read_dump([&](const nlmsghdr *nlh) {
            const char *p = attrs_of(nlh);
            long n = attrs_len(nlh);
            const attr *fam = find(p, n, CTRL_ATTR_FAMILY_ID);
            // A message without a family id, or with another family's, counts as "others", so the
            // three counts add up to all messages of the dump.
            if (!fam || u16_of(fam) != GENL_ID_CTRL)
                others++;
            else if (find(p, n, CTRL_ATTR_OP_POLICY))
                op_policies++;
            else if (find(p, n, CTRL_ATTR_POLICY))
                policies++;
            else
                others++;
        });
        printf("genl: policy dump done=%d command-policy messages=%d policy messages %s others=%d\n", done,
               op_policies, policies > 0 ? "present" : "absent", others);
    }

    // Malformed requests.
    {
        request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
        // This gives 16 + 2 = 18 bytes, while the two headers together need 20.
        r.len = NLMSG_HDRLEN + 2; // shorter than the generic header
        CHECK_EQ(r.send(), long(r.len));
        expect_error("short message");
        request u(1000, NLM_F_REQUEST, 1);
        CHECK_EQ(u.send(), long(u.len));
        expect_error("unknown family");
        request c(GENL_ID_CTRL, NLM_F_REQUEST, 99);
        CHECK_EQ(c.send(), long(c.len));
        expect_error("unknown command");
        // The family id as four bytes: the policy's kind is a 16-bit integer (described as type 3).
        request b(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETPOLICY);
        unsigned wide = GENL_ID_CTRL;
        // The request is otherwise valid, so the error can come only from the attribute's size.
        b.put(CTRL_ATTR_FAMILY_ID, &wide, 4);
        CHECK_EQ(b.send(), long(b.len));
        expect_error("policy dump with a 4-byte family id");
    }

    // The handshake family: nothing pending, then the agents' group.
    {
        // Uses the id resolved by name earlier, so the lookup has to come before this block.
        request a((unsigned short)hs.id, NLM_F_REQUEST, HANDSHAKE_CMD_ACCEPT);
        unsigned klass = HANDSHAKE_HANDLER_CLASS_TLSHD;
        a.put(HANDSHAKE_A_ACCEPT_HANDLER_CLASS, &klass, 4);
        CHECK_EQ(a.send(), long(a.len));
        expect_error("handshake accept with nothing pending");
        request m((unsigned short)hs.id, NLM_F_REQUEST, HANDSHAKE_CMD_ACCEPT);
        // Identical to the request before it except for the missing class attribute, which the
        // answer can name in its missing-type field.
        CHECK_EQ(m.send(), long(m.len));
        expect_error("handshake accept without a class");
        request d((unsigned short)hs.id, NLM_F_REQUEST, HANDSHAKE_CMD_DONE);
        int bad_fd = 99;
        d.put(HANDSHAKE_A_DONE_SOCKFD, &bad_fd, 4);
        CHECK_EQ(d.send(), long(d.len));
        expect_error("handshake done for descriptor 99");
        // Assigning a new request clears the old attribute and takes a fresh sequence number.
        d = request((unsigned short)hs.id, NLM_F_REQUEST, HANDSHAKE_CMD_DONE);
        // The test's own netlink socket is an open descriptor that never had a handshake, in
        // contrast to 99, which names no open file.
        int own = int(fd);
        d.put(HANDSHAKE_A_DONE_SOCKFD, &own, 4);
        CHECK_EQ(d.send(), long(d.len));
        expect_error("handshake done for a socket without request");

        unsigned tlshd = hs.tlshd;
        long joined = syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, long(&tlshd), sizeof(tlshd));
        printf("genl: join tlshd group %s = %ld\n", tlshd ? "id" : "missing", joined);
    }

    check_summary("genl");
    rt_power_off();
    // Reached only if the power-off call comes back.
    return 1;
}
