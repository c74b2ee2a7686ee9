// The appliance's checksum tool, as far as the updater uses it:
// "cksum -o 3 [file...]" prints, per file, the ISO/IEC 8802-3 CRC-32 in
// decimal, the byte count and the name ("crc count\n" for standard input);
// without -o it prints the POSIX cksum CRC the same way.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <array>

namespace {

bool gPosix = false;

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first.
struct PosixCrc {
    uint32_t table[256];
    PosixCrc()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) {
                c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
            }
            table[i] = c;
        }
    }
    uint32_t update(uint32_t crc, const unsigned char* p, size_t n) const
    {
        while (n-- > 0) {
            crc = (crc << 8) ^ table[((crc >> 24) ^ *p++) & 0xFF];
        }
        return crc;
    }
    uint32_t finish(uint32_t crc, uint64_t length) const
    {
        for (; length != 0; length >>= 8) {
            unsigned char b = static_cast<unsigned char>(length & 0xFF);
            crc = update(crc, &b, 1);
        }
        return ~crc;
    }
};

int sum(int fd, const char* name)
{
    // Zero pages the kernel maps as they are first read into: a buffer
    // cleared at every start costs more than most files it sums.
    static std::array<unsigned char, 1 << 16> buf;
    static const PosixCrc posix;
    uint32_t pcrc = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "cksum: %s: %s\n", name != nullptr ? name : "stdin", std::strerror(errno));
            return 1;
        }
        if (n == 0) {
            break;
        }
        if (gPosix) {
            pcrc = posix.update(pcrc, buf.data(), static_cast<size_t>(n));
        } else {
            crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        }
        total += static_cast<uint64_t>(n);
    }
    if (gPosix) {
        crc = posix.finish(pcrc, total);
    }
    if (name != nullptr) {
        std::printf("%lu %" PRIu64 " %s\n", static_cast<unsigned long>(crc), total, name);
    } else {
        std::printf("%lu %" PRIu64 "\n", static_cast<unsigned long>(crc), total);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int opt;
    bool algorithm3 = false;
    while ((opt = ::getopt(argc, argv, "o:")) != -1) {
        if (opt == 'o' && std::strcmp(optarg, "3") == 0) {
            algorithm3 = true;
        } else {
            std::fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
            return 1;
        }
    }
    gPosix = !algorithm3;
    if (optind == argc) {
        return sum(0, nullptr);
    }
    int rc = 0;
    for (int i = optind; i < argc; ++i) {
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            rc = 1;
            continue;
        }
        rc |= sum(fd, argv[i]);
        ::close(fd);
    }
    return std::fflush(stdout) == 0 ? rc : 1;
}
