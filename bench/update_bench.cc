// The self-update's memory and availability figures (docs/performance.md), on this machine only:
//   update_bench   stages 2,000 files of 4 KB and a 30 MB `main` from a loopback fake and reports
//                  the peak memory growth; applies a 200 MB, 2,000-file front end while four
//                  clients keep asking for its files and reports failed requests; lists 50 such
//                  backups and reports the time.
// The fake release runs in a child process, so its memory is not counted.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/client.hpp"
#include "update/backups.hpp"
#include "update/staging.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace morvat;

namespace {

// Both the release and the installed front end of the second part are built from this count, so
// the two sides have the same static paths: 20 directories, f0 to f19, of 100 files.
constexpr int kFiles = 2000;
// The signature is base64 text made over the exact bytes of manifest. Changing manifest after
// make_release has signed it breaks the pair.
struct Release {
  std::map<std::string, std::string> files;
  std::string manifest;
  std::string signature;
};

// Builds the whole release in memory: VERSION, main and the static files, 2,002 entries in all,
// then a manifest with the size and SHA-256 of each, signed with key. The caller needs the public
// half of the same key to check it.
Release make_release(std::size_t static_file_size, std::size_t main_size, EVP_PKEY* key) {
  Release r;
  r.files["VERSION"] = "9.0.0\n";
  r.files["main"] = std::string(main_size, 'm');
  for (int i = 0; i < kFiles; ++i) {
    // File 1234 becomes static/f12/1234.js, filled with 'm', since 1234 % 26 is 12.
    r.files["static/f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".js"] =
        std::string(static_file_size, static_cast<char>('a' + i % 26));
  }
  // The list is taken from files, which holds neither the manifest nor its signature, so the
  // manifest does not list itself.
  Json list = Json::array();
  for (const auto& [path, content] : r.files) {
    list.push_back({{"path", path}, {"size", content.size()}, {"sha256", crypto::sha256_hex(content)}});
  }
  // Dumped once and kept: the string that is signed below is also the one served.
  r.manifest = json::dump_compact(Json{{"format", 1}, {"version", "9.0.0"}, {"files", list}});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the one-shot EVP_DigestSign
  // instead of update calls.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  std::string sig(64, '\0');
  // Goes in as the buffer's capacity and comes back as the length written; an Ed25519 signature is
  // 64 bytes.
  std::size_t n = 64;
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(r.manifest.data()), r.manifest.size());
  r.signature = base64::encode(sig);
  return r;
}

// Serves the release as GitHub's tree listing and raw files in a child process; returns its
// pid and port.
std::pair<pid_t, int> serve(const Release& release) {
  // The child learns its port on binding, after the fork, so the number has to come back through a
  // pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  // The fork gives the child its own view of release, so the caller may pass a temporary and let
  // it go when serve returns.
  const pid_t pid = ::fork();
  if (pid == 0) {
    httplib::Server server;
    server.set_tcp_nodelay(true);  // small replies go out at once
    server.Get("/repos/morvat-ai/Quillmere/git/trees/main", [&](const httplib::Request&, httplib::Response& res) {
      Json tree = Json::array();
      for (const auto& [path, content] : release.files) tree.push_back({{"path", path}, {"type", "blob"}});
      res.set_content(json::dump_compact(Json{{"tree", tree}}), "application/json");
    });
    // The captured group is the path below main/, such as static/f7/700.js, and is looked up as it
    // stands among the release's files.
    server.Get("/morvat-ai/Quillmere/main/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.matches[1];
      // Points into release, which stays in place while the child serves, so the content provider
      // below can keep the pointer after this handler returns. Null means no such file.
      const std::string* body = nullptr;
      if (path == "release-manifest.json") body = &release.manifest;
      if (path == "release-manifest.sig") body = &release.signature;
      if (auto it = release.files.find(path); it != release.files.end()) body = &it->second;
      if (body == nullptr) {
        res.status = 404;
        return;
      }
      // The limit is 1 MiB. In the first part just the 30 MB main goes past it; in the second,
      // files of 102,400 bytes are still sent whole.
      if (body->size() < (1u << 20)) {
        res.set_content(*body, "application/octet-stream");  // one write: no Nagle wait
        return;
      }
      // Large files are written in pieces straight from the prepared content.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Hands over at most 64 KiB a call; the server calls again with a
                                 // higher offset until the full size is sent, 480 calls for a main
                                 // of 30 MiB.
                                 sink.write(body->data() + offset, std::min<size_t>(length, 64 << 10));
                                 return true;
                               });
    });
    // Binding comes before the write to the pipe, so the parent never gets a port that is not yet
    // taken.
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)::write(pipe_fds[1], &port, sizeof port);
    // Blocks for the rest of the child's life; main ends it with SIGTERM.
    server.listen_after_bind();
    ::_exit(0);
  }
  // The read below blocks until the child has bound its port, which keeps the parent from asking
  // too early.
  int port = 0;
  (void)::read(pipe_fds[0], &port, sizeof port);
  return {pid, port};
}

// Scheduling does nothing, so the benchmark process lives on after the update to report and to
// list the backups.
struct NoRestart : platform::Restarter {
  void schedule(platform::RestartPlan) override {}
};

}  // namespace

