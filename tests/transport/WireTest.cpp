#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/Event.h"
#include "tests/support/ManualPlatform.h"
#include "tests/support/WireServer.h"
#include "tests/transport/Fixtures.h"
#include "zellive/session/ZelLiveAudioConfiguration.h"
#include "zellive/session/ZelLiveVideoConfiguration.h"
#include "zellive/transport/HostResolver.h"
#include "zellive/transport/ServerMessageCheck.h"

// What a publisher puts on the wire, read as a server reads it, and how it bears what servers do.

namespace zellive::test {
namespace {

Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  }
  return bytes;
}

/// Whether any message holds these bytes.
bool received(const WireServer& server, const auto& part) {
  return std::ranges::any_of(server.messages(),
                             [&](const auto& m) { return !std::ranges::search(m.body, part).empty(); });
}

// Text and properties in AMF0.
Bytes text(std::string_view value) {
  return join({{static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())},
               {value.begin(), value.end()}});
}
Bytes property(std::string_view key, double number) {
  const auto raw = std::bit_cast<std::array<std::uint8_t, 8>>(__builtin_bswap64(std::bit_cast<std::uint64_t>(number)));
  return join({text(key), {0}, {raw.begin(), raw.end()}});
}
Bytes property(std::string_view key, std::string_view value) { return join({text(key), {2}, text(value)}); }

class Wire : public ::testing::Test {
 protected:
  /// Starts a publisher, and the log of what becomes of it, anew.
  void publish(const std::shared_ptr<ZelLiveStreamInfo>& info, const RtmpOptions& limits = {}) {
    socket.reset();
    log.emplace();
    reports = std::make_shared<Reports>();
    socket = ZelStreamRtmpSocket::create(info, 0, 0, defaultPlatform(),
                                         [=](const RtmpOptions&, const auto& platform, const auto& queue) {
                                           return makeLibrtmpConnection(limits, platform, queue);
                                         });
    socket->setDelegate(reports);
    socket->start();
  }
  void publish(const std::string& url, const RtmpOptions& limits = {}) { publish(streamAt(url), limits); }
  [[nodiscard]] bool connects(const std::string& url) {
    publish(url);
    return reports->waitFor('K');
  }
  void expectFailure(int code, const std::string& reason) {
    EXPECT_TRUE(reports->waitFor('U')) << reason;
    const auto words = "Live: RTMP connect error " + std::to_string(code) + " message " + reason;
    EXPECT_EQ(log->count(LogLevel::Error, words), 1U) << words;
  }
  /// These, and five more that stay in the sorting stage.
  void send(const std::vector<Frame>& frames) {
    std::ranges::for_each(frames, [&](const Frame& frame) { socket->sendFrame(frame); });
    for (int i = 0; i < 5; ++i) {
      socket->sendFrame(audio(~0ULL));
    }
  }
  void stop() {
    socket->stop();
    EXPECT_TRUE(socket->waitUntilStopped(2s));
  }

  std::optional<LogCapture> log;
  std::shared_ptr<Reports> reports;
  std::shared_ptr<ZelStreamRtmpSocket> socket;
};

