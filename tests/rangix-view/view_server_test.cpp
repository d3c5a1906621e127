#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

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

ViewClient::ViewClient(uint16_t port, const std::string& subprotocol) {
    asio::ip::tcp::resolver resolver(m_ioc);
    beast::get_lowest_layer(m_ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    m_ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
        if (!subprotocol.empty()) request.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    m_ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

std::string ViewClient::Read(bool& binary) {
    beast::flat_buffer buffer;
    m_ws.read(buffer);
    binary = m_ws.got_binary();
    return beast::buffers_to_string(buffer.data());
}

nlohmann::json ViewClient::ReadJson() {
    bool binary = false;
    const std::string text = Read(binary);
    EXPECT_FALSE(binary);
    return nlohmann::json::parse(text);
}

void ViewClient::SendText(const std::string& text) {
    m_ws.text(true);
    m_ws.write(asio::buffer(text));
}

void ViewClient::SendBinary(const std::string& bytes) {
    m_ws.binary(true);
    m_ws.write(asio::buffer(bytes));
}

void ViewClient::Subscribe(uint32_t subscription_id, uint32_t channel_id) {
    SendText(nlohmann::json{{"op", "subscribe"},
                            {"subscriptions", {{{"id", subscription_id}, {"channelId", channel_id}}}}}
                 .dump());
}

void ViewClient::Abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
}

MessageData ParseMessageData(const std::string& frame) {
    MessageData m;
    if (frame.size() < 13) return m;
    m.opcode = static_cast<uint8_t>(frame[0]);
    std::memcpy(&m.subscription_id, frame.data() + 1, 4);
    std::memcpy(&m.log_time_ns, frame.data() + 5, 8);
    m.payload = frame.substr(13);
    return m;
}

namespace {

constexpr uint32_t kPoints = 1;
constexpr uint32_t kHealth = 2;

PointCloud<PointXYZI> Cloud(std::size_t points, float seed) {
    PointCloud<PointXYZI> cloud;
    for (std::size_t i = 0; i < points; ++i) cloud.emplace_back(seed + i, -1.0f * i, 0.5f, 0.25f);
    return cloud;
}

class ViewServerTest : public ::testing::Test {
  protected:
    void StartServer(std::size_t max_connections = 8) {
        WriteFile(m_web.path() / "index.html", "<!doctype html><title>view</title>");
        ServerOptions options;
        options.port = 0;
        options.web_root = m_web.path().string();
        options.max_connections = max_connections;
        options.max_incoming_message = 4096;
        m_server = std::make_unique<ViewServer>(
            options, std::vector<ChannelInfo>{rangix_view::PointCloudChannel(kPoints, "/t/points"),
                                              rangix_view::HealthChannel(kHealth, "/t/health")});
        std::string error;
        ASSERT_TRUE(m_server->Start(error)) << error;
    }
    void TearDown() override {
        if (m_server) m_server->Stop();
    }
    /// A client past serverInfo and advertise, subscribed to the point channel as subscription 7.
    std::unique_ptr<ViewClient> SubscribedClient() {
        auto client = std::make_unique<ViewClient>(m_server->Port());
        client->ReadJson();
        client->ReadJson();
        client->Subscribe(7, kPoints);
        return client;
    }
    /// Publishes frames until the client has one: a subscription takes effect some time after it is sent.
    MessageData FirstFrame(ViewClient& client, uint64_t time_ns) {
        std::atomic<bool> received{false};
        std::thread publisher([&] {
            while (!received) {
                m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(3, 1.0f), time_ns, "velka"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        bool binary = false;
        const std::string frame = client.Read(binary);
        received = true;
        publisher.join();
        EXPECT_TRUE(binary);
        return ParseMessageData(frame);
    }
    /// The server answers a client message with a status of level `level`.
    static void ExpectStatus(ViewClient& client, int level) {
        const auto status = client.ReadJson();
        EXPECT_EQ(status.value("op", ""), "status") << status.dump();
        EXPECT_EQ(status.value("level", -1), level) << status.dump();
    }

    TempDir m_web;
    std::unique_ptr<ViewServer> m_server;
};

TEST_F(ViewServerTest, NewClientIsToldTheServerAndEveryChannel) {
    StartServer();
    ViewClient client(m_server->Port());
    const auto info = client.ReadJson();
    EXPECT_EQ(info["op"], "serverInfo");
    EXPECT_EQ(info["name"], "rangix-view");
    const auto advertise = client.ReadJson();
    ASSERT_EQ(advertise["op"], "advertise");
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
    const uint64_t time_ns = 1767225600123456789ULL;
    const MessageData message = FirstFrame(*client, time_ns);
    EXPECT_EQ(message.opcode, 0x01);
    EXPECT_EQ(message.subscription_id, 7u);
    EXPECT_EQ(message.log_time_ns, time_ns);
    const auto expected = rangix_view::EncodePointCloud(Cloud(3, 1.0f), time_ns, "velka");
    EXPECT_EQ(message.payload, std::string(expected->payload.begin(), expected->payload.end()));
    // The points are the message's last bytes before is_dense, exactly the floats given.
    const auto cloud = Cloud(3, 1.0f);
    const std::string points(reinterpret_cast<const char*>(cloud.data()), cloud.size() * sizeof(PointXYZI));
    EXPECT_EQ(message.payload.substr(message.payload.size() - 1 - points.size(), points.size()), points);
}

TEST_F(ViewServerTest, UnsubscribedClientReceivesNoMoreFrames) {
    StartServer();
    auto client = SubscribedClient();
    auto witness = SubscribedClient();
    FirstFrame(*client, 1);
    client->SendText(R"({"op":"unsubscribe","subscriptionIds":[7]})");
    // Client messages are handled in order: once the status for this garbage arrives, the unsubscribe
    // has been handled. Frames sent before it may still come first.
    client->SendText("not json");
    for (bool binary = true; binary;) client->Read(binary);
    // The witness receiving the next frame shows it was offered to every client; the unsubscribed one
    // must answer its next garbage with the status alone.
    m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(1, 0.0f), 1000, "velka"));
    for (uint64_t time = 0; time != 1000;) {
        bool binary = false;
        time = ParseMessageData(witness->Read(binary)).log_time_ns;
    }
    client->SendText("not json either");
    ExpectStatus(*client, 2);
}

struct BadMessage {
    const char* why;
    std::string text;
};

TEST_F(ViewServerTest, MalformedClientMessagesGetAnErrorStatusAndTheClientStaysServed) {
    StartServer();
    auto client = SubscribedClient();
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
        const std::string text = client == bad.get() ? std::string(100 * 1024, ' ') : "{\"op\":\"\xff\xfe\"}";
        beast::error_code ec;
        client->Stream().text(true);
        client->Stream().write(asio::buffer(text), ec);
        beast::flat_buffer buffer;
        while (!ec) client->Stream().read(buffer, ec);
        EXPECT_TRUE(ec);
    }
    EXPECT_EQ(FirstFrame(*good, 9).log_time_ns, 9u);
    EXPECT_TRUE(WaitFor([&] { return m_server->ClientCount() == 1; }));
}

TEST_F(ViewServerTest, ConnectionsBeyondTheLimitAreRefusedAndCountsReturnToZero) {
    StartServer(/*max_connections=*/4);
    std::vector<std::unique_ptr<ViewClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(SubscribedClient());
    EXPECT_EQ(m_server->ClientCount(), 4u);
    EXPECT_THROW(ViewClient extra(m_server->Port()), boost::system::system_error);
    EXPECT_GE(m_server->ConnectionsRefused(), 1u);
    // Hundreds of connections opened and dropped without a word leave nothing behind.
    asio::io_context ioc;
    for (int round = 0; round < 50; ++round) {
        std::vector<asio::ip::tcp::socket> sockets;
        for (int i = 0; i < 6; ++i) {
            sockets.emplace_back(ioc);
            boost::system::error_code ignored;
            sockets.back().connect({asio::ip::make_address("127.0.0.1"), m_server->Port()}, ignored);
        }
    }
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
    EXPECT_TRUE(WaitFor([&] { return m_server->FramesDropped() > 0; }));
    uint64_t last = 0;
    uint64_t received = 0;
    while (last != kFrames) {
        bool binary = false;
        const MessageData m = ParseMessageData(client->Read(binary));
        ASSERT_GT(m.log_time_ns, last) << "frames arrive in order, each at most once";
        last = m.log_time_ns;
        ++received;
    }
    EXPECT_LT(received, kFrames / 2) << "a slow client was sent old frames instead of the newest";
}

TEST_F(ViewServerTest, ClientGoneInTheMiddleOfAFrameLeavesTheServerServing) {
    StartServer();
    for (int i = 0; i < 5; ++i) {
        auto client = SubscribedClient();
        FirstFrame(*client, 1);
        const auto big = Cloud(200000, 0.0f);
        m_server->Publish(kPoints, rangix_view::EncodePointCloud(big, 2, "v"));
        // Read a part of the 3 MB frame, then vanish.
        char part[1000];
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
    const auto json = nlohmann::json::parse(m.payload);
    EXPECT_EQ(json["device"], "/t");
    EXPECT_EQ(json["packets_lost"], 4);
    EXPECT_EQ(json["points"], 10);
    EXPECT_EQ(json["client_frames_dropped"], 0);
}

/// One HTTP request to the server; the status and body of its answer.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& target,
                                    const std::string& subprotocol = "") {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "localhost");
    if (!subprotocol.empty()) {
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "upgrade");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_protocol, subprotocol);
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
}

