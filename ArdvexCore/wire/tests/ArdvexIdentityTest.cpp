/*
 * Runs the device identity through simulated process launches that share nothing but a temporary
 * data folder. Each Launch wires an ArdvexIdentity to that folder, a chosen machine identity and a
 * log recorder, and the tests compare the key, the file on disk and the exact log lines. They
 * cover creating, reloading, rotating when the file cannot be opened, running without storage, and
 * concurrent first use. The last tests cover pairing keys and the shortened key text, which need
 * no files.
 */
#include "ArdvexCore/wire/ArdvexIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/tests/TestHex.h"
#include "platform/host/ArdvexAppSupport.h"
#include "platform/host/tests/TemporaryDirectory.h"

namespace ardvex::wire {
namespace {

namespace fs = std::filesystem;
using platform::testing::ascii;
using platform::testing::TemporaryDirectory;
using Level = ArdvexIdentity::LogLevel;

// Stands in for the hardware lookup. The same string on two launches means the same machine,
// another string a different machine, and nullopt a machine whose identity cannot be read.
class FixedMachine final : public platform::HardwareIdentitySource {
 public:
  explicit FixedMachine(std::optional<std::string> id) : id_(std::move(id)) {}
  std::optional<std::string> hardwareUUID() const override { return id_; }

 private:
  std::optional<std::string> id_;
};

struct LogLine {
  Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// One "process launch": a fresh ArdvexIdentity over a temporary
// XDG_DATA_HOME, as the shared instance would be made on this machine.
class Launch {
 public:
  // The path is captured by value because the folder callback outlives the constructor's
  // parameters. The log callback captures this, so a Launch must stay where it was built.
  Launch(const fs::path& dataHome, std::optional<std::string> machineID)
      : identity_(
            [dataHome] {
              // Only XDG_DATA_HOME is answered and other names read as unset, so the real
              // environment of the test run cannot steer the folder elsewhere.
              return platform::ArdvexAppSupport::directoryURL([dataHome](const char* name) -> std::optional<std::string> {
                if (std::string_view(name) == "XDG_DATA_HOME") return dataHome.string();
                return std::nullopt;
              });
            },
            std::make_shared<FixedMachine>(std::move(machineID)),
            [this](Level level, const std::string& message) {
              // Log lines may come from whichever thread makes the first call, as in the
              // concurrent test below.
              std::lock_guard lock(mutex_);
              lines_.push_back({level, message});
            }) {}

  ArdvexIdentity& identity() { return identity_; }
  // Returns a copy taken under the lock, so callers can compare it while the identity goes on
  // logging.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  // Declared last so that the mutex and the lines exist before the identity that logs into them,
  // and are destroyed after it.
  ArdvexIdentity identity_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers that
// care check the size or existence too.
std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content. The temporary stream closes at the end of the statement, so a launch
// on the next line sees the bytes.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
// The mask keeps the set-id and sticky bits along with the permissions, so a stray special bit
// would also fail a comparison with 0600.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Serves as the usual machine identity, and its text bytes are also the key material from which
// the first test rebuilds the wrap key.
const std::string kMachine = "4c4c4544-0036-3010-8052-b4c04f4e3032";

// GoogleTest builds a new fixture for each test, so each one starts with an empty data folder of
// its own.
class ArdvexIdentityTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "Ardvex"; }
  fs::path file() const { return folder() / "identity.bin"; }
  const fs::path& dataHome() const { return home_.path(); }

