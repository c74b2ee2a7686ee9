/*
 * Tells whether a path leads, through any links, to a regular file; null or a failed stat gives 0.
 */
#include <klib/file.h>

#include <sys/stat.h>

int KLIBCFileIsRegular(const char* path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
