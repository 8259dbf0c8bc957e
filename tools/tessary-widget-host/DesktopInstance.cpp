#include "tools/tessary-widget-host/DesktopInstance.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/net/Credentials.hpp"

namespace tessary::widgethost {

namespace {

constexpr const char kAutostartFolderName[] = "autostart";

// An abstract socket: it goes with the process that holds it, so no stale file is left.
sockaddr_un instanceAddress(const std::string& display, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tessary-widgets-" + std::to_string(::getuid()) + "-" + display;
    const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    // The zeroed first byte of sun_path marks the name as abstract, so the text starts at index 1.
    std::memcpy(address.sun_path + 1, name.data(), n);
    // An abstract name has no terminator and is as long as the length says, so unused bytes must
    // stay out of it. For user 1000 on display ":0" the name has 23 bytes, and the length is the
    // offset of sun_path + 1 + 23.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

}  // namespace

std::string autostartEntry(const std::filesystem::path& program) {
    // The quotes around the path keep one with spaces a single argument.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tessary Widgets\n"
           "Comment=System widgets on the desktop, drawn from the snapshot Tessary writes\n"
           "Exec=\"" +
           program.string() +
           "\" desktop\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> setAutostart(bool on) {
    auto config = foundation::configDirectory();
    if (!config)
        return Error{ErrorKind::NotFound, "no configuration folder (HOME and XDG_CONFIG_HOME are unset)"};
    const std::filesystem::path folder = *config / kAutostartFolderName;
    const std::filesystem::path entry = folder / kAutostartFileName;
    if (!on) {
        if (Status removed = foundation::removeFileDurably(entry); !removed) return removed.error();
        return entry;
    }
    std::error_code ec;
    // The link names the running binary, so the entry gets an absolute path however the program
    // was started.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ErrorKind::Failure, "cannot find this program's path: " + ec.message()};
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{ErrorKind::Failure, "cannot create folder " + folder.string() + ": " + ec.message()};
    if (Status written = foundation::writeFileAtomically(entry, autostartEntry(self), 0644); !written)
        return written.error();
    return entry;
}

Result<std::unique_ptr<DesktopInstance>> DesktopInstance::claim(const std::string& display) {
    std::unique_ptr<DesktopInstance> instance(new DesktopInstance());
    socklen_t length = 0;
    const sockaddr_un address = instanceAddress(display, length);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return Error::fromErrno("cannot create the instance socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        if (::listen(listener.get(), 4) != 0) return Error::fromErrno("cannot listen on the instance socket");
        instance->listener_ = std::move(listener);
        return instance;
    }
    if (errno != EADDRINUSE) return Error::fromErrno("cannot claim the display for the widgets");
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer || ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return Error::fromErrno("another widget host holds display " + display + " but does not answer");
    // An abstract name has no owner or mode, so anyone may have taken it first: only a host of
    // this user counts as the display's host.
    auto holder = net::peerCredentials(peer.get());
    if (!holder)
        return Error{holder.error().kind,
                     "cannot tell who holds display " + display + ": " + holder.error().message,
                     holder.error().sysErrno};
    if (holder->uid != ::getuid())
        return Error{ErrorKind::PermissionDenied,
                     "the widgets' name for display " + display + " is held by another user's process (pid " +
                         std::to_string(holder->pid) + ", uid " + std::to_string(holder->uid) +
                         "), not by a widget host of yours",
                     0};
    // The connection is the request: nothing is sent, so nothing can be cut off.
    return instance;
}

DesktopInstance::~DesktopInstance() {
    // The source holds a bare pointer to this object, so it must go before the members do.
    if (source_ != 0) g_source_remove(source_);
}

void DesktopInstance::onShowRequest(std::function<void()> show) {
    show_ = std::move(show);
    // A second call only swaps the callback; the socket is watched once.
    if (listener_ && source_ == 0)
        source_ = g_unix_fd_add(listener_.get(), G_IO_IN,
                                reinterpret_cast<GUnixFDSourceFunc>(&DesktopInstance::onConnection), this);
}

int DesktopInstance::onConnection(int fd, unsigned, void* data) {
    auto& instance = *static_cast<DesktopInstance*>(data);
    // Each connection is a later instance asking; it needs no answer.
    UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return G_SOURCE_CONTINUE;
    // Anyone can connect to an abstract name; only this user's own later instances may ask.
    auto asker = net::peerCredentials(peer.get());
    if (!asker || asker->uid != ::getuid()) return G_SOURCE_CONTINUE;
    if (instance.show_) instance.show_();
    return G_SOURCE_CONTINUE;
}

}  // namespace tessary::widgethost
