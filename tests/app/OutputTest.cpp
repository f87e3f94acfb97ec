#include "apps/zellive/Output.h"

#include <gtest/gtest.h>

#include "apps/zellive/LibraryLog.h"

namespace zellive::tool {
namespace {

using namespace std::chrono_literals;

constexpr const char* url = "rtmp://user:pass@host/app/secret-stream?token=42";

std::string contents(std::FILE* file) {
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

TEST(OutputTest, NeverShowsTheKeyAndKeepsLinesWhole) {
  for (const auto form : {Output::Form::Terminal, Output::Form::Lines, Output::Form::Json}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Output output(form, true, url, out, err);
    output.status({.state = "connected", .elapsed = 65s});
    output.note(std::string("publishing to ") + url);
    output.log(LogLevel::Information, std::string("Live: details of ") + url);
    output.error(205, "app/secret-stream?token=42 refused \xff \"quotes\"\nand a line");
    output.finish();
    const auto said = contents(out);
    const auto complained = contents(err);
    for (const char* secret : {"secret-stream", "token", "pass"}) {
      EXPECT_EQ((said + complained).find(secret), std::string::npos) << said << complained;
    }
    EXPECT_NE(complained.find("refused"), std::string::npos);
    if (form == Output::Form::Terminal) {
      const auto line = said.substr(0, said.find('\r'));
      const std::string clear = "\r\x1b[K";
      EXPECT_NE(line.find("00:01:05"), std::string::npos);
      EXPECT_EQ(said,
                line + clear + "publishing to " + maskedUrl(url) + "\n" + line + clear + line + clear + line + "\n");
    }
  }
}

TEST(LibraryLogTest, TellsWhyAConnectionFailedAndHoldsBackWhatIsNoNews) {
  std::FILE* err = std::tmpfile();
  auto log = std::make_shared<LibraryLog>(std::make_shared<Output>(Output::Form::Lines, false, url, err, err));
  log->receive(LogLevel::Warning, "Live: early warning");
  log->receive(LogLevel::Error, "Live: RTMP_Connect() failed");
  log->receive(LogLevel::Error, "Live: RTMP connect error -3 message host refused the connection");
  EXPECT_EQ(log->lastConnectError(), "host refused the connection");
  log->receive(LogLevel::Information, "Live: RTMP connect 1 , handshake 2");
  EXPECT_EQ(log->lastConnectError(), "");
  log->showWarnings();
  log->receive(LogLevel::Warning, "Live: late warning");
  EXPECT_EQ(contents(err), "zellive: error: host refused the connection\nzellive: warning: late warning\n");
}

}  // namespace
}  // namespace zellive::tool
