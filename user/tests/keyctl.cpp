// The key retention service's system calls from user space, as /init with request_key_helper
// as /sbin/request-key: adding, describing and reading keys with the listings that show them,
// the calls' refusals of bad arguments, quotas, the special key ids, requests constructed by
// the helper, and permissions with and without possession.  One line per check.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/keyctl.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/unistd.h>

namespace {

long add_key(const char *type, const char *desc, const void *payload, unsigned long plen, long ring)
{
    return syscall(__NR_add_key, long(type), long(desc), long(payload), long(plen), ring);
}

long request_key(const char *type, const char *desc, const char *callout, long dest)
{
    return syscall(__NR_request_key, long(type), long(desc), long(callout), dest);
}

long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return syscall(__NR_keyctl, cmd, a, b, c, d);
}

// One printed line per check.
void expect(const char *what, long got, long want)
{
    printf("keyctl: %s -> %ld\n", what, got);
    CHECK_EQ(got, want);
}

void expect_text(const char *what, const char *got, const char *want)
{
    printf("keyctl: %s -> \"%s\"\n", what, got);
    CHECK(strcmp(got, want) == 0);
}

char text[16384];

long read_file(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        text[0] = 0;
        return fd;
    }
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len > 0 ? len : 0] = 0;
    return len;
}

