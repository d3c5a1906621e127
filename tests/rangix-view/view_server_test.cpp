/*
 * Runs a real ViewServer on a free loopback port and checks over TCP what clients get from it:
 * greetings, frames, statuses, web files and refusals. The fixture owns the server and its web
 * folder; a test starts the server first, then connects clients, which must read two greeting
 * messages before anything else. Since a subscription takes effect some time after it is sent,
 * frames are published repeatedly until one arrives. The tests of file lookup and access rules
 * call those functions directly, without a server. The client class and frame parser defined at
 * the top are also used by the device feed tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "Access.h"
#include "Messages.h"
#include "StaticFiles.h"
#include "ViewClient.h"
#include "ViewServer.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace rangix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using rangix_view::ChannelInfo;
using rangix_view::ServerOptions;
using rangix_view::ViewServer;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

// Uses the throwing overloads of connect and handshake, so a refused upgrade surfaces as
// boost::system::system_error; several tests expect exactly that.
ViewClient::ViewClient(uint16_t port, const std::string& subprotocol) {
    asio::ip::tcp::resolver resolver(m_ioc);
    beast::get_lowest_layer(m_ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    // The decorator edits the upgrade request, so it has to be set before the handshake. An empty
    // subprotocol leaves the header out altogether instead of sending it empty.
    m_ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
        if (!subprotocol.empty()) request.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    m_ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

std::string ViewClient::Read(bool& binary) {
    beast::flat_buffer buffer;
    // Blocks until a whole message has arrived. There is no timeout on this synchronous read, so a
    // test waiting for a message that never comes hangs instead of failing.
    m_ws.read(buffer);
    binary = m_ws.got_binary();
    return beast::buffers_to_string(buffer.data());
}

nlohmann::json ViewClient::ReadJson() {
    bool binary = false;
    const std::string text = Read(binary);
    // The expectation does not stop the function: a binary frame is still handed to the parser,
    // which throws when the bytes are not JSON.
    EXPECT_FALSE(binary);
    return nlohmann::json::parse(text);
}

void ViewClient::SendText(const std::string& text) {
    // The text or binary mode sticks to the stream for later writes, so both send methods set it
    // every time.
    m_ws.text(true);
    m_ws.write(asio::buffer(text));
}

void ViewClient::SendBinary(const std::string& bytes) {
    m_ws.binary(true);
    m_ws.write(asio::buffer(bytes));
}

void ViewClient::Subscribe(uint32_t subscription_id, uint32_t channel_id) {
    // The innermost braces make an object with two keys and the pair around it an array of one, as
    // the protocol wants a list. Nothing is awaited here: the call returns before the server has
    // handled the request.
    SendText(nlohmann::json{{"op", "subscribe"},
                            {"subscriptions", {{{"id", subscription_id}, {"channelId", channel_id}}}}}
                 .dump());
}

void ViewClient::Abort() {
    beast::error_code ignored;
    // Closes the socket beneath the WebSocket layer, so no close frame is sent. The error is
    // dropped because the connection may already be gone.
    beast::get_lowest_layer(m_ws).socket().close(ignored);
}

// Splits a frame at fixed offsets: opcode at 0, subscription id at 1 to 4, time at 5 to 12,
// payload from 13 on (1 + 4 + 8 = 13). A shorter frame gives the default values, with opcode 0.
// The opcode is not checked, so callers look at the binary flag themselves.
MessageData ParseMessageData(const std::string& frame) {
    MessageData m;
    if (frame.size() < 13) return m;
    m.opcode = static_cast<uint8_t>(frame[0]);
    // The fields are not aligned, hence memcpy. The bytes are taken in the host's order, which
    // matches the protocol's little-endian numbers on a little-endian machine.
    std::memcpy(&m.subscription_id, frame.data() + 1, 4);
    std::memcpy(&m.log_time_ns, frame.data() + 5, 8);
    m.payload = frame.substr(13);
    return m;
}

namespace {

// Some malformed messages below spell these ids as literal numbers in their JSON, so a change here
// has to be made there too.
constexpr uint32_t kPoints = 1;
constexpr uint32_t kHealth = 2;

// The same arguments give the same points, which lets a test encode the cloud a second time and
// compare bytes. Cloud(3, 1.0f) has x values 1, 2 and 3.
PointCloud<PointXYZI> Cloud(std::size_t points, float seed) {
    PointCloud<PointXYZI> cloud;
    for (std::size_t i = 0; i < points; ++i) cloud.emplace_back(seed + i, -1.0f * i, 0.5f, 0.25f);
    return cloud;
}

// Holds one server per test. A test calls StartServer itself, so that it can choose the limits and
// access rules first.
class ViewServerTest : public ::testing::Test {
  protected:
    void StartServer(std::size_t max_connections = 8,
                     const std::function<void(ServerOptions&)>& adjust = nullptr) {
        WriteFile(m_web.path() / "index.html", "<!doctype html><title>view</title>");
        ServerOptions options;
        // Port 0 lets the system pick a free port; tests ask the server for the real one through
        // Port().
        options.port = 0;
        options.web_root = m_web.path().string();
        options.max_connections = max_connections;
        options.max_incoming_message = 4096;
        // Runs last, so a test can override any of the values set above, but before the server is
        // built from them.
        if (adjust) adjust(options);
        m_server = std::make_unique<ViewServer>(
            options, std::vector<ChannelInfo>{rangix_view::PointCloudChannel(kPoints, "/t/points"),
                                              rangix_view::HealthChannel(kHealth, "/t/health")});
        std::string error;
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(m_server->Start(error)) << error;
    }
    void TearDown() override {
        // The pointer is null when a test never started a server. One test stops the server
        // itself, so Stop has to stand a second call.
        if (m_server) m_server->Stop();
    }
    /// A client past serverInfo and advertise, subscribed to the point channel as subscription 7.
    std::unique_ptr<ViewClient> SubscribedClient() {
        auto client = std::make_unique<ViewClient>(m_server->Port());
        client->ReadJson();
        client->ReadJson();
        // Subscription 7 differs from the channel's id 1, so a mix-up of the two shows in the
        // received frame.
        client->Subscribe(7, kPoints);
        return client;
    }
    /// Publishes frames until the client has one: a subscription takes effect some time after it is sent.
    MessageData FirstFrame(ViewClient& client, uint64_t time_ns) {
        // Publishing goes on in a second thread because the read below blocks this one. Frames
        // published before the subscription took effect do not reach the client, so a single
        // publish could leave it waiting forever.
        std::atomic<bool> received{false};
        std::thread publisher([&] {
            while (!received) {
                m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(3, 1.0f), time_ns, "velka"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        bool binary = false;
        const std::string frame = client.Read(binary);
        // The flag is set after the read, so further frames with the same time may have been
        // published meanwhile. A caller that reads on must be ready to find them ahead of newer
        // messages.
        received = true;
        publisher.join();
        EXPECT_TRUE(binary);
        return ParseMessageData(frame);
    }
    /// The server answers a client message with a status of level `level`.
    static void ExpectStatus(ViewClient& client, int level) {
        const auto status = client.ReadJson();
        // value() with a default turns a missing key into a failed comparison that prints the
        // message, where a plain lookup would not be defined for a const object.
        EXPECT_EQ(status.value("op", ""), "status") << status.dump();
        EXPECT_EQ(status.value("level", -1), level) << status.dump();
    }

    // Declared before the server and therefore destroyed after it, so the web folder exists as
    // long as the server does.
    TempDir m_web;
    std::unique_ptr<ViewServer> m_server;
};

TEST_F(ViewServerTest, NewClientIsToldTheServerAndEveryChannel) {
    StartServer();
    ViewClient client(m_server->Port());
    // The order of the reads is part of the check: serverInfo has to come first and advertise
    // second.
    const auto info = client.ReadJson();
    EXPECT_EQ(info["op"], "serverInfo");
    EXPECT_EQ(info["name"], "rangix-view");
    const auto advertise = client.ReadJson();
    ASSERT_EQ(advertise["op"], "advertise");
    // Asserted, not merely expected, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(advertise["channels"].size(), 2u);
    EXPECT_EQ(advertise["channels"][0]["id"], kPoints);
    EXPECT_EQ(advertise["channels"][0]["topic"], "/t/points");
    EXPECT_EQ(advertise["channels"][0]["encoding"], "cdr");
    EXPECT_EQ(advertise["channels"][0]["schemaName"], "sensor_msgs/msg/PointCloud2");
    EXPECT_EQ(advertise["channels"][0]["schemaEncoding"], "ros2msg");
    EXPECT_EQ(advertise["channels"][1]["encoding"], "json");
}

TEST_F(ViewServerTest, SubscriberReceivesFramesWithSubscriptionIdAndCaptureTime) {
    StartServer();
    auto client = SubscribedClient();
    // Far above 2^53, so a time that passed through a double on its way would lose its last digits
    // and fail the comparison.
    const uint64_t time_ns = 1767225600123456789ULL;
    const MessageData message = FirstFrame(*client, time_ns);
    EXPECT_EQ(message.opcode, 0x01);
    EXPECT_EQ(message.subscription_id, 7u);
    EXPECT_EQ(message.log_time_ns, time_ns);
    // Encoding the same cloud with the same time and frame name must give the same bytes, so the
    // payload is compared whole.
    const auto expected = rangix_view::EncodePointCloud(Cloud(3, 1.0f), time_ns, "velka");
    EXPECT_EQ(message.payload, std::string(expected->payload.begin(), expected->payload.end()));
    // The points are the message's last bytes before is_dense, exactly the floats given.
    const auto cloud = Cloud(3, 1.0f);
    const std::string points(reinterpret_cast<const char*>(cloud.data()), cloud.size() * sizeof(PointXYZI));
    // Counts back from the end, skipping the one is_dense byte, so the check does not depend on
    // how long the header and field list before the points are.
    EXPECT_EQ(message.payload.substr(message.payload.size() - 1 - points.size(), points.size()), points);
}

TEST_F(ViewServerTest, UnsubscribedClientReceivesNoMoreFrames) {
    StartServer();
    auto client = SubscribedClient();
    auto witness = SubscribedClient();
    // Makes sure the subscription is in effect before it is cancelled; otherwise the absence of
    // frames later would prove nothing.
    FirstFrame(*client, 1);
    client->SendText(R"({"op":"unsubscribe","subscriptionIds":[7]})");
    // Client messages are handled in order: once the status for this garbage arrives, the unsubscribe
    // has been handled. Frames sent before it may still come first.
    client->SendText("not json");
    // Skips binary frames still on their way and stops at the first text message, which is the
    // status for the garbage.
    for (bool binary = true; binary;) client->Read(binary);
    // The witness receiving the next frame shows it was offered to every client; the unsubscribed one
    // must answer its next garbage with the status alone.
    m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(1, 0.0f), 1000, "velka"));
    // Frames with time 1 from the earlier publishing may still be queued for the witness, so it
    // reads until the one stamped 1000 appears.
    for (uint64_t time = 0; time != 1000;) {
        bool binary = false;
        time = ParseMessageData(witness->Read(binary)).log_time_ns;
    }
    client->SendText("not json either");
    // Reading the status as JSON fails on a binary message, so a frame 1000 wrongly sent to this
    // client would be caught here, ahead of the status.
    ExpectStatus(*client, 2);
}

// `why` names the case in a failure message; `text` is a std::string because one case is built at
// run time.
struct BadMessage {
    const char* why;
    std::string text;
};

// No frames are published while the cases run, so the next message after each one is its status.
// One client goes through the whole list, which shows that no case ends the connection.
TEST_F(ViewServerTest, MalformedClientMessagesGetAnErrorStatusAndTheClientStaysServed) {
    StartServer();
    auto client = SubscribedClient();
    // Each subscription case is meant to be wrong in one way: id 7 is taken but channel 2 is free,
    // while id 8 is free but channel 1 is taken. 4294967296 is 2^32, one more than a 32-bit id can
    // hold; cut to 32 bits it would turn into 0.
    const std::vector<BadMessage> cases = {
        {"not JSON", "{op: subscribe"},
        {"not an object", "[1,2,3]"},
        {"op not a string", R"({"op":5})"},
        {"unknown op", R"({"op":"publishEverything"})"},
        {"subscriptions not an array", R"({"op":"subscribe","subscriptions":"all"})"},
        {"subscription id negative", R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})"},
        {"subscription id too large",
         R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":2}]})"},
        {"unknown channel", R"({"op":"subscribe","subscriptions":[{"id":9,"channelId":99}]})"},
        {"subscription id in use", R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":2}]})"},
        {"channel already subscribed", R"({"op":"subscribe","subscriptions":[{"id":8,"channelId":1}]})"},
        {"unsubscribe ids not numbers", R"({"op":"unsubscribe","subscriptionIds":["7"]})"},
        {"nested a thousand deep", std::string(1000, '[') + std::string(1000, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        client->SendText(c.text);
        ExpectStatus(*client, 2);
    }
    // The length is given because the literal contains zero bytes: 4 bytes and the 7 of "garbage"
    // make 11. Without it the string would end after the first byte.
    client->SendBinary(std::string("\x01\x00\x00\x00garbage", 11));
    ExpectStatus(*client, 2);
    // Still subscribed as before and served.
    EXPECT_EQ(FirstFrame(*client, 5).subscription_id, 7u);
}

TEST_F(ViewServerTest, OversizedClientMessageClosesThatClientOnly) {
    StartServer();
    auto bad = SubscribedClient();
    auto good = SubscribedClient();
    // Beyond the message limit, and text that is not UTF-8 (a protocol error of WebSocket itself).
    auto not_utf8 = SubscribedClient();
    for (auto* client : {bad.get(), not_utf8.get()}) {
        // 100 * 1024 spaces are 102400 bytes against the limit of 4096 set by the fixture. The
        // other text is short, so its size cannot be what closes the connection.
        const std::string text = client == bad.get() ? std::string(100 * 1024, ' ') : "{\"op\":\"\xff\xfe\"}";
        beast::error_code ec;
        client->Stream().text(true);
        // The server may close while the large message is still being written, so an error here is
        // accepted and ends the exchange. Otherwise the reads below go on until the connection
        // breaks.
        client->Stream().write(asio::buffer(text), ec);
        beast::flat_buffer buffer;
        while (!ec) client->Stream().read(buffer, ec);
        EXPECT_TRUE(ec);
    }
    EXPECT_EQ(FirstFrame(*good, 9).log_time_ns, 9u);
    // Only `good` is left. The server notices the ends of the other two in its own time, hence the
    // wait.
    EXPECT_TRUE(WaitFor([&] { return m_server->ClientCount() == 1; }));
}

TEST_F(ViewServerTest, ConnectionsBeyondTheLimitAreRefusedAndCountsReturnToZero) {
    StartServer(/*max_connections=*/4);
    std::vector<std::unique_ptr<ViewClient>> clients;
    // Each client has read its greeting before the next one connects, so the count below can be
    // checked without waiting.
    for (int i = 0; i < 4; ++i) clients.push_back(SubscribedClient());
    EXPECT_EQ(m_server->ClientCount(), 4u);
    // The TCP connection may still come about, but the handshake fails, and the constructor
    // reports that by throwing.
    EXPECT_THROW(ViewClient extra(m_server->Port()), boost::system::system_error);
    EXPECT_GE(m_server->ConnectionsRefused(), 1u);
    // Hundreds of connections opened and dropped without a word leave nothing behind.
    asio::io_context ioc;
    // 50 rounds of 6 make 300 connections, made while the four clients hold all the places. The
    // vector closes its sockets at the end of each round, and whether a connect succeeded does not
    // matter.
    for (int round = 0; round < 50; ++round) {
        std::vector<asio::ip::tcp::socket> sockets;
        for (int i = 0; i < 6; ++i) {
            sockets.emplace_back(ioc);
            boost::system::error_code ignored;
            sockets.back().connect({asio::ip::make_address("127.0.0.1"), m_server->Port()}, ignored);
        }
    }
    // The clients end in different ways: one drops its socket, one performs the closing handshake,
    // and the rest are simply destroyed. Each has to give its place back.
    clients[0]->Abort();
    clients[1]->Stream().close(websocket::close_code::normal);
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return m_server->ConnectionCount() == 0 && m_server->ClientCount() == 0; }))
        << m_server->ConnectionCount() << " connections, " << m_server->ClientCount() << " clients left";
    // And the server still serves.
    auto client = SubscribedClient();
    EXPECT_EQ(FirstFrame(*client, 11).log_time_ns, 11u);
}

