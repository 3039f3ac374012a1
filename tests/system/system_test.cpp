// The package on a live Debian system, as an integrator meets it: systemd and udev booted under
// qemu from the test bed of make-image, the .deb installed with dpkg, the service driven with
// systemctl, and the picture watched by a real viewer on the host. The checks run in three
// sequences, each in a VM of its own, side by side (ctest runs each suite as a test): from a fresh
// system (live_system), and from one with the package installed and serving the display, for the
// upgrades (live_system_upgrades) and for log rotation, removal and purge (live_system_removal).
// Within a suite each TEST_F is one check, run in the order written, starting from the state the
// previous ones left (each says what it expects). A new check is a new TEST_F at the place in the
// sequence it needs.
// The upgrade from the first package (commit 957afeb, what boards in the field run) needs a display
// that udev tagged before any rule of ours existed: each of its cases boots a VM of its own.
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
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

// LibVNCServer's writer of the classic VNC password file (its header lacks C linkage for C++).
extern "C" int rfbEncryptAndStorePasswd(char* passwd, char* fname);

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Generous: under emulation on a small machine a boot takes minutes and systemctl is slow.
constexpr auto boot_timeout = 600s;
constexpr auto command_timeout = 180s;
constexpr auto picture_timeout = 90s;

const std::string bed = FBMIRROR_SYSTEM_BED;
const std::string version = FBMIRROR_VERSION;
const std::string package_1 = "/mnt/payload/fbmirror_" + version + "-1_amd64.deb";
const std::string package_2 = "/mnt/payload/fbmirror_" + version + "-2_amd64.deb";
// Built from commit 957afeb by prepare.
const std::string first_package = "/mnt/payload/fbmirror_0.1.0-1_amd64.deb";
const std::string password = "field42";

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
    static void SetUpTestSuite() { boot(); }

    static void TearDownTestSuite() { power_off(); }

    // A fresh boot of the test bed, its payload disk mounted at /mnt/payload.
    static void boot() {
        if (*FBMIRROR_SYSTEM_SKIP_REASON) return;
        try {
            enter_private_network_namespace();
            ::setenv("FBMIRROR_VM_MEMORY", "1024", 0);
            ::setenv("FBMIRROR_VM_ACCEL", accelerator().c_str(), 0);
            const auto start = std::chrono::steady_clock::now();
            vm_ = std::make_unique<guest_vm>(
                vm_files{FBMIRROR_VM_BOOT_SCRIPT, bed + "/initrd.img", bed + "/vmlinuz",
                         bed + "/vmlinux"},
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

    static void power_off() {
        if (vm_) vm_->power_off(command_timeout);
        vm_.reset();
        model_.reset();
    }

    // A fresh boot where the package is installed, the display up and the server serving it,
    // enabled and started as the manual says, with the units in `also_enabled` enabled too: what
    // the sequence from a fresh system has left by its upgrade checks.
    static void boot_installed_and_serving(const std::string& also_enabled = "") {
        boot();
        if (!vm_) return;
        try {
            checked("dpkg -i " + package_1);
            bring_up_the_display();
            if (!HasFatalFailure()) {
                // Not --now for the others: every unit serves port 5901, one at a time.
                checked("systemctl enable --now fbmirror");
                if (!also_enabled.empty()) checked("systemctl enable " + also_enabled);
                if (!eventually("systemctl is-active -q fbmirror", 60s)) {
                    boot_error_ = "fbmirror did not start: " + describe_unit();
                }
            } else {
                boot_error_ = "the display did not come up";
            }
        } catch (const std::exception& e) {
            boot_error_ = e.what();
        }
        if (!boot_error_.empty()) power_off();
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
    static std::map<std::string, std::string> unit(const std::string& name = "fbmirror") {
        const auto reply = run("systemctl show -p ActiveState,SubState,Result,NRestarts,MainPID " + name);
        std::map<std::string, std::string> fields;
        for (const auto& l : reply.lines) {
            const auto eq = l.find('=');
            if (eq != std::string::npos) fields[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return fields;
    }
    static std::string describe_unit(const std::string& name = "fbmirror") {
        std::string text = name + ": ";
        for (const auto& [key, value] : unit(name)) text += key + "=" + value + " ";
        return text;
    }
    static bool active(const std::string& name = "fbmirror") {
        return first_line("systemctl is-active " + name) == "active";
    }
    static std::string main_pid(const std::string& name = "fbmirror") { return unit(name)["MainPID"]; }
    // The units of the package that are active (or on their way), one line each.
    static std::string active_units() {
        const auto reply = run("systemctl list-units --plain --no-legend --full --state=active,activating "
                               "fbmirror.service fbmirror-drm.service 'fbmirror@*.service' | awk '{ print $1 }'");
        std::string units;
        for (const auto& l : reply.lines) units += l + "\n";
        return units;
    }
    // The program a process runs: "/usr/bin/fbmirror", or with " (deleted)" when an upgrade
    // replaced the file under it.
    static std::string program_of(const std::string& pid) { return first_line("readlink /proc/" + pid + "/exe"); }

    // The display as a board has it: the driver loaded late, the console off it, a known picture.
    static void bring_up_the_display() {
        checked("modprobe bochs");
        ASSERT_TRUE(eventually("test -c /dev/fb0", 30s));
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
    }

    // The device's picture, exactly, on a viewer that connects now (offering `offered`).
    static ::testing::AssertionResult viewer_sees_the_screen(std::optional<std::string> offered = {}) {
        if (!model_) return ::testing::AssertionFailure() << "nothing drawn yet";
        const auto deadline = std::chrono::steady_clock::now() + picture_timeout;
        std::unique_ptr<vnc_viewer> viewer;
        viewer_options options;
        options.password = offered;
        // qemu takes the connection before the guest listens and drops it: retry.
        for (;;) {
            viewer = std::make_unique<vnc_viewer>(options);
            if (viewer->connected() || viewer->result() == connect_result::auth_failed ||
                std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
        if (!viewer->connected()) {
            return ::testing::AssertionFailure() << "no viewer (" << to_string(viewer->result())
                                                 << "): " << viewer->error();
        }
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
    for (const std::string name : {"fbmirror", "fbmirror-drm"}) {
        EXPECT_EQ(first_line("systemctl is-enabled " + name), "disabled");
        EXPECT_EQ(first_line("systemctl is-active " + name), "inactive");
    }
    EXPECT_EQ(first_line("grep ^ExecStart= /usr/lib/systemd/system/fbmirror.service"),
              "ExecStart=/usr/bin/fbmirror -device /dev/fb0 $FBMIRROR_ARGS");
    // The settings are the administrator's file, which the package does not ship.
    EXPECT_EQ(run("test -e /etc/default/fbmirror || test -e /etc/fbmirror").status, 1);
    EXPECT_EQ(run("test -s /usr/share/doc/fbmirror/fbmirror.conf.example").status, 0);
}

// The manual's sysvinit step starts the server at boot in runlevels 2 to 5 (the package registers
// the script disabled).
TEST_F(live_system, sysvinit_enable_step_of_the_manual_works) {
    EXPECT_EQ(run("ls /etc/rc2.d/S??fbmirror").status, 2) << "enabled by the package";
    checked("update-rc.d fbmirror enable");
    EXPECT_EQ(first_line("ls /etc/rc[2345].d/S??fbmirror | wc -l"), "4");
    checked("update-rc.d fbmirror disable");
    EXPECT_EQ(first_line("ls /etc/rc[2345].d/K??fbmirror | wc -l"), "4");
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
    ASSERT_NO_FATAL_FAILURE(bring_up_the_display());
    EXPECT_TRUE(eventually("systemctl is-active -q fbmirror", 60s)) << describe_unit();
    EXPECT_NE(first_line("udevadm info -q property /dev/fb0 | grep ^TAGS=").find(":systemd:"),
              std::string::npos);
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
    // One version: the binary's, the package's (less its Debian revision) and the changelog's.
    EXPECT_EQ(first_line("fbmirror -version"), "fbmirror " + version + " (LibVNCServer 0.9.14)");
    EXPECT_EQ(first_line("dpkg-query -W -f='${Version}\\n' fbmirror"), version + "-1");
    EXPECT_EQ(first_line("zcat /usr/share/doc/fbmirror/changelog.Debian.gz | head -n 1"),
              "fbmirror (" + version + "-1) unstable; urgency=medium");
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

// From a fresh boot with the package installed and serving (the state the sequence above reaches
// by its checks), the upgrades: on its own VM, beside that sequence.
class live_system_upgrades : public live_system {
protected:
    static void SetUpTestSuite() { boot_installed_and_serving(); }
};

// Every unit and every instance that runs is restarted on upgrade, downgrade and reinstall, on
// the new binary, and an enabled one stays enabled with the links of its [Install] section.
TEST_F(live_system_upgrades, upgrade_and_reinstall_restart_every_unit_and_instance) {
    checked("systemctl enable fbmirror@fb0");
    struct row {
        const char* unit;
        const char* what;
        std::string package;
        std::string installed;
    };
    for (const auto& [name, what, package, installed] :
         {row{"fbmirror", "upgrade", package_2, version + "-2"},
          row{"fbmirror", "reinstall", package_2, version + "-2"},
          row{"fbmirror@fb0", "downgrade", package_1, version + "-1"},
          row{"fbmirror@fb0", "reinstall", package_1, version + "-1"},
          row{"fbmirror-drm", "upgrade", package_2, version + "-2"},
          row{"fbmirror-drm", "reinstall", package_2, version + "-2"}}) {
        SCOPED_TRACE(std::string(name) + ", " + what);
        ASSERT_EQ(run("systemctl start " + std::string(name)).status, 0) << describe_unit(name);
        const std::string old_pid = main_pid(name);
        ASSERT_NE(old_pid, "0");
        const auto installed_reply = run("dpkg -i " + package);
        ASSERT_EQ(installed_reply.status, 0) << installed_reply.text();
        EXPECT_EQ(first_line("dpkg-query -W -f='${Version}\\n' fbmirror"), installed);
        EXPECT_EQ(active_units(), std::string(name) + ".service\n") << "what runs after the " << what;
        const std::string pid = main_pid(name);
        EXPECT_NE(pid, old_pid) << "the old server still runs";
        EXPECT_EQ(program_of(pid), "/usr/bin/fbmirror");
        EXPECT_TRUE(viewer_sees_the_screen());
        for (const std::string enabled : {"fbmirror", "fbmirror@fb0"}) {
            EXPECT_EQ(first_line("systemctl is-enabled " + enabled), "enabled") << enabled;
        }
        EXPECT_EQ(first_line("systemctl is-enabled fbmirror-drm"), "disabled");
    }
    EXPECT_EQ(run("test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror@fb0.service && "
                  "test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror.service").status,
              0);
    checked("systemctl stop fbmirror-drm && systemctl start fbmirror");
}

// Every server listens on port 5901: starting one unit stops the one that runs, which neither
// fails nor restarts, and the new one serves.
TEST_F(live_system_upgrades, units_of_one_port_take_turns_cleanly) {
    const std::string refusals = "journalctl -b -q -o cat | grep -c 'Address already in use'";
    const std::string before = first_line(refusals);
    std::string previous = "fbmirror";
    ASSERT_TRUE(active(previous)) << describe_unit(previous);
    for (const std::string next : {"fbmirror@fb0", "fbmirror-drm", "fbmirror", "fbmirror-drm",
                                   "fbmirror@fb0", "fbmirror"}) {
        SCOPED_TRACE(previous + " then " + next);
        const std::string restarts = unit(previous)["NRestarts"];
        ASSERT_EQ(run("systemctl start " + next).status, 0) << describe_unit(next);
        EXPECT_EQ(active_units(), next + ".service\n");
        const auto stopped = unit(previous);
        EXPECT_EQ(stopped.at("ActiveState"), "inactive") << describe_unit(previous);
        EXPECT_EQ(stopped.at("NRestarts"), restarts) << describe_unit(previous);
        EXPECT_EQ(unit(next).at("NRestarts"), "0") << describe_unit(next);
        EXPECT_TRUE(viewer_sees_the_screen());
        previous = next;
    }
    EXPECT_EQ(first_line(refusals), before) << "a server started before the port was free";
    const auto complaints = run("journalctl -b _PID=1 -o cat | grep -i -E "
                                "'fbmirror.*(ordering cycle|dependency|dropped|conflicting)'");
    EXPECT_TRUE(complaints.lines.empty()) << complaints.text();
}

// From the same start, with the instance on fb0 enabled as well (as the upgrades leave it): log
// rotation, then removal and purge, on a VM of their own.
class live_system_removal : public live_system {
protected:
    static void SetUpTestSuite() { boot_installed_and_serving("fbmirror@fb0"); }
};

// The init script's log is rotated in place: the server keeps writing to the same descriptor.
TEST_F(live_system_removal, logrotate_copies_and_truncates_the_log) {
    // The init script's own log first: made by root, who starts the server (its output goes there
    // through a descriptor opened then), and not readable by others.
    checked("systemctl stop fbmirror && rm -f /var/log/fbmirror.log && /etc/init.d/fbmirror start");
    EXPECT_EQ(first_line("stat -c '%a %U:%G' /var/log/fbmirror.log"), "640 root:root");
    checked("/etc/init.d/fbmirror stop && systemctl start fbmirror");
    checked("echo 'Initializing server...' >/var/log/fbmirror.log && "
            "logrotate -f -s /run/fbmirror-logrotate.state /etc/logrotate.d/fbmirror");
    EXPECT_EQ(run("test -s /var/log/fbmirror.log.1 && test -f /var/log/fbmirror.log && "
                  "test ! -s /var/log/fbmirror.log").status,
              0)
        << run("ls -l /var/log/fbmirror.log*").text();
}

// Remove stops whichever unit or instance runs and keeps what the administrator enabled: the
// package installed again comes back with the same units enabled (and none started).
TEST_F(live_system_removal, remove_stops_every_server_and_keeps_enablement) {
    checked("systemctl enable fbmirror-drm");
    for (const std::string name : {"fbmirror@fb0", "fbmirror", "fbmirror-drm"}) {
        SCOPED_TRACE(name);
        checked("systemctl start " + name);
        ASSERT_EQ(active_units(), name + ".service\n");
        const auto removed = run("dpkg -r fbmirror");
        ASSERT_EQ(removed.status, 0) << removed.text();
        EXPECT_EQ(active_units(), "");
        EXPECT_EQ(run("pgrep -x fbmirror").status, 1) << "a server is still running";
        EXPECT_EQ(run("test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror@fb0.service").status, 0);

        checked("dpkg -i " + package_1);
        for (const std::string enabled : {"fbmirror", "fbmirror@fb0", "fbmirror-drm"}) {
            EXPECT_EQ(first_line("systemctl is-enabled " + enabled), "enabled") << enabled;
        }
        EXPECT_EQ(active_units(), "");
    }
    checked("systemctl start fbmirror");
    EXPECT_TRUE(viewer_sees_the_screen());
}

// Purge leaves nothing that would bring the service back: a later install comes up disabled.
TEST_F(live_system_removal, purge_leaves_nothing_behind) {
    // What there is to remove: rc links (systemctl enable runs update-rc.d too), the device's
    // wants link, deb-systemd-helper's record, the logs.
    ASSERT_EQ(run("ls /etc/rc?.d/S??fbmirror").status, 0);
    ASSERT_EQ(run("ls /var/log/fbmirror.log /var/log/fbmirror.log.1").status, 0);
    ASSERT_EQ(run("test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror@fb0.service && "
                  "test -L /etc/systemd/system/dev-dri-card0.device.wants/fbmirror-drm.service")
                  .status,
              0);
    checked("systemctl start fbmirror@fb0");
    checked("dpkg --purge fbmirror");
    EXPECT_EQ(active_units(), "");
    const auto left = run(
        "find /etc /usr /lib /var -name '*fbmirror*' "
        "! -path '/var/lib/dpkg/*' ! -path '/var/log/journal/*' ! -name 'fbmirror-test*'");
    EXPECT_TRUE(left.lines.empty()) << left.text();
    EXPECT_EQ(run("dpkg-statoverride --list /etc/default/fbmirror").status, 1);
    EXPECT_EQ(run("pgrep -x fbmirror").status, 1) << "a server is still running";

    checked("dpkg -i " + package_1);
    for (const std::string name : {"fbmirror", "fbmirror@fb0", "fbmirror-drm"}) {
        EXPECT_EQ(first_line("systemctl is-enabled " + name), "disabled") << name;
    }
    EXPECT_EQ(active_units(), "");
    checked("dpkg --purge fbmirror");
}


// A board in the field: the first package (commit 957afeb) on a fresh boot, its unit enabled and
// started as its README said, or left disabled, with or without the password its README set up
// (appended to /etc/default/fbmirror, a conffile then); then this package installed unattended,
// as a repository or OTA update does it. Each case boots its own VM: the display must be one that
// udev tagged before any rule of ours was there.
struct field_board {
    const char* name;
    bool enabled;
    bool with_password;
};

void PrintTo(const field_board& board, std::ostream* out) { *out << board.name; }

class upgrade_from_the_first_package : public live_system,
                                       public ::testing::WithParamInterface<field_board> {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {
        if (*FBMIRROR_SYSTEM_SKIP_REASON) GTEST_SKIP() << FBMIRROR_SYSTEM_SKIP_REASON;
        boot();
        live_system::SetUp();
    }
    void TearDown() override {
        live_system::TearDown();
        power_off();
    }

    // The classic VNC password file of `password`, as vncpasswd writes it, made here and
    // written into the guest byte by byte.
    static void write_password_file(const std::string& path) {
        char file[] = "/tmp/fbmirror-system-passwd-XXXXXX";
        const int fd = ::mkstemp(file);
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::string secret = password;
        ASSERT_EQ(rfbEncryptAndStorePasswd(secret.data(), file), 0);
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ::unlink(file);
        ASSERT_EQ(bytes.size(), 8u);
        std::string escaped;
        for (const unsigned char c : bytes) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            escaped += octal;
        }
        checked("printf '" + escaped + "' >" + path);
    }
};

TEST_P(upgrade_from_the_first_package, keeps_the_server_and_its_settings) {
    const field_board board = GetParam();
    ASSERT_NO_FATAL_FAILURE(bring_up_the_display());
    checked("dpkg -i " + first_package);
    ASSERT_EQ(first_line("dpkg-query -W -f='${Version}\\n' fbmirror"), "0.1.0-1");
    std::optional<std::string> offered;
    if (board.enabled) {
        checked("systemctl enable --now fbmirror");
        ASSERT_TRUE(eventually("systemctl is-active -q fbmirror", 30s)) << describe_unit();
    }
    if (board.with_password) {
        // The first README's steps, word for word (vncpasswd aside).
        checked("mkdir -p /etc/fbmirror");
        ASSERT_NO_FATAL_FAILURE(write_password_file("/etc/fbmirror/passwd"));
        checked("chgrp video /etc/fbmirror/passwd && chmod 640 /etc/fbmirror/passwd");
        checked("echo 'FBMIRROR_ARGS=\"-rfbauth /etc/fbmirror/passwd\"' >>/etc/default/fbmirror");
        checked("systemctl restart fbmirror");
        offered = password;
    }
    if (board.enabled) {
        ASSERT_TRUE(viewer_sees_the_screen(offered));
        ASSERT_EQ(run("test -L /etc/systemd/system/multi-user.target.wants/fbmirror.service").status, 0);
    }
    const std::string old_pid = main_pid();

    const auto upgraded = run("apt-get install -y " + package_1 + " </dev/null");
    ASSERT_EQ(upgraded.status, 0) << upgraded.text();
    EXPECT_EQ(first_line("dpkg-query -W -f='${db:Status-Abbrev}${Version}\\n' fbmirror"),
              "ii " + version + "-1");
    if (board.enabled) {
        // Running on the new binary when the upgrade returns: no wait for a later event.
        EXPECT_TRUE(active()) << describe_unit();
        const std::string pid = main_pid();
        EXPECT_NE(pid, old_pid) << "the old server still runs";
        EXPECT_EQ(program_of(pid), "/usr/bin/fbmirror");
        EXPECT_EQ(first_line("systemctl is-enabled fbmirror"), "enabled");
        // Enabled the new way: the display's device starts it, the old boot-time link is gone.
        EXPECT_EQ(run("test -L /etc/systemd/system/dev-fb0.device.wants/fbmirror.service").status, 0);
        EXPECT_EQ(run("test -e /etc/systemd/system/multi-user.target.wants/fbmirror.service").status, 1);
        EXPECT_TRUE(viewer_sees_the_screen(offered));
    } else {
        EXPECT_EQ(first_line("systemctl is-enabled fbmirror"), "disabled");
        EXPECT_EQ(active_units(), "");
        EXPECT_EQ(run("ls /etc/systemd/system/*.wants/fbmirror.service").status, 2);
    }
    if (board.with_password) {
        // The edit is kept and still in force: a viewer without the password is refused.
        EXPECT_EQ(first_line("grep -c -e '-rfbauth /etc/fbmirror/passwd' /etc/default/fbmirror"), "1");
        vnc_viewer intruder;
        EXPECT_EQ(intruder.result(), connect_result::auth_failed) << intruder.error();
    } else {
        // As shipped, so gone with the package that shipped it.
        EXPECT_EQ(run("test -e /etc/default/fbmirror").status, 1);
    }

    // Nothing of either package is left after a purge but the administrator's /etc/fbmirror.
    checked("dpkg --purge fbmirror");
    EXPECT_EQ(active_units(), "");
    const auto left = run(
        "find /etc /usr /lib /var -name '*fbmirror*' ! -path '/var/lib/dpkg/*' "
        "! -path '/var/log/journal/*' ! -name 'fbmirror-test*' ! -path '/etc/fbmirror*'");
    EXPECT_TRUE(left.lines.empty()) << left.text();
}

INSTANTIATE_TEST_SUITE_P(
    boards, upgrade_from_the_first_package,
    ::testing::Values(field_board{"enabled_with_a_password", true, true},
                      field_board{"enabled", true, false},
                      field_board{"disabled", false, false}),
    [](const ::testing::TestParamInfo<field_board>& board) { return std::string(board.param.name); });

}  // namespace
}  // namespace fbmirror::test
