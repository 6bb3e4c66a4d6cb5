// Network cameras against real servers on the loopback: ffmpeg serving MJPEG and MPEG-TS over
// HTTP, a listener that never answers, a port where nothing listens.
#include "cameras/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/streams/servers.h"

namespace {

using fault::Clock;
using streams::StreamServer;

constexpr int kTimeoutMs = 1500;  // SOURCETIMEOUT in these tests
// The sanitizer builds start up (libraries, instrumented opens) that much slower.
constexpr int kStartSlackMs = fault::kSanitized ? 1500 : 0;
constexpr int kWaitMs = fault::kWaitMs;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A socket on 127.0.0.1 with a port the system chose; listening when asked (the kernel then
// completes connections that nobody ever serves).
class LoopbackSocket {
  public:
    explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            (listening && listen(fd_, 16) != 0)) {
            ADD_FAILURE() << "no loopback socket";
        }
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

bool WaitForStderr(testkit::Program& program, const std::string& needle, int timeoutMs) {
    return fault::WaitUntil([&] { return program.Stderr().find(needle) != std::string::npos; },
                            timeoutMs);
}

int Records(const testkit::TempDir& dir, int slot) {
    return e2e::LogRecords(dir.File(fault::Cam(slot, ".log")));
}

// Sends exit and returns how long the program took to end.
long long ExitTime(testkit::Program& program) {
    const Clock::time_point start = Clock::now();
    program.Send("exit\n");
    EXPECT_EQ(program.Wait(kWaitMs), 0) << program.Stderr();
    return MsSince(start);
}

TEST(Streams, ALostCameraComesBackAndItsOutputsGoOn) {
    testkit::TempDir dir;
    ASSERT_TRUE(fault::WriteBlinking(dir.File("blink.avi"), 50));
    const int port = testkit::FreePort();
    StreamServer mjpeg(dir, "blink.avi", "mpjpeg", port);
    StreamServer ts(dir, "blink.avi", "mpegts", testkit::FreePort());
    const int web = testkit::FreePort();
    e2e::WriteConfig(dir, {{"ALLCAM", "2"},
                           {"OUTJPG", "OFF"},
                           {"OUTEVENTS", "ON"},
                           {"OUTCLIP", "ON"},
                           {"WEBPORT", std::to_string(web)},
                           {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
                           {"SOURCE0", mjpeg.Url("viewer:s3cret@")},
                           {"SOURCE1", ts.Url()}});
    testkit::Program program(dir.path());
    ASSERT_TRUE(program.WaitForOutput("QORV#", kWaitMs));
    EXPECT_EQ(program.Stdout(), fault::Console(2, 2));
    ASSERT_TRUE(
        fault::WaitUntil([&] { return Records(dir, 0) >= 20 && Records(dir, 1) >= 20; }, kWaitMs));

    mjpeg.Kill();
    ASSERT_TRUE(WaitForStderr(program, "camera 0 lost", kWaitMs));
    const int before = Records(dir, 0);
    mjpeg.Start();
    const Clock::time_point served = Clock::now();
    ASSERT_TRUE(WaitForStderr(program, "camera 0 back", kWaitMs)) << program.Stderr();
    std::printf("[ measure  ] back %lld ms after the server returned\n", MsSince(served));
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= before + 20; }, kWaitMs));
    // Every frame accounted for: decoded = analysed + dropped (+ one the reader holds; - one
    // when the status is read between a frame's count and its flow), the received packets at
    // least as many (the stream's frames before the first key frame).
    testkit::CommandOutput("curl -s -m 10 -o '" + dir.File("status.json") +
                           "' http://127.0.0.1:" + std::to_string(web) + "/api/status");
    const auto status = nlohmann::json::parse(testkit::ReadFile(dir.File("status.json")));
    ASSERT_EQ(status["cameras"].size(), 2u);
    for (const auto& c : status["cameras"]) {
        const auto analysed = c["frames"].get<int64_t>(),
                   decoded = c["frames_decoded"].get<int64_t>();
        EXPECT_GT(analysed, 0) << c;
        EXPECT_GE(c["frames_received"].get<int64_t>(), decoded) << c;
        EXPECT_GE(decoded - c["frames_dropped"].get<int64_t>() - analysed, -1) << c;
        EXPECT_LE(decoded - c["frames_dropped"].get<int64_t>() - analysed, 1) << c;
        EXPECT_GT(c["worker_cpu_s"].get<double>(), 0) << c;
        EXPECT_GT(c["reader_cpu_s"].get<double>(), 0) << c;
    }
    EXPECT_LT(ExitTime(program), 2000);
    // The loss is a gap in the event records: the `back` names when its `lost` began.
    // It also cuts the event and its clip (the blinking never stops for EVENTGAP): the event
    // before and the one after each name a finished clip of their own.
    std::ifstream events(dir.File("events.jsonl"));
    std::string lostAt, backLostAt;
    std::vector<std::string> clips;  // camera 0's, in its end records
    for (std::string line; std::getline(events, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record["type"] == "lost") lostAt = record["start"];
        if (record["type"] == "back") backLostAt = record["lost_at"];
        if (record["type"] == "end" && record["camera"] == 0)
            clips.push_back(record.value("clip", ""));
    }
    EXPECT_FALSE(lostAt.empty());
    EXPECT_EQ(backLostAt, lostAt);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_NE(clips[0], clips[1]);
    for (const std::string& clip : clips)
        EXPECT_TRUE(std::filesystem::exists(dir.File(clip))) << clip;