TEST_F(ViewServerTest, SlowClientSkipsToTheNewestFrameAndPublishingNeverWaits) {
    StartServer();
    auto client = SubscribedClient();
    FirstFrame(*client, 0);
    // The client reads nothing while a thousand frames of a megabyte are published: far more than the
    // socket buffers hold. Publishing returns regardless.
    constexpr uint64_t kFrames = 1000;
    const auto big = Cloud(65536, 0.0f);
    for (uint64_t i = 1; i <= kFrames; ++i)
        m_server->Publish(kPoints, rangix_view::EncodePointCloud(big, i, "v"));
    // Waits until the server has skipped a frame, so that reading starts only after the client has
    // fallen behind.
    EXPECT_TRUE(WaitFor([&] { return m_server->FramesDropped() > 0; }));
    uint64_t last = 0;
    uint64_t received = 0;
    // Ends only when frame 1000 arrives, so the newest frame must not be among those dropped; if
    // it were, the read would block.
    while (last != kFrames) {
        bool binary = false;
        const MessageData m = ParseMessageData(client->Read(binary));
        ASSERT_GT(m.log_time_ns, last) << "frames arrive in order, each at most once";
        last = m.log_time_ns;
        ++received;
    }
    // Fewer than 500 of the 1000 frames may get through. How many do depends on the socket
    // buffers, so the bound is loose.
    EXPECT_LT(received, kFrames / 2) << "a slow client was sent old frames instead of the newest";
}

