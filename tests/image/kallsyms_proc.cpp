// The symbol table as text on the console, read through its file operations and the
// sequence-file core as a reader of /proc/kallsyms would: every line is printed ("kline LINE")
// for the system test to compare with the image file's symbols; a seek into the middle and a
// start at a middle position give the lines read in order there; a reader without the syslog
// capability, and every reader with kptr_restrict 2, get the same lines with zero addresses.
#include "image_test.h"

#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/kallsyms.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

// Reads up to size bytes of the open text at *pos into buf; the count or an error.
ssize_t read_at(struct file *f, loff_t *pos, char *buf, size_t size)
{
    kvec kv = {buf, size};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size);
    kiocb k;
    init_sync_kiocb(&k, f);
    k.ki_pos = *pos;
    ssize_t n = kallsyms_proc_ops.read_iter(&k, &iter);
    if (n > 0)
        *pos = k.ki_pos;
    return n;
}

struct text_walk {
    const char *who;
    bool print;        // print every line
    int lines;
    int nonzero;       // lines whose address is not zeros
    long mid_line;     // the line to remember, and what was found there
    loff_t mid_offset;
    char mid_text[KSYM_NAME_LEN + 16];
};

// Reads the whole text in reads of an odd size (so that reads end inside lines and the core
// goes on from its buffer), line by line.
int walk_text(text_walk *w)
{
    struct file f = {};
    f.f_mode = FMODE_READ | FMODE_LSEEK;
    IMAGE_CHECK(kallsyms_proc_ops.open(nullptr, &f) == 0);
    static char chunk[777];
    static char line[KSYM_NAME_LEN + 16];
    size_t len = 0;
    loff_t pos = 0, line_start = 0;
    for (;;) {
        ssize_t n = read_at(&f, &pos, chunk, sizeof(chunk));
        IMAGE_CHECK(n >= 0);
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            IMAGE_CHECK(len < sizeof(line) - 1);
            line[len++] = chunk[i];
            if (chunk[i] != '\n')
                continue;
            line[len] = '\0';
            if (w->print)
                printk("kline %s", line);
            if (strncmp(line, "00000000 ", 9))
                w->nonzero++;
            if (w->lines == w->mid_line) {
                w->mid_offset = line_start;
                strscpy(w->mid_text, line, sizeof(w->mid_text));
            }
            w->lines++;
            line_start = pos - n + i + 1;
            len = 0;
        }
    }
    IMAGE_CHECK(len == 0); // the text ends with a whole line
    if (w->mid_offset) {
        // A seek to the remembered line's offset reads that line again.
        IMAGE_CHECK(kallsyms_proc_ops.lseek(&f, w->mid_offset, SEEK_SET) == w->mid_offset);
        loff_t p = w->mid_offset;
        size_t want = strlen(w->mid_text);
        IMAGE_CHECK(read_at(&f, &p, chunk, want) == ssize_t(want));
        IMAGE_CHECK(memcmp(chunk, w->mid_text, want) == 0);
        // The walk started afresh at that symbol number holds the same entry.
        auto *m = static_cast<seq_file *>(f.private_data);
        loff_t at = w->mid_line;
        void *v = m->op->start(m, &at);
        IMAGE_CHECK(v);
        auto *iter = static_cast<kallsym_iter *>(v);
        IMAGE_CHECK(strstr(w->mid_text, iter->name) == w->mid_text + 11);
        m->op->stop(m, v);
        // Past the last symbol there is nothing.
        at = kallsyms_num_syms;
        IMAGE_CHECK(m->op->start(m, &at) == nullptr);
    }
    IMAGE_CHECK(kallsyms_proc_ops.release(nullptr, &f) == 0);
    return 0;
}

} // namespace

IMAGE_TEST(kallsyms_proc)
{
    static text_walk all = {"privileged", true, 0, 0, long(kallsyms_num_syms / 2), 0, {}};
    if (walk_text(&all))
        return 1;
    IMAGE_CHECK(all.lines == int(kallsyms_num_syms));
    IMAGE_CHECK(all.nonzero == all.lines);
    printk("image-test: kallsyms_proc: privileged: %d lines, line %ld at offset %lld: %s", all.lines, all.mid_line,
           all.mid_offset, all.mid_text);

    cred unprivileged = *current_cred();
    unprivileged.cap_effective = 0;
    const cred *saved = current->cred;
    const struct {
        const char *who;
        const cred *c;
        int restrict_level;
    } readers[] = {{"unprivileged", &unprivileged, 0}, {"restricted", saved, 2}, {"unrestricted", saved, 1}};
    for (const auto &rd : readers) {
        text_walk w = {rd.who, false, 0, 0, -1, 0, {}};
        WRITE_ONCE(kptr_restrict, rd.restrict_level);
        current->cred = rd.c;
        int r = walk_text(&w);
        current->cred = saved;
        WRITE_ONCE(kptr_restrict, 0);
        if (r)
            return 1;
        IMAGE_CHECK(w.lines == all.lines);
        printk("image-test: kallsyms_proc: %s: %d lines, %d with an address\n", rd.who, w.lines, w.nonzero);
    }
    return 0;
}

} // namespace vorel
