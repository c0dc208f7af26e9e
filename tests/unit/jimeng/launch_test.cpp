// Settings, executable, distribution choice, argument vector, paths, decoding, poll time and
// version of the Jimeng tool.
#include "jimeng/launch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace morvat::jimeng {
namespace {

using Vars = Environment::Variables;

// A Config on a temporary folder whose API/.env holds `env_file` and whose overlay holds `vars`.
struct ConfigOn {
  test::TempDir dir;
  std::unique_ptr<Config> config;
  ConfigOn(Environment::Variables vars, std::string_view env_file = "") {
    dir.write("user/API/.env", env_file);
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
  }
  std::string tool(const std::string& name) {
    const auto p = dir.write("bin/" + name, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST(JimengLaunch, WslSwitchReadsTheOverlayThenApiEnv) {
  struct Case {
    std::optional<std::string> env;
    std::string file;
    bool wsl;
  } cases[] = {
      {" Yes ", "", true}, {"wsl", "", true}, {"1", "", true},  {"2", "", false},     {"y", "", false},
      {"enabled", "", false}, {"false", "", false}, {std::nullopt, "", false},
      {"", "JIMENG_USE_WSL=1\n", true},        // empty in the environment counts as absent
      {"0", "JIMENG_USE_WSL=1\n", false},      // the environment wins
      {std::nullopt, "JIMENG_USE_WSL=on\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.file);
    Environment::Variables vars;
    if (c.env) vars["JIMENG_USE_WSL"] = *c.env;
    ConfigOn s(vars, c.file);
    EXPECT_EQ(jimeng_use_wsl(*s.config), c.wsl);
  }
}

TEST(JimengLaunch, ExecutableByModeSettingAndSearchPath) {
  ConfigOn found({});
  const std::string dreamina = found.tool("dreamina");
  const std::string path = (found.dir / "bin").string();
  // Direct mode: JIMENG_BIN, then DREAMINA_BIN, unchecked; blanks in JIMENG_BIN hide DREAMINA_BIN.
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"JIMENG_BIN", " /nowhere/tool "}}).config), "/nowhere/tool");
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"DREAMINA_BIN", "/x/dreamina"}}).config), "/x/dreamina");
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"JIMENG_BIN", "  "}, {"DREAMINA_BIN", "/x"}, {"PATH", path}}).config),
            dreamina);
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"PATH", "/nonexistent"}}).config), "");
  // WSL mode ignores both settings: the launcher on the PATH, else the bare name.
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"JIMENG_USE_WSL", "1"}, {"JIMENG_BIN", dreamina}, {"PATH", "/nonexistent"}}).config),
            "wsl.exe");
  const std::string wsl = found.tool("wsl");
  EXPECT_EQ(jimeng_cli_executable(*ConfigOn(Vars{{"JIMENG_USE_WSL", "1"}, {"PATH", path}}).config), wsl);
}

