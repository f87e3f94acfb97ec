#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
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
#include "zellive/transport/FlvTagBody.h"
#include "zellive/transport/HostResolver.h"

// What goes over the wire, read as a server reads it.

namespace zellive::test {
namespace {

using namespace std::chrono_literals;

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

/// One connection on a queue of its own, where every call is made. It begins to open its stream at once.
class Connection {
 public:
  explicit Connection(const std::string& url, const RtmpOptions& limits = {}) {
    onQueue([&] {
      connection_ = makeLibrtmpConnection(limits, defaultPlatform(), queue_);
      connection_->setCallbacks(
          {[](const RTMPError& e, void* self) { static_cast<Connection*>(self)->note(e); },
           [](const RTMPConnectionTime&, void* self) { ++static_cast<Connection*>(self)->timesTold; }, this});
    });
    queue_->async([this, url] {
      if (connection_->setupURL(url, &error)) {
        connection_->enableWrite();
        open_ = connection_->connect(&error) && connection_->connectStream(&error);
      }
    });
  }
  ~Connection() {
    onQueue([&] {
      connection_->close(&error);
      connection_.reset();
    });
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Waits until it has opened its stream or failed.
  bool open() {
    onQueue([] {});
    return open_;
  }
  std::int32_t send(std::uint8_t headerType, std::uint8_t type, std::uint64_t timestamp, const Bytes& payload) {
    std::int32_t result = 0;
    onQueue([&] {
      RtmpMessage message;
      message.headerType = headerType;
      message.type = type;
      message.channel = 4;
      message.timestamp = static_cast<std::uint32_t>(timestamp);
      message.streamId = connection_->streamId();
      message.body = body_.resize(payload.size());
      std::ranges::copy(payload, message.body.begin());
      result = connection_->sendPacket(message, &error);
    });
    return result;
  }
  void abort() { connection_->abort(); }
  /// Why it broke by itself; waits until it does.
  RTMPError failure() { return broken_.wait() ? why_ : RTMPError(); }

  int timesTold = 0;
  RTMPError error;

 private:
  void onQueue(const Task& work) {
    Event done;
    queue_->async([&] {
      work();
      done.set();
    });
    EXPECT_TRUE(done.wait());
  }
  void note(const RTMPError& why) {
    why_ = why;
    why.code < 0 ? broken_.set() : void();
  }

  const std::shared_ptr<Queue> queue_ = defaultPlatform()->queues->makeSerialQueue("test.connection");
  std::unique_ptr<RtmpConnection> connection_;
  bool open_ = false;
  RtmpBody body_;
  RTMPError why_;
  Event broken_;
};

TEST(Wire, EveryMessageOfAStream) {
  WireServer server;
  const auto info = streamAt(server.url());
  info->audioConfiguration = ZelLiveAudioConfiguration::defaultConfigurationForQuality(1);
  info->videoConfiguration = std::make_shared<ZelLiveVideoConfiguration>(1, 2, 3);
  info->videoConfiguration->setVideoBitRate(1'234'567);
  const Bytes description = join({{2},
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
                                  {0, 0, 9}});
  const Bytes avcHeader{0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
  const Bytes picture = patterned(150000);
  const Bytes sound = join({{0xAF, 0x01}, patterned(300)});
  const std::vector<WireMessage> expected{
      {3, 0, 0, false, 0, 18, 1, 1, description},
      {4, 0, 0, false, 0, 8, 1, 1, {0xAF, 0x00, 0x11, 0x88}},
      {4, 0, 0, false, 0, 9, 1, 1, avcHeader},
      {4, 1, 30, false, 30, 8, 1, 1, sound},
      {4, 0, 40, false, 40, 9, 1, 3, join({{0x17, 1, 0, 0, 0, 0x00, 0x02, 0x49, 0xF0}, picture})},
      {4, 1, 10, false, 50, 8, 1, 1, sound},
      {4, 1, 0, false, 50, 8, 1, 1, sound},  // The same size, type and time as before: the header stays medium.
      {4, 0, 60, false, 60, 9, 1, 1, {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}},
  };
  const auto socket = ZelStreamRtmpSocket::create(info);
  for (const auto& frame :
       {audio(10), video(20), audio(30, patterned(300)), video(40, {true, picture}), audio(50, patterned(300)),
        audio(50, patterned(300)), video(60, {false, {0x41, 0x9A}}), audio(99), audio(99), audio(99), audio(99),
        audio(99)}) {  // The last five stay in the sorting stage.
    socket->sendFrame(frame);
  }
  socket->start();
  EXPECT_TRUE(server.waitForMedia(expected.size()));
  socket->stop();
  EXPECT_TRUE(socket->waitUntilStopped(2s));
  EXPECT_TRUE(server.waitUntil([&] { return server.closed() == 1; }));
  EXPECT_TRUE(server.wellFormed());
  const auto media = server.media();
  ASSERT_EQ(media.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(media[i] == expected[i]) << "message " << i << ": " << media[i];
  }
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream",
                                                         "publish", "FCUnpublish", "deleteStream"}));
}

TEST(Wire, TimestampsOfLongStreams) {
  WireServer server;
  Connection connection(server.url());
  ASSERT_TRUE(connection.open()) << connection.error.message;
  EXPECT_EQ(connection.timesTold, 1);
  struct Case {
    std::uint8_t type;
    std::uint64_t milliseconds;
    bool extended;
  };
  constexpr std::uint64_t k24 = 1ULL << 24;
  constexpr std::uint64_t k32 = 1ULL << 32;
  // The seventh goes backwards: its difference is a large one modulo 2^32.
  const std::vector<Case> cases{{9, k24 - 3, false},  {9, k24 - 2, false}, {9, k24 - 1, true},   {8, k24 - 1, false},
                                {8, k24 + 20, false}, {9, k24 + 40, true}, {8, k24 + 30, true},  {8, k24 + 50, false},
                                {8, k24 + 50, false}, {9, k32 - 10, true}, {8, k32 + 11, false}, {9, k32 + 30, false},
                                {8, k32 + 50, false}};
  EXPECT_NE(connection.send(0, 9, 1, Bytes(0x1000000)), 1) << "more than RTMP can hold";
  const Bytes small = patterned(10);
  for (const auto& c : cases) {
    ASSERT_EQ(connection.send(c.type == 8 ? 1 : 0, c.type, c.milliseconds, small), 1);
  }
  const Bytes large = patterned(200000);  // Continued chunks repeat the extended timestamp.
  ASSERT_EQ(connection.send(0, 9, k32 - 1, large), 1);
  ASSERT_TRUE(server.waitForMedia(cases.size() + 1));
  EXPECT_TRUE(server.wellFormed());
  const auto media = server.media();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(media[i].timestamp, static_cast<std::uint32_t>(cases[i].milliseconds));
    EXPECT_EQ(media[i].headerType, cases[i].type == 8 ? 1 : 0);
    EXPECT_EQ(media[i].extendedTimestamp, cases[i].extended);
    EXPECT_EQ(media[i].body, small);
  }
  EXPECT_EQ(media.back().timestamp, 0xFFFFFFFFU);
  EXPECT_TRUE(media.back().body == large);
}

