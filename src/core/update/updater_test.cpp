// Update verification and installation without the network: the signature table, the manifest,
// the trusted comment, the installer's name, and the last check before the installer starts
// (run by the native and the Windows test programs).
#include "core/update/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/update/minisign.hpp"
#include "platform/update_launcher.hpp"
#include "support/fakes/test_signer.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::update {
namespace {

using test::TestSigner;

// verify() is given a digest, not the file's bytes, so this helper makes one from a string.
// StreamDigests finishes its two digests together, which is why a 32-byte buffer is passed as well
// and then dropped.
Blake2b512 blake(std::string_view bytes) {
  StreamDigests d;
  d.update(bytes);
  Blake2b512 b{};
  std::array<std::uint8_t, 32> s{};
  d.finish(b, s);
  return b;
}

// Each row goes through parse_signature and then verify, and a refusal from either must carry the
// same "signature verification failed" text. The table therefore does not pin down which of the
// two steps refuses a row.
TEST(Minisign, VerificationTable) {
  const TestSigner signer, other;
  const std::string file = "installer bytes";
  const std::string comment = "version:1.5.0 file:tavrix-setup.exe";
  auto key = parse_public_key(signer.public_key_file(true));
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(parse_public_key(signer.public_key_file(false)));

  // A signature whose trusted comment was changed after signing.
  auto tampered_comment = [&] {
    // The signed text is itself base64, so it is decoded, changed and encoded again. Five
    // characters replace five, which keeps the length and layout intact and leaves the altered
    // version as the sole difference.
    auto text = *base64_decode(signer.sign(file, comment));
    text.replace(text.find("1.5.0"), 5, "9.9.9");
    return base64_encode(text);
  }();
  // Flipping every bit of the first byte guarantees an id that differs from the signer's, whatever
  // that id is.
  std::array<std::uint8_t, 8> wrong_id = signer.key_id();
  wrong_id[0] ^= 0xff;

  struct Case {
    const char* name;
    std::string signature;
    std::string file;
  };
  // The "wrong key id" row is signed with the right key under a false id. The "another key" row is
  // the reverse: it borrows the signer's id, so comparing ids cannot catch it and the signature
  // itself has to fail.
  const std::vector<Case> cases = {
      {"good", signer.sign(file, comment), file},
      {"tampered file", signer.sign(file, comment), file + "!"},
      {"wrong key id", signer.sign(file, comment, {.prehashed = true, .key_id = &wrong_id}), file},
      {"tampered trusted comment", tampered_comment, file},
      {"bad base64", "not*base64", file},
      {"legacy form", signer.sign(file, comment, {.prehashed = false, .key_id = nullptr}), file},
      {"another key", other.sign(file, comment, {.prehashed = true, .key_id = &signer.key_id()}), file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.signature);
    util::Status st = sig ? verify(*key, *sig, blake(c.file)) : util::Status(util::error(sig.error()));
    // The row's name selects the expectation, so renaming "good" would make the test demand a
    // refusal.
    if (std::string(c.name) == "good") {
      EXPECT_TRUE(st) << st.error();
      EXPECT_EQ(sig->trusted_comment, comment);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find("signature verification failed"), std::string::npos) << st.error();
    }
  }
}