TEST_F(ViewServerTest, ClientGoneInTheMiddleOfAFrameLeavesTheServerServing) {
    StartServer();
    // Repeated with a fresh client each time, so that anything left behind by one broken
    // connection could add up and show in the counts below.
    for (int i = 0; i < 5; ++i) {
        auto client = SubscribedClient();
        FirstFrame(*client, 1);
        const auto big = Cloud(200000, 0.0f);
        m_server->Publish(kPoints, rangix_view::EncodePointCloud(big, 2, "v"));
        // Read a part of the 3 MB frame, then vanish.
        char part[1000];
        // Reads raw bytes beneath the WebSocket layer, at most 1000 of them. The stream cannot be
        // used for messages after that, which is fine as the client is dropped next.
        beast::get_lowest_layer(client->Stream()).socket().read_some(asio::buffer(part));
        client->Abort();
    }
    EXPECT_TRUE(WaitFor([&] { return m_server->ClientCount() == 0 && m_server->ConnectionCount() == 0; }));
    auto client = SubscribedClient();
    EXPECT_EQ(FirstFrame(*client, 3).log_time_ns, 3u);
}

TEST_F(ViewServerTest, HealthMessagesCarryTheClientsOwnDropCount) {
    StartServer();
    ViewClient client(m_server->Port());
    client.ReadJson();
    client.ReadJson();
    client.Subscribe(3, kHealth);
    rangix_view::DeviceHealth health;
    health.device = "/t";
    health.frame.packets_lost = 4;
    health.points = 10;
    std::atomic<bool> received{false};
    // Repeats the message until the client has it, for the same reason as FirstFrame, which
    // publishes on the point channel only.
    std::thread publisher([&] {
        while (!received) {
            m_server->Publish(kHealth, rangix_view::EncodeHealth(health, 42));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool binary = false;
    const MessageData m = ParseMessageData(client.Read(binary));
    received = true;
    publisher.join();
    ASSERT_TRUE(binary);
    // The health payload is JSON text, but it travels inside a binary message data frame like the
    // points do.
    const auto json = nlohmann::json::parse(m.payload);
    EXPECT_EQ(json["device"], "/t");
    EXPECT_EQ(json["packets_lost"], 4);
    EXPECT_EQ(json["points"], 10);
    // The test sets no such value in `health`; the client is expected to find the key all the
    // same, at 0.
    EXPECT_EQ(json["client_frames_dropped"], 0);
}

using Headers = std::vector<std::pair<http::field, std::string>>;

/// One HTTP request to the server from `from` (a loopback address), with Host "localhost" unless
/// `headers` name another; with `subprotocol`, a WebSocket upgrade asking for it.
http::response<http::string_body> HttpRequest(uint16_t port, const std::string& target,
                                              const Headers& headers = {},
                                              const std::string& subprotocol = "",
                                              const char* from = "127.0.0.1") {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.socket().open(asio::ip::tcp::v4());
    // Binding before connecting fixes the source address the server sees; port 0 leaves the source
    // port to the system. The socket must be opened first, since an unopened one cannot be bound.
    stream.socket().bind({asio::ip::make_address(from), 0});
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "localhost");
    if (!subprotocol.empty()) {
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "upgrade");
        // A constant key is enough, because the accept value in the answer is not compared with
        // it.
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_protocol, subprotocol);
    }
    // set() replaces an existing field, so a Host given by the caller takes the place of
    // "localhost". This has to come after the defaults.
    for (const auto& [field, value] : headers) request.set(field, value);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Returns after the header for a 101 answer, which has no body, so upgrades and plain requests
    // can share this function.
    http::read(stream, buffer, response);
    return response;
}