TEST(Wire, ServesTheServerWhileIdle) {
  WireServer server;
  Connection connection(server.url());
  ASSERT_TRUE(connection.open());
  const auto ping = [](std::uint8_t stamp) { return Bytes{2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 6, 1, 2, 3, stamp}; };
  const auto pong = [](std::uint8_t stamp) { return Bytes{0, 7, 1, 2, 3, stamp}; };
  server.inject(ping(4));
  EXPECT_TRUE(server.waitUntil([&] { return received(server, pong(4)); }));
  for (const std::uint8_t byte : ping(9)) {
    EXPECT_FALSE(received(server, pong(9)));
    server.inject({byte});
    EXPECT_EQ(connection.send(0, 9, 1, {1}), 1) << "half a message holds nothing up";
  }
  EXPECT_TRUE(server.waitUntil([&] { return received(server, pong(9)); }));
  server.cut();
  const auto error = connection.failure();
  EXPECT_EQ(error.code, RtmpFailureClosed);
  EXPECT_EQ(error.message, "the server closed the connection");
  EXPECT_EQ(connection.send(0, 9, 1, {1}), -1);
}

TEST(Wire, BreaksOffWhenTheServerSendsWhatIsNotRtmp) {
  Bytes deep{3, 0, 0, 0, 0x03, 0xD0, 0x90, 20, 0, 0, 0, 0};  // 250,000 bytes, in chunks that follow one another.
  for (std::size_t i = 0; i < 250'000; ++i) {
    if (i > 0 && i % 128 == 0) {
      deep.push_back(0xC3);
    }
    deep.push_back(Bytes{2, 0, 1, 'x', 3, 0, 1, 'a'}[i < 4 ? i : 4 + i % 4]);
  }
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"objects in objects, 60,000 deep", deep},
      {"a message of 2 MB", {2, 0, 0, 0, 0x20, 0, 0, 4, 0, 0, 0, 0}},
      {"a message inside another",
       join({{2, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0}, Bytes(128), {2, 0, 0, 0, 0, 2, 0, 4, 0, 0, 0, 0}})},
      {"a short header with nothing before it", {0xC0 | 33}},
      {"a chunk size of 0", {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    WireServer server;
    Connection connection(server.url());
    ASSERT_TRUE(connection.open());
    server.inject(bytes);
    EXPECT_EQ(connection.failure().code, RtmpFailureProtocol);
  }
}

