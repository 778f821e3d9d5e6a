// The private store and the lifecycle log on real files under Wine. Wine cannot set file owners
// or DACLs, so these run in the build with the Wine test profile, where the Wine user stands in
// as the trusted owner; every other rule is the release code's.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "managed_v3/policy/core_config.h"
#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/builtin_integrity.h"
#include "managed_v3/private_store/win/generation_dir.h"
#include "managed_v3/private_store/win/lifecycle_log_file.h"
#include "managed_v3/private_store/win/service_store.h"
#include "managed_v3/private_store/win/sha256.h"
#include "managed_v3/private_store/win/store_files.h"
#include "tests/managed_v3/policy/spec_fixtures.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::private_store;
namespace fs = std::filesystem;

// Views the bytes of a verified read as text for comparison, without changing them.
std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string digest_of(std::string_view content) {
  // value() throws when there is no digest: the test fails and the program goes on.
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})
      .value();
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps bytes exactly as stored, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view content) {
  // trunc replaces any earlier content, so set_files can rewrite a file with shorter bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A build path as this program sees it under Wine: the Linux root is drive Z:.
fs::path host_path(std::string path) {
  // A host path such as "/tmp/x" becomes "Z:/tmp/x". Relative or already-drive paths pass through
  // unchanged.
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return fs::path(path);
}

// Bytes that hand out a known sequence, and then fail when asked to.
class ScriptedRandom final : public controller::RandomSource {
 public:
  // When set, every fill fails and writes no bytes.
  bool fail = false;
  // These eight bytes go out first, across as many fills as it takes. After them, bytes count up
  // from 0.
  std::vector<std::uint8_t> first{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::uint8_t next = 0;
  // Fills byte by byte from the list, then from the counter. A 32-byte request on a fresh source
  // gives the eight listed bytes and then 0x00 to 0x17, leaving the counter at 0x18.
  bool fill(std::span<std::uint8_t> bytes) override {
    if (fail) return false;
    for (auto& b : bytes) {
      if (!first.empty()) {
        b = first.front();
        first.erase(first.begin());
      } else {
        b = next++;
      }
    }
    return true;
  }
};

// A fake install root: C:\<unique>\resources\zelvor-service.exe, the core in the root and the
// data files in resources.
class InstallRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a counter shared across the process gives each test its own root.
    // remove_all clears anything left by an earlier run under the same name.
    static std::atomic<int> counter{0};
    root_ = fs::path(L"C:\\") / ("zelvor-store-e2e-" + std::to_string(::GetCurrentProcessId()) +
                                 "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(resources());
    write_file(executable(), "service executable stand-in");
    // Every test starts with files that match the integrity list.
    set_files("core bytes", "country bytes", "geosite bytes", "geoip bytes");
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so a folder still held open cannot turn a passed test into a failure.
    fs::remove_all(root_, ignored);
  }

  fs::path resources() const { return root_ / "resources"; }
  fs::path executable() const { return resources() / "zelvor-service.exe"; }
  // The store folder sits in the install root, next to resources and not inside it.
  fs::path store_folder() const { return root_ / ".zelvor-service-v3"; }

  // Writes the four files and an integrity list that matches them.
  void set_files(std::string core, std::string country, std::string geosite, std::string geoip) {
    // The core executable lives in the install root, and the three data files live in resources.
    write_file(root_ / "zelvor-mihomo.exe", core);
    write_file(resources() / "Country.mmdb", country);
    write_file(resources() / "geosite.dat", geosite);
    write_file(resources() / "geoip.dat", geoip);
    // The digests go in the order the integrity list expects: core, Country, geosite, geoip.
    integrity_ = make_integrity_list(digest_of(core), digest_of(country), digest_of(geosite),
                                     digest_of(geoip));
  }

  std::shared_ptr<const ServiceStore> open_store() {
    auto store = open_private_store(executable().wstring(), integrity_);
    // A failed open is recorded here and then returned as null, so the caller's ASSERT stops the
    // test.
    EXPECT_TRUE(store);
    return store ? *store : nullptr;
  }

  std::vector<fs::path> generation_folders() const {
    // Lists everything in the store folder. An absent folder gives an empty list, the same as no
    // generations.
    std::vector<fs::path> found;
    if (!fs::exists(store_folder())) return found;
    for (const auto& entry : fs::directory_iterator(store_folder())) found.push_back(entry.path());
    return found;
  }

  fs::path root_;
  IntegrityList integrity_;
};

ManagedRuntimeSpec two_nodes() {
  using namespace managed_v3::policy::testing;
  // The second argument names the node "second", one of the two nodes.
  return spec_of({node(trojan("first")), node(vless("second"))}, "second");
}

TEST_F(InstallRoot, PreparesAGenerationAndRemovesItOnRelease) {
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(store_folder()));
  EXPECT_EQ(store->core_executable, (root_ / "zelvor-mihomo.exe").wstring());

  ScriptedRandom random;
  fs::path folder;
  {
    // The generation lives only inside this block, so its end releases the folder.
    auto generation = prepare_generation(*store, two_nodes(), 7, random);
    ASSERT_TRUE(generation) << static_cast<int>(generation.error());
    folder = generation->folder();
    // The suffix is the hex of the eight listed bytes. The secret starts at 0x18, which means 32
    // bytes were drawn before it: the eight listed ones and 0x00 to 0x17.
    EXPECT_EQ(folder.filename().wstring(), L"generation-7-0123456789abcdef");
    EXPECT_EQ(fs::path(generation->config_path()), folder / "managed.yaml");
    EXPECT_EQ(generation->core_executable(), store->core_executable);
    EXPECT_EQ(generation->spec(), two_nodes());
    // The second draw of the same source.
    EXPECT_EQ(generation->secret().substr(0, 8), "18191a1b");
    // 64 hex characters, so 32 drawn bytes.
    EXPECT_EQ(generation->secret().size(), 64u);
    EXPECT_NE(generation->controller_port(), 0);

    // The file must match a fresh render with the generation's own port and secret, byte for byte.
    const auto config = policy::render_core_config(two_nodes(), generation->controller_port(),
                                                   generation->secret());
    ASSERT_TRUE(config);
    EXPECT_EQ(read_file(folder / "managed.yaml"), *config);
    EXPECT_EQ(read_file(folder / "Country.mmdb"), "country bytes");
    EXPECT_EQ(read_file(folder / "geosite.dat"), "geosite bytes");
    EXPECT_EQ(read_file(folder / "geoip.dat"), "geoip bytes");
    // The core is not copied. Generations run it from the install root, as core_executable()
    // shows.
    EXPECT_FALSE(fs::exists(folder / "zelvor-mihomo.exe"));
    // A successful write leaves no temporary file behind.
    for (const char* pending : {"managed.pending", "Country.pending", "geoip.pending"}) {
      EXPECT_FALSE(fs::exists(folder / pending)) << pending;
    }
    // What the core leaves behind, and the temporary files of failed writes, go with the folder.
    for (const char* left : {"cache.db", "cache.db-shm", "cache.db-wal", "managed.pending",
                             "Country.pending", "geosite.pending", "geoip.pending"}) {
      // Files of every name the release is meant to delete are planted, to show it deletes them
      // along with the folder.
      write_file(folder / left, left);
    }
  }
  // Every planted file went, so the folder itself could be removed.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(generation_folders().empty());
}

