/*
 * Exercises KeyFileDataProtector against real key files in a temporary folder. Blobs go through
 * protect and back through unprotect, with the key file's existence, size, mode or path varied in
 * between. Refusal shows in two ways: unprotect returns nullopt, while protect throws
 * DataProtectionError. Protectors share state only through the key file, which the last test
 * relies on across threads.
 */
#include "platform/data_protector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvat::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPurpose = "Morvat Commercial Session";

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat gives mode 0, which cannot pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(KeyFileDataProtector, RoundTripMakesAPrivateKeyOnTheFirstProtectOnly) {
  test::TempDir dir;
  const fs::path key = dir / "data" / "commercial-session.key";
  KeyFileDataProtector protector(key, kPurpose);
  // 5 + 40 = 45 bytes, the prefix and length of the real blob below, so neither explains the
  // refusal.
  EXPECT_EQ(protector.unprotect(std::string("MVDP\x01") + std::string(40, 'x')), std::nullopt);
  EXPECT_FALSE(fs::exists(key));  // unprotecting never makes a key

  const std::string blob = protector.protect("secret-token");
  EXPECT_EQ(blob.substr(0, 5), std::string("MVDP\x01"));
  // One 12 is the length of "secret-token"; the other 33 bytes are overhead.
  EXPECT_EQ(blob.size(), 5u + 12 + 12 + 16);
  EXPECT_EQ(blob.find("secret-token"), std::string::npos);
  EXPECT_EQ(protector.unprotect(blob), "secret-token");
  EXPECT_NE(protector.protect("secret-token"), blob);  // a fresh nonce each time
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  for (const auto& entry : fs::directory_iterator(key.parent_path()))
    EXPECT_EQ(entry.path(), key);  // no temporary file stays
}

TEST(KeyFileDataProtector, ForeignChangedOrUnsafeInputGivesNothing) {
  test::TempDir dir;
  KeyFileDataProtector protector(dir / "a.key", kPurpose);
  KeyFileDataProtector other_key(dir / "b.key", kPurpose);
  // Shares a.key with the first protector, so only the purpose differs.
  KeyFileDataProtector other_purpose(dir / "a.key", "something else");
  const std::string blob = protector.protect("tok");
  std::string flipped = blob;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // Creates b.key, so the next refusal comes from a different key, not an absent one.
  other_key.protect("x");
  EXPECT_EQ(other_key.unprotect(blob), std::nullopt);
  EXPECT_EQ(other_purpose.unprotect(blob), std::nullopt);
  EXPECT_EQ(protector.unprotect(flipped), std::nullopt);
  EXPECT_EQ(protector.unprotect(""), std::nullopt);
  EXPECT_EQ(protector.unprotect("MVDP"), std::nullopt);

  // A key others may read is not used, neither to protect nor to unprotect.
  fs::permissions(dir / "a.key", fs::perms(0644));
  EXPECT_EQ(protector.unprotect(blob), std::nullopt);
  EXPECT_THROW(protector.protect("tok"), DataProtectionError);
  // Nor a key of the wrong size, or a link to a key.
  fs::permissions(dir / "a.key", fs::perms(0600));
  // The target is back at 0600, leaving the link as the only reason to refuse.
  fs::create_symlink(dir / "a.key", dir / "link.key");
  EXPECT_EQ(KeyFileDataProtector(dir / "link.key", kPurpose).unprotect(blob), std::nullopt);
  dir.write("short.key", "0123456789");
  fs::permissions(dir / "short.key", fs::perms(0600));
  EXPECT_THROW(KeyFileDataProtector(dir / "short.key", kPurpose).protect("t"), DataProtectionError);
}

TEST(KeyFileDataProtector, FirstProtectsAtOnceAgreeOnOneKey) {
  test::TempDir dir;
  const fs::path key = dir / "k.key";
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] { blobs[i] = KeyFileDataProtector(key, kPurpose).protect("t"); });
  for (auto& t : threads) t.join();
  KeyFileDataProtector reader(key, kPurpose);
  // Had two threads kept different keys, at least one blob would fail here.
  for (const std::string& blob : blobs) EXPECT_EQ(reader.unprotect(blob), "t");
}

}  // namespace
}  // namespace morvat::platform