// Runs the three measurements in order. The third needs the backup left by the second, and the key
// pair made here signs both releases.
int main() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  std::string raw(32, '\0');
  std::size_t raw_len = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &raw_len);
  const std::string public_hex = crypto::to_hex(raw);
  // The process id keeps the directories of simultaneous runs apart.
  const fs::path work = fs::temp_directory_path() / ("morvat-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // 1. Staging: 2,000 files of 4 KB and a 30 MB main.
  {
    const auto [pid, port] = serve(make_release(4096, 30u << 20, key.get()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ReleaseListingCache cache;
    update::StagingContext ctx{
        update::SourceAccess{std::make_shared<http::Client>(), false,
                             [] { return 0.0; }, std::make_shared<update::RequestStop>()},
        app::release_sources(Upstreams::pointed_at(origin)),
        &cache,
        work / "program",
        update::parse_update_keys({public_hex}),
        "1.0.0",
        false};
    fs::create_directories(work / "program");
    // Comes after the release was built and handed to the child, so that building it does not
    // count towards the peak. VmHWM read afterwards, less the VmRSS read next, is the growth
    // during staging.
    bench::reset_peak_rss();
    const long before = bench::proc_status_kib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    const auto lists = update::stage_update_from_source(ctx, "github", work / "staging");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = bench::proc_status_kib("VmHWM");
    std::printf("staging %zu files (%d x 4 KB + 30 MB main): %.2f s, peak memory growth %.1f MB\n",
                lists.files.size(), kFiles, seconds, (peak - before) / 1024.0);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(work / "staging");
  }

  // 2. Applying a 200 MB front end of 2,000 files while clients read it.
  {
    // 2,000 files of 102,400 bytes make 204.8 MB; main is just 1 KB here, because the front end is
    // what counts.
    const auto [pid, port] = serve(make_release(100 * 1024, 1024, key.get()));
    const fs::path program = work / "app";
    fs::create_directories(program / "static");
    for (int i = 0; i < kFiles; ++i) {
      // The same path scheme as in make_release, so the update replaces files that the readers are
      // asking for.
      const fs::path f = program / "static" / fmt::format("f{}", i / 100) / fmt::format("{}.js", i);
      fs::create_directories(f.parent_path());
      std::ofstream(f) << std::string(100 * 1024, 'o');
    }
    app::AppConfig config;
    config.base_dir = program;
    config.user_data_dir = work / "user";
    config.upstreams = Upstreams::pointed_at("http://127.0.0.1:" + std::to_string(port));
    config.address = "127.0.0.1";
    // Zero lets the system choose a free port; the real one is asked for after start.
    config.port = 0;
    // The fake release is served over plain HTTP on loopback.
    config.update.https_only = false;
    config.update.public_keys = {public_hex};
    config.update.restarter = std::make_shared<NoRestart>();
    auto application = app::assemble_app(std::move(config));
    application->start();
    const std::string base = "http://127.0.0.1:" + std::to_string(application->port()) + "/static/f7/";
    std::atomic<bool> done{false};
    std::atomic<long> asked{0}, failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        http::Client client;
        // The four threads start at 0 to 3 and step by 4, so they ask for different files at
        // first: thread 1 reads 701, 705 up to 797, then 701 again. The numbers stay within 700 to
        // 799, which all lie in f7.
        for (int i = t; !done; i += 4) {
          try {
            const auto r = client.get(base + std::to_string(700 + i % 100) + ".js");
            // A wrong status and a thrown connection error both count as one failed read, and
            // either way the read counts as asked.
            if (r.status != 200) ++failed;
          } catch (const std::exception&) {
            ++failed;
          }
          ++asked;
        }
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    http::Client client;
    // The reply ends the timed span, and done is set just after it, so the readers run for the
    // whole of the request.
    const auto r = client.request(http::RequestOptions::post_json(
        "http://127.0.0.1:" + std::to_string(application->port()) + "/api/update-from-github",
        Json::object()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    for (auto& t : readers) t.join();
    std::printf("applying a 200 MB, %d-file front end: status %d in %.2f s; %ld reads during it, %ld failed\n",
                kFiles, r.status, seconds, asked.load(), failed.load());
    application->stop();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    // 3. Listing 50 such backups (hard links to the one the update made).
    const fs::path backups = work / "user" / "data" / "update_backups";
    // Relies on the update above having left its backup in this directory.
    const fs::path first = fs::directory_iterator(backups)->path();
    for (int b = 0; b < 49; ++b) {
      // For b = 10 the name is 20260102-00000-10. The last number differs in every copy, so no two
      // share a directory.
      const fs::path copy = backups / fmt::format("2026010{}-0000{}-{}", b % 9 + 1, b % 10, b);
      for (const auto& e : fs::recursive_directory_iterator(first)) {
        const fs::path target = copy / fs::relative(e.path(), first);
        if (e.is_directory()) {
          fs::create_directories(target);
        } else {
          // A file at the top of the backup may be visited before any directory has been made
          // under copy.
          fs::create_directories(target.parent_path());
          // Links share the data, so 49 more backups need no further 200 MB each. They must be on
          // the same file system, as they are inside backups.
          fs::create_hard_link(e.path(), target);
        }
      }
    }
    const auto l0 = std::chrono::steady_clock::now();
    const Json list = update::list_update_backups(work / "user" / "data");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l0).count();
    std::printf("listing %zu backups of %lld files each: %.1f ms\n", list.size(),
                list[0]["file_count"].get<long long>(), ms);
  }
  fs::remove_all(work);
  return 0;
}