TEST_F(Wire, EveryMessageOfAStream) {
  WireServer server;
  const auto info = streamAt(server.url());
  info->audioConfiguration = ZelLiveAudioConfiguration::defaultConfigurationForQuality(1);
  info->videoConfiguration = std::make_shared<ZelLiveVideoConfiguration>(1, 2, 3);
  info->videoConfiguration->setVideoBitRate(1'234'567);
  const Bytes picture = patterned(150000);
  const Bytes sound = join({{0xAF, 0x01}, patterned(300)});
  const std::tuple<const char*, int, Bytes> expected[] = {
      {"3:0 +0 =0 s1 c1", 18,
       join({{2},
             text("@setDataFrame"),
             {2},
             text("onMetaData"),
             {3},
             property("duration", 0),
             property("filesize", 0),
             property("width", 1280),
             property("height", 720),
             property("videocodecid", "avc1"),
             property("videodatarate", static_cast<double>(1'234'567.0F / 1000.0F)),
             property("framerate", 24),
             property("audiocodecid", "mp4a"),
             property("audiodatarate", 96000),
             property("audiosamplerate", 44100),
             property("audiosamplesize", 16),
             text("stereo"),
             {1, 1},
             property("encoder", "ZelLive 1.0"),
             {0, 0, 9}})},
      {"4:0 +0 =0 s1 c1", 8, {0xAF, 0x00, 0x11, 0x88}},
      {"4:0 +0 =0 s1 c1", 9, {0x17, 0, 0,    0,    0, 1,    0x64, 0, 0x1F, 0xFF, 0xE1,
                              0,    4, 0x67, 0x64, 0, 0x1F, 1,    0, 2,    0x68, 0xEE}},
      {"4:1 +30 =30 s1 c1", 8, sound},
      {"4:0 +40 =40 s1 c3", 9, join({{0x17, 1, 0, 0, 0, 0x00, 0x02, 0x49, 0xF0}, picture})},
      {"4:1 +10 =50 s1 c1", 8, sound},
      {"4:1 +0 =50 s1 c1", 8, sound},  // The same size, type and time as before: the header stays medium.
      {"4:0 +60 =60 s1 c1", 9, {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}},
  };
  publish(info);
  send({audio(10), video(20), audio(30, patterned(300)), video(40, {true, picture}), audio(50, patterned(300)),
        audio(50, patterned(300)), video(60, {false, {0x41, 0x9A}})});
  EXPECT_TRUE(server.waitForMedia(std::size(expected)));
  stop();
  EXPECT_TRUE(server.waitForEnd());
  EXPECT_TRUE(server.wellFormed());
  const auto media = server.media();
  ASSERT_EQ(media.size(), std::size(expected));
  std::string commands;
  for (std::size_t i = 0; const auto& [header, type, body] : expected) {
    EXPECT_EQ(media[i].header, header) << i;
    EXPECT_EQ(media[i].type, type) << i;
    EXPECT_TRUE(media[i++].body == body) << "message " << i << " of type " << type;
  }
  for (const auto& message : server.messages()) {
    commands += message.command().empty() ? "" : message.command() + " ";
  }
  EXPECT_EQ(commands, "connect releaseStream FCPublish createStream publish FCUnpublish deleteStream ");
}

TEST_F(Wire, TimestampsOfLongStreams) {
  constexpr std::uint64_t k24 = 1ULL << 24;
  constexpr std::uint64_t k32 = 1ULL << 32;
  const Bytes small = patterned(10);
  const Bytes large = patterned(200000);  // Continued chunks repeat the extended timestamp.
  const std::tuple<Frame, const char*> cases[] = {
      {video(k24 - 2, {false, small}), "4:0 +16777214 =16777214 s1 c1"},
      {video(k24 - 1, {false, small}), "4:0 x16777215 =16777215 s1 c1"},
      {audio(k24 - 1, small), "4:1 +0 =16777215 s1 c1"},
      {audio(k24 + 20, small), "4:1 +21 =16777236 s1 c1"},
      {video(k24 + 40, {false, large}), "4:0 x16777256 =16777256 s1 c4"},
      {audio(k24 + 50, small), "4:1 +10 =16777266 s1 c1"},
      {audio(k24 + 50, small), "4:1 +0 =16777266 s1 c1"},
      {video(k32 - 10, {false, small}), "4:0 x4294967286 =4294967286 s1 c1"},
      {audio(k32 + 11, small), "4:1 +21 =11 s1 c1"},
      {video(k32 + 30, {false, small}), "4:0 +30 =30 s1 c1"},
      {audio(k32 + 50, small), "4:1 +20 =50 s1 c1"},
      {video(k32 + (1 << 25), {false, small}), "4:0 x33554432 =33554432 s1 c1"},
  };
  WireServer server;
  publish(server.url());
  // The first are spent on their headers; one is more than RTMP can hold.
  std::vector<Frame> frames{audio(1), video(1), video(2, {false, Bytes(0x1000000)})};
  std::ranges::transform(cases, std::back_inserter(frames), [](const auto& row) { return std::get<Frame>(row); });
  send(frames);
  ASSERT_TRUE(server.waitForMedia(3 + std::size(cases)));
  EXPECT_TRUE(server.wellFormed());
  for (std::size_t i = 3; const auto& [frame, header] : cases) {
    EXPECT_EQ(server.media()[i].header, header);
    EXPECT_TRUE(std::ranges::equal(
        server.media()[i++].body | std::views::drop(frame->kind() == ZelFrameKind::Video ? 9 : 2), frame->data.span()));
  }
}

