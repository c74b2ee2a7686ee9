// The vault re-key hook against fake hardware facts. The expected keys are
// derived here from the facts as the appliance defines them, with
// libsodium called directly, not through the updater's own derivation.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

using sandbox::Appliance;
using sandbox::Result;
using sandbox::Sandbox;

constexpr const char* kVault = "/.system_info/Sone.9";

// Four packages with two names each, so even indexes end in .so and odd ones in .so.6. The fixture
// plants indexes 0, 3 and 6 and relies on this order to get both kinds of name.
const char* const kLibraries[] = {
    "/var/packages/Quaybin/target/lib/libkestpki.so",  "/var/packages/Quaybin/target/lib/libkestpki.so.6",
    "/var/packages/Gantrell/target/lib/libkestpki.so", "/var/packages/Gantrell/target/lib/libkestpki.so.6",
    "/var/packages/Tarnwick/target/lib/libkestpki.so", "/var/packages/Tarnwick/target/lib/libkestpki.so.6",
    "/var/packages/Lumbrake/target/lib/libkestpki.so", "/var/packages/Lumbrake/target/lib/libkestpki.so.6",
};

// The facts as raw file text, newlines included. install() writes them for the updater and
// expected_key() computes from the same values, so a test changes a fact in one place.
struct Facts {
    std::string serial = "1930KSN004217";
    // When false, the serial's proc entry is not created at all, which differs from an empty
    // serial.
    bool serialEntry = true;
    std::string netifCount = "2\n";
    // One address is in lower case and one in upper case, so reading the hex digits must accept
    // both.
    std::string macs = "0011324a7b01\n0011324A7B02\n";
    // Two processors, with BogoMIPS and Features lines that go into the legacy key but not into
    // the current one.
    std::string cpuinfo =
        "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
        "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd03\n"
        "CPU revision\t: 4\n\nprocessor\t: 1\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n"
        "CPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n\n";

    void install(Sandbox& sb) const
    {
        // The file gets a newline after the serial, while the expected key and nonce are hashed
        // from the serial without it; the updater has to strip it.
        if (serialEntry) {
            sb.write("/proc/sys/kernel/kest_serial", serial + "\n", 0444);
        }
        sb.write("/proc/sys/kernel/kest_internal_netif_num", netifCount, 0444);
        sb.write("/proc/sys/kernel/kest_mac_addresses", macs, 0444);
        sb.write("/proc/cpuinfo", cpuinfo, 0444);
    }
};

// Unkeyed BLAKE2b. The output length is itself an input to the hash, so a 16-byte digest is not
// the start of the 32-byte digest of the same data.
std::string blake2b(const std::string& data, size_t len)
{
    std::string out(len, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return out;
}

// Splits text but keeps each newline, because the processor digest covers the newlines too. "a\nb"
// gives "a\n" and "b"; empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Serial digest, network-address digest and processor digest, 16 bytes
// each, hashed together into the 32-byte key.
std::string expected_key(const Facts& f, bool legacy)
{
    std::string addresses;
    // The count, not the number of lines, decides how many addresses are used. A count above the
    // number of lines makes at() throw, so callers compute the key before they spoil the facts.
    unsigned count = static_cast<unsigned>(std::stoul(f.netifCount));
    std::vector<std::string> macLines = lines(f.macs);
    for (unsigned i = 0; i < count; ++i) {
        for (int b = 0; b < 6; ++b) {
            // Two hex digits become one raw byte: "0011324A7B02" turns into 00 11 32 4a 7b 02, and
            // the two default addresses give 12 bytes.
            addresses += static_cast<char>(std::stoul(macLines.at(i).substr(2 * b, 2), nullptr, 16));
        }
    }
    std::string processor;
    if (legacy) {
        // The legacy key covers the whole text, so any change in /proc/cpuinfo, even in the
        // BogoMIPS line, yields another key.
        processor = f.cpuinfo;
    } else {
        // Keeps the identifying lines of each processor in file order; the default facts give ten
        // lines, five for each of the two processors.
        for (const std::string& line : lines(f.cpuinfo)) {
            for (const char* name : {"CPU implementer", "CPU architecture", "CPU variant", "CPU part", "CPU revision"}) {
                if (line.find(name) != std::string::npos) {
                    processor += line;
                }
            }
        }
        // Read from the machine that runs the test, cut to 32 bits and appended in native byte
        // order. The current key therefore differs between machines and cannot be written down as
        // a constant.
        auto hwcap = static_cast<uint32_t>(::getauxval(AT_HWCAP));
        processor.append(reinterpret_cast<const char*>(&hwcap), sizeof hwcap);
    }
    // The three digests are joined in a fixed order to 48 bytes and hashed to 32, the key size of
    // crypto_secretbox.
    return blake2b(blake2b(f.serial, 16) + blake2b(addresses, 16) + blake2b(processor, 16), 32);
}

// 24 bytes, the nonce size of crypto_secretbox. It depends on the serial alone, so the legacy and
// the current vault share a nonce and differ in the key.
std::string nonce_of(const std::string& serial)
{
    return blake2b(serial, 24);
}

std::string seal(const std::string& record, const std::string& key, const std::string& nonce)
{
    // The authenticator adds 16 bytes in front of the encrypted record, so 496 bytes become 512.
    std::string out(record.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(record.data()), record.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(key.data()));
    return out;
}

// The record inside a sealed vault, or "" when the key does not open it.
std::string open_box(const std::string& sealed, const std::string& key, const std::string& nonce)
{
    // Without this check the unsigned subtraction below would wrap to a huge length.
    if (sealed.size() < crypto_secretbox_MACBYTES) {
        return {};
    }
    std::string out(sealed.size() - crypto_secretbox_MACBYTES, '\0');
    // Fails when the authenticator does not match, so a wrong key gives "" and never garbled text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                   reinterpret_cast<const unsigned char*>(nonce.data()),
                                   reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        return {};
    }
    return out;
}

