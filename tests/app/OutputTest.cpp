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
    output.trouble({"refused", std::string("refused: ") + url, std::string("refused: ") + url, 0, 1, 2, 5});
    output.error(205, "app/secret-stream?token=42 refused \xff \"quotes\"\nand a line \x1b[31m");
    output.finish();
    const auto said = contents(out);
    const auto complained = contents(err);
    for (const char* secret : {"secret-stream", "token", "pass"}) {
      EXPECT_EQ((said + complained).find(secret), std::string::npos) << said << complained;
    }
    EXPECT_NE(complained.find("\"quotes\" and a line  [31m\n"), std::string::npos) << complained;
    if (form == Output::Form::Terminal) {
      const auto line = said.substr(0, said.find('\r'));
      const std::string clear = "\r\x1b[K";
      EXPECT_EQ(line, "connected    00:01:05       - kbit/s     - fps  queued 0  dropped 0");
      EXPECT_EQ(said, line + clear + "publishing to " + maskedUrl(url) + "\n" + line + clear + line + clear + line +
                          clear + line + "\n");
    } else if (form == Output::Form::Json) {
      EXPECT_NE(said.find(R"({"type":"trouble","kind":"refused","message":"refused: )"), std::string::npos) << said;
      EXPECT_NE(said.find(R"(,"retry":1,"retries":2,"seconds":5})"), std::string::npos) << said;
    }
  }
}

TEST(LibraryLogTest, HandsOnWhatConcernsTheConnectionAndHoldsBackWhatIsNoNews) {
  std::FILE* err = std::tmpfile();
  std::string handedOn;
  auto log = std::make_shared<LibraryLog>(
      std::make_shared<Output>(Output::Form::Lines, false, url, err, err), [&](const SessionEvents::Event& event) {
        handedOn += std::to_string(static_cast<int>(event.kind)) + " " + std::to_string(event.code) + event.words + ";";
      });
  log->receive(LogLevel::Warning, "Live: early warning");
  log->receive(LogLevel::Error, "Live: RTMP_Connect() failed");
  log->receive(LogLevel::Error, "Live: librtmp: RTMP_Connect1, handshake failed.");
  log->receive(LogLevel::Error, "Live: send packet error: 0");
  log->receive(LogLevel::Error, "Live: RTMP connect error -3 message nobody there");
  log->receive(LogLevel::Information, "Live: RTMP connect error -10 message given up");
  log->receive(LogLevel::Information, "Live: no network, its return is waited for");
  log->receive(LogLevel::Information, "Live: net reachabilityChange 0");
  log->receive(LogLevel::Information, "Live: net reachabilityChange 2");
  EXPECT_EQ(handedOn, "2 -3nobody there;3 0;4 2;");
  for (int i = 0; i < 2; ++i) {
    log->receive(LogLevel::Error, "Live: no encoder");
    EXPECT_EQ(log->lastError(), "no encoder");
    log->receive(LogLevel::Error, "Live: no encoder");
    log->receive(LogLevel::Information, "Live: RTMP connect 1 , handshake 2");
    EXPECT_EQ(log->lastError(), "");
  }
  log->showWarnings();
  log->receive(LogLevel::Warning, "Live: late warning");
  EXPECT_EQ(contents(err), "zellive: error: no encoder\nzellive: error: no encoder\nzellive: warning: late warning\n");
}

TEST(LibraryLogTest, TellsOfDevicesEachTimeThatTheyFailOrAreBack) {
  for (const bool hasHardware : {true, false}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto log = std::make_shared<LibraryLog>(std::make_shared<Output>(Output::Form::Lines, false, url, out, err),
                                            [](const SessionEvents::Event&) {});
    if (!hasHardware) {
      log->ignoreHardware();
    }
    log->showWarnings();
    for (int i = 0; i < 2; ++i) {
      log->receive(LogLevel::Warning, "Live: the camera \"Desk\" cannot be used: busy; trying again");
      log->receive(LogLevel::Information, "Live: the camera \"Desk\" delivers pictures again");
    }
    log->receive(LogLevel::Warning, "Live: PipeWire has ended; it is tried each second");
    log->receive(LogLevel::Information, "Live: PipeWire is there again");
    log->receive(LogLevel::Warning, "Live: there is no microphone; there is no sound until one is plugged in");
    log->receive(LogLevel::Warning, "Live: the microphone \"Desk\" delivers sound again");
    log->receive(LogLevel::Warning, "Live: handleRouteChange reason is The reason for the change is unknown.");
    const std::string camera = "zellive: the camera \"Desk\" cannot be used: busy; trying again\n";
    const std::string back = "the camera \"Desk\" delivers pictures again\n";
    EXPECT_EQ(contents(err), camera + camera +
                                 (hasHardware ? "zellive: PipeWire has ended; it is tried each second\n" : "") +
                                 "zellive: there is no microphone; there is no sound until one is plugged in\n");
    EXPECT_EQ(contents(out), back + back + (hasHardware ? "PipeWire is there again\n" : "") +
                                 "the microphone \"Desk\" delivers sound again\n");
  }
}

}  // namespace
}  // namespace zellive::tool
