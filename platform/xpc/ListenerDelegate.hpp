#pragma once

#include <utility>

#include "platform/xpc/Connection.hpp"

namespace tessary::xpc {

/// The accept decision. Called on the new connection's own thread, so several calls may
/// run at once. Returning true serves the connection with the object the delegate exported
/// on it; returning false (or exporting nothing) closes it before any request is read.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Connection& connection) = 0;

    /// The check of every request on a served connection, made on the process that sent it
    /// (the kernel's record of the sender, with a pidfd), before the request is handled: a
    /// process that connected may hand the socket to another, or exec another program,
    /// after the accept decision. Returning false refuses the request unanswered and closes
    /// the connection. By default the sender must pass the decision a new connection of its
    /// own would.
    virtual bool shouldAcceptRequestFrom(Connection& connection, PeerCredentials sender) {
        (void)connection;
        Connection probe(std::move(sender));
        return shouldAcceptNewConnection(probe) && probe.exportedObject() != nullptr;
    }
};

}  // namespace tessary::xpc
