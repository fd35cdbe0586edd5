// End to end: two kez-vantor instances boot the sample game, one running the local-play host
// scenario and one the station scenario, with the same KEZ_LDN_PORT. They run in a network
// namespace of their own with only the loopback interface, so the scan's broadcast cannot leave
// the machine; every wait of the scenarios is bounded and each instance runs under a time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../sample/ldn_scenario.h"
#include "run_util.h"

namespace {

struct Pair {
    int host = -1, station = -1;
    std::string host_err, station_err;
};

Pair run_pair(uint16_t port) {
    const std::filesystem::path dir = own_temp_dir("sock-scenario");
    std::filesystem::create_directories(dir);
    const std::string h = (dir / "host.err").string(), s = (dir / "station.err").string();
    const std::string env = "env -i KEZ_INPUT=none KEZ_LDN_PORT=" + std::to_string(port);
    const std::string script = "ip link set lo up && cd '" + bin_dir().string() + "' && (" + env +
                               " KEZ_PROFILE_DIR='" + (dir / "host").string() + "' KEZ_SAMPLE_SCENARIO=" +
                               std::to_string(SCN_LDN_HOST) +
                               " timeout 30 ./kez-vantor --boot >/dev/null 2>'" + h + "'; echo host=$?) & " +
                               "sleep 0.3; " + env + " KEZ_PROFILE_DIR='" + (dir / "station").string() +
                               "' KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_LDN_STATION) +
                               " timeout 30 ./kez-vantor --boot >/dev/null 2>'" + s + "'; echo station=$?; wait";
    const std::string cmd = "unshare -n sh -c \"" + script + "\"";
    Pair r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        if (sscanf(line, "host=%d", &r.host) == 1) continue;
        sscanf(line, "station=%d", &r.station);
    }
    pclose(p);
    r.host_err = slurp(h);
    r.station_err = slurp(s);
    return r;
}

void expect_in_order(const std::string& text, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << text;
        at = found + 1;
    }
}

TEST(SockScenario, HostEchoesTheStationsDatagramAndSeesItLeave) {
    if (system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace: the scan would broadcast";
    const Pair r = run_pair(20400);
    ASSERT_EQ(r.station, 0) << r.station_err << "\n---\n" << r.host_err;
    ASSERT_EQ(r.host, 0) << r.host_err;
    expect_in_order(r.host_err, {"ldn: Initialize() -> 0", "ldn: CreateNetwork() -> 0",
                                 "socket: Socket(fam=2, type=2, proto=17) -> 8192", "ldn: node 1 (station) joined from 127.0.0.1:",
                                 "ldn: DestroyNetwork() -> 0", "ldn: Finalize()", "boot: end nnMain done"});
    expect_in_order(r.station_err, {"ldn: OpenStation() -> 0", "ldn: Scan(max=1) -> 0 (found=1)", "ldn: Connect() -> 0",
                                    "socket: Socket(fam=2, type=2, proto=17) -> 8192", "ldn: Disconnect() -> 0",
                                    "ldn: Finalize()", "boot: end nnMain done"});
}

}  // namespace
