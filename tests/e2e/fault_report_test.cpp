// What the program says about its cameras must be what they are: cameras that opened but are
// not served, streams that are down at start-up, passwords with URL delimiters in them, MQTT
// topics for cameras that do not exist, and event counts that mix in link records.
#include <nlohmann/json.hpp>

#include "tests/e2e/fault.h"

namespace {

using namespace fault;

std::string Curl(int port, const std::string& path, const std::string& file) {
    return testkit::CommandOutput("curl -s -m 10 -o '" + file + "' -w '%{http_code}' " +
                                  "http://127.0.0.1:" + std::to_string(port) + path);
}

std::vector<nlohmann::json> JsonLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(testkit::ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// ffmpeg serving a file as a live MJPEG camera at http://127.0.0.1:port/cam.
std::unique_ptr<testkit::Program> ServeMjpeg(const testkit::TempDir& dir, const std::string& file,
                                             int port) {
    auto server = std::make_unique<testkit::Program>(
        dir.path(), std::vector<std::string>{}, "/usr/bin/ffmpeg", std::function<void()>{},
        std::vector<std::string>{"-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", file,
                                 "-c:v", "mjpeg", "-q:v", "2", "-f", "mpjpeg", "-listen", "1",
                                 "http://127.0.0.1:" + std::to_string(port) + "/cam"});
    EXPECT_TRUE(WaitUntil([&] { return Listening(port); }, 20000)) << server->Stderr();
    return server;
}

nlohmann::json Status(const testkit::TempDir& dir, int port) {
    EXPECT_EQ(Curl(port, "/api/status", dir.File("status.json")), "200");
    return nlohmann::json::parse(testkit::ReadFile(dir.File("status.json")));
}

std::string StateOf(const nlohmann::json& status, int camera) {
    for (const auto& c : status["cameras"]) {
        if (c["index"] == camera) return c["state"];
    }
    return "absent";
}

// Slot 0 a file, 1 a stream that comes up later, 2 a stream that never does (its password
// holds '#'), 3 nothing, 4 a file: two cameras found, so slot 4 opened but is not served.
TEST(FaultReport, CamerasStreamsAndOutletsTellWhatIs) {
    testkit::TempDir dir;
    ASSERT_TRUE(WriteBlinking(dir.File("long.avi"), 3000));
    ASSERT_TRUE(WriteBlinking(dir.File("short.avi"), 40));
    const int streamPort = testkit::FreePort(), deadPort = testkit::FreePort();
    const int webPort = testkit::FreePort();
    const std::string mqttPort = std::to_string(testkit::FreePort());
    testkit::WriteTextFile(dir.File("broker.conf"),
                           "listener " + mqttPort + " 127.0.0.1\nallow_anonymous true\n");
    testkit::Program broker(dir.path(), {}, "/usr/sbin/mosquitto", {},
                            {"-c", dir.File("broker.conf")});
    const std::map<std::string, std::string> keys = {
        {"ALLCAM", "5"},
        {"OUTJPG", "OFF"},
        {"SOURCE0", "long.avi"},
        {"SOURCE1", "http://viewer:s3cret@127.0.0.1:" + std::to_string(streamPort) + "/cam"},
        // A user named localhost: a URL parser that ends the host at '#' still stays local.
        {"SOURCE2", "http://localhost:pa#ss9@127.0.0.1:" + std::to_string(deadPort) + "/cam"},
        {"SOURCE3", "nothing.avi"},
        {"SOURCE4", "short.avi"},
        {"SOURCETIMEOUT", "1500"},
        {"OUTEVENTS", "ON"},
        {"EVENTGAP", "1"},
        {"ONCAMERALOST", "echo \"$CAMWATCH_CAMERA\" >> lost.txt"},
        {"WEBPORT", std::to_string(webPort)},
        {"MQTTHOST", "127.0.0.1"},
        {"MQTTPORT", mqttPort},
        {"MQTTTOPIC", "home/cams"},
        {"MQTTDISCOVERY", "ON"}};
    e2e::WriteConfig(dir, keys);
    ASSERT_TRUE(WaitUntil([&] { return Listening(std::stoi(mqttPort)); }, 20000));
    testkit::Program sub(dir.path(), {}, "/usr/bin/mosquitto_sub", {},
                         {"-h", "127.0.0.1", "-p", mqttPort, "-v", "-t", "#"});

    {
        testkit::Program program(dir.path());
        ASSERT_TRUE(program.WaitForOutput("QORV#", kWaitMs));
        EXPECT_EQ(program.Stdout(), Console(5, 2));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string err = program.Stderr();
                return err.find("camera 1 lost") != std::string::npos &&
                       err.find("camera 2 lost") != std::string::npos;
            },
            kWaitMs))
            << program.Stderr();
        EXPECT_NE(program.Stderr().find("camera 4 opened but is not served"), std::string::npos);
        EXPECT_NE(program.Stderr().find("http://localhost:***@127.0.0.1:"), std::string::npos);