TEST_F(ViewServerTest, PageIsServedAndNothingOutsideItsFolder) {
    StartServer();
    WriteFile(m_web.path().parent_path() / "secret.txt", "secret");
    const uint16_t port = m_server->Port();
    EXPECT_EQ(HttpGet(port, "/"), std::make_pair(200, std::string("<!doctype html><title>view</title>")));
    EXPECT_EQ(HttpGet(port, "/index.html?x=1").first, 200);
    for (const char* target : {"/../secret.txt", "/..%2fsecret.txt", "/missing.js", "//etc/passwd", "*"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(HttpGet(port, target).first, 404);
    }
    std::filesystem::remove(m_web.path().parent_path() / "secret.txt");
    // A WebSocket upgrade that does not ask for the Foxglove subprotocol is turned away.
    EXPECT_EQ(HttpGet(port, "/", "some.other.protocol").first, 400);
    EXPECT_THROW(ViewClient plain(port, ""), boost::system::system_error);
}

TEST(StaticFilesTest, RequestTargetsMapIntoTheWebRootOnly) {
    TempDir web;
    WriteFile(web.path() / "index.html", "x");
    std::filesystem::create_directories(web.path() / "vendor");
    WriteFile(web.path() / "vendor" / "three.module.js", "x");
    EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), "/"), (web.path() / "index.html").string());
    EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), "/vendor/three.module.js"),
              (web.path() / "vendor/three.module.js").string());
    for (const char* target : {"", "index.html", "/vendor", "/vendor/../index.html", "/%2e%2e/x", "/a b"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rangix_view::ResolveWebFile(web.path().string(), target), "");
    }
    EXPECT_EQ(rangix_view::ContentType("a/viewer.js"), "text/javascript; charset=utf-8");
}

TEST_F(ViewServerTest, StopWithClientsConnectedReturns) {
    StartServer();
    auto a = SubscribedClient();
    auto b = SubscribedClient();
    m_server->Publish(kPoints, rangix_view::EncodePointCloud(Cloud(200000, 0.0f), 1, "v"));
    m_server->Stop();
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) a->Stream().read(buffer, ec);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace rangix::test
