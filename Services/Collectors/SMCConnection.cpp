/*
 * Reads and writes SMC keys by exchanging fixed-size records through a transport. A caller first
 * takes a handle from getConnection(), then passes it to readSMCBytes() or writeSMCBytes(); both
 * ask for the key's size and type before they touch its value. Every exchange goes through call(),
 * which packs the request and unpacks the reply. The mutex covers only opening and closing, so the
 * object must outlive any call still using its handle.
 */
#include "Services/Collectors/SMCConnection.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessary {

namespace {

// The placeholders must match the arguments in writeSMCBytes() in number, order and type; numbers
// shown in hex are passed as ready-made text, hence %s after 0x.
constexpr const char* kLogKeyInfoFailed = "Write %s: key info read failed";
constexpr const char* kLogZeroDataSize = "Write %s: key has 0 data size";
constexpr const char* kLogWriteDetail = "Write %s: type=%s, size=%u, attrs=0x%s, bytes=%s";
constexpr const char* kLogWriteOK = "Write %s: OK";
constexpr const char* kLogWriteIOKitError = "Write %s: IOKit error %d (0x%s)";

template <typename T>
void putField(smc::Record& record, std::size_t offset, T value) {
    // memcpy rather than a cast pointer, so alignment and aliasing rules hold at any offset. The
    // caller must keep offset plus the value's size within the record.
    std::memcpy(record.data() + offset, &value, sizeof value);
}

template <typename T>
T getField(const smc::Record& record, std::size_t offset) {
    T value{};
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// Without prefix or padding: 208 becomes "d0". A 32-bit value needs at most 8 digits and the
// terminator, so 16 characters are enough.
std::string lowerHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The bytes 10, 0, 255 give "[10, 0, 255]", and an empty span gives "[]".
std::string decimalList(std::span<const std::uint8_t> bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(bytes[i]);
    }
    text += "]";
    return text;
}

// The key name as a NUL-terminated string for the log's %s.
std::string keyText(std::string_view key) { return std::string(key); }

}  // namespace

smc::Record SMCKeyData::toRecord() const {
    smc::Record record{};
    putField(record, kKeyOffset, key);
    putField(record, kDataSizeOffset, dataSize);
    putField(record, kDataTypeOffset, dataType);
    record[kAttributesOffset] = attributes;
    record[kCommandOffset] = command;
    std::memcpy(record.data() + kBytesOffset, bytes.data(), bytes.size());
    return record;
}

SMCKeyData SMCKeyData::fromRecord(const smc::Record& record) {
    SMCKeyData data;
    data.key = getField<std::uint32_t>(record, kKeyOffset);
    data.dataSize = getField<std::uint32_t>(record, kDataSizeOffset);
    data.dataType = getField<std::uint32_t>(record, kDataTypeOffset);
    data.attributes = record[kAttributesOffset];
    data.command = record[kCommandOffset];
    std::memcpy(data.bytes.data(), record.data() + kBytesOffset, data.bytes.size());
    return data;
}

SMCConnection::SMCConnection(std::shared_ptr<smc::SMCTransport> transport)
    : transport_(std::move(transport)), smcLog_(kSMCLogSubsystem, kSMCLogCategory) {}

SMCConnection::~SMCConnection() {
    // A null transport or a failed open leaves isOpen false, so close() runs only for a handle
    // that was really obtained.
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.isOpen && transport_) transport_->close(state_.connection);
}

std::optional<smc::ConnectionHandle> SMCConnection::getConnection() {
    // Held across open() on purpose: the service must be opened at most once.
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.isOpen) return state_.connection;
    if (!transport_) return std::nullopt;
    auto handle = transport_->open();
    // isOpen stays false here, which is what lets the next call try again.
    if (!handle) return std::nullopt;
    state_.connection = *handle;
    state_.isOpen = true;
    return *handle;
}

smc::ReturnCode SMCConnection::call(smc::ConnectionHandle connection, const SMCKeyData& input,
                                    SMCKeyData& output) const {
    const smc::Record in = input.toRecord();
    smc::Record out{};
    smc::ReturnCode code = transport_->call(connection, smc::kSMCSelector, in, out);
    // On failure output keeps its earlier content, so callers must look at the code first.
    // transport_ is used without a null test; a handle from getConnection() implies that it
    // exists.
    if (code == smc::kReturnSuccess) output = SMCKeyData::fromRecord(out);
    return code;
}

