// A stand-alone client for the peer-check tests: the tests copy it, change its owner and
// mode, and run it, so a real foreign process connects.
//   xpc_test_peer SOCKET TEXT   sends TEXT as one frame; prints the reply, or "closed"
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "platform/xpc/ServiceClient.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: xpc_test_peer SOCKET TEXT\n");
        return 2;
    }
    auto connected = tessary::xpc::ServiceClient::connect(argv[1]);
    if (auto* error = std::get_if<tessary::xpc::CallError>(&connected)) {
        std::printf("connect failed: %s\n", error->message.c_str());
        return 1;
    }
    auto& client = std::get<tessary::xpc::ServiceClient>(connected);
    std::string text = argv[2];
    auto reply = client.call({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (auto* body = std::get_if<std::vector<std::uint8_t>>(&reply)) {
        std::printf("%.*s\n", static_cast<int>(body->size()), reinterpret_cast<const char*>(body->data()));
        return 0;
    }
    std::printf("closed\n");
    return 1;
}