TEST_F(InstallRoot, ReleaseKeepsAFolderWithAFileOfAnotherName) {
  auto store = open_store();
  ASSERT_TRUE(store);
  fs::path folder;
  {
    // This overload takes no random source.
    auto generation = prepare_generation(*store, two_nodes(), 1);
    ASSERT_TRUE(generation);
    folder = generation->folder();
    write_file(folder / "cache.db", "db");
    // A name outside the released list stays behind, and the folder with it.
    write_file(folder / "unexpected.txt", "x");
  }
  // The known names were still deleted, even though the folder stays.
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder / "cache.db"));
  EXPECT_FALSE(fs::exists(folder / "managed.yaml"));
  EXPECT_TRUE(fs::exists(folder / "unexpected.txt"));
}

TEST_F(InstallRoot, MovedGenerationReleasesOnce) {
  auto store = open_store();
  ASSERT_TRUE(store);
  auto generation = prepare_generation(*store, two_nodes(), 2);
  ASSERT_TRUE(generation);
  const fs::path folder = generation->folder();
  {
    // Moving the generation into owner makes owner's scope decide the release. The moved-from
    // generation, still alive until the test ends, does not release the folder a second time.
    GenerationDir owner = std::move(generation).value();
    EXPECT_TRUE(fs::exists(folder / "managed.yaml"));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallRoot, DigestMismatchOfTheCoreLeavesNoFolder) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The core changes after the store opened, so the mismatch is caught when the generation is
  // prepared.
  write_file(root_ / "zelvor-mihomo.exe", "core bytes, changed");
  auto generation = prepare_generation(*store, two_nodes(), 3);
  ASSERT_FALSE(generation);
  EXPECT_EQ(generation.error(), ErrorCode::ResourceMismatch);
  // The failed preparation leaves no folder behind.
  EXPECT_TRUE(generation_folders().empty());
}