 private:
  TemporaryDirectory home_;
};

TEST_F(ArdvexIdentityTest, FirstLaunchCreatesAPrivateSealedFileAndTheNextLoadsIt) {
  Launch first(dataHome(), kMachine);
  ASSERT_FALSE(fs::exists(folder()));
  const platform::X25519PublicKey key = first.identity().publicKeyData();
  EXPECT_TRUE(fs::is_directory(folder()));
  // No permission bit for group or others may be set, whatever the owner's bits are.
  EXPECT_EQ(modeOf(folder()) & 077, 0u);
  // 12 bytes of nonce, 32 of encrypted private key and 16 of tag make 60.
  ASSERT_EQ(readFile(file()).size(), 60u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // The log may carry only the first eight characters of the encoded public key, followed by an
  // ellipsis.
  const std::string shortText = platform::base64Encode(key).substr(0, 8) + "\u2026";
  EXPECT_EQ(first.lines(), (std::vector<LogLine>{{Level::info, "generated new identity, pubkey=" + shortText}}));
  // Cached: asking again reads nothing and logs nothing.
  EXPECT_EQ(first.identity().publicKeyData(), key);
  EXPECT_EQ(first.lines().size(), 1u);

  // The file is nonce ‖ AES-256-GCM(wrap key, raw private key) ‖ tag, with
  // the wrap key derived from the machine's identity.
  const auto bytes = readFile(file());
  std::span<const uint8_t> s(bytes);
  platform::Aes256Gcm gcm;
  // The wrap key is rebuilt here from the labels without going through ArdvexIdentity, so a change
  // in derivation fails this test even if the class can still read its own files.
  ASSERT_TRUE(gcm.setKey(platform::hkdfSha256Key(ascii(kMachine), ascii(SecurityLabels::kIdentitySalt),
                                                 ascii(SecurityLabels::kIdentityWrap))));
  std::array<uint8_t, 32> raw{};
  ASSERT_TRUE(gcm.open(s.first<12>(), {}, s.subspan(12, 32), s.subspan(44).first<16>(), raw));
  // Opening the file is not enough: the recovered private key must lead to the public key the
  // launch reported.
  EXPECT_EQ(platform::X25519PrivateKey::fromRawBytes(raw)->publicKey(), key);

  // A new object has no cached key, so an equal public key must have come from the file.
  Launch second(dataHome(), kMachine);
  EXPECT_EQ(second.identity().publicKeyData(), key);
  EXPECT_EQ(second.identity().publicKeyBase64(), platform::base64Encode(key));
  EXPECT_EQ(second.lines(), (std::vector<LogLine>{{Level::info, "loaded identity from disk (pubkey=" + shortText + ")"}}));
  EXPECT_EQ(readFile(file()), bytes);  // loading does not rewrite
}

// The files set aside in the identity's folder, by name.
std::vector<fs::path> setAside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("identity-unreadable-")) found.push_back(entry.path());
  }
  // Directory order is unspecified, and the set_difference in a later test needs sorted ranges.
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(ArdvexIdentityTest, AFileFromAnotherMachineIsRotatedAndKeptAside) {
  // The temporary Launch is gone after this statement, and only its file and the copied key
  // remain.
  const auto original = Launch(dataHome(), kMachine).identity().publicKeyData();
  const auto bytes = readFile(file());
  Launch elsewhere(dataHome(), "another-machine-id");
  const auto replaced = elsewhere.identity().publicKeyData();
  EXPECT_NE(replaced, original);
  const auto lines = elsewhere.lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto aside = setAside(folder());
  ASSERT_EQ(aside.size(), 1u);
  // The full path in the message tells the user where the old identity went, and the test takes
  // that path from the folder listing, not from the log.
  EXPECT_EQ(lines[0], (LogLine{Level::error, "identity file failed to decrypt \u2014 rotating identity; kept as " +
                                                 aside[0].string()}));
  EXPECT_EQ(lines[1].message.rfind("generated new identity, pubkey=", 0), 0u);
  // The file set aside must match byte for byte, or the original machine could not open it again.
  EXPECT_EQ(readFile(aside[0]), bytes);
  EXPECT_EQ(modeOf(aside[0]), 0600u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // The replacement was stored under the new machine's identity, so the next launch there loads it
  // and does not rotate again.
  EXPECT_EQ(Launch(dataHome(), "another-machine-id").identity().publicKeyData(), replaced);
  // Back on its own machine, the file set aside opens again.
  fs::rename(aside[0], file());
  // The rename put the old file back in place of the new one, so the original key returns.
  EXPECT_EQ(Launch(dataHome(), kMachine).identity().publicKeyData(), original);
}

TEST_F(ArdvexIdentityTest, AnyChangedByteRotatesTheIdentity) {
  const auto original = Launch(dataHome(), kMachine).identity().publicKeyData();
  const auto bytes = readFile(file());
  // The offsets are the first and last byte of the nonce (0 to 11), ciphertext (12 to 43) and tag
  // (44 to 59), plus one in the middle.
  for (size_t offset : {0u, 11u, 12u, 30u, 43u, 44u, 59u}) {  // nonce, ciphertext, tag
    SCOPED_TRACE(offset);
    auto changed = bytes;
    changed[offset] ^= 0x20;
    // Each pass starts from the original bytes, because the previous pass left a newly generated
    // identity in the file.
    writeFile(file(), changed);
    Launch launch(dataHome(), kMachine);
    EXPECT_NE(launch.identity().publicKeyData(), original);
    ASSERT_FALSE(launch.lines().empty());
    EXPECT_EQ(launch.lines()[0].message.rfind("identity file failed to decrypt \u2014 rotating identity; kept as ", 0),
              0u);
  }
  // Each kept under a name of its own, even within one second.
  EXPECT_EQ(setAside(folder()).size(), 7u);
}

// Regression: a file of another size was overwritten by the new identity
// without a word. It is kept aside now, and the line says why and where.
TEST_F(ArdvexIdentityTest, AFileOfTheWrongSizeIsKeptAsideAndSaidSo) {
  ASSERT_TRUE(fs::create_directories(folder()));
  // An empty file and one byte either side of the valid 60.
  for (size_t size : {0u, 59u, 61u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> damaged(size, 0xAB);
    writeFile(file(), damaged);
    // Files set aside pile up over the passes, so only the difference from this listing belongs to
    // the current size.
    const auto before = setAside(folder());
    Launch launch(dataHome(), kMachine);
    const auto key = launch.identity().publicKeyData();
    auto after = setAside(folder());
    ASSERT_EQ(after.size(), before.size() + 1);
    std::vector<fs::path> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(readFile(added[0]), damaged);
    const auto lines = launch.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{Level::error, "identity file " + file().string() + " is " + std::to_string(size) +
                                                   " bytes, not 60 \u2014 rotating identity; kept as " +
                                                   added[0].string()}));
    EXPECT_EQ(lines[1].message.rfind("generated new identity", 0), 0u);
    EXPECT_EQ(readFile(file()).size(), 60u);
    // After the rotation the new file must be usable, which shows the damage does not carry over
    // to the next launch.
    EXPECT_EQ(Launch(dataHome(), kMachine).identity().publicKeyData(), key);
  }
}

TEST_F(ArdvexIdentityTest, WithoutAMachineIdentityNothingIsStored) {
  // Without a machine identity there is no wrap key, so the private key lives only in memory. The
  // caller still gets a working key, and the log explains why it will not last.
  Launch launch(dataHome(), std::nullopt);
  const auto key = launch.identity().publicKeyData();
  EXPECT_FALSE(fs::exists(file()));
  const auto lines = launch.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (LogLine{Level::error, "could not read hardware UUID \u2014 identity wrap unavailable"}));
  EXPECT_EQ(lines[1],
            (LogLine{Level::error, "could not derive master key \u2014 identity will regenerate next launch"}));
  EXPECT_EQ(lines[2].message.rfind("generated new identity", 0), 0u);
  // Nothing was stored, so a second launch has to generate a different key.
  EXPECT_NE(Launch(dataHome(), std::nullopt).identity().publicKeyData(), key);
}