// 496 bytes, which with the 16-byte authenticator make the 512 bytes the updater accepts as a
// vault.
const std::string kRecord = sandbox::bytes(496, 77);

// A small appliance without system partition or volume, which these tests do not need. Build 23000
// lies below the re-key row's threshold of 23722.
void appliance(Sandbox& sb)
{
    Appliance a;
    a.systemPartitionBytes = 0;
    a.volumeBytes = 0;
    a.build = 23000;
    a.apply(sb);
}

// A directory that cannot be opened gives an empty list, thanks to the error code. The order is
// unspecified, so callers compare against a single name; an extra one would be a leftover
// temporary file.
std::vector<std::string> entries(Sandbox& sb, const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(dir), ec)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// The priority of the first line that is exactly `text`, or -1.
int priority_of(const Result& r, const std::string& text)
{
    // Compares whole lines. Since -1 is no syslog priority, a check for LOG_CRIT also proves that
    // the line was logged.
    for (const sandbox::LogLine& l : r.syslog) {
        if (l.text == text) {
            return l.priority;
        }
    }
    return -1;
}

// Hands each test a sandbox with facts and three planted libraries but no vault; the test writes
// the vault it needs.
class Vault : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 1 when it has already run in this process, so anything from 0 up is
        // success.
        ASSERT_GE(sodium_init(), 0);
        appliance(sb);
        facts.install(sb);
        for (int i = 0; i < 8; i += 3) {
            sb.write(kLibraries[i], "lib");
        }
    }
    // Runs the hook inside the sandbox; its return value comes back as the status, where the
    // failure tests expect 255, the exit-status form of -1.
    Result rekey()
    {
        return sb.call([] { return UpdateKestPKIVaultKey(); });
    }
    std::string legacySealed() const
    {
        return seal(kRecord, expected_key(facts, true), nonce_of(facts.serial));
    }
    // True when exactly the planted libraries exist. Checking the other five paths as well catches
    // a file that appeared where none was.
    bool librariesIntact()
    {
        for (int i = 0; i < 8; ++i) {
            if (sb.exists(kLibraries[i]) != (i % 3 == 0)) {
                return false;
            }
        }
        return true;
    }

    Sandbox sb;
    // SetUp has already written these into sb, so a later change does not reach the sandbox. The
    // failure cases therefore work on a copy and install it into a sandbox of their own.
    Facts facts;
};

