// Hot helper functions: content fingerprints of many large files, and the chat and prompt
// readers on 20,000-character inputs (they must stay linear and never recurse per character).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Helpers
#include <benchmark/benchmark.h>


#include <filesystem>
#include <fstream>
#include <string>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "helpers/chat_stream.hpp"
#include "helpers/prompt_lookups.hpp"
#include "helpers/provider_answers.hpp"
#include "helpers/upload_names.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;

// Counted in bytes, as the builders compare it with size(); a Chinese character takes three of
// them in UTF-8. The builders append whole pieces, so they may end slightly above it.
constexpr std::size_t kLongInput = 20000;

// A folder of `count` files of `size` bytes, removed when the benchmark ends.
class FileSet {
 public:
  // The random suffix keeps runs at the same time apart. The size must be at least 1, because the
  // first byte is overwritten for each file.
  FileSet(std::size_t count, std::size_t size)
      : dir_(fs::temp_directory_path() / ("helpers_bench_" + morvat::ids::random_hex(6))) {
    fs::create_directories(dir_);
    std::string block(size, '\0');
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < count; ++i) {
      // Gives neighbouring files different contents. The byte wraps after 256 files, so f0 and
      // f256 hold the same bytes and differ in name only.
      block[0] = static_cast<char>(i);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything reads it.
      std::ofstream(dir_ / ("f" + std::to_string(i) + ".png"), std::ios::binary) << block;
      names_.push_back("f" + std::to_string(i) + ".png");
    }
  }
  ~FileSet() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  fs::path dir_;
  std::vector<std::string> names_;
};

void Helpers_FileFingerprints(benchmark::State& state) {
  FileSet files(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    for (const auto& name : files.names()) {
      benchmark::DoNotOptimize(morvat::helpers::img2img_assets_file_fingerprint("output", name, files.dir() / name));
    }
  }
  // Counts the full size of the files, however much of each one the fingerprint reads.
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
// 1000 files of 2,097,152 bytes, so the temporary folder needs about 2 GB free.
BENCHMARK(Helpers_FileFingerprints)->Args({1000, 2 << 20})->Unit(benchmark::kMillisecond)->Iterations(1);

// Inputs that make naive backtracking quadratic: long white-space runs, many separators, many
// fence openings without a close, many headings without the wanted title.
std::string spaces_then_text() { return "猫" + std::string(kLongInput, ' ') + "x的海报"; }

// One command character, 6,666 spaces, then 6,667 more command characters (20,001 bytes) before
// the real subjects, which stand at the very end.
std::string many_commands() { return std::string("画") + std::string(kLongInput / 3, ' ') + [] {
  std::string s;
  while (s.size() < kLongInput) s += "画";
  return s;
}() + "猫和狗的海报"; }

// Each piece is 8 bytes, so 2,500 subject and separator pairs come before the last subject.
std::string many_subjects() {
  std::string s;
  while (s.size() < kLongInput) s += "猫 和 ";
  return s + "狗的海报";
}

// The wanted heading comes first and its body is full of fences. Each follows an "x", so none of
// them starts a line.
std::string open_fences() {
  std::string s = "### 正向提示词\n";
  while (s.size() < kLongInput) s += "x```\n";
  return s;
}

// The wanted title comes last, so a reader has to pass every other heading, each with a body of
// white space, to reach it.
std::string many_headings() {
  std::string s;
  while (s.size() < kLongInput) s += "### 其他\n   \n";
  return s + "### 正向提示词\nbody";
}

void Helpers_ChatSplit(benchmark::State& state) {
  // Argument 0 is the run of spaces, 1 the many subjects and 2 the many commands.
  const Json prompt(state.range(0) == 0 ? spaces_then_text() : state.range(0) == 1 ? many_subjects() : many_commands());
  for (auto _ : state) benchmark::DoNotOptimize(morvat::helpers::chat_split_parallel_prompts(prompt, 2));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(prompt.get_ref<const std::string&>().size()));
}
BENCHMARK(Helpers_ChatSplit)->Arg(0)->Arg(1)->Arg(2);

void Helpers_PromptSection(benchmark::State& state) {
  // Argument 0 puts the wanted title at the start, before the fences; 1 puts it at the end, after
  // the other headings.
  const std::string block = state.range(0) == 0 ? open_fences() : many_headings();
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvat::helpers::extract_prompt_template_section(block, "正向提示词"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(Helpers_PromptSection)->Arg(0)->Arg(1);

void Helpers_TaskIdFromText(benchmark::State& state) {
  // 2,000 repeats of the words with spaces but no colon; the one complete "task_id: abc-1" follows
  // them.
  std::string text;
  while (text.size() < kLongInput) text += "task id   ";
  text += "task_id: abc-1";
  for (auto _ : state) benchmark::DoNotOptimize(morvat::helpers::extract_task_id_from_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(Helpers_TaskIdFromText);

void Helpers_DisplayTitle(benchmark::State& state) {
  // Mixes spaces, a newline and a tab between the words, so white space turns up all through the
  // text and not in one run.
  std::string text;
  while (text.size() < kLongInput) text += "沙发 \n\t 设计 ";
  for (auto _ : state) benchmark::DoNotOptimize(morvat::helpers::display_title(text));
}
BENCHMARK(Helpers_DisplayTitle);

}  // namespace