TEST_F(ArdvexIdentityTest, AFailedWriteIsReportedAndLeavesNoFileBehind) {
  // The data directory is a plain file, so nothing can be created in it
  // (this holds even for root, unlike a read-only folder).
  const fs::path blocker = dataHome() / "blocker";
  writeFile(blocker, {1});
  std::vector<std::string> errors;
  // The chosen folder lies beneath a plain file, so creating it fails with the system's "Not a
  // directory" error, whose text ends up in the log line.
  ArdvexIdentity identity([&] { return std::optional(blocker / "Ardvex"); }, std::make_shared<FixedMachine>(kMachine),
                          [&](Level level, const std::string& message) {
                            if (level == Level::error) errors.push_back(message);
                          });
  // A failed write must not reach the caller as an exception; it costs only the persistence of the
  // key.
  EXPECT_NO_THROW(identity.loadOrCreatePrivateKey());
  EXPECT_EQ(errors, std::vector<std::string>{"identity write failed: Not a directory"});

  // And a folder that exists: only identity.bin is left, no temporary file.
  Launch launch(dataHome(), kMachine);
  launch.identity().loadOrCreatePrivateKey();
  // Listing the whole folder catches a leftover under any name, so the test need not know how
  // temporary files are called.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"identity.bin"});
}