std::optional<SMCKeyData> SMCConnection::callSMC(smc::ConnectionHandle connection,
                                                 const SMCKeyData& input) const {
    SMCKeyData output;
    if (call(connection, input, output) != smc::kReturnSuccess) return std::nullopt;
    return output;
}

std::optional<SMCReadResult> SMCConnection::readSMCBytes(smc::ConnectionHandle connection,
                                                         std::string_view key) const {
    SMCKeyData infoRequest;
    infoRequest.key = stringToFourCharCode(key);
    infoRequest.command = kSMCCommandReadKeyInfo;
    auto info = callSMC(connection, infoRequest);
    // A size of 0 is treated like an unknown key, as there would be no value to read.
    if (!info || info->dataSize == 0) return std::nullopt;

    SMCKeyData readRequest;
    readRequest.key = infoRequest.key;
    // The read request has to carry the size just learned, which is why the information call comes
    // first.
    readRequest.dataSize = info->dataSize;
    readRequest.command = kSMCCommandReadBytes;
    auto value = callSMC(connection, readRequest);
    if (!value) return std::nullopt;

    // For a key of 40 bytes, 32 are copied while dataSize still says 40. Callers must therefore
    // loop over bytes.size(), not dataSize. Size and type come from the information reply, not
    // from the value reply.
    const std::size_t count = std::min<std::size_t>(info->dataSize, kSMCMaxValueBytes);
    SMCReadResult result;
    result.bytes.assign(value->bytes.begin(), value->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    result.dataSize = info->dataSize;
    result.dataType = info->dataType;
    return result;
}

bool SMCConnection::writeSMCBytes(smc::ConnectionHandle connection, std::string_view key,
                                  std::span<const std::uint8_t> bytes) const {
    const std::string name = keyText(key);
    SMCKeyData infoRequest;
    infoRequest.key = stringToFourCharCode(key);
    infoRequest.command = kSMCCommandReadKeyInfo;
    auto info = callSMC(connection, infoRequest);
    if (!info) {
        smcLog_.error(kLogKeyInfoFailed, name.c_str());
        return false;
    }
    if (info->dataSize == 0) {
        smcLog_.error(kLogZeroDataSize, name.c_str());
        return false;
    }

    // Bytes beyond 32 are dropped. With fewer bytes than the key's size, say 2 for a size of 4,
    // the rest go out as zeros, because the request starts zeroed and dataSize is the key's own.
    const auto sent = bytes.first(std::min(bytes.size(), kSMCMaxValueBytes));
    // Logged before the write, so a refused write leaves its data in the log too. The temporary
    // strings live until the call ends, which keeps the c_str() pointers valid.
    smcLog_.debug(kLogWriteDetail, name.c_str(), fourCharCodeToString(info->dataType).c_str(),
                  static_cast<unsigned>(info->dataSize), lowerHex(info->attributes).c_str(),
                  decimalList(sent).c_str());

    SMCKeyData writeRequest;
    writeRequest.key = infoRequest.key;
    writeRequest.dataSize = info->dataSize;
    writeRequest.dataType = info->dataType;
    writeRequest.command = kSMCCommandWriteBytes;
    std::copy(sent.begin(), sent.end(), writeRequest.bytes.begin());

    SMCKeyData ignored;
    // The reply's content is not used; the return code alone decides the outcome.
    const smc::ReturnCode code = call(connection, writeRequest, ignored);
    if (code == smc::kReturnSuccess) {
        smcLog_.info(kLogWriteOK, name.c_str());
        return true;
    }
    // The same code is shown twice, since negative values are easier to look up in hex: -536870206
    // is 0xe00002c2.
    smcLog_.error(kLogWriteIOKitError, name.c_str(), static_cast<int>(code),
                  lowerHex(static_cast<std::uint32_t>(code)).c_str());
    return false;
}

}  // namespace tessary