TEST_F(Wire, ServesTheServerWhileIdle) {
  WireServer server;
  ASSERT_TRUE(connects(server.url()));
  EXPECT_EQ(log->count("Live: RTMP connect 0 , handshake "), 1U);
  const auto ping = [](std::uint8_t stamp) { return Bytes{2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 6, 1, 2, 3, stamp}; };
  const auto pong = [](std::uint8_t stamp) { return Bytes{0, 7, 1, 2, 3, stamp}; };
  server.inject(ping(4));
  EXPECT_TRUE(waitUntil([&] { return received(server, pong(4)); }, 10s));
  send({video(0)});
  for (std::size_t sent = 2; const std::uint8_t byte : ping(9)) {
    EXPECT_FALSE(received(server, pong(9)));
    server.inject({byte});
    socket->sendFrame(audio(1));
    EXPECT_TRUE(server.waitForMedia(++sent)) << "half a message holds nothing up";
  }
  EXPECT_TRUE(waitUntil([&] { return received(server, pong(9)); }, 10s));
  server.cut();
  expectFailure(RtmpFailureClosed, "the server closed the connection");
}

TEST_F(Wire, BreaksOffWhenTheServerSendsWhatIsNotRtmp) {
  Bytes deep{3, 0, 0, 0, 0x03, 0xD0, 0x90, 20, 0, 0, 0, 0};  // 250,000 bytes, in chunks that follow one another.
  for (std::size_t i = 0; i < 250'000; ++i) {
    if (i > 0 && i % 128 == 0) {
      deep.push_back(0xC3);
    }
    deep.push_back(Bytes{2, 0, 1, 'x', 3, 0, 1, 'a'}[i < 4 ? i : 4 + i % 4]);
  }
  const Bytes cases[] = {
      deep,                                     // Objects in objects, 60,000 deep.
      {2, 0, 0, 0, 0x20, 0, 0, 4, 0, 0, 0, 0},  // A message of 2 MB.
      join({{2, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0}, Bytes(128), {2, 0, 0, 0, 0, 2, 0, 4, 0, 0, 0, 0}}),  // In another.
      {0xC0 | 33},                                             // A short header with nothing before it.
      {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2},  // A chunk size of 0.
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(&bytes - cases);
    WireServer server;
    ASSERT_TRUE(connects(server.url()));
    server.inject(bytes);
    expectFailure(RtmpFailureProtocol, "the server sent what is not RTMP");
  }
}