TEST_F(InstallRoot, DataFileCapIsExactly32MiB) {
  // 33,554,432 bytes, exactly the cap.
  const std::string at_cap(33554432, 'd');
  set_files("core bytes", "country bytes", at_cap, "geoip bytes");
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    auto generation = prepare_generation(*store, two_nodes(), 4);
    ASSERT_TRUE(generation) << static_cast<int>(generation.error());
    EXPECT_EQ(fs::file_size(fs::path(generation->folder()) / "geosite.dat"), at_cap.size());
  }
  // One byte over the cap is a mismatch, like a wrong digest.
  set_files("core bytes", "country bytes", at_cap + "d", "geoip bytes");
  auto store = open_store();
  ASSERT_TRUE(store);
  auto generation = prepare_generation(*store, two_nodes(), 5);
  ASSERT_FALSE(generation);
  EXPECT_EQ(generation.error(), ErrorCode::ResourceMismatch);
  EXPECT_TRUE(generation_folders().empty());
}

TEST_F(InstallRoot, MissingDataFileIsUnsafeStorageAndLeavesNoFolder) {
  auto store = open_store();
  ASSERT_TRUE(store);
  fs::remove(resources() / "geoip.dat");
  auto generation = prepare_generation(*store, two_nodes(), 6);
  ASSERT_FALSE(generation);
  // A missing file is reported as unsafe storage, not as a mismatch.
  EXPECT_EQ(generation.error(), ErrorCode::UnsafeStorage);
  EXPECT_TRUE(generation_folders().empty());
}

TEST_F(InstallRoot, RandomFailureIsInternal) {
  auto store = open_store();
  ASSERT_TRUE(store);
  ScriptedRandom random;
  random.fail = true;
  auto generation = prepare_generation(*store, two_nodes(), 8, random);
  ASSERT_FALSE(generation);
  // A failed random source is reported as an internal error, and no folder is left.
  EXPECT_EQ(generation.error(), ErrorCode::Internal);
  EXPECT_TRUE(generation_folders().empty());
}

TEST_F(InstallRoot, BuiltInDigestsMatchTheStandInFiles) {
  // The build passes these paths in as host paths, which host_path turns into drive Z: paths.
  const fs::path stand_in = host_path(ZELVOR_STAND_IN_DATA_DIR);
  fs::copy_file(host_path(ZELVOR_STAND_IN_CORE), root_ / "zelvor-mihomo.exe",
                fs::copy_options::overwrite_existing);
  for (const char* name : {"Country.mmdb", "geosite.dat", "geoip.dat"}) {
    fs::copy_file(stand_in / name, resources() / name, fs::copy_options::overwrite_existing);
  }
  // The integrity list built into the program must match the files the build supplies.
  auto store = open_private_store(executable().wstring(), builtin_integrity_list());
  ASSERT_TRUE(store);
  // open_private_store's result holds a shared pointer, so it is dereferenced twice.
  auto generation = prepare_generation(**store, two_nodes(), 9);
  ASSERT_TRUE(generation) << static_cast<int>(generation.error());
  EXPECT_EQ(read_file(fs::path(generation->folder()) / "Country.mmdb"),
            read_file(stand_in / "Country.mmdb"));
}

TEST_F(InstallRoot, ServiceExecutableInADriveRootHasNoInstallRoot) {
  // The executable's folder is a drive root, which has no parent to serve as the install root.
  auto store = open_private_store(L"C:\\zelvor-service.exe", integrity_);
  EXPECT_FALSE(store);
}

