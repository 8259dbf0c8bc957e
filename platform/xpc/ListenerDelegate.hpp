#pragma once

#include "platform/xpc/Connection.hpp"

namespace tessary::xpc {

/// The accept decision. Called on the new connection's own thread, so several calls may
/// run at once. Returning true serves the connection with the object the delegate exported
/// on it; returning false (or exporting nothing) closes it before any request is read.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Connection& connection) = 0;
};

}  // namespace tessary::xpc