TEST_F(Wire, AStreamThatDoesNotOpenHasItsReason) {
  const std::string silence = "the server accepted the connection and then said nothing for 1 s";
  const std::tuple<WireFault, const char*, int, std::string> cases[] = {
      {WireFault::None, "rtmps", -4, "the server did not agree to a secure connection"},
      {WireFault::Silent, "rtmps", -6, silence},
      {WireFault::Silent, "rtmp", -6, silence},
      {WireFault::Garbage, "rtmp", -9, "the server does not speak RTMP"},
      {WireFault::ResetAfterConnect, "rtmp", -8, "the server "},
      {WireFault::CloseAfterConnect, "rtmp", -8, "the server closed the connection while opening the stream"},
      {WireFault::SilentAfterConnect, "rtmp", -6, "the server did not answer within 1 s"},
      {WireFault::RefuseConnect, "rtmp", -5, "the server refuses the stream: NetConnection.Connect.Rejected (by the t"},
      {WireFault::RefusePublish, "rtmp", -5, "the server refuses the stream: NetStream.Publish.BadName (*** is taken)"},
  };
  for (const auto& [fault, scheme, code, reason] : cases) {
    const WireServer server(fault);
    publish(scheme + server.url().substr(4), {.receiveLimit = 1s});
    expectFailure(code, reason);
  }
  publish("rtmp://host.invalid/live/key");
  expectFailure(RtmpFailureResolve, "cannot find the host host.invalid");
}

TEST_F(Wire, StoppingTakesLessThanTwoSecondsWhateverTheServerKeepsWaiting) {
  // Frames of 32 KB, as many as the kernel takes or more.
  for (const auto& [fault, frames] : {std::pair{WireFault::Silent, 0},
                                      {WireFault::SilentAfterConnect, 0},
                                      {WireFault::StopReading, 15},
                                      {WireFault::StopReading, 200}}) {
    SCOPED_TRACE(static_cast<int>(fault));
    WireServer server(fault);
    publish(server.url(), {.setupLimit = 60s, .receiveLimit = 60s, .sendLimit = 60s, .sendBufferBytes = 512 * 1024});
    for (int i = 0; i < frames; ++i) {
      socket->sendFrame(video(1, {true, Bytes(32 * 1024)}));
    }
    ASSERT_TRUE(waitUntil([&, frames = frames] { return server.media().size() == (frames > 0 ? 4U : 0U); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return server.connections() == 1; }, 10s));
    stop();
    EXPECT_TRUE(server.waitForEnd());
  }
}

TEST_F(Wire, SpeaksIPv6) {
  std::optional<WireServer> server;
  try {
    server.emplace(WireFault::None, AF_INET6);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  ASSERT_TRUE(connects(server->url()));
  EXPECT_TRUE(received(*server, server->url().substr(0, server->url().rfind('/'))))
      << "the server is told the address as it was given";
}

TEST_F(Wire, TakesUrlsAsTheyStandAndRefusesThoseThatCannotWork) {
  const std::string host = "rtmp://127.0.0.1:9/";
  const std::pair<std::string, const char*> cases[] = {
      {"", "the URL is empty"},
      {"rtmpt://127.0.0.1/live/key", "does not begin with"},
      {"rtmp:///live/key", "no valid host"},
      {"rtmp://user:word@127.0.0.1/live/key", "user name"},
      {"rtmp://[::1/live/key", "bracket"},
      {"rtmp://127.0.0.1:65536/live/key", "port"},
      {"rtmp://127.0.0.1:19x/live/key", "port"},
      {host + "live/", "no application and stream"},
      {host + "live/key timeout=1", "space"},
      {host + "live/k\xC3\xA9y", "not ASCII"},
      {host + "live/key%00", "%"},
      {host + "live/" + std::string(961, 'k'), "longer than 960"},
      {host + "live/" + std::string(2000, 'k'), "longer than 1792"},
  };
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    publish(url);
    expectFailure(RtmpFailureUrl, "");
    EXPECT_EQ(log->count(reason), 1U);
    EXPECT_EQ(log->count("key"), 0U);
  }
  // The stream's key is nowhere in the log, also where the server repeats it.
  ZelStreamRtmpSocket::setLogLevel(6);
  for (const auto fault : {WireFault::None, WireFault::RefusePublish}) {
    const WireServer server(fault);
    const std::string root = server.url().substr(0, server.url().find("live"));
    for (const auto& [application, name] : {std::pair<std::string, std::string>{"live", std::string(960, 'k')},
                                            {"live", "s3cr3t?sign=a/b%2Fc&d=t0k3n/"},
                                            {std::string(1792 - root.size() - 4, 'a'), "key"}}) {
      publish(root + application + "/" + name);
      EXPECT_TRUE(reports->waitFor(fault == WireFault::None ? 'K' : 'U')) << name;
      EXPECT_TRUE(received(server, name));
      EXPECT_GT(log->count("Live: librtmp: "), 10U);
      EXPECT_EQ(log->count("s3cr3t") + log->count("t0k3n"), 0U);
    }
  }
  ZelStreamRtmpSocket::setLogLevel(1);
}

