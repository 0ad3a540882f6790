// The "#!" script format: the first line of the file names an interpreter and at most one
// argument; the interpreter is run instead, with the script's path before the old arguments
// after the first.  The line is read from the first bytes of the file only, so a name cut off
// by the end of that buffer is refused rather than guessed.
#include <vorel/binfmts.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/list.h>
#include <vorel/string.h>

namespace vorel {

static bool spacetab(char c) { return c == ' ' || c == '\t'; }

// The first character in [first, last) that is not a blank, or null.
static char *next_non_spacetab(char *first, const char *last)
{
    for (; first <= last; first++)
        if (!spacetab(*first))
            return first;
    return nullptr;
}

// The first blank or NUL in [first, last], or null.
static char *next_terminator(char *first, const char *last)
{
    for (; first <= last; first++)
        if (spacetab(*first) || !*first)
            return first;
    return nullptr;
}

int load_script(binprm *bprm)
{
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
        return -ENOEXEC;
    char *buf_end = bprm->buf + BINPRM_BUF_SIZE - 1;
    // The line ends at the first newline; without one it may still be whole when a blank or
    // NUL follows the interpreter's name inside the buffer.
    char *i_end = static_cast<char *>(memchr(bprm->buf, '\n', BINPRM_BUF_SIZE));
    if (!i_end) {
        char *p = next_non_spacetab(bprm->buf + 2, buf_end);
        if (!p)
            return -ENOEXEC; // all blanks: nothing is named
        if (!next_terminator(p, buf_end))
            return -ENOEXEC; // the interpreter's name may be cut off
        i_end = buf_end;
    }
    // Trailing blanks go; the line becomes a string.
    while (spacetab(i_end[-1]))
        i_end--;
    *i_end = '\0';
    char *i_name = bprm->buf + 2;
    while (spacetab(*i_name))
        i_name++;
    if (*i_name == '\0')
        return -ENOEXEC;
    char *i_sep = i_name;
    while (*i_sep && !spacetab(*i_sep))
        i_sep++;
    char *i_arg = nullptr;
    if (*i_sep) {
        *i_sep = '\0';
        i_arg = i_sep + 1;
        while (spacetab(*i_arg))
            i_arg++;
        if (!*i_arg)
            i_arg = nullptr;
    }
    // A script opened through a close-on-exec descriptor has no name the interpreter could open.
    if (bprm->name_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    // The new argument vector: interpreter, optional argument, script path, old arguments 1..n.
    int retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_string_kernel(bprm->interp_name, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        retval = copy_string_kernel(i_arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    retval = copy_string_kernel(i_name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(i_name, bprm);
    if (retval < 0)
        return retval;
    struct file *f = open_exec(i_name);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    bprm->interpreter_file = f;
    return 0;
}

static constinit binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .owner = nullptr,
    .load_binary = load_script,
    .core_dump = nullptr,
    .min_dump_size = 0,
};

int init_script_binfmt()
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);

} // namespace vorel
