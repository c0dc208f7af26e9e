/*
 * Checks that ProxyLog writes one JSON line per record to its file and gives the same line to the
 * console callback, leaves out certain fields, and keeps going when the file cannot be written.
 */
#include "cloud/proxy_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.hpp"

namespace morvat::cloud {
namespace {

TEST(ProxyLog, OneLinePerRecordWithoutSecretFieldsInCallOrder) {
  test::LogCapture c;
  // Building the log touches nothing on disk; the folder appears with the first write.
  EXPECT_FALSE(std::filesystem::exists(c.dir / "data"));
  c.log.write("SESSION_CREATED", {{"path", "auth/login"}, {"session_created", true}, {"token", "t0k"}});
  // Names are matched whole and by case, so Password, access_token and body_length stay.
  c.log.write("X", {{"z", 1}, {"password", "p"}, {"payload", 1}, {"secret", 1}, {"body", 1},
                    {"Password", "shown"}, {"access_token", "shown"}, {"body_length", 3},
                    {"message", "余额不足"}});
  c.log.write("EMPTY");
  EXPECT_EQ(c.dir.read("data/commercial-proxy.log"),
            "[commercial-proxy] {\"event\": \"SESSION_CREATED\", \"path\": \"auth/login\", "
            "\"session_created\": true}\n"
            "[commercial-proxy] {\"event\": \"X\", \"z\": 1, \"Password\": \"shown\", "
            "\"access_token\": \"shown\", \"body_length\": 3, \"message\": \"余额不足\"}\n"
            "[commercial-proxy] {\"event\": \"EMPTY\"}\n");
  EXPECT_EQ(c.lines.size(), 3u);  // the console sees the same lines
}

TEST(ProxyLog, AnUnwritableFileLosesTheRecordQuietly) {
  test::LogCapture c;
  // A plain file takes the folder's name, so the log file cannot be created. write must not throw,
  // and the console still gets its line.
  c.dir.write("data", "a file where the folder should be");
  c.log.write("EVENT", {{"path", "x"}});
  EXPECT_EQ(c.lines.size(), 1u);
}

}  // namespace
}  // namespace morvat::cloud