TEST_F(InstallRoot, StoreFolderThatIsAFileIsRefused) {
  // A file where the store folder belongs is refused, not replaced.
  write_file(store_folder(), "not a folder");
  auto store = open_private_store(executable().wstring(), integrity_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), ErrorCode::UnsafeStorage);
}

TEST_F(InstallRoot, WriteAtomicallyNeverReplaces) {
  const fs::path folder = root_ / "atomic";
  ASSERT_TRUE(create_private_dir(folder.wstring()));
  const fs::path destination = folder / "managed.yaml";

  {
    auto written = write_atomically(destination.wstring(), "first");
    ASSERT_TRUE(written);
    // The result holds the destination, and it is not empty.
    EXPECT_FALSE(written->empty());
    EXPECT_EQ(read_file(destination), "first");
    // The temporary name is gone once the content has reached the destination.
    EXPECT_FALSE(fs::exists(folder / "managed.pending"));
  }

  // An existing destination stays, though no handle holds it any more; the new temporary file is
  // left behind.
  auto again = write_atomically(destination.wstring(), "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorCode::UnsafeStorage);
  EXPECT_EQ(read_file(destination), "first");
  EXPECT_EQ(read_file(folder / "managed.pending"), "second");

  // An existing temporary file refuses the write and both files stay as they were.
  const fs::path other = folder / "geoip.dat";
  // A stale temporary file for another destination blocks that write before anything is created.
  write_file(folder / "geoip.pending", "stale");
  auto blocked = write_atomically(other.wstring(), "fresh");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), ErrorCode::UnsafeStorage);
  EXPECT_EQ(read_file(folder / "geoip.pending"), "stale");
  // The destination was never created.
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(InstallRoot, ReadVerifiedChecksDigestSizeAndLinks) {
  const fs::path file = resources() / "geoip.dat";
  const std::string digest = digest_of("geoip bytes");
  // The cap of 100 bytes is above the 11-byte content, so this read passes.
  auto read = read_verified(file.wstring(), digest, 100);
  ASSERT_TRUE(read);
  // The bytes read and checked are the ones returned, so the caller uses exactly what was
  // verified.
  EXPECT_EQ(bytes_text(read->bytes), "geoip bytes");
  EXPECT_FALSE(read->held.empty());

  auto wrong = read_verified(file.wstring(), digest_of("other"), 100);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorCode::ResourceMismatch);

  // The cap of 10 is one byte under the 11-byte file, which is reported as a mismatch.
  auto capped = read_verified(file.wstring(), digest, 10);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), ErrorCode::ResourceMismatch);

  // The same digest in uppercase is refused, because digest text must be lowercase.
  auto upper = read_verified(
      file.wstring(),
      [&] {
        std::string d = digest;
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
      }(),
      100);
  EXPECT_FALSE(upper);

  {
    // Another program reading the file at the same time does not stop the read.
    common::win::UniqueHandle reader(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader.valid());
    EXPECT_TRUE(read_verified(file.wstring(), digest, 100));
  }

  // A second hard link to the file makes it unsafe, even though its content still matches.
  ASSERT_TRUE(::CreateHardLinkW((resources() / "second-link.dat").c_str(), file.c_str(), nullptr));
  auto linked = read_verified(file.wstring(), digest, 100);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), ErrorCode::UnsafeStorage);
}

TEST_F(InstallRoot, CreatePrivateDirTakesAnExistingFolder) {
  const fs::path folder = root_ / "existing";
  fs::create_directories(folder);
  // A folder that already exists is accepted, and a second call on it succeeds too.
  EXPECT_TRUE(create_private_dir(folder.wstring()));
  EXPECT_TRUE(create_private_dir(folder.wstring()));
  // A missing parent is not created, so the nested path fails.
  EXPECT_FALSE(create_private_dir((root_ / "missing" / "nested").wstring()));
}

// The lifecycle log on its real file.
class LifecycleLogFile : public InstallRoot {
 protected:
  // The log is found from the executable's install root, under service-logs.
  fs::path log_path() const { return root_ / "service-logs" / "lifecycle-v3.log"; }
};

