// A second process for the single-instance tests: takes the updater's lock,
// prints "held" or "busy", and with the argument "hold" keeps the lock until
// its standard input is closed.
#include "updater/driver/Client_Start.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (!qub::CheckSingleInstance()) {
        std::printf("busy\n");
        std::fflush(stdout);
        return 3;
    }
    std::printf("held\n");
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, stdin)) {
        }
    }
    qub::ReleaseSingleInstance();
    return 0;
}
