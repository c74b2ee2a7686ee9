// The credential vault: a 512-byte XSalsa20-Poly1305 box whose key is
// derived at run time from the serial number, the network addresses and the
// processor, and re-sealed here when it still carries the legacy key.
#include <sodium.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <ha/ha.h>
#include <klib/conf.h>
#include <klib/file.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "core/unique.hpp"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

constexpr const char* kSerialPath = "/proc/sys/kernel/kest_serial";
constexpr const char* kNetifCountPath = "/proc/sys/kernel/kest_internal_netif_num";
constexpr const char* kMacPath = "/proc/sys/kernel/kest_mac_addresses";
constexpr const char* kCpuinfoPath = "/proc/cpuinfo";
constexpr size_t kFactDigest = 16;
constexpr size_t kSerialBuffer = 36;

constexpr const char* kPkiLibraries[] = {
    "/var/packages/Quaybin/target/lib/libkestpki.so",   "/var/packages/Quaybin/target/lib/libkestpki.so.6",
    "/var/packages/Gantrell/target/lib/libkestpki.so",  "/var/packages/Gantrell/target/lib/libkestpki.so.6",
    "/var/packages/Tarnwick/target/lib/libkestpki.so",  "/var/packages/Tarnwick/target/lib/libkestpki.so.6",
    "/var/packages/Lumbrake/target/lib/libkestpki.so",  "/var/packages/Lumbrake/target/lib/libkestpki.so.6",
};

