// Widget extension costs per request: loading and decoding a typical snapshot file, and
// building each widget's view tree in each declared family.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/log/Logger.hpp"
#include "widgets/TessaryWidgetBundle.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace {

using namespace tessary;

// The log line of every load would otherwise dominate the measurement.
class DiscardSink final : public log::Sink {
public:
    void write(const log::Entry&) override {}
};

const char kSnapshotFile[] = TESSARY_SOURCE_DIR "/share/widgets/snapshot-full.json";

std::string readSample() {
    std::ifstream in(kSnapshotFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A private Application Support folder holding the typical snapshot, for the whole run.
struct BenchEnvironment {
    BenchEnvironment() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string
        // rather than a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::filesystem::copy_file(kSnapshotFile, root / "widget_data.json");
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        log::setSink(std::make_shared<DiscardSink>());
    }
    ~BenchEnvironment() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor, which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};

BenchEnvironment& environment() {
    // Built on the first call and destroyed at normal exit, so the benchmarks that call this share
    // one folder, and a run filtered to BM_DecodeSnapshot alone never creates it.
    static BenchEnvironment env;
    return env;
}

void BM_LoadSnapshotFile(benchmark::State& state) {
    environment();
    for (auto _ : state) {
        widgets::WidgetSharedData d = widgets::WidgetSharedData::load();
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_LoadSnapshotFile)->Unit(benchmark::kMicrosecond);

void BM_DecodeSnapshot(benchmark::State& state) {
    // Read once before the loop, so the figure covers decoding from memory and no disk access.
    std::string bytes = readSample();
    for (auto _ : state) {
        auto d = widgets::WidgetSharedData::decode(bytes);
        benchmark::DoNotOptimize(d);
    }
    // The total over the run, from which the library derives bytes per second: 1,000 iterations
    // over a 2,000-byte file count as 2,000,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BuildTree(benchmark::State& state) {
    environment();
    static const widgets::TessaryWidgetBundle bundle;
    const widgetkit::Widget* widget = bundle.widgets()[static_cast<std::size_t>(state.range(0))];
    auto family = static_cast<widgetkit::WidgetFamily>(state.range(1));
    // The entry is decoded once, outside the loop, so only content() and the release of its tree
    // are timed. Dereferencing the result requires the sample to decode.
    widgets::TessaryEntry entry(foundation::SystemWallClock::instance().now(),
                                *widgets::WidgetSharedData::decode(readSample()));
    widgetkit::EnvironmentValues values{family, entry.date()};
    state.SetLabel(widget->kind() + "/" + std::string(widgetkit::name(family)));
    for (auto _ : state) {
        widgetkit::ViewNode tree = widget->content(entry, values);
        benchmark::DoNotOptimize(tree);
    }
}
// The product gives nine runs, widgets 0 to 2 in three families each. The first number indexes the
// bundle's list, so that list must hold at least three widgets.
BENCHMARK(BM_BuildTree)
    ->ArgsProduct({{0, 1, 2},
                   {static_cast<int>(widgetkit::WidgetFamily::SystemSmall),
                    static_cast<int>(widgetkit::WidgetFamily::SystemMedium),
                    static_cast<int>(widgetkit::WidgetFamily::SystemLarge)}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