/// One HTTP request to the server; the status and body of its answer.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& target,
                                    const std::string& subprotocol = "") {
    const auto response = HttpRequest(port, target, {}, subprotocol);
    return {static_cast<int>(response.result_int()), response.body()};
}

TEST_F(ViewServerTest, PageIsServedAndNothingOutsideItsFolder) {
    StartServer();
    // Lies right beside the web folder, where "/../secret.txt" would lead if it were followed. The
    // file must exist, or a 404 would say nothing about the check.
    WriteFile(m_web.path().parent_path() / "secret.txt", "secret");
    const uint16_t port = m_server->Port();
    EXPECT_EQ(HttpGet(port, "/"), std::make_pair(200, std::string("<!doctype html><title>view</title>")));
    EXPECT_EQ(HttpGet(port, "/index.html?x=1").first, 200);
    // The targets try a parent step, the same with an encoded slash, a missing file, a doubled
    // leading slash and a target that is no path.
    for (const char* target : {"/../secret.txt", "/..%2fsecret.txt", "/missing.js", "//etc/passwd", "*"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(HttpGet(port, target).first, 404);
    }
    // It sits outside the fixture's temporary folder, which does not remove it.
    std::filesystem::remove(m_web.path().parent_path() / "secret.txt");
    // A WebSocket upgrade that does not ask for the Foxglove subprotocol is turned away.
    EXPECT_EQ(HttpGet(port, "/", "some.other.protocol").first, 400);
    EXPECT_THROW(ViewClient plain(port, ""), boost::system::system_error);
}

TEST_F(ViewServerTest, UpgradeAnswersWithTheFoxgloveSubprotocolItPrefers) {
    StartServer();
    struct Case {
        const char* offered;
        unsigned status;
        const char* chosen;
    };
    // The server's preference decides, not the client's order: the sdk name wins although it is
    // offered second. Spaces around the commas are optional, names must match whole, so
    // "foxglove.sdk" does not count, and case matters.
    const Case cases[] = {
        {"foxglove.sdk.v1", 101, "foxglove.sdk.v1"},
        {"foxglove.websocket.v1", 101, "foxglove.websocket.v1"},
        {"foxglove.websocket.v1, foxglove.sdk.v1", 101, "foxglove.sdk.v1"},
        {"x.y , foxglove.websocket.v1,foxglove.sdk.v1 ", 101, "foxglove.sdk.v1"},
        {"foxglove.websocket.v2, foxglove.sdk", 400, ""},
        {"FOXGLOVE.SDK.V1", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        const auto response = HttpRequest(m_server->Port(), "/", {}, c.offered);
        EXPECT_EQ(response.result_int(), c.status);
        // A missing header reads as an empty string, which is what the refused cases expect.
        EXPECT_EQ(std::string(response[http::field::sec_websocket_protocol]), c.chosen);
    }
    // The session goes on in the chosen one: a client of the new name gets the server's greeting.
    ViewClient client(m_server->Port(), "foxglove.sdk.v1");
    EXPECT_EQ(client.ReadJson()["op"], "serverInfo");
}

TEST(StaticFilesTest, RequestTargetsMapIntoTheWebRootOnly) {
    TempDir web;
    WriteFile(web.path() / "index.html", "x");
    std::filesystem::create_directories(web.path() / "vendor");
    WriteFile(web.path() / "vendor" / "three.module.js", "x");
    // Results are compared with the canonical path because the temporary folder may itself be
    // reached through a link.
    const auto root = std::filesystem::canonical(web.path());
    EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), "/"), (root / "index.html").string());
    EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), "/vendor/three.module.js"),
              (root / "vendor/three.module.js").string());
    // An empty result means refused. "/vendor" is a folder, not a file, and
    // "/vendor/../index.html" is refused even though it would end inside the root.
    for (const char* target : {"", "index.html", "/vendor", "/vendor/../index.html", "/%2e%2e/x", "/a b"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), target), "");
    }
    EXPECT_EQ(rangix_view::ContentType("a/viewer.js"), "text/javascript; charset=utf-8");
}