    // Two lines, the password masked (a killed server may read as ended or as an error).
    const std::string err = program.Stderr();
    const std::string lost = "camwatch: camera 0 lost (" + mjpeg.Url("viewer:***@") + ": ";
    const std::string back = "); reconnecting\ncamwatch: camera 0 back\n";
    EXPECT_EQ(err.rfind(lost, 0), 0u) << err;
    EXPECT_TRUE(err.size() > back.size() && err.substr(err.size() - back.size()) == back) << err;
    EXPECT_EQ(e2e::Occurrences(err, "\n"), 2) << err;
    // One log and one video across the loss, numbered on; both cameras recorded throughout.
    for (int slot : {0, 1}) {
        const std::string log = dir.File(fault::Cam(slot, ".log"));
        const std::vector<int> numbers = fault::RecordNumbers(log);
        EXPECT_EQ(numbers, fault::Range(0, static_cast<int>(numbers.size()))) << log;
        EXPECT_TRUE(fault::LogClosed(log));
        fault::ExpectVideoMatchesLog(dir.File(fault::Cam(slot, ".avi")), log);
    }
}

TEST(Streams, DeadSilentAndStalledCamerasHoldUpNeitherStartNorStop) {
    testkit::TempDir dir;
    ASSERT_TRUE(fault::WriteBlinking(dir.File("blink.avi"), 50));
    StreamServer stalling(dir, "blink.avi", "mpjpeg", testkit::FreePort());
    LoopbackSocket silent(true);
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/cam";
    const int deadPort = testkit::FreePort();
    const std::string deadUrl = "http://127.0.0.1:" + std::to_string(deadPort) + "/cam";
    e2e::WriteConfig(dir, {{"ALLCAM", "4"},
                           {"OUTJPG", "OFF"},
                           {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
                           {"SOURCE0", silentUrl},
                           {"SOURCE1", stalling.Url()},
                           {"SOURCE2", deadUrl},
                           {"SOURCE3", "blink.avi"}});
    {
        const Clock::time_point start = Clock::now();
        testkit::Program program(dir.path());
        ASSERT_TRUE(program.WaitForOutput("QORV#", kWaitMs));
        EXPECT_LT(MsSince(start), kTimeoutMs + 2000 + kStartSlackMs);
        EXPECT_EQ(program.Stdout(), fault::Console(4, 2));

        // The served camera stalls: lost once the wait runs out, and exit is still prompt.
        ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 1) >= 10; }, kWaitMs));
        stalling.Signal(SIGSTOP);
        ASSERT_TRUE(WaitForStderr(program, "camera 1 lost", kWaitMs));
        EXPECT_NE(program.Stderr().find("no frame for 1500 ms"), std::string::npos)
            << program.Stderr();
        // The camera that was down at start-up is served once it comes up, uncounted as it is.
        StreamServer late(dir, "blink.avi", "mpjpeg", deadPort);
        ASSERT_TRUE(WaitForStderr(program, "camera 2 back", kWaitMs)) << program.Stderr();
        ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 2) >= 5; }, kWaitMs));
        EXPECT_LT(ExitTime(program), 2000);
        stalling.Kill();
    }
    // A stop signal while the opens are pending ends the program at once, transcript whole.
    e2e::WriteConfig(dir, {{"ALLCAM", "2"},
                           {"SOURCETIMEOUT", "4000"},
                           {"SOURCE0", silentUrl},
                           {"SOURCE1", "blink.avi"}});
    testkit::Program program(dir.path());
    ASSERT_TRUE(program.WaitForOutput("Searching", kWaitMs));
    const Clock::time_point signalled = Clock::now();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(kWaitMs), 0);
    EXPECT_LT(MsSince(signalled), 2000);
    EXPECT_EQ(program.Stdout(), fault::Console(2, 1));
    EXPECT_EQ(program.Stderr(), "");
}