TEST(JimengLaunch, DistributionChoice) {
  const std::vector<std::string> listed{"Ubuntu-22.04", "Debian"};
  struct Case {
    std::string configured;
    std::vector<std::string> names;
    std::vector<std::string> args;
    bool notice;
  } cases[] = {
      {"Debian", listed, {"-d", "Debian"}, false},
      {"debian", listed, {"-d", "Ubuntu-22.04"}, true},
      {"Debian", {}, {"-d", "Debian"}, false},
      {"", {}, {}, false},
      {"", {"Ubuntu22.04", "Ubuntu"}, {"-d", "Ubuntu"}, false},
      {"Arch", {"Debian"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const DistroChoice d = choose_wsl_distribution(c.configured, c.names);
    EXPECT_EQ(d.args, c.args);
    EXPECT_EQ(!d.console_line.empty(), c.notice);
  }
  EXPECT_EQ(choose_wsl_distribution("debian", listed).console_line,
            "JIMENG_WSL_DISTRO=debian 不存在，已回退自动选择。可用发行版：['Ubuntu-22.04', 'Debian']");
  // wsl -l -q writes UTF-16LE with a default-distribution star; NULs between letters vanish.
  std::string utf16;
  for (char c : std::string("* Ubuntu\r\n\r\nDebian\r\n")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(parse_wsl_distributions(utf16), (std::vector<std::string>{"Ubuntu", "Debian"}));
}

TEST(JimengLaunch, CommandLineAndQuoting) {
  EXPECT_EQ(kWslPrelude.size(), 291u);
  EXPECT_EQ(kWslPrelude.back(), ' ');
  EXPECT_EQ(jimeng_command({"user_credit"}, "/bin/dreamina", false, {}),
            (std::vector<std::string>{"/bin/dreamina", "user_credit"}));
  const auto wsl = jimeng_command({"user_credit"}, "/w/wsl.exe", true, {"-d", "Ubuntu"});
  ASSERT_EQ(wsl.size(), 7u);
  EXPECT_EQ((std::vector<std::string>(wsl.begin(), wsl.begin() + 6)),
            (std::vector<std::string>{"/w/wsl.exe", "-d", "Ubuntu", "-e", "sh", "-lc"}));
  EXPECT_EQ(wsl[6], std::string(kWslPrelude) + "user_credit");
  EXPECT_EQ(jimeng_command({}, "wsl", true, {}), (std::vector<std::string>{"wsl", "-e", "sh", "-lc", std::string(kWslPrelude)}));
  EXPECT_EQ(jimeng_command({"a", "b c"}, "wsl", true, {}).back(), std::string(kWslPrelude) + "a 'b c'");

  struct Case {
    std::string in, out;
  } cases[] = {
      {"--ratio=16:9", "--ratio=16:9"},  {"a@b%c+d,e./f-g_h", "a@b%c+d,e./f-g_h"},
      {"--prompt=red sofa", "'--prompt=red sofa'"}, {"it's", "'it'\"'\"'s'"},
      {"", "''"}, {"$(id)", "'$(id)'"}, {"沙发", "'沙发'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(JimengLaunch, PathForms) {
  struct Case {
    std::string in, out;
  } to_wsl[] = {
      {"C:\\Users\\A\\out", "/mnt/c/Users/A/out"}, {"D:/", "/mnt/d/"}, {"C:", "C:"},
      {"folder\\file.png", "folder/file.png"}, {" C:\\x", " C:/x"}, {"", ""},
  },
    to_windows[] = {
        {"/mnt/c/Users/A/out.png", "C:\\Users\\A\\out.png"}, {"/mnt/c", "/mnt/c"},
        {"/home/u/x.png", "/home/u/x.png"}, {"  /mnt/d/x ", "D:\\x"},
    };
  for (const auto& c : to_wsl) EXPECT_EQ(windows_path_to_wsl(c.in), c.out) << c.in;
  for (const auto& c : to_windows) EXPECT_EQ(wsl_path_to_windows(c.in), c.out) << c.in;
  EXPECT_EQ(jimeng_cli_path_arg(*ConfigOn(Vars{{"JIMENG_USE_WSL", "yes"}}).config, "E:\\a b"), "/mnt/e/a b");
  EXPECT_EQ(jimeng_cli_path_arg(*ConfigOn(Vars{}).config, "E:\\a b"), "E:\\a b");
}

TEST(JimengLaunch, DecodingAndWarningRemoval) {
  std::string utf16;
  for (char16_t u : std::u16string(u"版本 1.4.2")) utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  EXPECT_EQ(decode_wsl_output(utf16 + "\xD8"), "版本 1.4.2");           // odd trailing byte dropped
  EXPECT_EQ(decode_wsl_output(std::string(201, 'a') + '\0'), std::string(201, 'a') + '\0');  // NUL too late
  EXPECT_EQ(decode_wsl_output("\xEF\xBB\xBFok\xFF"), "ok");              // BOM and bad byte dropped
  EXPECT_EQ(decode_wsl_output(""), "");

  const std::string warning = "wsl: 检测到 localhost 代理配置，但未镜像到 WSL。NAT 模式下的 WSL 不支持 localhost 代理。";
  EXPECT_EQ(jimeng_clean_wsl_stderr(" one \n" + warning + "\n\n  \nlocalhost and WSL only\r\nproxy here\n"),
            "one\nlocalhost and WSL only\nproxy here");
  EXPECT_EQ(jimeng_clean_wsl_stderr("WSL LOCALHOST nat"), "");

  // Direct mode: U+FFFD for bad bytes, the BOM kept, stderr not filtered; both trimmed.
  const auto direct = jimeng_decode_cli_output(" \xEF\xBB\xBFo\xFF\n", warning + "\n", false);
  EXPECT_EQ(direct.first, "\xEF\xBB\xBFo\xEF\xBF\xBD");
  EXPECT_EQ(direct.second, warning);
  const auto wsl = jimeng_decode_cli_output("\xEF\xBB\xBF{}\n", std::string(205, ' ') + std::string("x\0y\n", 4) + warning, true);
  EXPECT_EQ(wsl.first, "{}");
  EXPECT_EQ(wsl.second, "xy");
  EXPECT_EQ(decode_cli_line("  link \n", false, true), "link");
  EXPECT_EQ(decode_cli_line("link\n", false, false), "link\n");
}

TEST(JimengLaunch, PollSecondsAndVersion) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t seconds;
  } cases[] = {{"60", 60}, {" +60 ", 60}, {"0", 1}, {"-5", 1}, {"99999", 3600},
               {"99999999999999999999999", 3600}, {"abc", 900}, {"900.0", 900}, {"", 900},
               {"1_0", 900}, {std::nullopt, 900}};
  for (const auto& c : cases) {
    Environment::Variables vars;
    if (c.value) vars["JIMENG_POLL_SECONDS"] = *c.value;
    EXPECT_EQ(jimeng_poll_seconds(Environment(vars), 900), c.seconds) << c.value.value_or("<unset>");
  }
  // API/.env is not consulted (the overlay's copy is what counts).
  ConfigOn s({}, "");
  EXPECT_EQ(jimeng_poll_seconds(*s.config), 900);

  struct V {
    std::string text;
    std::optional<CliVersion> version;
    bool ok;
  } versions[] = {
      {"dreamina v1.4.2 (build)", CliVersion{1, 4, 2}, true}, {"1.10.0", CliVersion{1, 10, 0}, true},
      {"1.3.99", CliVersion{1, 3, 99}, false}, {"1.4", std::nullopt, false},
      {"2.0.0.1", CliVersion{2, 0, 0}, true}, {"1.4.1-beta", CliVersion{1, 4, 1}, false},
      {"١.٤.٢", std::nullopt, false},  // Arabic-Indic digits are no version
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.text);
    const auto parsed = jimeng_parse_version(v.text);
    EXPECT_EQ(parsed, v.version);
    if (parsed) {
      EXPECT_EQ(jimeng_version_ok(*parsed), v.ok);
    }
  }
  EXPECT_EQ(version_text({1, 4, 10}), "1.4.10");
}

}  // namespace
}  // namespace morvat::jimeng