TEST(StaticFilesTest, NoHiddenFileAndNoLinkOutOfTheWebRoot) {
    TempDir dir;
    // One level below the temporary folder, so that outside.txt is out of the root and still
    // cleaned up with the rest.
    const std::filesystem::path web = dir.path() / "web";
    std::filesystem::create_directories(web / ".git");
    WriteFile(web / "index.html", "x");
    WriteFile(web / ".env", "secret");
    WriteFile(web / ".git" / "config", "secret");
    WriteFile(dir.path() / "outside.txt", "secret");
    std::filesystem::create_symlink(dir.path() / "outside.txt", web / "out.txt");
    std::filesystem::create_symlink("/etc/passwd", web / "passwd.txt");
    // "/up/outside.txt" has neither a parent step nor a hidden name in it; that it leaves the root
    // shows only once the link is resolved.
    std::filesystem::create_directory_symlink(dir.path(), web / "up");
    std::filesystem::create_symlink(web / "index.html", web / "alias.html");
    for (const char* target : {"/.env", "/.git/config", "/out.txt", "/passwd.txt", "/up/outside.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rangix_view::ResolveWebFile(web.string(), target), "");
    }
    // A link that stays inside the folder is served.
    EXPECT_EQ(rangix_view::ResolveWebFile(web.string(), "/alias.html"),
              std::filesystem::canonical(web / "index.html").string());
}

// ---------------------------------------------------------------------------------------------------------
// Who may use the viewer

TEST(AccessTest, HostMustNameThisMachineAsTheUserChose) {
    rangix_view::AccessRules rules;
    // The wildcard address names no particular machine address, so numeric hosts are judged by
    // loopback and by the address the connection reached.
    rules.bound_address = "0.0.0.0";
    rules.allowed_hosts = {"scanner-pc.lab"};
    struct Case {
        const char* why;
        const char* host;
        const char* local;  ///< the address the connection reached
        bool allowed;
    };
    const Case cases[] = {
        {"loopback name", "localhost:8765", "127.0.0.1", true},
        {"case and a trailing dot", "LOCALHOST.", "127.0.0.1", true},
        {"a .localhost name", "view.localhost:1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.0.0.2:8765", "127.0.0.1", true},
        {"IPv6 loopback", "[::1]:8765", "::1", true},
        {"the address the connection reached", "192.168.1.5:8765", "192.168.1.5", true},
        {"the same, reached through a socket bound to ::", "192.168.1.5:8765", "::ffff:192.168.1.5", true},
        {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:8765", "::1", true},
        {"--allow-host", "Scanner-PC.lab:8765", "192.168.1.5", true},
        {"DNS rebinding: a name nobody allowed", "evil.example:8765", "127.0.0.1", false},
        {"a name that only begins with localhost", "localhost.evil.example", "127.0.0.1", false},
        {"another machine's address", "192.168.1.6:8765", "192.168.1.5", false},
        {"no Host", "", "127.0.0.1", false},
        {"two ports", "localhost:80:80", "127.0.0.1", false},
        {"an unclosed bracket", "[::1", "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rangix_view::HostAllowed(rules, c.host, c.local), c.allowed);
    }
}

TEST(AccessTest, WebSocketOriginMustBeOursLocalOrAllowed) {
    rangix_view::AccessRules rules;
    rules.bound_address = "0.0.0.0";
    rules.allowed_origins = {rangix_view::NormalizeOrigin("https://app.foxglove.dev")};
    struct Case {
        const char* why;
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"no Origin: a native client", "", "localhost:8765", true},
        {"a desktop app's file page", "file://", "localhost:8765", true},
        {"a desktop app's own scheme", "app://foxglove", "192.168.1.5:8765", true},
        {"a loopback page, any port", "http://localhost:3000", "192.168.1.5:8765", true},
        {"127.0.0.1", "http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"IPv6 loopback", "http://[::1]:9000", "[::1]:8765", true},
        {"the page's own origin", "http://192.168.1.5:8765", "192.168.1.5:8765", true},
        {"--allow-origin", "https://app.foxglove.dev", "192.168.1.5:8765", true},
        {"--allow-origin, other case and a slash", "https://APP.foxglove.dev/", "192.168.1.5:8765", true},
        {"a sandboxed page", "null", "localhost:8765", false},
        {"another site", "https://evil.example", "localhost:8765", false},
        {"a site named like an allowed one", "https://app.foxglove.dev.evil.example", "localhost:8765",
         false},
        {"a site named like localhost", "http://localhost.evil.example", "localhost:8765", false},
        {"the same host on another port", "http://192.168.1.5:9999", "192.168.1.5:8765", false},
        {"no scheme", "evil.example", "localhost:8765", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rangix_view::OriginAllowed(rules, c.origin, c.host), c.allowed);
    }
}

TEST(AccessTest, TokenComesInTheQueryOrTheCookieOfItsPort) {
    rangix_view::AccessRules rules;
    rules.port = 8765;
    using rangix_view::TokenSource;
    // With an empty token in the rules, a request without any token counts as having presented one
    // in the query.
    EXPECT_EQ(rangix_view::PresentedToken(rules, "/", ""), TokenSource::kQuery) << "no token asked";
    rules.token = "0123456789abcdef";
    struct Case {
        const char* why;
        const char* target;
        const char* cookie;
        TokenSource source;
    };
    // The value must match in full: one changed letter or 15 of the 16 characters give kNone. It
    // ends at the fragment sign, and the parameter name has to be exactly "token". The cookie's
    // name includes the port because browsers share cookies between the ports of a host.
    const Case cases[] = {
        {"none", "/", "", TokenSource::kNone},
        {"in the query", "/?token=0123456789abcdef", "", TokenSource::kQuery},
        {"among other parameters", "/viewer.js?a=1&token=0123456789abcdef#x", "", TokenSource::kQuery},
        {"in the cookie", "/viewer.js", "x=1; rangix-view-token-8765=0123456789abcdef", TokenSource::kCookie},
        {"wrong", "/?token=0123456789abcdeF", "", TokenSource::kNone},
        {"a prefix of it", "/?token=0123456789abcde", "", TokenSource::kNone},
        {"another port's cookie", "/", "rangix-view-token-8766=0123456789abcdef", TokenSource::kNone},
        {"in another parameter", "/?xtoken=0123456789abcdef", "", TokenSource::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rangix_view::PresentedToken(rules, c.target, c.cookie), c.source);
    }
    const std::string a = rangix_view::GenerateToken();
    EXPECT_EQ(a.size(), 32u);
    // Two calls must differ, which rules out a constant token.
    EXPECT_NE(a, rangix_view::GenerateToken());
}

TEST(AccessTest, PrintedAddressesWorkAsGiven) {
    // An IPv6 address gets brackets, without which its colons would run into the port. The port is
    // written even when it is 80, and an empty token adds no query.
    EXPECT_EQ(rangix_view::ServingUrl("http", "127.0.0.1", 8765, ""), "http://127.0.0.1:8765/");
    EXPECT_EQ(rangix_view::ServingUrl("ws", "::1", 8765, ""), "ws://[::1]:8765/");
    EXPECT_EQ(rangix_view::ServingUrl("http", "fd00::5", 80, "abc"), "http://[fd00::5]:80/?token=abc");
}

TEST_F(ViewServerTest, ForgedOriginsAndHostsAreRefusedAndRealClientsServed) {
    StartServer(8, [](ServerOptions& o) { o.access.allowed_origins = {"https://app.foxglove.dev"}; });
    const uint16_t port = m_server->Port();
    // Built after the start, since the port is known only then.
    const std::string own = "localhost:" + std::to_string(port);
    const std::string rebound = "evil.example:" + std::to_string(port);
    struct Case {
        const char* why;
        Headers headers;
        int status;
    };
    // In the rebinding case Origin and Host agree, so by the origin rule alone it would pass as
    // the page's own. The Host check is what turns it away.
    const std::vector<Case> upgrades = {
        {"a native client", {}, 101},
        {"the page's own origin", {{http::field::origin, "http://" + own}}, 101},
        {"--allow-origin", {{http::field::origin, "https://app.foxglove.dev"}}, 101},
        {"a desktop app", {{http::field::origin, "file://"}}, 101},
        {"another site's page", {{http::field::origin, "https://evil.example"}}, 403},
        {"a sandboxed page", {{http::field::origin, "null"}}, 403},
        {"DNS rebinding", {{http::field::host, rebound}, {http::field::origin, "http://" + rebound}}, 403},
    };
    for (const auto& c : upgrades) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(HttpRequest(port, "/", c.headers, "foxglove.websocket.v1").result_int(), c.status);
    }
    EXPECT_EQ(HttpRequest(port, "/", {{http::field::host, rebound}}).result_int(), 403u);
    EXPECT_EQ(HttpRequest(port, "/", {{http::field::host, "127.0.0.1:" + std::to_string(port)}}).result_int(),
              200u);
    // Three refused upgrades and the plain request with the foreign Host make 4; the accepted ones
    // must not add to it.
    EXPECT_EQ(m_server->RequestsForbidden(), 4u);
}

TEST_F(ViewServerTest, AccessTokenIsAskedOfThePageAndTheWebSocketAlike) {
    const std::string token = "0123456789abcdef0123";
    StartServer(8, [&](ServerOptions& o) { o.access.token = token; });
    const uint16_t port = m_server->Port();
    // The cookie's name contains the port the system picked, so it can be put together only after
    // the server has started.
    const std::string cookie = "rangix-view-token-" + std::to_string(port) + "=" + token;
    EXPECT_EQ(HttpRequest(port, "/").result_int(), 401u);
    // Differs from the token in the last character only.
    EXPECT_EQ(HttpRequest(port, "/?token=0123456789abcdef0124").result_int(), 401u);
    const auto page = HttpRequest(port, "/?token=" + token);
    EXPECT_EQ(page.result_int(), 200u);
    // The page's own files come without the query: the cookie carries the token for them.
    const std::string set_cookie(page[http::field::set_cookie]);
    // rfind at position 0 tests for a prefix. The semicolon makes sure the value ends there and is
    // not the beginning of a longer one.
    EXPECT_EQ(set_cookie.rfind(cookie + ";", 0), 0u) << set_cookie;
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(HttpRequest(port, "/index.html", {{http::field::cookie, cookie}}).result_int(), 200u);
    EXPECT_EQ(HttpRequest(port, "/", {}, "foxglove.websocket.v1").result_int(), 401u);
    EXPECT_EQ(HttpRequest(port, "/?token=" + token, {}, "foxglove.websocket.v1").result_int(), 101u);
    EXPECT_EQ(HttpRequest(port, "/", {{http::field::cookie, cookie}}, "foxglove.websocket.v1").result_int(),
              101u);
    // ViewClient requests "/" with neither query nor cookie, so its handshake is refused.
    EXPECT_THROW(ViewClient without(port), boost::system::system_error);
}

TEST_F(ViewServerTest, BindByNameServesOnItsAddressAndAsksNoTokenOnLoopback) {
    StartServer(8, [](ServerOptions& o) { o.bind = "localhost"; });
    // Address() gives the numeric address the name led to, not the name from the options.
    EXPECT_EQ(m_server->Address(), "127.0.0.1");
    EXPECT_EQ(m_server->Token(), "");
    EXPECT_EQ(HttpGet(m_server->Port(), "/").first, 200);
}

TEST_F(ViewServerTest, EveryAnswerForbidsSniffingFramingReferrersAndInlineScript) {
    StartServer();
    // One target is found and one is not, so the headers are checked on a 404 as well as on a 200.
    for (const char* target : {"/", "/missing.js"}) {
        SCOPED_TRACE(target);
        const auto response = HttpRequest(m_server->Port(), target);
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
        const std::string csp(response["Content-Security-Policy"]);
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        // Searching for the bare word covers both 'unsafe-inline' and 'unsafe-eval' in whichever
        // directive they might stand.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    }
}

TEST_F(ViewServerTest, OneAddressHoldingItsShareLeavesRoomForALocalClient) {
    StartServer(8, [](ServerOptions& o) {
        // 3 of the 8 places, so five remain for other addresses once this share is used up.
        o.max_connections_per_address = 3;
        o.handshake_timeout = std::chrono::minutes(5);  // the idle ones stay for the whole test
    });
    // All of 127.0.0.0/8 is this machine: 127.0.0.2 plays a peer that opens connections and says nothing.
    asio::io_context ioc;
    auto connect_from = [&](const char* from) {
        asio::ip::tcp::socket socket(ioc);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), m_server->Port()});
        return socket;
    };
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.2"));
    // A connect can return before the server has accepted the connection. Waiting for the count
    // makes certain that the next one is the fourth.
    ASSERT_TRUE(WaitFor([&] { return m_server->ConnectionCount() == 3; }));
    // Its fourth is closed at once.
    auto extra = connect_from("127.0.0.2");
    char byte;
    boost::system::error_code ec;
    extra.read_some(asio::buffer(&byte, 1), ec);
    // Blocks until the server closes. End of file means an orderly close, and the connection was
    // made before that, so the refusal shows here and not in connect.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(m_server->ConnectionsRefused(), 1u);
    // Another address is served in full.
    auto client = SubscribedClient();
    EXPECT_EQ(FirstFrame(*client, 21).log_time_ns, 21u);
}

