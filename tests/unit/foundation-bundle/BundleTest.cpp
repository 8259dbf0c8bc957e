/*
 * Checks how application metadata is read from files that may be damaged, odd or absent: property
 * lists, ELF sections, bundle folders, desktop entries and a proc-like tree. The tests inspect
 * programs from the build folder, pass in literal text, or write small fixtures into a temporary
 * folder and hand over its path. Refusal shows as an empty result, not an exception. Many tests
 * are tables in which accepted input stands beside near misses.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DesktopEntry.hpp"
#include "platform/foundation/ElfSection.hpp"
#include "platform/foundation/RunningApplications.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The programs named below are read from here, so they must be built before these tests run.
const fs::path kBin = fs::path(TESSARY_BUILD_DIR) / "bin";

// Creates the folders and an Info.plist with two keys, but no executable. The values go in without
// XML escaping, so they must not contain & or <. A second call replaces the earlier Info.plist,
// which lets a test reuse one folder.
void writeInfoPlist(const fs::path& app, const std::string& identifier, const std::string& executable) {
    fs::create_directories(app / "Contents" / "MacOS");
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier
        << "</string>"
           "<key>CFBundleExecutable</key><string>"
        << executable << "</string></dict></plist>\n";
}

TEST(Bundle, BridgeCarriesOnlyItsVersionInAnElfSection) {
    // The program lies in a plain bin folder, so there is no bundle URL, and its dictionary holds
    // the version and nothing else.
    const Bundle bridge = Bundle::forExecutable(kBin / "tessary-mcp");
    EXPECT_FALSE(bridge.bundleURL());
    EXPECT_EQ("1.0.3", bridge.stringValue(kBundleShortVersionKey));
    EXPECT_FALSE(bridge.bundleIdentifier());
    ASSERT_TRUE(bridge.infoDictionary());
    EXPECT_EQ(1u, bridge.infoDictionary()->size());

    EXPECT_FALSE(Bundle::forExecutable(kBin / "tessary-open").infoDictionary())
        << "no section, no information";
    EXPECT_FALSE(Bundle::forExecutable("/nonexistent/program").infoDictionary());
}

TEST(ElfSection, MalformedImagesAreRefused) {
    std::ifstream in(kBin / "tessary-mcp", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The intact image has to be accepted first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(elfSection(image, kInfoPlistSection));
    EXPECT_FALSE(elfSection(image, "__no_such_section"));
    // The cases run from no bytes through the magic alone, plain text, the 64-byte header alone
    // and half a file to a damaged header. The last one overwrites the 8 bytes at 0x28, where a
    // 64-bit ELF header keeps the offset of its section table, with 0x7fffffffffffffff in
    // little-endian order; a bounds check that adds to it must not overflow. The magic is split in
    // two literals because the E would otherwise be read as part of the hex escape.
    const std::string cases[] = {
        "",
        "\x7f"
        "ELF",
        "not an elf file at all, just some text that is long enough",
        image.substr(0, 64),
        image.substr(0, image.size() / 2),
        std::string(image).replace(0x28, 8, "\xff\xff\xff\xff\xff\xff\xff\x7f", 8),
    };
    // The size is printed because the bytes themselves would be unreadable; it tells the cases
    // apart.
    for (const auto& bytes : cases) EXPECT_FALSE(elfSection(bytes, kInfoPlistSection)) << bytes.size();
}

TEST(Bundle, PropertyListsXmlAndBinary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.example.Bin"));
    plist_dict_set_item(dict, "Count", plist_new_uint(3));
    plist_dict_set_item(dict, "Flag", plist_new_bool(1));
    char* binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &binary, &length);
    // The dictionary owns the nodes set into it, so this frees them too. The binary buffer is a
    // separate allocation and stays valid.
    plist_free(dict);
    ASSERT_NE(nullptr, binary);
    // The length is passed along because a binary property list can contain zero bytes, where a
    // plain C string would end.
    auto parsed = parsePropertyList(std::string_view(binary, length));
    // The parsed value is compared only after this, so it must not point into the buffer.
    std::free(binary);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(nlohmann::json::parse(R"({"CFBundleIdentifier":"com.example.Bin","Count":3,"Flag":true})"),
              *parsed);

    // In turn: nothing at all, XML cut off in the middle, a binary header with too little behind
    // it, and plain text.
    for (const char* bad : {"", "<plist><dict><key>a</key>", "bplist00\x01\x02", "garbage"})
        EXPECT_FALSE(parsePropertyList(bad)) << bad;
}

TEST(Bundle, ApplicationBundleLayout) {
    struct Case {
        const char* executable;
        std::optional<fs::path> bundle;
    };
    // The answer follows from the shape of the path; the files need not exist. Only a named .app
    // folder with Contents/MacOS directly below it counts, so Helpers, a folder without the
    // suffix, a bare ".app" and a relative name give nothing.
    const Case cases[] = {
        {"/Applications/Tessary.app/Contents/MacOS/tessary-mcp", fs::path("/Applications/Tessary.app")},
        {"/Applications/Tessary.app/Contents/Helpers/tessary-mcp", std::nullopt},
        {"/Applications/Tessary/Contents/MacOS/tessary-mcp", std::nullopt},
        {"/usr/local/bin/tessary-mcp", std::nullopt},
        {"/.app/Contents/MacOS/x", std::nullopt},
        {"tessary-mcp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bundle, enclosingAppBundle(c.executable)) << c.executable;
}

TEST(Bundle, ExecutableNameCannotLeaveTheBundle) {
    TempDir dir;
    const auto app = dir.path() / "A.app";
    // The name comes from the bundle's own Info.plist and must be a single file name. Joined to
    // Contents/MacOS, "../../evil" would lead to A.app/evil, outside Contents.
    for (const char* bad : {"../../evil", "sub/app", "..", ".", ""}) {
        writeInfoPlist(app, "com.example.A", bad);
        EXPECT_FALSE(Bundle::atURL(app).executableURL()) << bad;
    }
    // A space in the name is allowed. No such file was created, so the URL is given without a
    // check that it exists.
    writeInfoPlist(app, "com.example.A", "A Program");
    EXPECT_EQ(app / "Contents" / "MacOS" / "A Program", Bundle::atURL(app).executableURL());
    EXPECT_EQ("com.example.A", Bundle::atURL(app).bundleIdentifier());
}

TEST(RunningApplications, MainExecutablesOfMatchingBundles) {
    TempDir dir;
    const auto app = dir.path() / "Tessary.app";
    writeInfoPlist(app, "com.orvane.Tessary", "Tessary");
    const auto other = dir.path() / "Other.app";
    writeInfoPlist(other, "com.example.Other", "Other");
    const auto macos = app / "Contents" / "MacOS";
    const auto proc = dir.path() / "proc";
    // Adds one process folder to the imitation proc tree. Without a value for exe the link is left
    // out, as for a process that may not be inspected. The link may dangle, since the programs are
    // not created.
    auto process = [&](const std::string& pid, const std::optional<fs::path>& exe,
                       const std::string& cmdline) {
        fs::create_directories(proc / pid);
        if (exe) fs::create_symlink(*exe, proc / pid / "exe");
        std::ofstream(proc / pid / "cmdline", std::ios::binary) << cmdline;
    };
    // The explicit lengths keep the closing zero byte, which ends each argument in a proc cmdline;
    // a plain C string would lose it.
    process("100", macos / "Tessary", std::string("Tessary\0", 8));           // the application
    process("101", macos / "tessary-mcp", std::string("tessary-mcp\0", 12));  // a tool inside it
    // The shell is the program that runs, but its first argument is the bundle's main executable,
    // so this process counts as the application.
    process("102", fs::path("/bin/sh"),
            std::string("/bin/sh\0", 8) + (macos / "Tessary").string() + std::string(1, 0));
    process("103", other / "Contents" / "MacOS" / "Other", "");  // other identifier
    process("104", std::nullopt, "");                            // no access
    process(std::to_string(::getpid()), macos / "Tessary", "");  // ourselves
    process("self", macos / "Tessary", "");                      // not a pid
    // The order in which a folder lists its entries is not fixed, hence the sort before the
    // comparison.
    EXPECT_EQ((std::vector<pid_t>{100, 102}), [&] {
        auto found = runningApplications("com.orvane.Tessary", proc);
        std::sort(found.begin(), found.end());
        return found;
    }());
    // The identifier has to match as a whole; sharing a beginning is not enough.
    EXPECT_TRUE(runningApplications("com.orvane.Tessary-velmo", proc).empty());
    EXPECT_TRUE(runningApplications("com.orvane.Tessary", dir.path() / "missing").empty());
}

TEST(DesktopEntry, ExecLineSplitting) {
    struct Case {
        const char* exec;
        std::optional<std::vector<std::string>> words;
    };
    // Double quotes join words, a backslash inside them protects a quote or a dollar sign, %%
    // gives one percent sign, and %U disappears. Semicolons and backticks stay ordinary characters
    // with no shell meaning, and a double space makes no empty word. A quote that is left open
    // refuses the whole line.
    const Case cases[] = {
        {"tessary --background", std::vector<std::string>{"tessary", "--background"}},
        {"/opt/Tessary/bin/tessary %U", std::vector<std::string>{"/opt/Tessary/bin/tessary"}},
        {"\"/opt/My App/run\" --name=\"a b\" 100%%",
         std::vector<std::string>{"/opt/My App/run", "--name=a b", "100%"}},
        {"run \"say \\\"hi\\\" \\$HOME\"", std::vector<std::string>{"run", "say \"hi\" $HOME"}},
        {"run  ;rm -rf x  `id`", std::vector<std::string>{"run", ";rm", "-rf", "x", "`id`"}},
        {"run \"unterminated", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.words, splitExecValue(c.exec)) << c.exec;
}

TEST(DesktopEntry, ParseTheDesktopEntryGroupOnly) {
    // The escape \s stands for a space, so the value reads "/opt/t/run --x %f"; splitting gives
    // two words and %f is dropped. The earlier Exec belongs to another group and must not be
    // taken.
    auto entry = DesktopEntry::parse(
        "# comment\n[Other Group]\nExec=wrong\n[Desktop Entry]\nName=Tessary\nExec=/opt/t/run\\s--x %f\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ((std::vector<std::string>{"/opt/t/run", "--x"}), entry->command);
    // Three ways to have nothing to start: no Exec line, an entry marked hidden, and an Exec that
    // is empty once %U is dropped.
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Entry]\nName=No exec\n"));
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Entry]\nExec=/bin/true\nHidden=true\n"));
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Entry]\nExec=%U\n"));
}

TEST(DesktopEntry, FindsOnlyPlainIdentifiers) {
    TempDir dir;
    // Both search variables are replaced, so entries installed on the machine cannot affect the
    // result.
    testing::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    testing::ScopedEnv dirs("XDG_DATA_DIRS", "/nonexistent");
    fs::create_directories(dir.path() / "applications");
    std::ofstream(dir.path() / "applications" / "com.orvane.Tessary.desktop") << "[Desktop Entry]\nExec=x\n";
    EXPECT_EQ(dir.path() / "applications" / "com.orvane.Tessary.desktop",
              DesktopEntry::find("com.orvane.Tessary"));
    // Joined to the applications folder, the first name would reach the file that does exist, so
    // the name itself has to be refused. The last one is well formed and simply absent.
    for (const char* bad :
         {"../applications/com.orvane.Tessary", "a/b", "", ".hidden", "-g", "com.orvane.Other"})
        EXPECT_FALSE(DesktopEntry::find(bad)) << bad;
}

}  // namespace
}  // namespace tessary::foundation
