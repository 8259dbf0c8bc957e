// A stand-alone client for the peer-check tests: the tests copy it, change its owner and
// mode, and run it, so a real foreign process connects.
//   xpc_test_peer SOCKET TEXT
//       sends TEXT as one frame; prints the reply, or "closed"
//   xpc_test_peer SOCKET TEXT --then-exec PROGRAM TEXT2
//       as above, then execs PROGRAM (same process, same connection) with "--fd N TEXT2"
//   xpc_test_peer --fd N TEXT
//       sends TEXT on the inherited connection N; prints the reply, or "closed"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "platform/xpc/FramedSocket.hpp"
#include "platform/xpc/ServiceClient.hpp"

namespace {

int printReply(tessary::xpc::FramedSocket& socket, const std::string& text) {
    if (socket.writeFrame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
        auto frame = socket.readFrame();
        if (frame.status == tessary::xpc::FrameStatus::Ok) {
            std::printf("%.*s\n", static_cast<int>(frame.body.size()),
                        reinterpret_cast<const char*>(frame.body.data()));
            return 0;
        }
    }
    std::printf("closed\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--fd") == 0) {
        tessary::xpc::FramedSocket socket{tessary::UniqueFd(std::atoi(argv[2]))};
        return printReply(socket, argv[3]);
    }
    const bool thenExec = argc == 6 && std::strcmp(argv[3], "--then-exec") == 0;
    if (argc != 3 && !thenExec) {
        std::fprintf(stderr, "usage: xpc_test_peer SOCKET TEXT [--then-exec PROGRAM TEXT2] | --fd N TEXT\n");
        return 2;
    }
    auto connected = tessary::xpc::ServiceClient::connect(argv[1]);
    if (!connected) {
        std::printf("connect failed: %s\n", connected.error().message.c_str());
        return 1;
    }
    auto& client = connected.value();
    std::string text = argv[2];
    auto reply = client.call({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (reply) {
        std::printf("%.*s\n", static_cast<int>(reply->size()), reinterpret_cast<const char*>(reply->data()));
    } else {
        std::printf("closed\n");
        return 1;
    }
    if (!thenExec) return 0;
    std::fflush(stdout);
    ::fcntl(client.fd(), F_SETFD, 0);  // the connection crosses the exec
    std::string fd = std::to_string(client.fd());
    ::execl(argv[4], argv[4], "--fd", fd.c_str(), argv[5], static_cast<char*>(nullptr));
    std::printf("exec failed\n");
    return 1;
}