TEST_F(Vault, LegacyVaultIsResealedUnderTheCurrentKey)
{
    // Mode 0600 on purpose, so that the 0400 checked further down must have been set by the run.
    sb.write(kVault, legacySealed(), 0600);
    Result r = rekey();
    EXPECT_EQ(r.status, 0) << r.syslogText();
    std::string now = sb.read(kVault);
    // Fatal on a wrong size, because the later steps compare against this content.
    ASSERT_EQ(now.size(), 512U);
    EXPECT_EQ(open_box(now, expected_key(facts, false), nonce_of(facts.serial)), kRecord);
    // Opening with the new key is not enough: the old key must have stopped working.
    EXPECT_EQ(open_box(now, expected_key(facts, true), nonce_of(facts.serial)), "");
    struct stat st {};
    ASSERT_EQ(::stat(sb.host(kVault).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_gid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0400U);
    // A successful re-key removes the libraries from all the packages, in both spellings.
    for (const char* lib : kLibraries) {
        EXPECT_FALSE(sb.exists(lib)) << lib;
    }
    EXPECT_EQ(entries(sb, "/.system_info"), std::vector<std::string>{"Sone.9"});

    // Run again: the vault is current now and stays byte for byte.
    sb.write(kLibraries[0], "lib");
    Result again = rekey();
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.logged("new vault, skip update")) << again.syslogText();
    EXPECT_EQ(sb.read(kVault), now);
    // The library was planted again before the second run and survives it: a skipped update
    // removes nothing.
    EXPECT_TRUE(sb.exists(kLibraries[0]));
}

TEST_F(Vault, CurrentVaultIsNotRewritten)
{
    std::string current = seal(kRecord, expected_key(facts, false), nonce_of(facts.serial));
    sb.write(kVault, current, 0600);
    struct stat before {};
    ASSERT_EQ(::stat(sb.host(kVault).c_str(), &before), 0);
    Result r = rekey();
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("new vault, skip update"));
    struct stat after {};
    ASSERT_EQ(::stat(sb.host(kVault).c_str(), &after), 0);
    // Writing a new file and renaming it over the old one would change the inode, so an equal
    // inode shows that the vault was left in place even though its mode went from 0600 to 0400.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(sb.read(kVault), current);
    EXPECT_EQ(after.st_mode & 07777, 0400U);  // the owner and mode are set all the same
    EXPECT_TRUE(librariesIntact());
}

struct FailCase {
    const char* name;
    // Runs before the facts and the vault are written into the sandbox, so it may alter either;
    // clearing the vault means that no file is made.
    std::function<void(Sandbox&, Facts&, std::string& vault)> setup;  // vault: "" for none
    std::vector<const char*> logs;
};

