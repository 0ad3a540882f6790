// One read of a sequence file as a reader's read call makes it: up to len bytes at *pos through
// seq_read_iter into a kernel buffer; the text read (the position moves on), and the call's
// result in *err when asked.
#pragma once

#include <string>
#include <vorel/fs.h>
#include <vorel/seq_file.h>
#include <vorel/uio.h>

namespace test_seq {

inline std::string pread(vorel::file *f, size_t len, vorel::loff_t *pos, vorel::ssize_t *err = nullptr)
{
    std::string buf(len, '\0');
    vorel::kvec kv = {buf.data(), vorel::u32(len)};
    vorel::iov_iter iter;
    vorel::iov_iter_kvec(&iter, vorel::ITER_DEST, &kv, 1, len);
    vorel::kiocb k;
    vorel::init_sync_kiocb(&k, f);
    k.ki_pos = *pos;
    vorel::ssize_t r = vorel::seq_read_iter(&k, &iter);
    if (err)
        *err = r;
    *pos = k.ki_pos;
    return r > 0 ? buf.substr(0, size_t(r)) : std::string();
}

} // namespace test_seq
