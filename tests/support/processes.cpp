#include "support/processes.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/eventually.hpp"

namespace morvat::test {

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return process_gone(pid); }, limit);
}

int read_pid_file(const std::filesystem::path& file) {
  std::string text;
  const bool whole = eventually([&] {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == '\n';
  });
  return whole ? std::atoi(text.c_str()) : 0;
}

}  // namespace morvat::test
