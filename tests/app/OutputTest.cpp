#include "apps/zellive/Output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "apps/zellive/LibraryLog.h"
#include "apps/zellive/StatusMeter.h"

namespace zellive::tool {
namespace {

using namespace std::chrono_literals;

constexpr const char* url = "rtmp://user:pass@host/app/secret-stream?token=42";

/// An output whose words can be read back.
struct Spoken {
  explicit Spoken(Output::Form form, bool verbose = false)
      : output(std::make_shared<Output>(form, verbose, url, out, err)) {}
  ~Spoken() {
    std::fclose(out);
    std::fclose(err);
  }
  static std::string read(std::FILE* file) {
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    return text;
  }
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::shared_ptr<Output> output;
};

StreamStatus sample() {
  StreamStatus status;
  status.state = "connected";
  status.elapsed = 65s;
  status.bitsPerSecond = 1234567;
  status.framesPerSecond = 24;
  status.queued = 3;
  status.dropped = 7;
  return status;
}

void sayEverything(Output& output) {
  output.note(std::string("publishing to ") + url);
  output.stateChanged(1, sample());
  output.status(sample());
  output.log(LogLevel::Error, std::string("Live: cannot open ") + url);
  output.log(LogLevel::Warning, "Live: stream secret-stream?token=42 is slow");
  output.log(LogLevel::Information, std::string("Live: details of ") + url);
  output.status(sample());
  output.error(205, "app/secret-stream?token=42 refused");
  output.finish();
}

TEST(OutputTest, NeverShowsTheKey) {
  for (const auto form : {Output::Form::Terminal, Output::Form::Lines, Output::Form::Json}) {
    Spoken spoken(form, true);
    sayEverything(*spoken.output);
    for (const auto& text : {Spoken::read(spoken.out), Spoken::read(spoken.err)}) {
      ASSERT_FALSE(text.empty());
      for (const char* secret : {"secret-stream", "token", "pass"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

TEST(OutputTest, WritesOneJsonObjectALine) {
  Spoken spoken(Output::Form::Json);
  sayEverything(*spoken.output);
  spoken.output->error(1, "broken \xff text with \"quotes\"\nand a line");
  std::istringstream lines(Spoken::read(spoken.out));
  std::vector<std::string> types;
  for (std::string line; std::getline(lines, line);) {
    const auto object = nlohmann::json::parse(line);
    types.push_back(object.at("type"));
    if (types.back() == "status") {
      EXPECT_EQ(object.at("state"), "connected");
      EXPECT_EQ(object.at("elapsed"), 65);
      EXPECT_EQ(object.at("bit_rate"), 1234567);
      EXPECT_EQ(object.at("queued"), 3);
      EXPECT_EQ(object.at("dropped"), 7);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"state", "status", "status", "error", "error"}));
}

TEST(OutputTest, KeepsTheTerminalsLastLineWhole) {
  Spoken spoken(Output::Form::Terminal);
  spoken.output->status(sample());
  spoken.output->note("a remark");
  spoken.output->status(sample());
  spoken.output->finish();
  const auto text = Spoken::read(spoken.out);
  const auto line = text.substr(0, text.find('\r'));
  EXPECT_NE(line.find("connected"), std::string::npos);
  EXPECT_NE(line.find("00:01:05"), std::string::npos);
  const std::string clear = "\r\x1b[K";
  EXPECT_EQ(text, line + clear + "a remark\n" + line + clear + line + "\n");
}

TEST(LibraryLogTest, TellsWhyAConnectionFailedAndHoldsBackWhatIsNoNews) {
  Spoken spoken(Output::Form::Lines);
  auto log = std::make_shared<LibraryLog>(spoken.output);
  log->receive(LogLevel::Warning, "Live: early warning");
  log->receive(LogLevel::Information, "Live: chatter");
  log->receive(LogLevel::Error, "Live: RTMP_Connect() failed");
  log->receive(LogLevel::Error, "Live: RTMP connect error -3 message host:1935 refused the connection");
  EXPECT_EQ(log->lastConnectError(), "host:1935 refused the connection");
  EXPECT_EQ(log->lastError(), "");
  log->showWarnings();
  log->receive(LogLevel::Warning, "Live: late warning");
  const auto text = Spoken::read(spoken.err);
  EXPECT_EQ(text.find("early"), std::string::npos) << text;
  EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
  EXPECT_NE(text.find("late warning"), std::string::npos) << text;
  log->forgetErrors();
  EXPECT_TRUE(log->lastConnectError().empty());
}

TEST(StatusMeterTest, MakesRatesOfTotalsAndForgetsThemWhenReportsStop) {
  StatusMeter meter;
  ZelLiveDebug info;
  info.dataFlow = 1000;
  info.captureVideoTotalCount = 1;
  meter.report(info, 10s);
  StreamStatus status;
  meter.read(status, 10s);
  EXPECT_EQ(status.bitsPerSecond, 0) << "one report makes no rate";
  info.dataFlow += 250000;
  info.captureVideoTotalCount += 48;
  info.unSendCount = 4;
  info.dropFrame = 5;
  meter.report(info, 12s);
  meter.read(status, 13s);
  EXPECT_DOUBLE_EQ(status.bitsPerSecond, 1e6);
  EXPECT_DOUBLE_EQ(status.framesPerSecond, 24);
  EXPECT_EQ(status.queued, 4);
  EXPECT_EQ(status.dropped, 5);
  meter.read(status, 20s);
  EXPECT_EQ(status.bitsPerSecond, 0);
  EXPECT_EQ(status.dropped, 5);
}

}  // namespace
}  // namespace zellive::tool
