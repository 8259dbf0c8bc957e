/*
 * Checks how one set of machine readings is turned into Prometheus text and served over HTTP. The
 * laptop readings go through update into the registry, render produces the text, and the server
 * hands out the same text to a scrape. Small line helpers look for exact sample lines and check
 * the general shape of the format, and promtool gives a second opinion where it is installed. The
 * server tests use loopback ports chosen by the system, and also cover idle connections and listen
 * settings that must be refused.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/metrics/MetricsRegistry.hpp"
#include "app/metrics/MetricsServer.hpp"
#include "platform/base/UniqueFd.hpp"
#include "tests/support/LocalProcesses.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// A laptop: two cores, a GPU that reports no utilisation, two chips that both call a sensor
// "Composite", a fan, a battery and a mouse, one volume and one interface.
MachineReadings laptop(std::int64_t at, double downloadBytesPerSec) {
    // The two parameters are the readings that a test varies, the time and the download rate;
    // everything else is fixed, so any difference in the output comes from those.
    MachineReadings r;
    r.takenAtUnixSeconds = at;
    r.cpu.totalPercent = 25;
    r.cpu.userPercent = 20;
    r.cpu.systemPercent = 5;
    r.cpu.cores = {{0, 40}, {1, 10}};
    r.cpu.frequencyMHz = 2400;
    r.cpu.logicalCpuCount = 2;
    // Equals 17179869184, the figure expected in the rendered text.
    r.memory.totalBytes = 16ull << 30;
    r.memory.usedPercent = 50;
    r.memory.pressure = MemoryPressure::Warning;
    // The quotes in the name must come out escaped in the label, and the missing utilisation must
    // leave its series out altogether.
    r.gpu.gpus = {{"Radeon \"RX\" 6600", std::nullopt, 1ull << 30, 8ull << 30, 55.0}};
    // Two sensors alike in chip and name would give the same series twice, so the second has to
    // become "Composite #2". The byte ff is not valid UTF-8 and is expected back as the
    // replacement character EF BF BD; the g after it ends the hex escape.
    r.thermal.sensors = {
        {"nvme", "Composite", 41}, {"nvme", "Composite", 44}, {"coretemp", "Pack\xffge", 60}};
    r.thermal.cpuTemperatureCelsius = 60;
    r.thermal.fans = {{0, "Fan 0", 2000.0, 1200.0, 6000.0, false}};
    r.thermal.power = {{"PPT", PowerReading::Unit::Watts, 15.5}};
    r.battery.hasBattery = true;
    r.battery.percent = 80;
    r.battery.charging = false;
    r.battery.devices = {{"MX Master", "mouse", 65.0}};
    r.disks.volumes = {{"/", "/dev/nvme0n1p2", "ext4", 500'000'000'000ull, 200'000'000'000ull, 60}};
    r.disks.readBytesPerSec = 1000;
    // The second drive has no model and no counters, to show that absent counters give no sample.
    r.disks.drives = {{"nvme0n1", "Samsung SSD", SmartStatus::Verified, 3'000'000'000'000ull, 512},
                      {"sda", "", SmartStatus::Unknown, std::nullopt, std::nullopt}};
    r.network.online = true;
    InterfaceReading wlan;
    wlan.name = "wlan0";
    wlan.downloadBytesPerSec = downloadBytesPerSec;
    wlan.uploadBytesPerSec = 100.0;
    wlan.receivedBytes = 9'007'199'254'740'993ull;  // 2^53 + 1: beyond exact doubles
    wlan.transmittedBytes = 12345;
    wlan.addresses = {"192.168.1.5"};
    wlan.up = true;
    r.network.interfaces = {wlan};
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, because a plain search for a sample ending in 0.4 would also accept one
// ending in 0.45.
bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text))
        if (l == line) return true;
    return false;
}

// The exposition format's shape: HELP and TYPE before each family's samples, sample lines of
// a known family, no series twice. (promtool, where installed, checks the rest.)
void expectWellFormed(const std::string& text) {
    // Group 1 is the metric name and group 5 the value; the groups between belong to the optional
    // labels. Label text may hold any escaped character but no bare quote or backslash. It is
    // static because compiling a regex is slow.
    static const std::regex sample(
        R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (\S+)$)re");
    std::set<std::string> typed, series;
    for (const auto& line : lines(text)) {
        if (line.empty()) continue;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::string name, type;
            in >> name >> type;
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            EXPECT_TRUE(typed.insert(name).second) << "family twice: " << line;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        std::smatch m;
        // Has to be an assertion that returns, since the groups read below are filled only by a
        // match.
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        EXPECT_TRUE(typed.count(m[1].str())) << "no TYPE before " << line;
        // The series is everything before the last space. Cutting at the first one would split
        // label values such as "Fan 0".
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "series twice: " << line;
        EXPECT_NO_THROW((void)std::stod(m[5].str())) << line;
    }
}

// Runs `promtool check metrics`; false with its output when it finds a fault.
bool promtoolAccepts(const std::string& text, std::string& output) {
    testing::TempDir dir;
    const auto file = dir.path() / "metrics.txt";
    // The text goes through a file because a pipe opened with "r" can only read the command's
    // output. The temporary stream is closed at the end of this statement, before the command
    // runs.
    std::ofstream(file) << text;
    const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // Zero means that the command ended normally with exit code 0; the output has been read to its
    // end by then.
    return ::pclose(pipe) == 0;
}

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST(MetricsRegistry, ReadingsBecomeMetricsWithUnitsAndLabels) {
    MetricsRegistry registry;
    // Before the first update there is no text at all, rather than families filled with zeros.
    EXPECT_EQ(registry.render(), "");
    registry.update(laptop(1000, 500));
    const std::string text = registry.render();
    // The units are converted on the way: 25 percent becomes the ratio 0.25 and 2400 MHz becomes
    // 2400000000 hertz. A state such as memory pressure gives one series per level, with 1 on the
    // current level and 0 on the others.
    const char* expected[] = {
        "tessary_cpu_usage_ratio 0.25",
        "tessary_cpu_core_usage_ratio{core=\"0\"} 0.4",
        "tessary_cpu_frequency_hertz 2400000000",
        "tessary_cpu_throttled 0",
        "tessary_memory_total_bytes 17179869184",
        "tessary_memory_pressure{level=\"warning\"} 1",
        "tessary_memory_pressure{level=\"nominal\"} 0",
        "tessary_gpu_temperature_celsius{gpu=\"0\",name=\"Radeon \\\"RX\\\" 6600\"} 55",
        "tessary_temperature_celsius{chip=\"nvme\",sensor=\"Composite\"} 41",
        "tessary_temperature_celsius{chip=\"nvme\",sensor=\"Composite #2\"} 44",
        "tessary_temperature_celsius{chip=\"coretemp\",sensor=\"Pack\xEF\xBF\xBDge\"} 60",
        "tessary_fan_speed_rpm{fan=\"0\",name=\"Fan 0\"} 2000",
        "tessary_fan_manual{fan=\"0\",name=\"Fan 0\"} 0",
        "tessary_power_watts{sensor=\"PPT\"} 15.5",
        "tessary_battery_charge_ratio 0.8",
        "tessary_device_battery_charge_ratio{device=\"MX Master\",kind=\"mouse\"} 0.65",
        ("tessary_filesystem_avail_bytes{mountpoint=\"/\",device=\"/dev/nvme0n1p2\",fstype=\"ext4\"} "
         "200000000000"),
        "tessary_drive_smart_status{drive=\"nvme0n1\",model=\"Samsung SSD\",status=\"Verified\"} 1",
        "tessary_network_transmit_bytes_total{interface=\"wlan0\"} 12345",
        "tessary_disk_read_bytes_total{device=\"nvme0n1\"} 3000000000000",
        "tessary_disk_written_bytes_total{device=\"nvme0n1\"} 512",
        "tessary_network_online 1",
    };
    for (const char* line : expected) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    // Readings the machine lacks are left out rather than reported as 0.
    for (const char* absent : {"tessary_gpu_usage_ratio", "tessary_battery_cycles",
                               "tessary_swap_total_bytes", "tessary_cpu_performance_cores_usage_ratio"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    expectWellFormed(text);
}

// Prometheus computes rates itself from the kernel's counters: they are exported as the kernel
// counts them, whole numbers per device and interface, whatever happened to the service.
TEST(MetricsRegistry, ByteCountersAreTheKernelsCumulativeCountersPerDevice) {
    MetricsRegistry registry;
    registry.update(laptop(1000, 500));
    registry.update(laptop(5000, 9e9));  // a later reading after a long gap changes nothing
    const std::string text = registry.render();
    EXPECT_TRUE(hasLine(text, "tessary_disk_read_bytes_total{device=\"nvme0n1\"} 3000000000000")) << text;
    // Printed with every digit of its double, never as 9.007e+15.
    EXPECT_NE(text.find("tessary_network_receive_bytes_total{interface=\"wlan0\"} 9007199254740992"),
              std::string::npos)
        << text;
    // A drive without a diskstats line has no counter rather than 0, and no whole-machine
    // total hides the devices.
    EXPECT_EQ(text.find("device=\"sda\"} "), std::string::npos) << text;
    // The newline before and the space after the name restrict the search to a sample without
    // labels; HELP and TYPE lines and the series per device do not match.
    EXPECT_EQ(text.find("\ntessary_disk_read_bytes_total "), std::string::npos) << text;
    for (const auto& line : lines(text)) {
        // HELP and TYPE lines begin with a hash sign, so only samples of the byte counters pass.
        if (line.rfind("tessary_", 0) != 0 || line.find("_bytes_total") == std::string::npos) continue;
        const std::string value = line.substr(line.rfind(' ') + 1);
        // Digits alone are allowed, which rules out an exponent, a decimal point and a sign.
        EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << line;
    }
}

TEST(MetricsRegistry, ValuesThatAreNotFiniteNumbersAreLeftOut) {
    MachineReadings r = laptop(1000, 500);
    r.cpu.totalPercent = std::numeric_limits<double>::quiet_NaN();
    r.thermal.cpuTemperatureCelsius = std::numeric_limits<double>::infinity();
    // This is the nvme reading of 41, so "} 41" must be gone from the text below.
    r.thermal.sensors[0].celsius = -std::numeric_limits<double>::infinity();
    MetricsRegistry registry;
    registry.update(r);
    const std::string text = registry.render();
    for (const char* absent :
         {"\ntessary_cpu_usage_ratio ", "\ntessary_cpu_temperature_celsius ", "NaN", "Nan", "Inf", "} 41"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
    // The other chip's sensor of the same name no longer needs " #2".
    EXPECT_TRUE(hasLine(text, "tessary_temperature_celsius{chip=\"nvme\",sensor=\"Composite\"} 44")) << text;
    // A value that is not finite removes only its own sample; the other CPU readings, here 20
    // percent, are still exported.
    EXPECT_TRUE(hasLine(text, "tessary_cpu_user_ratio 0.2")) << text;
    expectWellFormed(text);
}

TEST(MetricsRegistry, PromtoolAcceptsTheOutput) {
    // Where the tool is missing, the built-in shape check in the other tests is the only one that
    // runs.
    if (!havePromtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    MetricsRegistry registry;
    registry.update(laptop(1000, 500));
    std::string output;
    EXPECT_TRUE(promtoolAccepts(registry.render(), output)) << output;
}

TEST(MetricsServer, ServesTheRegistryWhereTheSettingSays) {
    auto registry = std::make_shared<MetricsRegistry>();
    registry->update(laptop(1000, 500));
    // Port 0 lets the system pick a free port, which port() then reports, so tests running side by
    // side do not collide.
    auto server = MetricsServer::start("127.0.0.1:0", registry);
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port();
    ASSERT_GT(port, 0);
    std::string reply = tessary::testing::scrapeMetrics(port, std::chrono::seconds(5));
    ASSERT_NE(reply.find("200 OK"), std::string::npos) << reply;
    // The body begins after the blank line that ends the headers, and 4 is the length of that
    // separator.
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_TRUE(hasLine(body, "tessary_cpu_usage_ratio 0.25")) << body;
    if (havePromtool()) {
        std::string output;
        EXPECT_TRUE(promtoolAccepts(body, output)) << output;
    }

    // The same address again is busy, and says so.
    auto second = MetricsServer::start("127.0.0.1:" + std::to_string(port), registry);
    // The first server is still alive here and holds the port, so the second start has to fail.
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("already in use"), std::string::npos) << second.error().message;
}

// Connections that send nothing hold a worker each until the request time-out: a scrape beside
// more of them than the old two workers is answered at once, and with nothing but our series.
TEST(MetricsServer, IdleConnectionsDoNotHoldAScrape) {
    auto registry = std::make_shared<MetricsRegistry>();
    registry->update(laptop(1000, 500));
    auto server = MetricsServer::start("127.0.0.1:0", registry);
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port();
    // Keeps the sockets open until the test ends; a descriptor closed inside the loop would free
    // its worker before the scrape.
    std::vector<UniqueFd> idle;
    // Occupies half of the workers, so the scrape must find a free one and not wait for a
    // time-out.
    for (int i = 0; i < MetricsServer::kThreads / 2; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connects and sends no byte, so the server is left waiting for a request.
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.push_back(std::move(fd));
    }
    // Well inside Prometheus's 10 s; the old endpoint answered after about 30 s.
    const std::string reply = tessary::testing::scrapeMetrics(port, std::chrono::seconds(5));
    ASSERT_NE(reply.find("200 OK"), std::string::npos) << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_TRUE(hasLine(body, "tessary_cpu_usage_ratio 0.25")) << body;
    // The HTTP library can publish series about itself, with quantiles that are NaN while there is
    // no data; none of them may appear in our output.
    for (const char* absent : {"exposer_", "NaN", "Nan", "quantile"})
        EXPECT_EQ(body.find(absent), std::string::npos) << absent;
    // Bounds how long a silent connection can occupy a worker, in line with the five seconds the
    // scrape is given.
    EXPECT_LE(MetricsServer::kRequestTimeoutMs, 5000);
}

TEST(MetricsServer, BadAddressesAreRefusedWithTheSettingNamed) {
    struct Case {
        const char* listen;
        const char* messagePart;
    };
    // All but the last fail while the text is parsed. The last is well formed but lies in a range
    // reserved for documentation, so it fails only when the server tries to listen on it.
    const Case cases[] = {
        {"9464", "it has no host"},
        {":9464", "it has no host"},
        {"metrics.example.com:9464", "must be an IP address or localhost"},
        {"127.0.0.1:70000", "port must be a number from 0 to 65535"},
        {"127.0.0.1:", "port must be a number"},
        {"127.0.0.1:94a", "port must be a number"},
        {"[::1:9464", "must be an IP address"},
        {"[zz::1]:9464", "IPv6 address is not valid"},
        {"192.0.2.1:9464", "this machine has no such address"},
    };
    auto registry = std::make_shared<MetricsRegistry>();
    for (const auto& c : cases) {
        auto server = MetricsServer::start(c.listen, registry);
        ASSERT_FALSE(server.ok()) << c.listen;
        EXPECT_NE(server.error().message.find(c.messagePart), std::string::npos) << server.error().message;
        // Parse errors must begin with the setting and its value, so a user knows what to correct.
        // The failure to listen, recognised by the word machine in its expected text, is exempt
        // from that form.
        if (std::string(c.messagePart).find("machine") == std::string::npos) {
            EXPECT_EQ(server.error().message.rfind("metricsListen \"", 0), 0u) << server.error().message;
        }
    }
    // The name localhost becomes a numeric address, and an IPv6 address keeps its brackets, which
    // separate its own colons from the one before the port.
    EXPECT_EQ(parseMetricsAddress("localhost:9464")->civetweb(), "127.0.0.1:9464");
    EXPECT_EQ(parseMetricsAddress("[::1]:9464")->civetweb(), "[::1]:9464");
}

}  // namespace
}  // namespace tessary::app
