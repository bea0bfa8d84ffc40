// Test-only driver: calls the reboot redirect's functions, which no step of
// the update run reaches, inside the fake appliance.
//
//   reboot-driver replace | restore | power-on | invoke NAME ...
//
// Each word is one call, made in order; the driver prints "<word>=<result>"
// for each (invoke: "invoke NAME=<result>") and exits 0. It refuses to do
// anything outside the fake appliance, whose root holds the marker file
// "/.fake-appliance" and whose /sbin/poweroff, /sbin/reboot and /sbin/halt are
// recording stubs: the machine's own commands must never run.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "modes/reboot_redirect.h"

namespace {

constexpr const char kMarker[] = "/.fake-appliance";
constexpr const char kStubLine[] = "# fake appliance recording stub";

bool IsStub(const char *szPath) {
    std::ifstream in(szPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(kStubLine) != std::string::npos;
}

} // namespace

int main(int argc, char *argv[]) {
    if (::access(kMarker, F_OK) != 0 || !IsStub(UPDT_POWEROFF_BIN)) {
        std::fprintf(stderr, "reboot-driver: not inside the fake appliance, nothing done\n");
        return 100;
    }
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        int result = 0;
        if (word == "replace") {
            result = UPDTReplaceRebootBinary();
        } else if (word == "restore") {
            result = UPDTRestoreRebootBinary();
        } else if (word == "power-on") {
            result = UPDTSetNextPowerOn();
        } else if (word == "invoke" && i + 1 < argc) {
            // The stand-ins must still be stubs when a redirect can power off.
            if (!IsStub(UPDT_POWEROFF_BIN)) {
                std::fprintf(stderr, "reboot-driver: %s is not a stub\n", UPDT_POWEROFF_BIN);
                return 100;
            }
            const char *szName = argv[++i];
            result =
                UPDTHandleRebootInvocation(std::strcmp(szName, "NULL") == 0 ? nullptr : szName);
            word += " " + std::string(szName);
        } else {
            std::fprintf(stderr, "reboot-driver: unknown word %s\n", argv[i]);
            return 100;
        }
        std::printf("%s=%d\n", word.c_str(), result);
        std::fflush(stdout);
    }
    return 0;
}
