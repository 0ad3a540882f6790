// The SIGIO owner record of a file, freed with the file.
#include <vorel/file.h>
#include <vorel/slab.h>

namespace vorel {

void file_f_owner_release(struct file *file)
{
    kfree(file->f_owner);
    file->f_owner = nullptr;
}

} // namespace vorel