TEST(Wire, AStreamThatDoesNotOpenHasItsReason) {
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
    WireServer server(fault);
    Connection connection(scheme + server.url().substr(4), {.setupLimit = 3s, .receiveLimit = 1s});
    EXPECT_FALSE(connection.open()) << reason;
    EXPECT_EQ(connection.error.code, code) << reason;
    EXPECT_TRUE(connection.error.message.starts_with(reason)) << connection.error.message << ", not " << reason;
  }
  Connection lost("rtmp://host.invalid/live/key");
  EXPECT_FALSE(lost.open());
  EXPECT_TRUE(lost.error.message.starts_with("cannot find the host host.invalid")) << lost.error.message;
}

TEST(Wire, GivingUpTakesLessThanTwoSecondsWhateverTheServerKeepsWaiting) {
  for (const auto fault : {WireFault::Silent, WireFault::SilentAfterConnect, WireFault::StopReading}) {
    SCOPED_TRACE(static_cast<int>(fault));
    WireServer server(fault, 16 * 1024);
    auto connection = std::make_unique<Connection>(
        server.url(),
        RtmpOptions{.setupLimit = 60s, .receiveLimit = 60s, .sendLimit = 60s, .sendBufferBytes = 512 * 1024});
    if (fault == WireFault::StopReading) {  // The kernel takes all; the server never will.
      for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(connection->send(0, 9, 1, Bytes(32 * 1024)), 1);
      }
      ASSERT_TRUE(server.waitForMedia(3));
    } else {
      ASSERT_TRUE(server.waitUntil(
          [&] { return server.connections() == 1 && (fault == WireFault::Silent || server.commands().size() == 4); }));
      connection->abort();
    }
    const auto start = std::chrono::steady_clock::now();
    connection.reset();
    EXPECT_TRUE(server.waitUntil([&] { return server.closed() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(Wire, SpeaksIPv6) {
  std::unique_ptr<WireServer> server;
  try {
    server = std::make_unique<WireServer>(WireFault::None, 0, AF_INET6);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  Connection connection(server->url());
  ASSERT_TRUE(connection.open()) << connection.error.message;
  EXPECT_TRUE(received(*server, "rtmp://[::1]:" + std::to_string(server->port()) + "/live"))
      << "the server is told the address as it was given";
}

TEST(Wire, TakesUrlsAsTheyStandAndRefusesThoseThatCannotWork) {
  const std::string host = "rtmp://127.0.0.1:9/";
  const std::vector<std::pair<std::string, const char*>> cases{
      {"", "empty"},
      {"rtmpt://127.0.0.1/live/key", "does not begin with"},
      {"rtmp:///live/key", "no valid host"},
      {"rtmp://" + std::string(300, 'h') + "/live/key", "no valid host"},
      {"rtmp://user:word@127.0.0.1/live/key", "user name"},
      {"rtmp://[::1/live/key", "bracket"},
      {"rtmp://127.0.0.1:65536/live/key", "port"},
      {"rtmp://127.0.0.1:19x/live/key", "port"},
      {"rtmp://[::1]1935/live/key", "port"},
      {host + "live/", "no application and stream"},
      {host + "live/key timeout=1", "space"},
      {host + "live/k\xC3\xA9y", "not ASCII"},
      {host + "live/key%00", "%"},
      {host + "live/" + std::string(961, 'k'), "longer than 960"},
      {host + "live/" + std::string(2000, 'k'), "longer than 1792"},
  };
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    Connection connection(url);
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.error.code, RtmpFailureUrl);
    EXPECT_NE(connection.error.message.find(reason), std::string::npos) << connection.error.message;
    EXPECT_EQ(connection.error.message.find("key"), std::string::npos);
  }
  const WireServer server;
  const std::string root = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_TRUE(Connection(root + std::string(1792 - root.size() - 4, 'a') + "/key").open());
  for (const auto& name : {std::string(960, 'k'), std::string("name?sign=a/b%2Fc&d=e/")}) {
    EXPECT_TRUE(Connection(root + "live/" + name).open());
    EXPECT_TRUE(received(server, name));
  }
}

TEST(Wire, KeepsTheStreamsKeyOutOfTheLog) {
  const LogCapture log;
  ZelStreamRtmpSocket::setLogLevel(6);
  for (const auto fault : {WireFault::None, WireFault::RefusePublish, WireFault::CloseAfterConnect}) {
    const WireServer server(fault);
    Connection connection(server.url("s3cr3t-k3y?token=t0k3n"));
    EXPECT_EQ(connection.open(), fault == WireFault::None);
    EXPECT_EQ(connection.error.message.find("s3cr3t"), std::string::npos) << "where the server repeats it";
  }
  ZelStreamRtmpSocket::setLogLevel(1);
  EXPECT_GT(log.count("Live: librtmp: "), 10U);
  EXPECT_EQ(log.count("s3cr3t") + log.count("t0k3n"), 0U);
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

}  // namespace
}  // namespace zellive::test