TEST_F(Vault, FailuresLeaveTheVaultAsItWas)
{
    // The sizes 511 and 513 sit on both sides of the accepted 512. NoKeyOpensIt keeps size and
    // nonce right and changes the key alone, so it can fail nowhere but in decryption.
    const FailCase cases[] = {
        {"Missing", [](Sandbox&, Facts&, std::string& v) { v.clear(); },
         {"unable to load the Vault (open), No such file or directory", "UpdateKestPKIVaultKey fail (load)"}},
        {"Short511", [](Sandbox&, Facts&, std::string& v) { v.resize(511); },
         {"invalid Vault: st_size", "UpdateKestPKIVaultKey fail (load)"}},
        {"Long513", [](Sandbox&, Facts&, std::string& v) { v += 'x'; },
         {"invalid Vault: st_size", "UpdateKestPKIVaultKey fail (load)"}},
        {"NoKeyOpensIt",
         [](Sandbox&, Facts& f, std::string& v) { v = seal(kRecord, std::string(32, 'k'), nonce_of(f.serial)); },
         {"fail to decrypt vault", "UpdateKestPKIVaultKey fail (load)"}},
        {"ShortAddressList", [](Sandbox&, Facts& f, std::string&) { f.netifCount = "3\n"; },
         {"fail to get key", "fail to get legacy key", "UpdateKestPKIVaultKey fail (load)"}},
        {"AddressLineOfAnotherLength", [](Sandbox&, Facts& f, std::string&) { f.macs = "0011324a7b01\n0011324a7b2\n"; },
         {"fail to get key", "fail to get legacy key"}},
        {"NoInterfaces", [](Sandbox&, Facts& f, std::string&) { f.netifCount = "0\n"; }, {"fail to get legacy key"}},
        {"NoSerial", [](Sandbox&, Facts& f, std::string&) { f.serialEntry = false; },
         {"fail to get key", "fail to get legacy key"}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        appliance(box);
        Facts f = facts;
        // Sealed from the unspoiled facts, before setup runs. In the cases that spoil a fact the
        // vault itself is thus good, and the failure comes from deriving the key. With the count
        // already at 3, expected_key() would throw here.
        std::string vault = seal(kRecord, expected_key(f, true), nonce_of(f.serial));
        c.setup(box, f, vault);
        f.install(box);
        if (!vault.empty()) {
            box.write(kVault, vault, 0400);
        }
        box.write(kLibraries[0], "lib");
        Result r = box.call([] { return UpdateKestPKIVaultKey(); });
        EXPECT_EQ(r.status, 255) << r.syslogText();
        for (const char* line : c.logs) {
            EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
        }
        EXPECT_EQ(box.read(kVault), vault);
        // Tells a missing vault from an empty one, which the comparison of contents cannot do.
        EXPECT_EQ(box.exists(kVault), !vault.empty());
        // The libraries go only after a successful re-key, so a failed one must leave them.
        EXPECT_TRUE(box.exists(kLibraries[0]));
    }
}

// Something other than a regular file at the vault's name is refused: a
// link is never read through (nor its target re-sealed, chowned or
// replaced), a FIFO does not block. The vault routines log plain texts, at
// critical priority where the vault itself is at fault.
struct PathCase {
    const char* name;
    sandbox::Planted kind;
    // Compared as a whole line through priority_of, unlike the logs of FailCase.
    const char* log;
    int priority;
};

TEST_F(Vault, NoRegularFileAtThePathIsRefused)
{
    // The link's message is the text of ELOOP, which open gives for a link when told not to follow
    // it. The directory and the FIFO do open, and are refused afterwards by their file type.
    const PathCase cases[] = {
        {"Directory", sandbox::Planted::Dir, "invalid Vault: !S_ISREG", LOG_CRIT},
        {"Fifo", sandbox::Planted::Fifo, "invalid Vault: !S_ISREG", LOG_CRIT},
        {"LinkToALegacyVault", sandbox::Planted::Link,
         "unable to load the Vault (open), Too many levels of symbolic links", LOG_CRIT},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        appliance(box);
        facts.install(box);
        box.write(kLibraries[0], "lib");
        // Another user's file that opens with the legacy key.
        std::string theirs = legacySealed();
        // Its content is a good legacy vault, so following the link would make the run succeed
        // with 0 instead of failing unnoticed.
        box.plant("/etc/vault.theirs", sandbox::Planted::File, theirs);
        box.plant(kVault, c.kind, c.kind == sandbox::Planted::Link ? "/etc/vault.theirs" : "");
        sandbox::RunOptions opts;
        // Opening a FIFO for reading normally waits for a writer; the limit turns such a hang into
        // a test failure.
        opts.timeout = std::chrono::seconds(20);
        Result r = box.call([] { return UpdateKestPKIVaultKey(); }, opts);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 255) << r.syslogText();
        EXPECT_EQ(priority_of(r, c.log), c.priority) << r.syslogText();
        EXPECT_TRUE(r.logged("UpdateKestPKIVaultKey fail (load)")) << r.syslogText();
        sandbox::PathStat at = box.lstat(kVault);
        // Looks at the entry itself and not at a link's target. The owner is still 65534, whereas
        // a run that accepts the vault sets it to 0.
        EXPECT_EQ(at.uid, 65534U);
        EXPECT_EQ(at.mode & S_IFMT, c.kind == sandbox::Planted::Dir    ? S_IFDIR
                                    : c.kind == sandbox::Planted::Fifo ? S_IFIFO
                                                                       : S_IFLNK);
        EXPECT_EQ(box.read("/etc/vault.theirs"), theirs);
        sandbox::PathStat target = box.lstat("/etc/vault.theirs");
        EXPECT_EQ(target.uid, 65534U);
        // An accepted vault would have been set to 0400, so 0644 shows that the target's mode was
        // not touched through the link.
        EXPECT_EQ(target.mode & 07777, 0644U);
        EXPECT_TRUE(box.exists(kLibraries[0]));
    }
}

// The directory has room for the old vault only: the new one's write fails
// after its temporary file was made, and the old vault stays whole.
TEST_F(Vault, FailedWriteKeepsTheOldVault)
{
    // Mounted before the vault is written, or the mount would hide it. With 4 KiB pages the
    // 512-byte vault takes up the one page there is, and the new file's data finds no space.
    sb.tmpfs("/.system_info", 4096);
    std::string old = legacySealed();
    sb.write(kVault, old, 0400);
    Result r = rekey();
    EXPECT_EQ(r.status, 255) << r.syslogText();
    EXPECT_EQ(priority_of(r, "unable to flush the Vault (write), No space left on device"), LOG_CRIT)
        << r.syslogText();
    EXPECT_TRUE(r.logged("UpdateKestPKIVaultKey fail (flush)"));
    EXPECT_EQ(sb.read(kVault), old);
    // The half-written temporary file must be gone too, or it would go on using up the space.
    EXPECT_EQ(entries(sb, "/.system_info"), std::vector<std::string>{"Sone.9"});
    EXPECT_TRUE(librariesIntact());
}

