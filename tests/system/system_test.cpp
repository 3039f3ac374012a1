// The package on a live Debian system, as an integrator meets it: systemd and udev booted under
// qemu from the test bed of make-image, the .deb installed with dpkg, the service driven with
// systemctl, and the picture watched by a real viewer on the host. One VM serves all checks; each
// TEST_F is one check, run in the order written, starting from the state the previous ones left
// (each says what it expects). A new check is a new TEST_F at the place in the sequence it needs.
#include "tests/support/net_namespace.hpp"
#include "tests/support/vnc_viewer.hpp"
#include "tests/vm/guest_vm.hpp"
#include "tests/vm/screen_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Generous: under emulation on a small machine a boot takes minutes and systemctl is slow.
constexpr auto boot_timeout = 600s;
constexpr auto command_timeout = 180s;
constexpr auto picture_timeout = 90s;

const std::string bed = FBMIRROR_SYSTEM_BED;
const std::string package_1 = "/mnt/payload/fbmirror_0.1.0-1_amd64.deb";
const std::string package_2 = "/mnt/payload/fbmirror_0.1.0-2_amd64.deb";

// What prepare found to boot: kvm or tcg (FBMIRROR_VM_ACCEL overrides).
std::string accelerator() {
    std::ifstream file(bed + "/accel");
    std::string accel;
    file >> accel;
    return accel.empty() ? "tcg" : accel;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class live_system : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (*FBMIRROR_SYSTEM_SKIP_REASON) return;
        try {
            enter_private_network_namespace();
            ::setenv("FBMIRROR_VM_MEMORY", "1024", 0);
            ::setenv("FBMIRROR_VM_ACCEL", accelerator().c_str(), 0);
            const auto start = std::chrono::steady_clock::now();
            vm_ = std::make_unique<guest_vm>(
                vm_files{FBMIRROR_VM_BOOT_SCRIPT, bed + "/initrd.img", bed + "/vmlinuz"},
                // No blinking cursor on the framebuffer console once a display driver loads.
                vm_machine{"std", "root=/dev/vda rw net.ifnames=0 vt.global_cursor_default=0"},
                boot_timeout, std::vector<std::string>{bed + "/root.img", bed + "/payload.img"});
            std::printf("booted (%s) in %.1f s\n", std::getenv("FBMIRROR_VM_ACCEL"), seconds_since(start));
            checked("mount -o ro /dev/vdb /mnt/payload");
        } catch (const std::exception& e) {
            boot_error_ = e.what();
            vm_.reset();
        }
    }

    static void TearDownTestSuite() {
        if (vm_) vm_->power_off(command_timeout);
        vm_.reset();
    }

    void SetUp() override {
        if (*FBMIRROR_SYSTEM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_SYSTEM_SKIP_REASON;
        ASSERT_TRUE(vm_) << "the live system did not come up: " << boot_error_;
    }

    void TearDown() override {
        if (HasFailure() && vm_) {
            std::printf("the guest's journal, last lines:\n%s\n",
                        run("journalctl -b --no-pager -n 40 -o short-monotonic").text().c_str());
        }
    }

    // A shell command line in the guest, as root.
    static guest_reply run(const std::string& line, milliseconds timeout = command_timeout) {
        return vm_->command(line, timeout);
    }
    static guest_reply checked(const std::string& line, milliseconds timeout = command_timeout) {
        return vm_->checked(line, timeout);
    }
    // The first line a command printed, or "".
    static std::string first_line(const std::string& line) {
        const auto reply = run(line);
        return reply.lines.empty() ? "" : reply.lines.front();
    }
    // Polls a shell condition in the guest every 0.2 s for at most `limit`.
    static bool eventually(const std::string& condition, seconds limit) {
        const long tries = limit.count() * 5;
        const auto reply = run("i=0; until " + condition + "; do i=$((i + 1)); [ $i -ge " +
                                   std::to_string(tries) + " ] && exit 1; sleep 0.2; done",
                               limit + command_timeout);
        return reply.status == 0;
    }

    // The unit's state as systemctl show reports it.
    static std::map<std::string, std::string> unit() {
        const auto reply = run("systemctl show -p ActiveState,SubState,Result,NRestarts,MainPID fbmirror");
        std::map<std::string, std::string> fields;
        for (const auto& l : reply.lines) {
            const auto eq = l.find('=');
            if (eq != std::string::npos) fields[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return fields;
    }
    static std::string describe_unit() {
        std::string text;
        for (const auto& [key, value] : unit()) text += key + "=" + value + " ";
        return text;
    }
    static bool active() { return first_line("systemctl is-active fbmirror") == "active"; }
    static std::string main_pid() { return unit()["MainPID"]; }

    // The device's picture, exactly, on a viewer that connects now.
    static ::testing::AssertionResult viewer_sees_the_screen() {
        if (!model_) return ::testing::AssertionFailure() << "nothing drawn yet";
        const auto deadline = std::chrono::steady_clock::now() + picture_timeout;
        std::unique_ptr<vnc_viewer> viewer;
        // qemu takes the connection before the guest listens and drops it: retry.
        for (;;) {
            viewer = std::make_unique<vnc_viewer>();
            if (viewer->connected() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(250ms);
        }
        if (!viewer->connected()) return ::testing::AssertionFailure() << "no viewer: " << viewer->error();
        if (viewer->desktop_name() != "Morvel") {
            return ::testing::AssertionFailure() << "desktop " << viewer->desktop_name();
        }
        if (!viewer->wait_until([&] { return shows(*viewer, *model_); }, picture_timeout)) {
            return ::testing::AssertionFailure() << picture_mismatch(*viewer, *model_) << " " << viewer->error();
        }
        return ::testing::AssertionSuccess();
    }

    static std::unique_ptr<guest_vm> vm_;
    static std::string boot_error_;
    static std::optional<screen_model> model_;
};

std::unique_ptr<guest_vm> live_system::vm_;
std::string live_system::boot_error_;
std::optional<screen_model> live_system::model_;

TEST_F(live_system, boots_with_systemd_and_no_framebuffer) {
    const auto state = run("systemctl is-system-running --wait");
    EXPECT_EQ(state.status, 0) << state.text() << run("systemctl --failed --no-pager").text();
    EXPECT_EQ(run("test -e /dev/fb0").status, 1) << "a framebuffer before its driver was loaded";
}

TEST_F(live_system, package_installs_disabled_and_stopped) {
    checked("dpkg -i " + package_1);
    EXPECT_EQ(first_line("systemctl is-enabled fbmirror"), "disabled");
    EXPECT_EQ(first_line("systemctl is-active fbmirror"), "inactive");
    EXPECT_EQ(first_line("stat -c '%a %U:%G' /etc/default/fbmirror"), "640 root:video");
    EXPECT_EQ(first_line("grep ^ExecStart= /usr/lib/systemd/system/fbmirror.service"),
              "ExecStart=/usr/bin/fbmirror -device /dev/fb0 $FBMIRROR_ARGS");
}

// Enabled with no display: nothing runs, nothing restarts, nothing is logged.
TEST_F(live_system, enabled_without_a_device_waits_quietly) {
    checked("systemctl enable fbmirror");
    EXPECT_EQ(run("test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror.service").status, 0);
    std::this_thread::sleep_for(5s);
    const auto state = unit();
    EXPECT_EQ(state.at("ActiveState"), "inactive") << describe_unit();
    EXPECT_EQ(state.at("NRestarts"), "0") << describe_unit();
    EXPECT_EQ(first_line("journalctl -b -u fbmirror -q -o cat | wc -l"), "0");
}

// The driver loads late, as on a board whose display comes up after boot: the device unit pulls
// the server in.
TEST_F(live_system, starts_when_the_device_appears) {
    checked("modprobe bochs");
    ASSERT_TRUE(eventually("test -c /dev/fb0", 30s));
    EXPECT_TRUE(eventually("systemctl is-active -q fbmirror", 60s)) << describe_unit();
    EXPECT_NE(first_line("udevadm info -q property /dev/fb0 | grep ^TAGS=").find(":systemd:"),
              std::string::npos);
    // The console would draw over the picture.
    checked("for vt in /sys/class/vtconsole/vtcon*; do grep -q 'frame buffer' $vt/name && echo 0 > $vt/bind; done; true");
    const auto info_reply = checked("/mnt/payload/fbdraw info");
    std::optional<device_info> info;
    for (const auto& l : info_reply.lines) {
        if (!info) info = device_info::parse(l);
    }
    ASSERT_TRUE(info) << info_reply.text();
    model_.emplace(*info);
    model_->pattern(fbm_pattern_gradient, 1);
    checked("/mnt/payload/fbdraw pattern gradient 1");
    EXPECT_TRUE(viewer_sees_the_screen());
}

// systemctl returns once the server listens (Type=notify): nothing is left to chance.
TEST_F(live_system, enable_now_returns_once_it_listens) {
    checked("systemctl disable --now fbmirror");
    ASSERT_EQ(first_line("systemctl is-active fbmirror"), "inactive");
    const auto started = run("systemctl enable --now fbmirror && ss -Htln 'sport = :5901' | wc -l");
    ASSERT_EQ(started.status, 0) << started.text();
    EXPECT_NE(started.lines.back(), "0") << "not listening when systemctl returned";
    EXPECT_TRUE(viewer_sees_the_screen());
}

// Started as root by the unit, the server has become nobody by the time it listens: no group (none
// that opens a display, an input device or a terminal), no capability, an empty bounding set.
TEST_F(live_system, the_server_keeps_no_privilege) {
    const std::string pid = main_pid();
    ASSERT_NE(pid, "0");
    EXPECT_EQ(first_line("grep ^Uid: /proc/" + pid + "/status"), "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(first_line("grep ^Groups: /proc/" + pid + "/status | tr -d ' \t'"), "Groups:");
    EXPECT_EQ(first_line("grep ^CapEff: /proc/" + pid + "/status"), "CapEff:\t0000000000000000");
    EXPECT_EQ(first_line("grep ^CapBnd: /proc/" + pid + "/status"), "CapBnd:\t0000000000000000");
    EXPECT_EQ(first_line("grep ^NoNewPrivs: /proc/" + pid + "/status"), "NoNewPrivs:\t1");
}

TEST_F(live_system, restarts_after_kill_9) {
    const std::string old_pid = main_pid();
    ASSERT_NE(old_pid, "0");
    const int restarts = std::atoi(unit()["NRestarts"].c_str());
    checked("kill -9 " + old_pid);
    EXPECT_TRUE(eventually("[ \"$(systemctl show -p MainPID --value fbmirror)\" != " + old_pid +
                               " ] && systemctl is-active -q fbmirror",
                           30s))
        << describe_unit();
    EXPECT_EQ(std::atoi(unit()["NRestarts"].c_str()), restarts + 1);
    EXPECT_TRUE(viewer_sees_the_screen());
}

// A device the server can never open (the unit's device access taken away): it stops trying
// after the start limit instead of restarting every few seconds for ever.
TEST_F(live_system, gives_up_on_a_device_that_never_works) {
    checked("mkdir -p /run/systemd/system/fbmirror.service.d && "
            "printf '[Service]\\nDeviceAllow=\\n' >/run/systemd/system/fbmirror.service.d/never-works.conf && "
            "systemctl daemon-reload");
    run("systemctl restart fbmirror");
    EXPECT_TRUE(eventually("systemctl is-failed -q fbmirror && journalctl -b -u fbmirror -q -o cat | "
                           "grep -q 'Start request repeated too quickly'",
                           60s))
        << describe_unit();
    const auto given_up = unit();
    EXPECT_EQ(given_up.at("ActiveState"), "failed");
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(unit().at("NRestarts"), given_up.at("NRestarts")) << "still restarting";
    const int refusals = std::atoi(
        first_line("journalctl -b -u fbmirror -q -o cat | grep -c '^open: Operation not permitted$'").c_str());
    EXPECT_TRUE(refusals >= 1 && refusals <= 5) << refusals << " failed starts";

    checked("rm -r /run/systemd/system/fbmirror.service.d && systemctl daemon-reload && "
            "systemctl reset-failed fbmirror && systemctl start fbmirror");
    EXPECT_TRUE(active()) << describe_unit();
}

// The journal tells the lines apart: the failed starts above at err, progress at info, the Dirty
// page lines only at debug.
TEST_F(live_system, journal_lines_carry_their_priorities) {
    auto count = [](const std::string& priority, const std::string& pattern) {
        return std::atoi(first_line("journalctl -b -u fbmirror -q -o cat -p " + priority +
                                    " | grep -c -e '" + pattern + "'")
                             .c_str());
    };
    EXPECT_GE(count("err", "^open: Operation not permitted$"), 1);
    EXPECT_EQ(count("err", "Listening for VNC connections"), 0);
    EXPECT_GE(count("info", "Listening for VNC connections"), 1);
    EXPECT_EQ(count("info", "^Dirty page: "), 0);
    EXPECT_GE(count("debug", "^Dirty page: "), 1);
    EXPECT_EQ(first_line("fbmirror -version"), "fbmirror 0.1.0 (LibVNCServer 0.9.14)");
}

// The new binary serves after an upgrade and after a reinstall: the running server is restarted.
TEST_F(live_system, upgrade_and_reinstall_restart_the_server) {
    for (const auto& [what, package, version] :
         {std::tuple{"upgrade", package_2, "0.1.0-2"}, std::tuple{"reinstall", package_2, "0.1.0-2"}}) {
        const std::string old_pid = main_pid();
        ASSERT_NE(old_pid, "0") << what;
        const auto installed = run("dpkg -i " + std::string(package));
        ASSERT_EQ(installed.status, 0) << installed.text();
        EXPECT_EQ(first_line("dpkg-query -W -f='${Version}\\n' fbmirror"), version);
        const std::string pid = main_pid();
        EXPECT_NE(pid, old_pid) << what << " left the old server running";
        EXPECT_EQ(first_line("readlink /proc/" + pid + "/exe"), "/usr/bin/fbmirror") << what;
        EXPECT_TRUE(active()) << what << ": " << describe_unit();
    }
    EXPECT_TRUE(viewer_sees_the_screen());
}

// The DRM card's unit: the same screen read from the card's scanout, the helper holding the one
// capability that takes, the server none.
TEST_F(live_system, drm_unit_serves_the_card_with_the_privileges_split) {
    checked("systemctl stop fbmirror && systemctl start fbmirror-drm");
    ASSERT_TRUE(eventually("systemctl is-active -q fbmirror-drm", 60s))
        << run("systemctl status fbmirror-drm --no-pager").text();
    EXPECT_TRUE(viewer_sees_the_screen());
    const std::string server = first_line("systemctl show -p MainPID --value fbmirror-drm");
    const std::string helper = first_line("pgrep -P " + server + " -x fbmirror");
    ASSERT_FALSE(helper.empty());
    EXPECT_EQ(first_line("grep CapEff /proc/" + server + "/status"), "CapEff:\t0000000000000000");
    EXPECT_EQ(first_line("grep CapEff /proc/" + helper + "/status"), "CapEff:\t0000000000200000");
    EXPECT_EQ(first_line("journalctl -b -u fbmirror-drm -q -o cat | grep -c '^Initializing DRM device /dev/dri/card0...$'"),
              "1");
    EXPECT_EQ(first_line("grep CapBnd /proc/" + server + "/status"), "CapBnd:\t0000000000000000");
    EXPECT_EQ(first_line("grep CapBnd /proc/" + helper + "/status"), "CapBnd:\t0000000000200000");
    EXPECT_EQ(first_line("grep ^Groups: /proc/" + server + "/status | tr -d ' \t'"), "Groups:");
    EXPECT_EQ(first_line("grep ^Uid: /proc/" + server + "/status"), "Uid:\t65534\t65534\t65534\t65534");
    // Under systemd descriptor 3 is free at start: the helper's 0-2 are /dev/null all the same.
    EXPECT_EQ(run("for f in 0 1 2; do readlink /proc/" + helper + "/fd/$f; done").lines,
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    // No descriptor of a device in the server.
    EXPECT_EQ(first_line("ls -l /proc/" + server + "/fd | grep -c -e /dev/dri -e /dev/fb"), "0");

    // The compromised network side under the unit (tests/vm/netside_attack.cpp preloaded, its
    // log in the unit's private /tmp): every attempt fails, and the screen is still served.
    checked("mkdir -p /run/systemd/system/fbmirror-drm.service.d && printf '[Service]\\n"
            "Environment=LD_PRELOAD=/mnt/payload/libfbmirror_attack.so\\n' "
            ">/run/systemd/system/fbmirror-drm.service.d/attack.conf && systemctl daemon-reload && "
            "systemctl restart fbmirror-drm");
    ASSERT_TRUE(eventually("systemctl is-active -q fbmirror-drm", 60s));
    EXPECT_TRUE(viewer_sees_the_screen());
    const std::string tmp = first_line("ls -d /tmp/systemd-private-*-fbmirror-drm.service-*/tmp");
    ASSERT_FALSE(tmp.empty());
    checked("touch " + tmp + "/attack.go.1");
    ASSERT_TRUE(eventually("test -f " + tmp + "/attack.1.log", 120s));
    const auto attacked = run("cat " + tmp + "/attack.1.log");
    EXPECT_EQ(attacked.text().find("SUCCEEDED"), std::string::npos) << attacked.text();
    EXPECT_NE(attacked.text().find("succeeded=0\n"), std::string::npos) << attacked.text();
    for (const char* attempt : {"the helper passed fd", "open read-write of /dev/dri/card0",
                                "open read-only of /dev/dri/card0", "GEM_OPEN of flink names 1-64",
                                "mprotect PROT_WRITE of the mapping", "keeping supplementary groups"}) {
        EXPECT_NE(attacked.text().find(attempt), std::string::npos) << attempt << attacked.text();
    }
    EXPECT_TRUE(viewer_sees_the_screen());
    checked("rm /run/systemd/system/fbmirror-drm.service.d/attack.conf && systemctl daemon-reload && "
            "systemctl restart fbmirror-drm");
    ASSERT_TRUE(eventually("systemctl is-active -q fbmirror-drm", 60s));
    const std::string restarted_server = first_line("systemctl show -p MainPID --value fbmirror-drm");
    const std::string restarted_helper = first_line("pgrep -P " + restarted_server + " -x fbmirror");
    ASSERT_FALSE(restarted_helper.empty());

    // The helper's death ends the server, with nobody watching, and the unit starts both again.
    const std::string restarts = first_line("systemctl show -p NRestarts --value fbmirror-drm");
    checked("kill -9 " + restarted_helper);
    EXPECT_TRUE(eventually("[ \"$(systemctl show -p MainPID --value fbmirror-drm)\" != " +
                               restarted_server +
                               " ] && systemctl is-active -q fbmirror-drm",
                           30s))
        << run("systemctl status fbmirror-drm --no-pager").text();
    EXPECT_EQ(std::atoi(first_line("systemctl show -p NRestarts --value fbmirror-drm").c_str()),
              std::atoi(restarts.c_str()) + 1);
    EXPECT_EQ(first_line("journalctl -b -u fbmirror-drm -q -o cat | grep -c 'fbmirror: the privileged "
                         "helper (pid " + restarted_helper + ") for /dev/dri/card0 is gone: it was killed by "
                         "signal 9'"),
              "1");
    EXPECT_TRUE(viewer_sees_the_screen());
    checked("systemctl stop fbmirror-drm && systemctl start fbmirror");
    EXPECT_TRUE(active()) << describe_unit();
}

// The init script's log is rotated in place: the server keeps writing to the same descriptor.
TEST_F(live_system, logrotate_copies_and_truncates_the_log) {
    checked("echo 'Initializing server...' >/var/log/fbmirror.log && "
            "logrotate -f -s /run/fbmirror-logrotate.state /etc/logrotate.d/fbmirror");
    EXPECT_EQ(run("test -s /var/log/fbmirror.log.1 && test -f /var/log/fbmirror.log && "
                  "test ! -s /var/log/fbmirror.log").status,
              0)
        << run("ls -l /var/log/fbmirror.log*").text();
}

// Purge leaves nothing that would bring the service back: a later install comes up disabled.
TEST_F(live_system, purge_leaves_nothing_behind) {
    // What there is to remove: rc links (systemctl enable runs update-rc.d too), the device's
    // wants link, deb-systemd-helper's record, the logs.
    ASSERT_EQ(run("ls /etc/rc?.d/S??fbmirror").status, 0);
    ASSERT_EQ(run("ls /var/log/fbmirror.log /var/log/fbmirror.log.1").status, 0);
    checked("dpkg --purge fbmirror");
    const auto left = run(
        "find /etc /usr /lib /var -name '*fbmirror*' "
        "! -path '/var/lib/dpkg/*' ! -path '/var/log/journal/*' ! -name 'fbmirror-test*'");
    EXPECT_TRUE(left.lines.empty()) << left.text();
    EXPECT_EQ(run("dpkg-statoverride --list /etc/default/fbmirror").status, 1);
    EXPECT_EQ(run("pgrep -x fbmirror").status, 1) << "a server is still running";

    checked("dpkg -i " + package_1);
    EXPECT_EQ(first_line("systemctl is-enabled fbmirror"), "disabled");
    EXPECT_EQ(first_line("systemctl is-active fbmirror"), "inactive");
    checked("dpkg --purge fbmirror");
}

}  // namespace
}  // namespace fbmirror::test