TEST_F(ViewServerTest, ConnectionsThatDoNotFinishTheirRequestInTimeAreClosed) {
    StartServer(8, [](ServerOptions& o) { o.handshake_timeout = std::chrono::milliseconds(200); });
    asio::io_context ioc;
    std::vector<asio::ip::tcp::socket> sockets;
    // One peer sends nothing; the other sends header lines without the blank line that ends a
    // request. The second shows that having sent something does not lift the limit.
    for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: localhost\r\n"}) {
        sockets.emplace_back(ioc);
        sockets.back().connect({asio::ip::make_address("127.0.0.1"), m_server->Port()});
        asio::write(sockets.back(), asio::buffer(sent));
    }
    for (auto& socket : sockets) {
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    EXPECT_TRUE(WaitFor([&] { return m_server->ConnectionCount() == 0; }));
}

TEST_F(ViewServerTest, OneMessageWithManyBadEntriesGetsOneAnswerAndTheClientStays) {
    StartServer();
    auto client = SubscribedClient();
    nlohmann::json subscriptions = nlohmann::json::array();
    // 100 entries with distinct ids and channels that do not exist. The message comes to about 2.8
    // kB, below the fixture's limit of 4096 bytes; many more entries would get the connection
    // closed instead of answered.
    for (uint32_t i = 0; i < 100; ++i) subscriptions.push_back({{"id", 100 + i}, {"channelId", 1000 + i}});
    client->SendText(nlohmann::json{{"op", "subscribe"}, {"subscriptions", subscriptions}}.dump());
    const auto status = client->ReadJson();
    EXPECT_EQ(status.value("level", -1), 2);
    const std::string message = status.value("message", "");
    EXPECT_NE(message.find("no channel 1000"), std::string::npos) << message;
    // The answer counts what it leaves out: 100 bad entries less 92 means eight are reported in
    // full.
    EXPECT_NE(message.find("(and 92 more)"), std::string::npos) << message;
    // The next message is a frame: no more answers were queued for it, and the client is still served.
    EXPECT_EQ(FirstFrame(*client, 31).subscription_id, 7u);
}

TEST_F(ViewServerTest, StopWithClientsConnectedReturns) {
    StartServer();
    auto a = SubscribedClient();
    auto b = SubscribedClient();
    // Leaves a large frame to be sent to clients that are not reading, so Stop has to return
    // without waiting for them to take it.
    m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(200000, 0.0f), 1, "v"));
    m_server->Stop();
    beast::error_code ec;
    // What was already sent may still be read; the loop ends when the closed connection gives an
    // error.
    beast::flat_buffer buffer;
    while (!ec) a->Stream().read(buffer, ec);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace rangix::test