// Secrets on the stack are wiped on every way out of their scope.
template <size_t N>
struct Secret {
    unsigned char bytes[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { sodium_memzero(bytes, N); }
};

struct HashState {
    crypto_generichash_state st{};
    HashState() = default;
    HashState(const HashState&) = delete;
    HashState& operator=(const HashState&) = delete;
    ~HashState() { sodium_memzero(&st, sizeof st); }
};

// A guarded libsodium allocation, wiped and freed on every path.
class Guarded {
public:
    explicit Guarded(size_t size) : p_(static_cast<unsigned char*>(sodium_malloc(size))), size_(size) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    ~Guarded()
    {
        if (p_ != nullptr) {
            sodium_memzero(p_, size_);
            sodium_free(p_);
        }
    }
    [[nodiscard]] unsigned char* get() const { return p_; }

private:
    unsigned char* p_;
    size_t size_;
};

bool digest_length_ok(size_t len)
{
    return len >= crypto_generichash_BYTES_MIN && len <= crypto_generichash_BYTES_MAX;
}

// The first line of the serial entry, read straight into the caller's
// buffer (which the caller wipes): a stdio stream would leave a copy in a
// buffer freed unwiped.
bool kernel_serial(char* buf, size_t size)
{
    klib::UniqueFd fd = klib::io::open_fd(kSerialPath, O_RDONLY);
    ssize_t n = fd ? klib::io::read_full(fd.get(), buf, size - 1) : -1;
    if (n <= 0) {
        buf[0] = '\0';
        return false;
    }
    buf[n] = '\0';
    buf[std::strcspn(buf, "\n")] = '\0';
    return true;
}

bool serial_text(char* buf, size_t size);

bool serial_hash(unsigned char* out, size_t len)
{
    if (!digest_length_ok(len)) {
        return false;
    }
    char serial[kSerialBuffer] = {};
    bool ok = serial_text(serial, sizeof serial) &&
              crypto_generichash(out, len, reinterpret_cast<const unsigned char*>(serial), std::strlen(serial),
                                 nullptr, 0) == 0;
    sodium_memzero(serial, sizeof serial);
    return ok;
}

bool hex_line(const char* line, unsigned char* out)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (int i = 0; i < 6; ++i) {
        int hi = nibble(line[2 * i]);
        int lo = nibble(line[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Adds one fact's 16-byte digest to the key hash; the digest buffer is
// cleared before the next fact uses it.
template <typename Fact>
bool add_fact(crypto_generichash_state* st, unsigned char* digest, Fact fact)
{
    bool ok = fact(digest, kFactDigest) && crypto_generichash_update(st, digest, kFactDigest) == 0;
    sodium_memzero(digest, kFactDigest);
    return ok;
}

bool vault_log(int priority, const char* what)
{
    ::syslog(priority, "%s", what);
    return false;
}

}  // namespace

namespace updt::hooks {

bool mac_digest(const char* countPath, const char* macPath, unsigned char* out, size_t len)
{
    if (!digest_length_ok(len)) {
        return false;
    }
    unsigned count = 0;
    {
        klib::UniqueFile f(std::fopen(countPath, "re"));
        if (!f || std::fscanf(f.get(), "%u", &count) != 1) {
            count = 0;
        }
    }
    if (count < 1 || count > 65535) {
        return false;
    }
    // Each address is twelve hex digits and the line end, nothing else, so
    // the first `count` lines are exactly 13 bytes each. They are read
    // straight into guarded memory, wiped when done: a stdio stream would
    // leave them in buffers freed unwiped.
    size_t bytes = size_t{count} * 6;
    size_t text = size_t{count} * 13;
    Guarded addresses(bytes);
    Guarded lines(text);
    if (addresses.get() == nullptr || lines.get() == nullptr) {
        return false;
    }
    klib::UniqueFd fd = klib::io::open_fd(macPath, O_RDONLY);
    if (!fd || klib::io::read_full(fd.get(), lines.get(), text) != static_cast<ssize_t>(text)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const char* line = reinterpret_cast<const char*>(lines.get()) + i * 13;
        if (line[12] != '\n' || !hex_line(line, addresses.get() + i * 6)) {
            return false;
        }
    }
    return crypto_generichash(out, len, addresses.get(), bytes, nullptr, 0) == 0;
}

namespace {

// Feeds the lines of `cpuinfo` that `keep` accepts (each as often as it
// accepts it) into the hash.
template <typename Keep>
bool hash_cpuinfo(crypto_generichash_state* st, const char* cpuinfo, Keep keep)
{
    klib::UniqueFile f(std::fopen(cpuinfo, "re"));
    if (!f) {
        return false;
    }
    klib::UniqueMalloc<char> line;
    size_t cap = 0;
    for (ssize_t n; (n = klib::io::read_line(f.get(), line, cap)) >= 0;) {
        for (int k = keep(line.get()); k > 0; --k) {
            if (crypto_generichash_update(st, reinterpret_cast<const unsigned char*>(line.get()),
                                          static_cast<size_t>(n)) != 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool cpu_digest(const char* cpuinfo, unsigned char* out, size_t len)
{
    static constexpr const char* kNames[] = {"CPU implementer", "CPU architecture", "CPU variant", "CPU part",
                                             "CPU revision"};
    if (!digest_length_ok(len)) {
        return false;
    }
    HashState h;
    if (crypto_generichash_init(&h.st, nullptr, 0, len) != 0) {
        return false;
    }
    auto named = [](const char* line) {
        int k = 0;
        for (const char* name : kNames) {
            k += std::strstr(line, name) != nullptr ? 1 : 0;
        }
        return k;
    };
    if (!hash_cpuinfo(&h.st, cpuinfo, named)) {
        return false;
    }
    errno = 0;
    unsigned long hwcap = ::getauxval(AT_HWCAP);
    if (hwcap == 0 && errno == ENOENT) {
        return false;
    }
    auto word = static_cast<uint32_t>(hwcap);
    return crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char*>(&word), sizeof word) == 0 &&
           crypto_generichash_final(&h.st, out, len) == 0;
}

bool legacy_cpu_digest(const char* cpuinfo, unsigned char* out, size_t len)
{
    if (!digest_length_ok(len)) {
        return false;
    }
    HashState h;
    if (crypto_generichash_init(&h.st, nullptr, 0, len) != 0) {
        return false;
    }
    if (!hash_cpuinfo(&h.st, cpuinfo, [](const char*) { return 1; })) {
        return false;
    }
    return crypto_generichash_final(&h.st, out, len) == 0;
}

VaultOpen vault_open(const char* path, const unsigned char* key, const unsigned char* nonce, unsigned char* record,
                     bool log)
{
    // A link at the vault's name is refused, never read through (and so
    // never replaced by the re-key); a FIFO does not block.
    klib::UniqueFd fd = klib::io::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (log) {
            ::syslog(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(errno));
        }
        return VaultOpen::Open;
    }
    auto finish = [&](VaultOpen result) {
        if (fd.close() != 0) {
            ::syslog(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(errno));
        }
        return result;
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return finish(VaultOpen::Open);
    }
    if (!S_ISREG(st.st_mode)) {
        if (log) {
            ::syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        }
        return finish(VaultOpen::NotRegular);
    }
    if (st.st_size != static_cast<off_t>(UPDT_VAULT_FILE_SIZE)) {
        if (log) {
            ::syslog(LOG_CRIT, "invalid Vault: st_size");
        }
        return finish(VaultOpen::Size);
    }
    unsigned char sealed[UPDT_VAULT_FILE_SIZE];
    if (klib::io::read_full(fd.get(), sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
        ::syslog(LOG_ERR, "unable to read the Vault");
        return finish(VaultOpen::Read);
    }
    if (crypto_secretbox_open_easy(record, sealed, sizeof sealed, nonce, key) != 0) {
        if (log) {
            ::syslog(LOG_ERR, "fail to decrypt vault");
        }
        return finish(VaultOpen::Decrypt);
    }
    return finish(VaultOpen::Ok);
}

}  // namespace updt::hooks

bool PKIVaultNonce(unsigned char* nonce)
{
    return serial_hash(nonce, crypto_secretbox_NONCEBYTES);
}

namespace {

// The key: the serial number, the network addresses and the processor, each
// hashed on its own and then together. The two keys differ only in how the
// processor is described.
template <typename Fact>
bool derive_key(unsigned char* key, Fact cpu)
{
    HashState h;
    unsigned char digest[kFactDigest];
    bool ok = crypto_generichash_init(&h.st, nullptr, 0, crypto_secretbox_KEYBYTES) == 0 &&
              add_fact(&h.st, digest, serial_hash) &&
              add_fact(&h.st, digest,
                       [](unsigned char* d, size_t n) { return updt::hooks::mac_digest(kNetifCountPath, kMacPath, d, n); }) &&
              add_fact(&h.st, digest, cpu) && crypto_generichash_final(&h.st, key, crypto_secretbox_KEYBYTES) == 0;
    sodium_memzero(digest, sizeof digest);
    return ok;
}

}  // namespace

bool PKIVaultDeriveKey(unsigned char* key)
{
    return derive_key(key, [](unsigned char* d, size_t n) { return updt::hooks::cpu_digest(kCpuinfoPath, d, n); });
}

bool PKIVaultDeriveLegacyKey(unsigned char* key)
{
    return derive_key(key,
                      [](unsigned char* d, size_t n) { return updt::hooks::legacy_cpu_digest(kCpuinfoPath, d, n); });
}

bool PKIVaultIsCurrent()
{
    Secret<crypto_secretbox_KEYBYTES> key;
    Secret<crypto_secretbox_NONCEBYTES> nonce;
    if (!PKIVaultDeriveKey(key.bytes)) {
        return vault_log(LOG_ERR, "fail to get key");
    }
    if (!PKIVaultNonce(nonce.bytes)) {
        return vault_log(LOG_ERR, "fail to get nonce");
    }
    Guarded record(UPDT_VAULT_RECORD_SIZE);
    if (record.get() == nullptr) {
        return false;
    }
    return updt::hooks::vault_open(UPDT_VAULT_PATH, key.bytes, nonce.bytes, record.get(), false) ==
           updt::hooks::VaultOpen::Ok;
}

bool PKIVaultLoadLegacy(unsigned char* record, size_t size)
{
    if (size != UPDT_VAULT_RECORD_SIZE) {
        return false;
    }
    Secret<crypto_secretbox_KEYBYTES> key;
    Secret<crypto_secretbox_NONCEBYTES> nonce;
    if (!PKIVaultDeriveLegacyKey(key.bytes)) {
        return vault_log(LOG_ERR, "fail to get legacy key");
    }
    if (!PKIVaultNonce(nonce.bytes)) {
        return vault_log(LOG_ERR, "fail to get nonce");
    }
    return updt::hooks::vault_open(UPDT_VAULT_PATH, key.bytes, nonce.bytes, record, true) ==
           updt::hooks::VaultOpen::Ok;
}

bool PKIVaultFlush(const unsigned char* record, size_t size)
{
    if (size != UPDT_VAULT_RECORD_SIZE) {
        return false;
    }
    unsigned char sealed[UPDT_VAULT_FILE_SIZE];
    {
        Secret<crypto_secretbox_KEYBYTES> key;
        Secret<crypto_secretbox_NONCEBYTES> nonce;
        if (!PKIVaultDeriveKey(key.bytes)) {
            return vault_log(LOG_ERR, "fail to get key");
        }
        if (!PKIVaultNonce(nonce.bytes)) {
            return vault_log(LOG_ERR, "fail to get nonce");
        }
        if (crypto_secretbox_easy(sealed, record, size, nonce.bytes, key.bytes) != 0) {
            return vault_log(LOG_CRIT, "unable to flush the Vault (encrypt)");
        }
    }
    // The new vault goes into a file of its own beside the old one and
    // replaces it by rename: the path never holds a partial vault, so a
    // failure anywhere leaves the credentials as they were.
    std::string temp = std::string(UPDT_VAULT_PATH) + ".XXXXXX";
    klib::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        ::syslog(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
        return false;
    }
    bool renamed = false;
    auto fail = [&](const char* step) {
        ::syslog(LOG_CRIT, "unable to flush the Vault (%s), %s", step, std::strerror(errno));
        fd.reset();
        if (!renamed) {
            ::unlink(temp.c_str());
        }
        return false;
    };
    if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0400) != 0) {
        return fail("open");
    }
    if (klib::io::write_all(fd.get(), sealed, sizeof sealed) != 0) {
        return fail("write");
    }
    if (klib::io::retry([&] { return ::fsync(fd.get()); }) != 0) {
        return fail("fsync");
    }
    if (fd.close() != 0) {
        return fail("close");
    }
    if (::rename(temp.c_str(), UPDT_VAULT_PATH) != 0) {
        return fail("rename");
    }
    renamed = true;
    if (klib::io::fsync_dir(klib::io::dir_of(UPDT_VAULT_PATH).c_str()) != 0) {
        // The new vault is in place; only its durability across a power
        // cut is in doubt, which a retry could not improve.
        ::syslog(LOG_CRIT, "unable to flush the Vault (fsync dir), %s", std::strerror(errno));
    }
    return true;
}

bool PKIVaultClose()
{
    // Owner and mode are set on the vault file itself, through a descriptor:
    // never on the target of a link, nor on anything that is not a regular
    // file.
    klib::UniqueFd fd = klib::io::open_fd(UPDT_VAULT_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd && errno == ENOENT) {
        return true;
    }
    struct stat st {};
    bool regular = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ::fchown(fd.get(), 0, 0) != 0) {
        ::syslog(LOG_ERR, "unable to chown the Vault");
    }
    if (!regular || ::fchmod(fd.get(), 0400) != 0) {
        ::syslog(LOG_ERR, "unable to chmod the Vault");
    }
    return true;
}

int UpdateKestPKIVaultKey()
{
    if (sodium_init() == -1) {
        return -1;
    }
    bool ok = true;
    if (PKIVaultIsCurrent()) {
        KLOG("new vault, skip update");
    } else {
        Guarded record(UPDT_VAULT_RECORD_SIZE);
        if (record.get() == nullptr || !PKIVaultLoadLegacy(record.get(), UPDT_VAULT_RECORD_SIZE)) {
            KLOG("UpdateKestPKIVaultKey fail (load)");
            ok = false;
        } else if (!PKIVaultFlush(record.get(), UPDT_VAULT_RECORD_SIZE)) {
            KLOG("UpdateKestPKIVaultKey fail (flush)");
            ok = false;
        } else {
            for (const char* lib : kPkiLibraries) {
                (void)::unlink(lib);
            }
        }
    }
    PKIVaultClose();
    return ok ? 0 : -1;
}

namespace {

// The serial number the keys and the nonce start from: the cluster's when
// the model is cluster-aware ("support_xa" exactly "yes"), so that both nodes
// derive the same keys; the kernel's otherwise.
bool serial_text(char* buf, size_t size)
{
    char xa[255] = {};
    if (KLIBCFileGetKeyValue(KLIB_CONF_DEFAULTS, "support_xa", xa, sizeof xa, 0) > 0 && std::strcmp(xa, "yes") == 0) {
        if (HAIsRunning() == 1) {
            return ha_get_sn(0, buf, static_cast<int>(size)) == 0;
        }
        if (KLIBCConfSupportDualHead() == 1) {
            return false;
        }
    }
    return kernel_serial(buf, size);
}

}  // namespace