// The pre-hook run from the command line: the re-key row runs up to its
// build threshold and not beyond.
TEST_F(Vault, PreHookRunReKeysUpToItsThreshold)
{
    sb.installUpdater("/upd");
    // The builds on both sides of the threshold. Each round writes its own version file and a
    // fresh legacy vault, so neither depends on what the other left.
    for (int build : {23723, 23722}) {
        SCOPED_TRACE(build);
        sb.write("/etc.defaults/VERSION", "buildnumber=\"" + std::to_string(build) + "\"\n");
        sb.write(kVault, legacySealed(), 0400);
        Result r = sb.run({"/upd/updater", "-k", "pre"});
        EXPECT_EQ(r.status, 0) << r.syslogText();
        // Both builds are at or below 25000, so this row runs in both rounds and shows that the
        // hook run itself took place.
        EXPECT_TRUE(r.logged("execute hook action for version: 25000"));
        bool rekeyed = build == 23722;
        EXPECT_EQ(r.logged("execute hook action for version: 23722"), rekeyed) << r.syslogText();
        std::string now = sb.read(kVault);
        // For 23723 the vault must still open with the legacy key, for 23722 with the current one.
        EXPECT_EQ(open_box(now, expected_key(facts, !rekeyed), nonce_of(facts.serial)), kRecord);
        EXPECT_FALSE(r.logged("failed")) << r.syslogText();
    }
}

// Where the serial number comes from: only the exact value "yes" of
// "support_xa" selects the cluster's serial number.
struct SerialCase {
    const char* name;
    const char* supportXa;  // nullptr: no such key
    // Selects which of the two marker files is written; one of them is present in each case.
    bool clusterRunning;
    // Decides what happens when the cluster is not running: a single head falls back to its own
    // serial, a dual head gets no key.
    bool dualHead;
    const char* serial;  // the serial the keys come from; nullptr: none
};

TEST(VaultSerial, Source)
{
    ASSERT_GE(sodium_init(), 0);
    // The first three rows leave the cluster running, so ending up with the unit's own serial
    // there can only be due to the support_xa value.
    const SerialCase cases[] = {
        {"NoKey", nullptr, true, false, "1930KSN004217"},
        {"No", "no", true, false, "1930KSN004217"},
        {"Capitals", "YES", true, false, "1930KSN004217"},
        {"ClusterSerial", "yes", true, false, "HASN20991"},
        {"NotRunningSingleHead", "yes", false, false, "1930KSN004217"},
        {"NotRunningDualHead", "yes", false, true, nullptr},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        Appliance a;
        a.systemPartitionBytes = 0;
        a.volumeBytes = 0;
        a.dualHead = c.dualHead;
        a.apply(sb);
        if (c.supportXa != nullptr) {
            // Appended to the existing file, so the other settings the appliance needs stay in
            // place.
            sb.write("/etc.defaults/kestinfo.conf",
                     sb.read("/etc.defaults/kestinfo.conf") + "support_xa=\"" + c.supportXa + "\"\n");
        }
        sb.write(c.clusterRunning ? "/tmp/.ha.running" : "/tmp/.ha.not.running", "");
        // Written in all cases, so the cluster's serial is on hand even where it must be ignored.
        sb.write("/.usr-overlay/kest/etc/packages/ZazoVaduzavevuzi/ha.conf", "host0=\"kest-a\"\nha_sn=\"HASN20991\"\n");
        Facts facts;
        facts.install(sb);
        // The sandbox holds the unit's own serial throughout; this copy carries the serial that
        // the keys are expected to come from.
        Facts used = facts;
        // Where no serial is expected, the vault is sealed with the unit's own one, so a wrong
        // fallback to it would open the vault and be noticed.
        used.serial = c.serial != nullptr ? c.serial : facts.serial;
        std::string vault = seal(kRecord, expected_key(used, true), nonce_of(used.serial));
        sb.write(kVault, vault, 0400);
        Result r = sb.call([] { return UpdateKestPKIVaultKey(); });
        if (c.serial == nullptr) {
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(r.logged("fail to get legacy key")) << r.syslogText();
            EXPECT_EQ(sb.read(kVault), vault);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.syslogText();
        // Key and nonce must both come from the same serial, or the box would not open.
        EXPECT_EQ(open_box(sb.read(kVault), expected_key(used, false), nonce_of(used.serial)), kRecord);
    }
}

}  // namespace