TEST_F(ArdvexIdentityTest, FileIsPrivateWhateverTheUmask) {
  // The mask turns a requested 0600 into 0600 & ~0277 = 0400, so the right mode needs an explicit
  // change after opening. The umask belongs to the whole process and is put back before the check,
  // so later tests are not affected.
  const mode_t previous = ::umask(0277);  // would leave 0400 from open() alone
  Launch(dataHome(), kMachine).identity().loadOrCreatePrivateKey();
  ::umask(previous);
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(ArdvexIdentityTest, ConcurrentFirstCallersShareOneKeyWrittenOnce) {
  Launch launch(dataHome(), kMachine);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<platform::X25519PublicKey> keys(6);
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] { keys[i] = launch.identity().publicKeyData(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  // A second log line would mean that two callers had each generated or loaded a key.
  EXPECT_EQ(launch.lines().size(), 1u);
  // The key on disk must be the one handed out, not that of some other caller whose write came
  // last.
  EXPECT_EQ(Launch(dataHome(), kMachine).identity().publicKeyData(), keys[0]);
}

TEST(ArdvexIdentityPairingTest, PairingKeyIgnoresOrderAndTheCaseOfTheFirstTwo) {
  const auto reference = ArdvexIdentity::derivePairingKey("Alice", "bob", "C", "d", "Pw ");
  // Built from the rule: lower-cased a and b sorted, c and d sorted as given.
  std::array<uint8_t, 32> expected{};
  // The expected text is alice|bob::C|d after the prefix: the first pair is lower-cased and then
  // sorted, while the second keeps its case, with C (0x43) before d (0x64).
  platform::hkdfSha256(ascii("Pw "), ascii(SecurityLabels::kPairingSalt),
                       ascii(std::string(SecurityLabels::kPairingPrefix) + "alice|bob::C|d"), expected);
  EXPECT_EQ(reference, expected);
  EXPECT_EQ(ArdvexIdentity::derivePairingKey("bob", "Alice", "C", "d", "Pw "), reference);
  // Swapping the second pair changes nothing, as it is sorted too, but the next two checks show
  // that changing its case does.
  EXPECT_EQ(ArdvexIdentity::derivePairingKey("ALICE", "BOB", "d", "C", "Pw "), reference);
  EXPECT_NE(ArdvexIdentity::derivePairingKey("Alice", "bob", "c", "d", "Pw "), reference);
  EXPECT_NE(ArdvexIdentity::derivePairingKey("Alice", "bob", "C", "D", "Pw "), reference);
  // The password is taken exactly as passed.
  EXPECT_NE(ArdvexIdentity::derivePairingKey("Alice", "bob", "C", "d", "pw "), reference);
  // Dropping the trailing space gives another key, so callers must not trim the password on one
  // side only.
  EXPECT_NE(ArdvexIdentity::derivePairingKey("Alice", "bob", "C", "d", "Pw"), reference);
  // An empty password keys with 32 zero bytes.
  std::array<uint8_t, 32> emptyExpected{};
  platform::hkdfSha256(std::vector<uint8_t>(32, 0), ascii(SecurityLabels::kPairingSalt),
                       ascii(std::string(SecurityLabels::kPairingPrefix) + "alice|bob::C|d"), emptyExpected);
  EXPECT_EQ(ArdvexIdentity::derivePairingKey("alice", "bob", "C", "d", ""), emptyExpected);
  // Composition decides the order, not the raw bytes: e + U+0301 sorts as
  // é (U+00E9), after "f", though its first byte comes before "f".
  std::array<uint8_t, 32> composedExpected{};
  // The composed form is used only for sorting: the text that goes into the key keeps e followed
  // by U+0301, as it was passed in.
  platform::hkdfSha256(ascii("x"), ascii(SecurityLabels::kPairingSalt),
                       ascii(std::string(SecurityLabels::kPairingPrefix) + "f|e\u0301::c|d"), composedExpected);
  EXPECT_EQ(ArdvexIdentity::derivePairingKey("e\u0301", "f", "c", "d", "x"), composedExpected);
}

TEST(ArdvexIdentityPairingTest, ShortPublicKeyTextIsEightCharactersAndAnEllipsis) {
  platform::X25519PublicKey key{};
  key.fill(0xFF);
  // Bytes of 0xFF split into six-bit groups of 63, which Base64 writes as a slash; the eight
  // characters shown cover the first six key bytes.
  EXPECT_EQ(ArdvexIdentity::shortPublicKeyText(key), "////////\u2026");
}

}  // namespace
}  // namespace ardvex::wire