// parse_manifest has three outcomes: an error, a success holding nothing (no update to offer), and
// a success holding the offer.
TEST(UpdateManifest, Table) {
  const auto current = SemVer::parse("1.4.43");
  const std::string entry = R"({"url":"https://example.test/setup.exe","signature":"c2ln"})";
  auto manifest = [&](const std::string& version, const std::string& platform_entry) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{)" +
           platform_entry + "}}";
  };
  struct Case {
    const char* name;
    std::string body;
    enum { Offer, None, Error } want;
  };
  // Versions compare by number, not as text: 1.4.9 is older than 1.4.43 because 9 < 43. A
  // pre-release ranks below its own release, so 1.4.43-beta.1 is no update for 1.4.43, while
  // 1.4.44-beta.1 is.
  const std::vector<Case> cases = {
      {"newer", manifest("1.5.0", R"("linux-x86_64":)" + entry), Case::Offer},
      {"same", manifest("1.4.43", R"("linux-x86_64":)" + entry), Case::None},
      {"older", manifest("1.4.9", R"("linux-x86_64":)" + entry), Case::None},
      {"pre-release of the running version", manifest("1.4.43-beta.1", R"("linux-x86_64":)" + entry), Case::None},
      {"pre-release of the next", manifest("1.4.44-beta.1", R"("linux-x86_64":)" + entry), Case::Offer},
      {"no entry for the platform", manifest("1.5.0", R"("windows-x86_64":)" + entry), Case::Error},
      {"plain http download", manifest("1.5.0", R"("linux-x86_64":{"url":"http://example.test/a","signature":"c2ln"})"),
       Case::Error},
      {"no signature", manifest("1.5.0", R"("linux-x86_64":{"url":"https://example.test/a"})"), Case::Error},
      {"not a version", manifest("latest", R"("linux-x86_64":)" + entry), Case::Error},
      {"not JSON", "<html>", Case::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform is fixed rather than taken from the host, so the rows mean the same on every
    // system.
    auto r = parse_manifest(c.body, "linux-x86_64", current);
    switch (c.want) {
      case Case::Offer:
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->date, "2026-12-01T00:00:00Z");
        EXPECT_EQ((*r)->body, "n");
        // An object sorted by key would begin with "notes" here.
        EXPECT_EQ((*r)->raw.begin().key(), "version");  // member order as received
        break;
      case Case::None:
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->has_value());
        break;
      case Case::Error:
        EXPECT_FALSE(r);
        break;
    }
  }
}

// The words may come in either order and with several blanks between them. A second version word
// is refused even when it repeats the same value, and so is a second file word; a missing file
// word gives an empty name.
TEST(UpdateTrustedComment, ExactlyOneVersionWord) {
  struct Case {
    const char* comment;
    const char* version;  // nullptr: refused
    const char* file;
  } cases[] = {
      {"version:1.5.0 file:a.exe", "1.5.0", "a.exe"},
      {"file:a.exe   version:1.5.0", "1.5.0", "a.exe"},
      {"version:1.5.0", "1.5.0", ""},
      {"version:1.4.40 version:1.5.0 file:a.exe", nullptr, nullptr},
      {"version:1.5.0 file:a.exe version:1.5.0", nullptr, nullptr},
      {"timestamp:1700000000 file:a.exe", nullptr, nullptr},
      {"version:1.5.0 file:a.exe file:CON", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_trusted_comment(c.comment);
    if (c.version == nullptr) {
      EXPECT_FALSE(r) << c.comment;
      continue;
    }
    ASSERT_TRUE(r) << c.comment << ": " << r.error();
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->file, c.file);
  }
}

// A device name counts in either letter case and with extensions after it, so "nul.tar.gz" is
// refused. Names that merely resemble one, such as "CONSOLE.exe" or "com10.exe", pass.
TEST(UpdateInstallerName, DeviceNamesAndOddFormsAreRefused) {
  for (const char* ok : {"tavrix-1.5.0-setup.exe", "setup.exe", "CONSOLE.exe", "com10.exe", "lpt.exe", "auxiliary",
                         "NULL.bin", "a"})
    EXPECT_TRUE(usable_installer_name(ok)) << ok;
  for (const char* bad : {"CON", "con", "Con.exe", "PRN", "aux.txt", "NUL", "nul.tar.gz", "COM1", "com9.exe", "LPT1",
                          "lpt9.msi", "COM0", "", ".", "..", "setup.exe.", "a/b.exe", "a\\b.exe", "C:setup.exe",
                          "file:CON", "setup exe"})
    EXPECT_FALSE(usable_installer_name(bad)) << bad;
  EXPECT_FALSE(usable_installer_name(std::string(129, 'a')));
}

// Fake launcher that starts nothing. It reads the installer during the launch call, so the test
// sees the bytes that were on disk at that moment.
class RecordingLauncher final : public platform::UpdateLauncher {
 public:
  util::Status launch(const std::filesystem::path& installer) override {
    launched.push_back(installer);
    std::ifstream in(installer, std::ios::binary);
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return {};
  }
  // Still empty after install() means the refusal came before the launcher was reached.
  std::vector<std::filesystem::path> launched;
  std::string contents;
};

TEST(UpdateInstall, ChecksTheFileOnceMoreAndLaunchesIt) {
  test::TempDir temp;
  const auto current = SemVer::parse("1.4.43");
  // Builds an installer whose recorded size and SHA-256 match the bytes on disk, so each case
  // below can spoil exactly one thing.
  auto make = [&](const std::string& bytes) {
    VerifiedInstaller v;
    v.version = "1.5.0";
    v.file_name = "tavrix-1.5.0-setup.exe";
    v.folder = *DownloadFolder::create(temp.path());
    v.file = v.folder->path() / v.file_name;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // install() reads it.
    std::ofstream(v.file, std::ios::binary) << bytes;
    v.size = bytes.size();
    v.sha256 = sha256_of(bytes);
    return v;
  };
  auto good = make("verified bytes");
  RecordingLauncher launcher;
  ASSERT_TRUE(install(good, current, launcher));
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0], good.file);
  EXPECT_EQ(launcher.contents, "verified bytes");
  // A started installer's folder stays when the download is let go.
  const auto started_folder = good.file.parent_path();
  // Assigning an empty value drops this holder of the folder and clears good.file, hence the copy
  // of the path taken before.
  good = VerifiedInstaller{};
  EXPECT_TRUE(std::filesystem::exists(started_folder));

  // The file is intact and the version equals the running one, so only the version comparison can
  // refuse it.
  auto not_newer = make("verified bytes");
  not_newer.version = "1.4.43";
  auto changed = make("verified bytes");
  std::ofstream(changed.file, std::ios::binary | std::ios::trunc) << "other bytes";  // swapped after the check
  for (const auto* bad : {&not_newer, &changed}) {
    // A new launcher for each case keeps an earlier launch from hiding in the count.
    RecordingLauncher l;
    EXPECT_FALSE(install(*bad, current, l));
    EXPECT_TRUE(l.launched.empty());
  }
}

}  // namespace
}  // namespace tavrix::core::update