TEST(Streams, ALiveCameraIsAnalysedAsItIsNotAsItWas) {
    testkit::TempDir dir;
    // Eight dark seconds at 25 fps (dark like the detector's empty history: no motion at the
    // start), then four seconds of blinking.
    constexpr int kStill = 200, kFps = 25;
    ASSERT_TRUE(testkit::WriteVideo(dir.File("scene.avi"), kStill + 100, e2e::kSmall, [](int i) {
        return i < kStill ? e2e::Dark(i) : fault::Blink(i);
    }));
    StreamServer server(dir, "scene.avi", "mpjpeg", testkit::FreePort(), false);
    e2e::WriteConfig(dir, {{"MINMSEC", "1000"},
                           {"MAXMSEC", "1000"},
                           {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
                           {"SOURCE0", server.Url()}});
    testkit::Program program(dir.path());
    // The server starts its clock when the camera connects, during the search.
    ASSERT_TRUE(program.WaitForOutput("Searching", kWaitMs));
    const Clock::time_point connected = Clock::now();
    ASSERT_TRUE(e2e::WaitForText(dir.File("cam0.log"), "cadr #0", kWaitMs));
    const long long changeServed = kStill * 1000 / kFps;
    const long long detected = MsSince(connected);
    std::printf("[ measure  ] change detected %lld ms after it was served\n",
                detected - changeServed);
    EXPECT_GT(detected, changeServed - 500) << "motion in the still part";
    // A reader that queued frames instead of keeping the newest would analyse the change
    // minutes late at one frame a second; the margin is for sanitizers on a loaded machine.
    EXPECT_LT(detected, changeServed + 6000);
    EXPECT_FALSE(e2e::Snapshots(dir, "cam0n").empty());
    EXPECT_LT(ExitTime(program), 2000);
}

}  // namespace

