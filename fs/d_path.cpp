// Path texts of dentries: a file's path as d_path renders it, and the name of a pseudo dentry.
// No file system is mounted in this build, so no file has a path to render: the lookup fails as
// an unreachable path does.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

struct file;

char *file_path(file *, char *, int) { return ERR_PTR<char>(-ENOENT); }

// Text is built from the end of the buffer backwards; false (and the text cut) when it does not
// fit.
static bool prepend(char **pos, int *room, const char *text, int n)
{
    if (*room < n) {
        *room = -1;
        return false;
    }
    *room -= n;
    *pos -= n;
    memcpy(*pos, text, size_t(n));
    return true;
}

char *simple_dname(dentry *d, char *buffer, int buflen)
{
    static constexpr char deleted[] = " (deleted)";
    char *end = buffer + buflen;
    int room = buflen;
    name_snapshot n;
    take_dentry_name_snapshot(&n, d);
    bool fits = prepend(&end, &room, deleted, int(sizeof(deleted))) &&
                prepend(&end, &room, reinterpret_cast<const char *>(n.name.name), int(n.name.len)) &&
                prepend(&end, &room, "/", 1);
    release_dentry_name_snapshot(&n);
    return fits ? end : ERR_PTR<char>(-ENAMETOOLONG);
}

} // namespace vorel
