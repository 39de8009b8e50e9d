// unlock-service: the tests' issuing service as a program, for the container harness. It prints
// the response to a challenge.
//
// usage: unlock-service CONSTANT-HEX CHALLENGE
#include "tests/keyutil/unlock/IssuingService.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: unlock-service CONSTANT-HEX CHALLENGE\n", stderr);
        return 2;
    }
    const std::string hex = argv[1];
    ServiceBytes constant;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        constant.push_back(
            static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    ServiceAnswer answer;
    if (hex.size() % 2 != 0 || !AnswerChallenge(argv[2], constant, answer)) {
        std::fputs("unlock-service: not a challenge\n", stderr);
        return 1;
    }
    std::printf("%s\n", ServiceBase64(answer.response).c_str());
    return 0;
}