namespace {

// IDLEDECODE=keyframes on an H.264 camera with a key frame a second: while nothing moves only
// key frames are decoded, motion that starts is seen within about a key-frame interval, and
// from then on every frame is decoded again.
TEST(Streams, AnIdleCameraDecodesOnlyKeyFramesAndWakesOnMotion) {
    testkit::TempDir dir;
    constexpr int kStill = 250, kFps = 25;  // ten dark seconds, then four of blinking
    ASSERT_TRUE(testkit::WriteVideo(dir.File("scene.avi"), kStill + 100, e2e::kSmall, [](int i) {
        return i < kStill ? e2e::Dark(i) : fault::Blink(i);
    }));
    ASSERT_EQ(testkit::CommandOutput("ffmpeg -nostdin -v error -i '" + dir.File("scene.avi") +
                                     "' -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p '" +
                                     dir.File("scene.mp4") + "' 2>&1"),
              "");
    StreamServer server(dir, "scene.mp4", "mpegts+copy", testkit::FreePort(), false);
    const int web = testkit::FreePort();
    e2e::WriteConfig(dir, {{"MINMSEC", "1"},
                           {"MAXMSEC", "1"},
                           {"IDLEDECODE", "keyframes"},
                           {"IDLEAFTER", "1"},
                           {"EVENTGAP", "1"},
                           {"WEBPORT", std::to_string(web)},
                           {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
                           {"SOURCE0", server.Url()}});
    testkit::Program program(dir.path());
    ASSERT_TRUE(program.WaitForOutput("Searching", kWaitMs));
    const Clock::time_point connected = Clock::now();
    const auto status = [&] {
        testkit::CommandOutput("curl -s -m 5 -o '" + dir.File("status.json") +
                               "' http://127.0.0.1:" + std::to_string(web) + "/api/status");
        return nlohmann::json::parse(testkit::ReadFile(dir.File("status.json")))["cameras"][0];
    };
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto settled = status();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto still = status();
    // Three still seconds: 75 packets, of which a key frame a second is decoded.
    const int received =
        still["frames_received"].get<int>() - settled["frames_received"].get<int>();
    const int decoded = still["frames_decoded"].get<int>() - settled["frames_decoded"].get<int>();
    EXPECT_GT(received, 50) << settled << still;
    EXPECT_LT(decoded * 4, received) << settled << still;
    EXPECT_EQ(program.Stderr(), "") << "a camera that only decodes key frames is not lost";

    ASSERT_TRUE(e2e::WaitForText(dir.File("cam0.log"), "cadr #0", kWaitMs));
    const long long detected = MsSince(connected), changeServed = kStill * 1000 / kFps;
    std::printf("[ measure  ] change detected %lld ms after it was served\n",
                detected - changeServed);
    EXPECT_GT(detected, changeServed - 500) << "motion in the still part";
    EXPECT_LT(detected, changeServed + 1000 + 3000);  // a key-frame interval, and a margin
    // Four seconds of blinking: key frames alone would give a handful of records.
    EXPECT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= 40; }, kWaitMs));
    EXPECT_LT(ExitTime(program), 2000);
}

