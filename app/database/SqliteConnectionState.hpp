#pragma once

// What the connection's statements, transactions and blobs share with it; used only inside
// this folder's sources.

#include <filesystem>
#include <string_view>

#include "platform/base/Result.hpp"

struct sqlite3;

namespace tessary::app {

struct SqliteConnectionState {
    sqlite3* db = nullptr;
    std::filesystem::path file;
    int lastFailure = 0;  // the SQLite code of the last failure reported, kept through rollbacks

    /// Records `code` as the last failure and returns the error for it: "<what>: <file>: <SQLite's
    /// message>" (without "<what>: " when `what` is empty).
    Error failure(int code, std::string_view what = {});
};

}  // namespace tessary::app