// The line of /proc/keys (or /proc/key-users) that starts with prefix, copied to out.
bool find_line(const char *path, const char *prefix, char *out, unsigned long size)
{
    read_file(path);
    unsigned long plen = strlen(prefix);
    for (char *p = text; *p;) {
        char *nl = strchr(p, '\n');
        unsigned long len = nl ? (unsigned long)(nl - p) : strlen(p);
        if (len >= plen && memcmp(p, prefix, plen) == 0) {
            if (len >= size)
                len = size - 1;
            memcpy(out, p, len);
            out[len] = 0;
            return true;
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    out[0] = 0;
    return false;
}

// The /proc/keys line of a serial.
bool key_line(long serial, char *out, unsigned long size)
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%08lx ", serial);
    return find_line("/proc/keys", prefix, out, size);
}

// Whether a /proc/keys line has the flags, permission mask and type-and-description tail.
bool line_is(const char *line, const char *flags, const char *perm, const char *tail)
{
    // serial(8) ' ' flags(7) ' ' usage(5) ' ' timeout(4) ' ' perm(8) ' ' uid(5) ' ' gid(5) ' ' type...
    if (strlen(line) < 52)
        return false;
    if (memcmp(line + 9, flags, 7) != 0 || memcmp(line + 28, perm, 8) != 0)
        return false;
    return strcmp(line + 49, tail) == 0;
}

long child_status(long pid)
{
    int status = 0;
    wait4(int(pid), &status, 0, nullptr);
    return (status >> 8) & 0xff;
}

// Before the first process gets a session keyring: a process without one searches its user
// session keyring in its place.
void check_user_session_fallback()
{
    flush_all();
    long pid = fork();
    if (pid == 0) {
        long k = add_key("user", "in-user-session", "x", 1, KEY_SPEC_USER_SESSION_KEYRING);
        long found = request_key("user", "in-user-session", nullptr, 0);
        printf("keyctl: no session keyring: request_key finds the user session's key %ld -> %ld\n", k, found);
        char desc[64];
        long n = keyctl(KEYCTL_DESCRIBE, KEY_SPEC_USER_SESSION_KEYRING, long(desc), sizeof desc);
        printf("keyctl: user session keyring -> \"%s\"\n", n > 0 ? desc : "");
        flush_all();
        exit(k > 0 && found == k && n > 0 && strcmp(desc, "keyring;0;65534;1f3f0000;_uid_ses.0") == 0 ? 0 : 1);
    }
    expect("a process without a session keyring searches _uid_ses.0", child_status(pid), 0);
}

void check_add_describe_read(long *keyp)
{
    long k = add_key("user", "desc", "hello", 5, KEY_SPEC_SESSION_KEYRING);
    printf("keyctl: add_key user desc 5 bytes into -3 -> serial %ld\n", k);
    CHECK(k >= 3);
    *keyp = k;
    long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    char line[256];
    key_line(ses, line, sizeof line);
    printf("keyctl: /proc/keys session: %s\n", line);
    CHECK(line_is(line, "I--Q---", "3f030000", "keyring   _ses: 1"));
    key_line(k, line, sizeof line);
    printf("keyctl: /proc/keys key: %s\n", line);
    CHECK(line_is(line, "I--Q---", "3f010000", "user      desc: 5"));
    find_line("/proc/key-users", "    0:", line, sizeof line);
    printf("keyctl: /proc/key-users: %s\n", line);
    CHECK(line[0] != 0);

    char desc[64];
    long n = keyctl(KEYCTL_DESCRIBE, k, long(desc), sizeof desc);
    expect("describe length with its NUL", n, long(strlen("user;0;0;3f010000;desc") + 1));
    expect_text("describe", n > 0 ? desc : "", "user;0;0;3f010000;desc");

    char buf[16];
    memset(buf, '#', sizeof buf);
    expect("read with a 2-byte buffer", keyctl(KEYCTL_READ, k, long(buf), 2), 5);
    expect("the 2-byte buffer is untouched", buf[0] == '#' && buf[1] == '#', 1);
    expect("read with a 16-byte buffer", keyctl(KEYCTL_READ, k, long(buf), 16), 5);
    buf[5] = 0;
    expect_text("the payload", buf, "hello");
}

void check_errors(long k)
{
    expect("add_key keyring \".x\"", add_key("keyring", ".x", nullptr, 0, KEY_SPEC_SESSION_KEYRING), -EPERM);
    expect("add_key type \".foo\"", add_key(".foo", "d", "x", 1, KEY_SPEC_SESSION_KEYRING), -EPERM);
    expect("add_key 32-character type", add_key("abcdefghijklmnopqrstuvwxyz012345", "d", "x", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    static char big[1048577];
    expect("add_key 1048576 bytes", add_key("user", "big", big, 1048576, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    // 1048575 bytes pass the call's limit; the user type takes at most 32767.
    expect("add_key 1048575 bytes (refused by the type)", add_key("user", "big", big, 1048575, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    static char desc[4097];
    memset(desc, 'd', 4096);
    desc[4096] = 0;
    expect("add_key 4096-character description", add_key("user", desc, "x", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    desc[4095] = 0;
    long long_desc = add_key("user", desc, "x", 1, KEY_SPEC_SESSION_KEYRING);
    printf("keyctl: add_key 4095-character description -> %ld\n", long_desc);
    CHECK(long_desc > 0);
    if (long_desc > 0)
        keyctl(KEYCTL_UNLINK, long_desc, KEY_SPEC_SESSION_KEYRING);
    expect("add_key bad pointer", add_key("user", reinterpret_cast<const char *>(16), "x", 1, KEY_SPEC_SESSION_KEYRING), -EFAULT);

    expect("update with 4097 bytes", keyctl(KEYCTL_UPDATE, k, long(big), 4097), -EINVAL);
    expect("instantiate with 1048576 bytes", keyctl(KEYCTL_INSTANTIATE, k, long(big), 1048576, 0), -EINVAL);
    expect("instantiate with 1048575 bytes without authority", keyctl(KEYCTL_INSTANTIATE, k, long(big), 1048575, 0), -EPERM);
    expect("reject with error 512", keyctl(KEYCTL_REJECT, k, 0, 512, 0), -EINVAL);
    expect("reject with error 4095", keyctl(KEYCTL_REJECT, k, 0, 4095, 0), -EINVAL);
    expect("set permissions 0x40000000", keyctl(KEYCTL_SETPERM, k, 0x40000000), -EINVAL);
    expect("set default request-key keyring 6", keyctl(KEYCTL_SET_REQKEY_KEYRING, 6), -EINVAL);
    expect("set default request-key keyring -1", keyctl(KEYCTL_SET_REQKEY_KEYRING, -1), 0);
    expect("command 22", keyctl(22), -EOPNOTSUPP);
    expect("command 23", keyctl(23), -EOPNOTSUPP);
    expect("command 32", keyctl(32), -EOPNOTSUPP);
    unsigned char caps[4] = {0, 0x55, 0x55, 0x55};
    expect("capabilities with a 1-byte buffer", keyctl(KEYCTL_CAPABILITIES, long(caps), 1), 2);
    expect("capabilities byte 0", caps[0], 0xe9);
    expect("capabilities byte 1 untouched", caps[1], 0x55);
    unsigned char caps4[4] = {0x55, 0x55, 0x55, 0x55};
    expect("capabilities with a 4-byte buffer", keyctl(KEYCTL_CAPABILITIES, long(caps4), 4), 2);
    expect("capabilities byte 0 of 4", caps4[0], 0xe9);
    expect("capabilities byte 1 of 4", caps4[1], 0x03);
    expect("capabilities bytes 2 and 3 of 4 cleared", caps4[2] | caps4[3], 0);

    struct keyctl_pkey_query q;
    struct keyctl_pkey_params params = {};
    params.key_id = __s32(k);
    params.in_len = 1;
    params.out_len = 1;
    char in[8] = {}, out[8];
    expect("pkey query on a user key", keyctl(KEYCTL_PKEY_QUERY, k, 0, long(""), long(&q)), -EOPNOTSUPP);
    expect("pkey query with reserved argument", keyctl(KEYCTL_PKEY_QUERY, k, 1, long(""), long(&q)), -EINVAL);
    const long cmds[] = {KEYCTL_PKEY_ENCRYPT, KEYCTL_PKEY_DECRYPT, KEYCTL_PKEY_SIGN, KEYCTL_PKEY_VERIFY};
    for (long c : cmds) {
        char what[64];
        snprintf(what, sizeof what, "pkey command %ld on a user key", c);
        expect(what, keyctl(c, long(&params), long(""), long(in), long(out)), -EOPNOTSUPP);
    }
    expect("pkey parameters \"enc=raw enc=raw\"", keyctl(KEYCTL_PKEY_QUERY, k, 0, long("enc=raw enc=raw"), long(&q)), -EINVAL);
    expect("pkey parameters \"bogus=1\"", keyctl(KEYCTL_PKEY_QUERY, k, 0, long("bogus=1"), long(&q)), -EINVAL);
    expect("describe into a bad buffer", keyctl(KEYCTL_DESCRIBE, k, 16, 64), -EFAULT);
    expect("read into a bad buffer", keyctl(KEYCTL_READ, k, 16, 64), -EFAULT);
}

void check_lookup()
{
    expect("get keyring id -1 without create", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0), -ENOKEY);
    long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1);
    printf("keyctl: get keyring id -1 with create -> %ld\n", tid);
    CHECK(tid > 0);
    char desc[64];
    long n = keyctl(KEYCTL_DESCRIBE, tid, long(desc), sizeof desc);
    expect_text("the thread keyring", n > 0 ? desc : "", "keyring;0;0;3f010000;_tid");
    expect("get keyring id -1 again", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0), tid);
    expect("get keyring id -6", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0), -EINVAL);
    expect("get keyring id 0", keyctl(KEYCTL_GET_KEYRING_ID, 0, 0), -EINVAL);
    expect("get keyring id -9", keyctl(KEYCTL_GET_KEYRING_ID, -9, 0), -EINVAL);
    expect("get keyring id -7 without authority", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0), -ENOKEY);
    expect("join \".named\"", keyctl(KEYCTL_JOIN_SESSION_KEYRING, long(".named")), -EPERM);

    // A child joins a named session keyring twice: its serial, then 0.
    flush_all();
    long pid = fork();
    if (pid == 0) {
        long first = keyctl(KEYCTL_JOIN_SESSION_KEYRING, long("named-session"));
        long second = keyctl(KEYCTL_JOIN_SESSION_KEYRING, long("named-session"));
        long now = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
        printf("keyctl: join named-session twice -> %ld then %ld (session %ld)\n", first, second, now);
        flush_all();
        exit(first > 0 && second == 0 && now == first ? 0 : 1);
    }
    expect("joining a named session keyring twice", child_status(pid), 0);
}

void check_requests(long tid)
{
    long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    unlink("/request-key.runs");
    long k = request_key("user", "wanted", "callout-text", 0);
    printf("keyctl: request_key user wanted -> %ld\n", k);
    CHECK(k > 0);
    char want[256];
    snprintf(want, sizeof want, "/sbin/request-key create %ld 0 0 %ld 0 %ld", k, tid, ses);
    read_file("/request-key.argv");
    expect_text("the helper's argv", text, want);
    char buf[32];
    long n = keyctl(KEYCTL_READ, k, long(buf), sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    expect_text("the requested key's payload", buf, "callout-text");
    expect("request_key again finds it", request_key("user", "wanted", "callout-text", 0), k);
    expect("the key went into the thread keyring", keyctl(KEYCTL_SEARCH, tid, long("user"), long("wanted"), 0), k);
    expect("request_key without callout of an absent key", request_key("user", "nowhere", nullptr, 0), -ENOKEY);

    // A helper that leaves the key alone: a negative key for 60 s.
    long r = request_key("user", "absent", "leave", 0);
    expect("request_key with a helper that does not instantiate", r, -ENOKEY);
    expect("request_key of the negative key", request_key("user", "absent", "leave", 0), -ENOKEY);
    char line[256];
    {
        // The negative key's line: type user, description "absent".
        read_file("/proc/keys");
        const char *p = strstr(text, "user      absent\n");
        const char *start = p;
        while (start && start > text && start[-1] != '\n')
            start--;
        unsigned long len = p ? (unsigned long)(p - start) + strlen("user      absent") : 0;
        if (len >= sizeof line)
            len = sizeof line - 1;
        memcpy(line, start ? start : "", len);
        line[len] = 0;
        printf("keyctl: /proc/keys negative key: %s\n", line);
        CHECK(len > 16 && memcmp(line + 9, "I--Q-N-", 7) == 0);
    }
    expect("request_key type keyring", request_key("keyring", "ring-x", "callout", 0), -EPERM);

    // A missing helper: the key becomes negative and the requester returns.
    rename("/sbin/request-key", "/sbin/request-key.off");
    r = request_key("user", "nohelper", "callout", 0);
    printf("keyctl: request_key with no helper -> %ld\n", r);
    CHECK(r < 0);
    expect("request_key again with no helper", request_key("user", "nohelper", "callout", 0), -ENOKEY);
    rename("/sbin/request-key.off", "/sbin/request-key");

    // Two requesters of one absent key (both put requested keys in the shared session
    // keyring): one helper runs.
    expect("default request-key keyring: session", keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_SESSION_KEYRING), 0);
    unlink("/request-key.runs");
    flush_all();
    long pid = fork();
    if (pid == 0) {
        long ck = request_key("user", "shared", "slow", 0);
        printf("keyctl: second requester -> %ld\n", ck);
        flush_all();
        exit(ck > 0 ? 0 : 1);
    }
    long pk = request_key("user", "shared", "slow", 0);
    printf("keyctl: first requester -> %ld\n", pk);
    CHECK(pk > 0);
    expect("the second requester got the key", child_status(pid), 0);
    expect("helper runs for two requesters", read_file("/request-key.runs"), 1);
    expect("default request-key keyring back to thread", keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_THREAD_KEYRING),
           KEY_REQKEY_DEFL_SESSION_KEYRING);
}

// A key with mask 0x3f010000 owned by uid 1000: usable by its possessor, only viewable by its
// owner without possession, invisible to others.
void check_permissions()
{
    long k = add_key("user", "other", "secret", 6, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    expect("set permissions 0x3f010000", keyctl(KEYCTL_SETPERM, k, 0x3f010000), 0);
    expect("chown to 1000", keyctl(KEYCTL_CHOWN, k, 1000, -1), 0);
    char buf[16];
    expect("possessor reads", keyctl(KEYCTL_READ, k, long(buf), sizeof buf), 6);
    expect("possessor updates", keyctl(KEYCTL_UPDATE, k, long("SECRET"), 6), 0);
    flush_all();
    long pid = fork();
    if (pid == 0) {
        // A new session: nothing of the parent's is possessed.
        keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
        char desc[64];
        long root_view = keyctl(KEYCTL_DESCRIBE, k, long(desc), sizeof desc);
        syscall(__NR_setuid, 1000);
        long owner_view = keyctl(KEYCTL_DESCRIBE, k, long(desc), sizeof desc);
        long owner_read = keyctl(KEYCTL_READ, k, long(desc), sizeof desc);
        printf("keyctl: without possession: root describe %ld, owner describe %ld, owner read %ld\n", root_view,
               owner_view, owner_read);
        flush_all();
        exit(root_view == -EACCES && owner_view > 0 && owner_read == -EACCES ? 0 : 1);
    }
    expect("without possession only the owner views", child_status(pid), 0);
}

// Quotas: once uid 1000 owns 200 keys (its session keyring and the key given to it above
// among them) the next is refused; a chown to it at its limit too.
void check_quotas()
{
    long root_key = add_key("user", "for-chown", "x", 1, KEY_SPEC_SESSION_KEYRING);
    int ready[2], done[2];
    pipe2(ready, 0);
    pipe2(done, 0);
    flush_all();
    long pid = fork();
    if (pid == 0) {
        syscall(__NR_setuid, 1000);
        keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
        long added = 0, err = 0;
        for (int i = 0; i < 400; i++) {
            char d[16];
            snprintf(d, sizeof d, "q%d", i);
            long r = add_key("user", d, "x", 1, KEY_SPEC_SESSION_KEYRING);
            if (r < 0) {
                err = r;
                break;
            }
            added++;
        }
        char line[128];
        find_line("/proc/key-users", " 1000:", line, sizeof line);
        printf("keyctl: uid 1000 added %ld keys, then %ld; %s\n", added, err, line);
        flush_all();
        char c = err == -EDQUOT && strstr(line, " 200/200 ") ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(done[0], &c, 1);
        exit(0);
    }
    char c = 0;
    read(ready[0], &c, 1);
    expect("uid 1000's 201st key is refused with -EDQUOT", c == 'y', 1);
    expect("chown to a uid at its limit", keyctl(KEYCTL_CHOWN, root_key, 1000, -1), -EDQUOT);
    write(done[1], &c, 1);
    child_status(pid);
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);

    check_user_session_fallback();
    long k = 0;
    check_add_describe_read(&k);
    check_errors(k);
    check_lookup();
    long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0);
    check_requests(tid);
    check_permissions();
    check_quotas();

    int status = check_summary("keyctl");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
