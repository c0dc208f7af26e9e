// Task outputs copied into the results folder, and local media URLs resolved for uploads.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/error.hpp"
#include "runninghub/outputs.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short limits make a stalled transfer fail within seconds instead of hanging the test run.
const http::Timeouts kQuick{.connect = 2s, .read = 5s, .write = 5s};

// Lists the results folder. With the error code passed in, a folder that does not exist yet gives
// an empty list instead of an exception, which the failure test relies on.
std::vector<fs::path> stored(const test::Fixture& f) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(f.locations().output_output_dir, ec)) out.push_back(e.path());
  return out;
}

// Maps a local URL to its file: "/assets/output/MV-1.png" is read from
// user/assets/output/MV-1.png. The URL must start with that prefix, since it is cut off by length.
std::string stored_bytes(const test::Fixture& f, const std::string& local_url) {
  return f.dir.read(fs::path("user/assets/output") / local_url.substr(std::string("/assets/output/").size()));
}

TEST(RunningHubOutputs, StoresUnderTheRemoteExtensionElseTheType) {
  test::Fixture f;
  f.fake.get("/video", [](const httplib::Request&, httplib::Response& res) { res.set_content("MP4", "video/mp4"); });
  // The body is set without a content type, so neither the path nor the type offers an extension
  // and ".png" is expected.
  f.fake.get("/plain", [](const httplib::Request&, httplib::Response& res) { res.body = "RAW"; });
  f.fake.get("/moved.WEBP", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final.jpg"); });
  f.fake.get("/final.jpg", [](const httplib::Request&, httplib::Response& res) { res.set_content("JPG", "image/jpeg"); });
  const Context ctx = f.ctx();

  // The third row shows that the requested URL names the extension, not the redirect's target:
  // "/moved.WEBP?x=1" is stored as ".webp", lower-cased and without the query, though the bytes
  // come from /final.jpg.
  const struct {
    const char* path;
    const char* ext;
    const char* bytes;
  } cases[] = {{"/video", ".mp4", "MP4"}, {"/plain", ".png", "RAW"}, {"/moved.WEBP?x=1", ".webp", "JPG"}};
  for (const auto& c : cases) {
    const std::string local = runninghub_store_remote_output(ctx, f.fake.url(c.path), kQuick);
    // ASSERT, because stored_bytes below cuts this prefix off blindly.
    ASSERT_TRUE(local.starts_with("/assets/output/MV-")) << local;
    EXPECT_TRUE(local.ends_with(c.ext)) << local;
    EXPECT_EQ(stored_bytes(f, local), c.bytes);
  }
  EXPECT_EQ(stored(f).size(), 3u);
  // The recorded requests include the one that follows the redirect; it may not carry an
  // Authorization header either.
  for (const auto& r : f.fake.requests()) EXPECT_FALSE(r.has_header("authorization")) << r.path;
}

TEST(RunningHubOutputs, FailuresLeaveNoFile) {
  test::Fixture f;
  // 64 bytes, to go over the cap of 10 passed below.
  f.fake.get("/big.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(64, 'x'), "image/png"); });
  const Context ctx = f.ctx();
  // Not remote: handed back untouched, nothing asked.
  for (const char* same : {"", "/assets/output/a.png", "ftp://h/x.png"}) {
    EXPECT_EQ(runninghub_store_remote_output(ctx, same, kQuick), same);
  }
  EXPECT_EQ(f.fake.request_count(), 0u);
  // A failed answer keeps the remote URL.
  const std::string missing = f.fake.url("/missing.png");
  // No route is registered for this path, so the fake server answers with an error status; the
  // caller gets the remote URL back and no exception.
  EXPECT_EQ(runninghub_store_remote_output(ctx, missing, kQuick), missing);
  // Over the cap, and a link-local address: thrown to the caller.
  EXPECT_THROW(runninghub_store_remote_output(ctx, f.fake.url("/big.png"), kQuick, 10), http::Error);
  try {
    runninghub_store_remote_output(ctx, "http://169.254.169.254/latest.png", kQuick);
    ADD_FAILURE() << "link-local fetched";
  } catch (const http::ClientError& e) {
    // The kind tells a refusal by the client from an ordinary connection failure, which would also
    // throw.
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Blocked);
  }
  // Checked after all the cases, so a partial file left by the oversized download would be found
  // too.
  EXPECT_TRUE(stored(f).empty());
}

TEST(RunningHubOutputs, ParallelStoresEachGetTheirOwnFile) {
  test::Fixture f;
  f.fake.get("/o.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  const Context ctx = f.ctx();
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<std::string> urls(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The index is captured by value because the loop variable moves on; the rest is shared by
    // reference, including one Context for all the threads.
    threads.emplace_back([&, i] { urls[i] = runninghub_store_remote_output(ctx, f.fake.url("/o.png"), kQuick); });
  }
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  // Twenty distinct names rule out two calls sharing one file; the count on disk then confirms
  // that each was written.
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 20u);
  EXPECT_EQ(stored(f).size(), 20u);
}

TEST(RunningHubOutputs, LocalAssetPaths) {
  test::Fixture f;
  // The name holds a space and a plus: "%20" must decode to the space while "+" stays a plus, as
  // in a path and unlike in form data.
  const fs::path in = f.dir.write("user/assets/input/a b+.png", "A");
  const fs::path zh = f.dir.write("user/assets/input/沙发.png", "Z");
  const fs::path out = f.dir.write("user/assets/output/o.png", "O");
  const fs::path lib = f.dir.write("user/assets/library/l.png", "L");
  // These two files really exist at the places the ".." rows lead to, one level and two levels
  // above the input folder, so an empty result there means a refusal and not just a file that was
  // not found.
  f.dir.write("user/secret.txt", "S");
  f.dir.write("user/assets/secret.txt", "S");
  // A link inside the input folder that leads out of it: the text of "/input/up/secret.txt" holds
  // no "..", so only resolving the link reveals where it ends.
  fs::create_directory_symlink(f.dir / "user", f.dir / "user/assets/input/up");
  const Locations& loc = f.locations();

  // "/input/" is a short form of "/assets/input/". Surrounding blanks and a query are dropped, but
  // "#x" is not, so that row finds nothing. Doubled slashes are tolerated, while the folder
  // itself, other roots and full http URLs give no path.
  const struct {
    const char* url;
    std::optional<fs::path> want;
  } cases[] = {
      {" /assets/input/a%20b+.png?v=1 ", in},
      {"/input/a%20b+.png", in},
      {"/assets/input/%E6%B2%99%E5%8F%91.png", zh},
      {"/assets/input//沙发.png", zh},
      {"/assets/output/o.png#x", std::nullopt},
      {"/assets/output/o.png", out},
      {"/assets/library/l.png", lib},
      {"/assets/input/../secret.txt", std::nullopt},
      {"/assets/input/%2e%2e/%2e%2e/secret.txt", std::nullopt},
      {"/assets/input/..\\..\\secret.txt", std::nullopt},
      {"/input/up/secret.txt", std::nullopt},
      {"/assets/input/", std::nullopt},
      {"/assets/input///", std::nullopt},
      {"/assets/input/missing.png", std::nullopt},
      {"/static/x.png", std::nullopt},
      {"http://h/assets/input/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = runninghub_local_asset_path(loc, c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url;
      // Compares the files and not the spelling of the paths, which may differ once links or
      // doubled slashes are resolved.
      EXPECT_TRUE(fs::equivalent(*got, *c.want)) << c.url;
    } else {
      // The streamed message is evaluated only when the check fails, that is, when got holds a
      // path, so the dereference is valid.
      EXPECT_FALSE(got) << c.url << " -> " << got->string();
    }
  }
}

}  // namespace
}  // namespace morvat::runninghub