TEST_F(LifecycleLogFile, CreatesTheLogAndAppendsAcrossOpens) {
  {
    auto log = open_lifecycle_log(executable().wstring());
    // Containment is set on each open, because the second open starts with a new log object.
    ASSERT_TRUE(log) << log.error().to_string();
    (*log)->set_containment("service_job");
    (*log)->append(0, 0, "stopped", std::nullopt);
  }
  {
    auto log = open_lifecycle_log(executable().wstring());
    ASSERT_TRUE(log);
    (*log)->set_containment("service_job");
    (*log)->append(3, 4, "failed", "core_failed");
  }
  const std::string content = read_file(log_path());
  const auto first_end = content.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string prefix = "{\"schema\":1,\"timestamp_secs\":";
  ASSERT_EQ(content.rfind(prefix, 0), 0u) << content;
  // A time of writing after 2020 and before 2100.
  const std::uint64_t seconds = std::stoull(content.substr(prefix.size()));
  EXPECT_GT(seconds, 1577836800u);
  EXPECT_LT(seconds, 4102444800u);
  EXPECT_NE(content.find("\"generation\":0,\"intent_epoch\":0,\"lifecycle\":\"stopped\","
                         "\"error\":null,\"containment\":\"service_job\"}\n"),
            std::string::npos);
  EXPECT_NE(content.find("\"generation\":3,\"intent_epoch\":4,\"lifecycle\":\"failed\","
                         "\"error\":\"core_failed\",\"containment\":\"service_job\"}\n"),
            std::string::npos);
  // Exactly two lines: the second open appended to the first record and did not replace it.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

TEST_F(LifecycleLogFile, EmptiesALogLargerThan256KiB) {
  // The log folder is made here so the oversized log can be written before the first open.
  fs::create_directories(log_path().parent_path());
  write_file(log_path(), std::string(262144, 'x'));
  auto log = open_lifecycle_log(executable().wstring());
  ASSERT_TRUE(log);
  (*log)->append(1, 1, "preparing", std::nullopt);
  // A file exactly at 262,144 bytes is appended to, and the first append leaves it over the limit.
  EXPECT_EQ(read_file(log_path()).substr(0, 262144), std::string(262144, 'x'));
  (*log)->append(1, 1, "ready", std::nullopt);
  const std::string content = read_file(log_path());
  // The second append finds the file over the limit and empties it, leaving only its record.
  EXPECT_EQ(content.rfind("{\"schema\":1,", 0), 0u);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(LifecycleLogFile, RefusesAFolderOrAHardLinkedFile) {
  // A folder at the log's path is refused.
  fs::create_directories(log_path());
  EXPECT_FALSE(open_lifecycle_log(executable().wstring()));
  fs::remove(log_path());
  write_file(log_path(), "");
  ASSERT_TRUE(::CreateHardLinkW((root_ / "service-logs" / "other.log").c_str(), log_path().c_str(),
                                nullptr));
  // A log file with a second hard link is refused too.
  EXPECT_FALSE(open_lifecycle_log(executable().wstring()));
}

// While the service holds the log, others may read it but neither write nor delete it.
TEST_F(LifecycleLogFile, OthersMayOnlyReadTheLogWhileTheServiceHoldsIt) {
  auto log = open_lifecycle_log(executable().wstring());
  ASSERT_TRUE(log);
  (*log)->append(1, 1, "ready", std::nullopt);
  // Opens with every share flag, so any refusal comes from the share mode of the handle the
  // service holds.
  const auto open_with = [&](DWORD access) {
    return common::win::UniqueHandle(::CreateFileW(
        log_path().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  EXPECT_TRUE(open_with(GENERIC_READ).valid());
  // Write access and delete access are both refused with a sharing violation while the log is
  // held.
  EXPECT_FALSE(open_with(GENERIC_WRITE).valid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(open_with(DELETE).valid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The service's handle still lets others read the record it wrote.
  EXPECT_NE(read_file(log_path()).find("\"lifecycle\":\"ready\""), std::string::npos);
}

TEST_F(LifecycleLogFile, ExecutableInADriveRootHasNoInstallRoot) {
  // With the executable in a drive root there is no install root, so there is no log path either.
  EXPECT_FALSE(open_lifecycle_log(L"C:\\zelvor-service.exe"));
}

}  // namespace
