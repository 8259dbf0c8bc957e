/*
 * Keeps a set of fan and transport pairs in memory in step with a JSON file. load() fills the set
 * from read(), which checks the text through decode(); add() and remove() change the set and save
 * all of it under one mutex. Pairs of another transport are written back with each save but left
 * out of the fan sets handed to callers. Call load() before the first change, since a save writes
 * just what memory holds and would drop older entries.
 */
#include "helper/ManualFanRecord.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileContents.hpp"

namespace tessary {

namespace {

constexpr const char* kRecordFansKey = "fans";
constexpr const char* kRecordFanKey = "fan";
constexpr const char* kRecordTransportKey = "transport";
constexpr std::size_t kMaxTransportNameBytes = 64;

Error notARecord(const std::string& why) {
    return Error{ErrorKind::InvalidArgument, "not a record of manual fans: " + why};
}

}  // namespace

// file_ is built from folder_, so folder_ must stay declared before it.
ManualFanRecord::ManualFanRecord(std::filesystem::path folder, std::string transport)
    : folder_(std::move(folder)), file_(folder_ / kFileName), transport_(std::move(transport)) {}

// The set is ordered by fan and then transport, so equal sets give the same text.
std::string ManualFanRecord::encode(const std::set<RecordedFan>& entries) {
    nlohmann::json fans = nlohmann::json::array();
    for (const auto& entry : entries)
        fans.push_back({{kRecordFanKey, entry.fan}, {kRecordTransportKey, entry.transport}});
    return nlohmann::json{{kRecordFansKey, std::move(fans)}}.dump() + "\n";
}

// One bad entry rejects the whole text, because skipping it would silently forget a fan.
// Duplicates pass here and merge in load()'s set.
Result<std::vector<RecordedFan>> ManualFanRecord::decode(const std::string& text) {
    // The false turns off exceptions: bad text comes back as a discarded value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return notARecord("not a JSON object");
    auto fans = json.find(kRecordFansKey);
    if (fans == json.end() || !fans->is_array()) return notARecord("no \"fans\" array");
    std::vector<RecordedFan> entries;
    for (const auto& item : *fans) {
        if (!item.is_object()) return notARecord("an entry is not an object");
        auto fan = item.find(kRecordFanKey);
        auto transport = item.find(kRecordTransportKey);
        if (fan == item.end() || !fan->is_number_integer() || transport == item.end() ||
            !transport->is_string())
            return notARecord("an entry lacks \"fan\" or \"transport\"");
        // An unsigned value too large for int64 turns negative here and fails the range check
        // below, which lets 0 to 9 through.
        const auto index = fan->get<std::int64_t>();
        const auto& name = transport->get_ref<const std::string&>();
        if (index < 0 || index >= kFanLimit)
            return notARecord("fan " + std::to_string(index) + " out of range");
        if (name.empty() || name.size() > kMaxTransportNameBytes) return notARecord("a bad transport name");
        entries.push_back({index, name});
    }
    return entries;
}

Result<std::vector<RecordedFan>> ManualFanRecord::read() const {
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link is not mistaken for an absent
    // record. Failures other than ENOENT go on to readRegularFile.
    if (::lstat(file_.c_str(), &info) != 0 && errno == ENOENT) {
        // No file: nothing held, as long as the folder is there. Without the folder nothing
        // is known (it was never made, or someone removed it with the record in it).
        struct stat folder {};
        if (::stat(folder_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            return std::vector<RecordedFan>{};
        return Error::fromErrno("cannot find the state folder " + folder_.string(), ENOENT);
    }
    if (S_ISLNK(info.st_mode))
        return Error{ErrorKind::PermissionDenied, file_.string() + ": a symbolic link, not a record"};
    auto text = foundation::readRegularFile(file_, kMaxFileBytes);
    if (!text) return std::move(text).error();
    auto entries = decode(*text);
    // Keeps the error's kind and adds the path, which decode() does not know.
    if (!entries) return Error{entries.error().kind, file_.string() + ": " + entries.error().message};
    return entries;
}

Result<std::set<std::int64_t>> ManualFanRecord::load() {
    auto entries = read();
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared before the error check, so a failed read leaves no entries from an earlier load.
    entries_.clear();
    if (!entries) return std::move(entries).error();
    std::set<std::int64_t> ours;
    for (auto& entry : *entries) {
        // Must come before the insert below, which moves the entry's transport away.
        if (entry.transport == transport_) ours.insert(entry.fan);
        entries_.insert(std::move(entry));
    }
    return ours;
}

Status ManualFanRecord::add(std::int64_t fan) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A fan already in the set is a success with no write.
    if (!entries_.insert({fan, transport_}).second) return {};
    auto saved = saveLocked();
    // Memory says what the file says: a fan that could not be recorded is not recorded.
    if (!saved) entries_.erase({fan, transport_});
    return saved;
}

Status ManualFanRecord::remove(const std::vector<std::int64_t>& fans) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool changed = false;
    // erase stands on the left of the || so that it runs for every fan; the other way round, the
    // first hit would skip the rest.
    for (std::int64_t fan : fans) changed = entries_.erase({fan, transport_}) > 0 || changed;
    if (!changed) return {};
    return saveLocked();
}

std::set<std::int64_t> ManualFanRecord::fans() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::set<std::int64_t> ours;
    for (const auto& entry : entries_)
        if (entry.transport == transport_) ours.insert(entry.fan);
    return ours;
}

// The caller holds mutex_, which keeps the set and the file changing together.
Status ManualFanRecord::saveLocked() {
    // An empty set is stored as no file, which read() takes as nothing held while the folder
    // exists.
    if (entries_.empty()) return foundation::removeFileDurably(file_);
    // Mode 0600 lets only the file's owner read or write it.
    return foundation::writeFileAtomically(file_, encode(entries_), 0600);
}

}  // namespace tessary