// RECORD0: a camera's second, bigger stream gives its clips and continuous recording (its
// packets copied, never decoded), while detection, snapshots and the video read SOURCE0.
// Motion for one second of every three: an event, and its clip, each time.
TEST(Streams, ACameraIsWatchedOnItsSmallStreamAndRecordedFromItsBigOne) {
    testkit::TempDir dir;
    ASSERT_TRUE(testkit::WriteVideo(dir.File("blink.avi"), 75, e2e::kSmall,
                                    [](int i) { return i < 25 ? fault::Blink(i) : e2e::Dark(i); }));
    for (const char* size : {"160x120", "320x240"}) {
        ASSERT_EQ(testkit::CommandOutput("ffmpeg -nostdin -v error -i '" + dir.File("blink.avi") +
                                         "' -s " + size + " -c:v libx264 -g 25 -pix_fmt yuv420p '" +
                                         dir.File(std::string(size) + ".mp4") + "' 2>&1"),
                  "");
    }
    StreamServer small(dir, "160x120.mp4", "mpegts+copy", testkit::FreePort());
    StreamServer big(dir, "320x240.mp4", "mpegts+copy", testkit::FreePort());
    e2e::WriteConfig(dir, {{"SOURCE0", small.Url()},
                           {"RECORD0", big.Url()},
                           {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
                           {"OUTCLIP", "ON"},
                           {"POSTCAPTURE", "1"},
                           {"EVENTGAP", "1"},
                           {"RECORD", "continuous"},
                           {"SEGMENT", "2"}});
    testkit::Program program(dir.path());
    // Long enough for a whole segment of the big stream after its first packets, which an
    // instrumented build takes seconds to see.
    const int records = fault::kSanitized ? 150 : 75;
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= records; }, kWaitMs));
    EXPECT_LT(ExitTime(program), 2000);
    EXPECT_EQ(program.Stderr(), "");
    std::vector<std::string> clips, segments;
    for (const std::string& name : testkit::ListFiles(dir.path())) {
        if (name.rfind("cam0-", 0) != 0 || name.find(".part") != std::string::npos) continue;
        if (name.ends_with(".mp4") || name.ends_with(".mkv") || name.ends_with(".ts")) {
            (name.rfind("cam0-rec-", 0) == 0 ? segments : clips).push_back(name);
        }
    }
    // The first clip and segment may start before the big stream's first packets (they are
    // then encoded from the small one); the later ones are the big stream's.
    ASSERT_GE(clips.size(), 2u) << testkit::CommandOutput("ls " + dir.path());
    ASSERT_FALSE(segments.empty());
    std::sort(clips.begin(), clips.end());
    const e2e::VideoInfo clip = e2e::Probe(dir.File(clips.back()));
    EXPECT_EQ(clip.codec, "h264") << clips.back();
    EXPECT_EQ(clip.width, 320) << clips.back();
    EXPECT_GT(clip.frames, 10) << clips.back();
    int fromBig = 0;  // segments of the big stream, whole seconds of it
    for (const std::string& name : segments) {
        const e2e::VideoInfo video = e2e::Probe(dir.File(name));
        EXPECT_EQ(video.codec, "h264") << name;
        fromBig += video.width == 320 && video.frames > 10;
    }
    EXPECT_GE(fromBig, 1) << testkit::CommandOutput("ls " + dir.path());
    const std::vector<std::string> snapshots = e2e::Snapshots(dir, "cam0");
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(e2e::Probe(dir.File(snapshots.back())).width, 160);
    EXPECT_EQ(e2e::Probe(dir.File("cam0.avi")).width, 80);

    // A recording stream that cannot be read is told once while it is retried; the camera
    // itself goes on.
    std::remove(dir.File("cam0.log").c_str());
    StreamServer again(dir, "160x120.mp4", "mpegts+copy", testkit::FreePort());
    e2e::WriteConfig(
        dir, {{"SOURCE0", again.Url()},
              {"RECORD0", "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/cam"},
              {"SOURCETIMEOUT", std::to_string(kTimeoutMs)},
              {"OUTCLIP", "ON"}});
    testkit::Program lost(dir.path());
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= records; }, kWaitMs));
    EXPECT_LT(ExitTime(lost), 2000);
    EXPECT_EQ(lost.Stderr(), "camwatch: camera 0 recording stream lost; reconnecting\n");
}

}  // namespace

#ifdef RTSP_SERVER
TEST(Streams, AnRtspCameraIsServedAndReconnected) {
    testkit::TempDir dir;
    const int port = testkit::FreePort();
    const auto start = [&] {
        auto server = std::make_unique<testkit::Program>(
            dir.path(), std::vector<std::string>{}, RTSP_SERVER, std::function<void()>{},
            std::vector<std::string>{std::to_string(port)});
        EXPECT_TRUE(fault::WaitUntil([&] { return fault::Listening(port); }, kWaitMs));
        return server;
    };
    auto server = start();
    // The server builds its pipeline on the first request, which under ThreadSanitizer and a
    // busy machine can take longer than the other tests' timeout.
    e2e::WriteConfig(dir, {{"OUTJPG", "OFF"},
                           {"SOURCETIMEOUT", "4000"},
                           {"SOURCE0", "rtsp://127.0.0.1:" + std::to_string(port) + "/cam"}});
    testkit::Program program(dir.path());
    ASSERT_TRUE(program.WaitForOutput("QORV#", kWaitMs));
    EXPECT_EQ(program.Stdout(), fault::Console(1, 1));
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= 10; }, kWaitMs));
    server.reset();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(WaitForStderr(program, "camera 0 lost", kWaitMs));
    std::printf("[ measure  ] lost %lld ms after the server was killed\n", MsSince(killed));
    server = start();
    const Clock::time_point served = Clock::now();
    ASSERT_TRUE(WaitForStderr(program, "camera 0 back", kWaitMs)) << program.Stderr();
    std::printf("[ measure  ] back %lld ms after the server returned\n", MsSince(served));
    const int before = Records(dir, 0);
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= before + 10; }, kWaitMs));
    EXPECT_LT(ExitTime(program), 2000);
    fault::ExpectVideoMatchesLog(dir.File("cam0.avi"), dir.File("cam0.log"));
}
#endif

