// The outputs of a DRM card by name: the kernel's connector names, which output is served, and
// the lines that list them.
#include "capture/drm_outputs.hpp"

#include <drm_mode.h>
#include <gtest/gtest.h>

#include "service/options.hpp"

namespace fbmirror {
namespace {

// The names as the kernel's drm_connector_enum_list spells them, which users see in sysfs
// (/sys/class/drm/card0-HDMI-A-1) and the kernel's video= option.
TEST(ConnectorName, AsTheKernelSpellsIt) {
    const struct {
        uint32_t type, id;
        const char* name;
    } cases[] = {
        {DRM_MODE_CONNECTOR_Unknown, 1, "Unknown-1"},
        {DRM_MODE_CONNECTOR_VGA, 1, "VGA-1"},
        {DRM_MODE_CONNECTOR_DVII, 2, "DVI-I-2"},
        {DRM_MODE_CONNECTOR_9PinDIN, 1, "DIN-1"},
        {DRM_MODE_CONNECTOR_DisplayPort, 3, "DP-3"},
        {DRM_MODE_CONNECTOR_HDMIA, 1, "HDMI-A-1"},
        {DRM_MODE_CONNECTOR_HDMIB, 1, "HDMI-B-1"},
        {DRM_MODE_CONNECTOR_eDP, 1, "eDP-1"},
        {DRM_MODE_CONNECTOR_VIRTUAL, 2, "Virtual-2"},
        {DRM_MODE_CONNECTOR_DSI, 1, "DSI-1"},
        {DRM_MODE_CONNECTOR_DPI, 1, "DPI-1"},
        {DRM_MODE_CONNECTOR_WRITEBACK, 1, "Writeback-1"},
        {DRM_MODE_CONNECTOR_SPI, 1, "SPI-1"},
        {DRM_MODE_CONNECTOR_USB, 1, "USB-1"},
        // A type newer than this build: still a name that -output can take.
        {DRM_MODE_CONNECTOR_USB + 1, 4, "Unknown-4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connector_name(c.type, c.id), c.name) << c.type;
    }
}

output_description output(const char* name, bool connected, bool active, uint32_t crtc = 0) {
    output_description o;
    o.name = name;
    o.connected = connected;
    o.active = active;
    o.crtc_id = crtc;
    if (active) {
        o.width = 1024;
        o.height = 768;
    }
    return o;
}

const char* kind_name(output_choice::kind k) {
    switch (k) {
        case output_choice::kind::chosen:
            return "chosen";
        case output_choice::kind::waiting:
            return "waiting";
        case output_choice::kind::refused:
            return "refused";
    }
    return "?";
}

// A card with an unplugged HDMI port, a panel that is off, and two outputs that show something.
TEST(ChooseOutput, ByNameOrTheFirstThatShowsSomething) {
    const std::vector<output_description> card = {
        output("HDMI-A-1", false, false), output("DSI-1", true, false),
        output("Virtual-1", true, true, 40), output("Virtual-2", true, true, 41)};
    const struct {
        const char* wanted;
        bool at_start;
        output_choice::kind what;
        size_t index;
    } cases[] = {
        // The default skips the unplugged one and the one that is off.
        {"", true, output_choice::kind::chosen, 2},
        {"Virtual-2", true, output_choice::kind::chosen, 3},
        {"Virtual-1", false, output_choice::kind::chosen, 2},
        // Plugged in but off: the server waits for it to show something.
        {"DSI-1", true, output_choice::kind::waiting, 0},
        {"DSI-1", false, output_choice::kind::waiting, 0},
        // Unplugged: refused when the server starts, waited for once it served it.
        {"HDMI-A-1", true, output_choice::kind::refused, 0},
        {"HDMI-A-1", false, output_choice::kind::waiting, 0},
        // Names are the kernel's, exactly.
        {"HDMI-A-2", true, output_choice::kind::refused, 0},
        {"virtual-1", false, output_choice::kind::refused, 0},
        {"Virtual", true, output_choice::kind::refused, 0},
    };
    for (const auto& c : cases) {
        const output_choice choice = choose_output(card, c.wanted, "/dev/dri/card0", c.at_start);
        EXPECT_STREQ(kind_name(choice.what), kind_name(c.what)) << c.wanted << " " << c.at_start;
        if (c.what == output_choice::kind::chosen) {
            EXPECT_EQ(choice.index, c.index) << c.wanted;
        }
        EXPECT_EQ(choice.line.empty(), c.what != output_choice::kind::refused) << c.wanted;
    }
    // Nothing shows anything yet: a wait, not a refusal.
    const std::vector<output_description> dark = {output("VGA-1", true, false)};
    EXPECT_EQ(choose_output(dark, "", "/dev/dri/card0", true).what, output_choice::kind::waiting);
    EXPECT_EQ(choose_output({}, "", "/dev/dri/card0", true).what, output_choice::kind::waiting);
}

// A refusal names every output of the card, so that the user can pick one from the line alone.
TEST(ChooseOutput, RefusalsNameEveryOutput) {
    const std::vector<output_description> card = {output("HDMI-A-1", false, false),
                                                  output("Virtual-1", true, true, 40)};
    EXPECT_EQ(choose_output(card, "DP-1", "/dev/dri/card1", true).line,
              "fbmirror: /dev/dri/card1 has no output DP-1; its outputs: HDMI-A-1 (disconnected), "
              "Virtual-1 (connected)");
    EXPECT_EQ(choose_output(card, "HDMI-A-1", "/dev/dri/card1", true).line,
              "fbmirror: output HDMI-A-1 of /dev/dri/card1 is disconnected; its outputs: HDMI-A-1 "
              "(disconnected), Virtual-1 (connected)");
    EXPECT_EQ(choose_output({}, "DP-1", "/dev/dri/card1", true).line,
              "fbmirror: /dev/dri/card1 has no output DP-1; it has none");
}

TEST(OutputLines, EveryOutputItsStateAndModeTheServedOneMarked) {
    const std::vector<output_description> card = {output("HDMI-A-1", false, false),
                                                  output("DSI-1", true, false),
                                                  output("Virtual-1", true, true, 40)};
    EXPECT_EQ(
        output_lines(card, "Virtual-1"),
        (std::vector<std::string>{"fbmirror: output HDMI-A-1: disconnected",
                                  "fbmirror: output DSI-1: connected, off",
                                  "fbmirror: output Virtual-1: connected, 1024x768 (served)"}));
    // Waiting for an output that is off: it is the one marked.
    EXPECT_EQ(output_lines(card, "DSI-1")[1], "fbmirror: output DSI-1: connected, off (served)");
}

// -output wins over FBMIRROR_OUTPUT; a settings file's blanks around the name go.
TEST(OutputOption, CommandLineThenEnvironment) {
    char program[] = "fbmirror", flag[] = "-output", name[] = "DSI-1", other[] = "-shared";
    char* argv[] = {program, flag, name, other, nullptr};
    int argc = 4;
    options taken = take_options(argc, argv, "/dev/dri/card0");
    EXPECT_EQ(taken.output, "DSI-1");
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "-shared");
    take_output_environment("HDMI-A-1", taken);
    EXPECT_EQ(taken.output, "DSI-1");

    options from_file;
    take_output_environment(" HDMI-A-1\n", from_file);
    EXPECT_EQ(from_file.output, "HDMI-A-1");
    take_output_environment(nullptr, from_file);
    EXPECT_EQ(from_file.output, "HDMI-A-1");

    char* missing[] = {program, flag, nullptr};
    argc = 2;
    EXPECT_THROW(take_options(argc, missing, "/dev/dri/card0"), option_error);
}

}  // namespace
}  // namespace fbmirror