        // Down since start-up: lost in the status, the metrics, the events and the hook.
        nlohmann::json status = Status(dir, webPort);
        EXPECT_EQ(StateOf(status, 0), "running");
        EXPECT_EQ(StateOf(status, 1), "lost");
        EXPECT_EQ(StateOf(status, 2), "lost");
        EXPECT_EQ(StateOf(status, 3), "absent");
        EXPECT_EQ(StateOf(status, 4), "not served");
        EXPECT_EQ(Curl(webPort, "/metrics", dir.File("metrics.txt")), "200");
        const std::string metrics = testkit::ReadFile(dir.File("metrics.txt"));
        EXPECT_NE(metrics.find("camwatch_camera_up{camera=\"1\"} 0"), std::string::npos);
        EXPECT_NE(metrics.find("camwatch_events_total{camera=\"1\"} 0"), std::string::npos)
            << "a lost record is no motion event";
        ASSERT_TRUE(WaitUntil(
            [&] { return e2e::Occurrences(testkit::ReadFile(dir.File("lost.txt")), "\n") >= 2; },
            kWaitMs));

        // The stream comes up: its back follows its lost.
        auto server = ServeMjpeg(dir, "long.avi", streamPort);
        ASSERT_TRUE(WaitUntil(
            [&] { return program.Stderr().find("camera 1 back") != std::string::npos; }, kWaitMs))
            << program.Stderr();
        ASSERT_TRUE(WaitUntil([&] { return e2e::LogRecords(dir.File("cam1.log")) >= 5; }, kWaitMs));
        status = Status(dir, webPort);
        EXPECT_EQ(StateOf(status, 1), "running");
        EXPECT_EQ(Curl(webPort, "/metrics", dir.File("metrics.txt")), "200");
        const std::string later = testkit::ReadFile(dir.File("metrics.txt"));
        Exit(program);

        std::vector<std::string> link1;
        int starts0 = 0;
        const std::string events = testkit::ReadFile(dir.File("events.jsonl"));
        for (const auto& e : JsonLines(dir.File("events.jsonl"))) {
            if (e["camera"] == 1 && (e["type"] == "lost" || e["type"] == "back")) {
                link1.push_back(e["type"]);
            }
            if (e["camera"] == 0 && e["type"] == "start") ++starts0;
        }
        EXPECT_EQ(link1, (std::vector<std::string>{"lost", "back"}));
        EXPECT_GT(starts0, 0);
        // The scrape before the end counted motion starts only, never more than the file has.
        const std::string up0 = "camwatch_events_total{camera=\"0\"} ";
        const size_t at = later.find(up0);
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::atoi(later.c_str() + at + up0.size()), starts0);
        EXPECT_GE(std::atoi(later.c_str() + at + up0.size()), 1);

        // No password anywhere it could be read.
        for (const std::string& text :
             {program.Stderr(), testkit::ReadFile(dir.File("status.json")), events, later}) {
            EXPECT_EQ(text.find("pa#ss9"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        }
        // Retained topics only for the cameras served.
        EXPECT_TRUE(sub.WaitForOutput("home/cams/available offline", kWaitMs));
        const std::string seen = sub.Stdout();
        for (int cam = 0; cam < 5; ++cam) {
            const bool served = cam <= 2;
            const std::string config =
                "homeassistant/binary_sensor/camwatch_cam" + std::to_string(cam) + "/config";
            EXPECT_EQ(seen.find(config) != std::string::npos, served) << cam << "\n" << seen;
            EXPECT_EQ(
                seen.find("home/cams/cam" + std::to_string(cam) + "/motion") != std::string::npos,
                served)
                << cam;
        }
        EXPECT_FALSE(testkit::FileExists(dir.File("cam4.log")));
    }

    // SERVEALL serves slot 4 too; a topic with a wildcard is refused in one line.
    std::map<std::string, std::string> second = keys;
    second["SERVEALL"] = "ON";
    second["MQTTTOPIC"] = "home/#/cams";
    second.erase("SOURCE1");
    second.erase("SOURCE2");
    e2e::WriteConfig(dir, second);
    testkit::Program program(dir.path());
    ASSERT_TRUE(program.WaitForOutput("QORV#", kWaitMs));
    EXPECT_EQ(program.Stdout(), Console(5, 2));
    ASSERT_TRUE(WaitUntil([&] { return LogClosed(dir.File("cam4.log")); }, kWaitMs));
    ExpectWholeLog(dir.File("cam4.log"), 40);
    EXPECT_EQ(StateOf(Status(dir, webPort), 4), "ended");
    Exit(program);
    const std::string err = program.Stderr();
    EXPECT_EQ(err.find("not served"), std::string::npos) << err;
    EXPECT_EQ(e2e::Occurrences(err, "MQTTTOPIC home/#/cams"), 1) << err;
    EXPECT_EQ(e2e::Occurrences(err, "\n"), 1) << err;
}

}  // namespace