// MJPEG over HTTP carries no frame rate (FFmpeg guesses 25): a 10 fps camera's clip runs
// at the rate its frames arrive, not 2.5 times too fast.
TEST(Streams, AnHttpMjpegCameraIsClippedAtTheRateItSends) {
    testkit::TempDir dir;
    ASSERT_TRUE(testkit::WriteVideo(
        dir.File("ten.avi"), 100, e2e::kSmall, [](int i) { return fault::Blink(i); }, 10.0));
    StreamServer server(dir, "ten.avi", "mpjpeg", testkit::FreePort());
    e2e::WriteConfig(dir, {{"SOURCE0", server.Url()},
                           {"OUTJPG", "OFF"},
                           {"OUTAVI", "OFF"},
                           {"OUTCLIP", "ON"},
                           {"WARMUP", "20"}});  // two seconds of arrivals before the clip
    testkit::Program program(dir.path());
    ASSERT_TRUE(fault::WaitUntil([&] { return Records(dir, 0) >= 30; }, kWaitMs));
    EXPECT_LT(ExitTime(program), 2000);
    std::string clip;
    for (const std::string& name : testkit::ListFiles(dir.path())) {
        if (name.rfind("cam0-", 0) == 0 && name.find(".part") == std::string::npos) clip = name;
    }
    ASSERT_FALSE(clip.empty());
    const std::string rate = e2e::Probe(dir.File(clip)).rate;
    const double fps =
        std::atof(rate.c_str()) / std::max(1.0, std::atof(rate.substr(rate.find('/') + 1).c_str()));
    std::printf("[ measure  ] clip rate %s\n", rate.c_str());
    EXPECT_GT(fps, 7.0) << rate;
    EXPECT_LT(fps, 14.0) << rate;
}

TEST(Streams, PasswordsAreMaskedWhereverTheyStand) {
    EXPECT_EQ(cameras::MaskCredentials("rtsp://admin:p@ss:w0rd@10.0.0.9:554/live?ch=1"),
              "rtsp://admin:***@10.0.0.9:554/live?ch=1");
    EXPECT_EQ(cameras::MaskCredentials("http://viewer@cam.local/mjpg"),
              "http://viewer@cam.local/mjpg");
    EXPECT_EQ(cameras::MaskCredentials("http://cam.local/a@b"), "http://cam.local/a@b");
    EXPECT_EQ(cameras::MaskCredentials("rtsp://u:@host"), "rtsp://u:***@host");
    EXPECT_EQ(cameras::MaskCredentials("video@2.avi"), "video@2.avi");
    // Characters that end the host elsewhere may stand in a password.
    EXPECT_EQ(cameras::MaskCredentials("http://admin:pa#ss9@host/cam"),
              "http://admin:***@host/cam");
    EXPECT_EQ(cameras::MaskCredentials("http://admin:a/b?c#d@10.0.0.9:80/x?y=1"),
              "http://admin:***@10.0.0.9:80/x?y=1");
    EXPECT_EQ(cameras::MaskCredentials("http://cam.local:8080/a?b=c"),
              "http://cam.local:8080/a?b=c");
    EXPECT_EQ(cameras::MaskCredentials("http://viewer@cam.local:8080/mjpg"),
              "http://viewer@cam.local:8080/mjpg");
}