TEST(HostResolver, GivesUpWithoutWaitingForTheNameService) {
  struct Stuck : NameService {
    HostAddresses lookUp(const std::string&, std::uint16_t) override {
      (void)over.wait();
      return {};
    }
    Event over;
  };
  const auto stuck = std::make_shared<Stuck>();
  AbortSwitch thrown;
  thrown.throwSwitch(AbortSwitch::State::Aborted);
  const AbortSwitch open;
  EXPECT_EQ(resolveHost(stuck, "host", 80, 60s, thrown).failure, "given up");
  EXPECT_EQ(resolveHost(stuck, "host", 80, 0s, open).failure, "the name service does not answer");
  EXPECT_EQ(resolveHost(stuck, "::1", 80, 60s, open).addresses.size(), 1U) << "an address needs no name service";
  stuck->over.set();
}

// What must not get as far as librtmp's decoder.
TEST(ServerMessageCheck, TellsWellFormedMessagesFromMalformedOnes) {
  constexpr std::uint8_t command = 20;
  constexpr std::uint8_t flexCommand = 17;
  const Bytes name{2, 0, 2, 'o', 'k'};
  const Bytes number{0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  const Bytes member{0, 1, 'a'};  // A member's name.
  const Bytes end{0, 0, 9};
  const Bytes array{10, 0, 0, 0, 1};  // Of one element.
  const std::tuple<const char*, bool, Bytes> commands[] = {
      {"nothing", true, {}},
      {"every kind that has a decoder", true,
       join({number, {1, 1}, {5}, {6}, {13}, Bytes(11, 11), {12, 0, 0, 0, 1, 'x'}, {15, 0, 0, 0, 0}})},
      {"objects and arrays", true,
       join({{8, 0, 0, 0, 1}, member, {3}, member, name, end, member, {10, 0, 0, 0, 2, 5, 5}, end})},
      {"an object whose end is missing", true, join({{3}, member, number})},
      {"as deep as the limit", true, join({join(std::vector(15, array)), {5}})},
      {"one level too deep", false, join({join(std::vector(16, array)), {5}})},
      {"deep objects", false, join(std::vector(2000, Bytes{3, 0, 1, 'a'}))},
      {"a number cut short", false, {0, 1, 2, 3}},
      {"a string beyond the end", false, {2, 0, 3, 'o', 'k'}},
      {"a long string of 4 GB", false, {12, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}},
      {"a member of no value", false, {3, 0, 1, 'a'}},
      {"a member in three bytes", false, {3, 0, 0, 5}},
      {"more elements than there are", false, {10, 0xFF, 0xFF, 0xFF, 0xFF, 5}},
      {"AMF3", false, {17, 1}},
  };
  for (const auto& [what, safe, body] : commands) {
    EXPECT_EQ(isSafeToDecode(command, join({name, body})), safe) << what;
    EXPECT_EQ(isSafeToDecode(flexCommand, join({{0}, name, body})), safe) << what;
  }
  for (const std::uint8_t type : {1, 3, 5, 6, 4}) {
    const std::size_t least = type == 4 ? 6 : 4;
    EXPECT_TRUE(!isSafeToDecode(type, Bytes(least - 1)) && isSafeToDecode(type, Bytes(least))) << int{type};
  }
  EXPECT_FALSE(isSafeToDecode(flexCommand, Bytes{0}));
}

}  // namespace
}  // namespace zellive::test
