// Reading Mutter's display state: points and pixels of logical monitors with
// their scale (fractional included), rotation, the layout mode, the primary
// monitor, and replies that are not what they should be.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/wayland/mutter_bus.hpp"
#include "platform/linux/wayland/mutter_display_config.hpp"

namespace corvane::platform::wayland {
namespace {

// A GetCurrentState reply with one monitor per entry of `logical` (x, y,
// scale, transform, primary, connector, mode size) in `layoutMode`.
struct Logical {
  int x, y;
  double scale;
  unsigned transform;
  bool primary;
  std::string connector;
  int width, height;
};

// Writes the reply as GVariant text and parses it against the full type signature. Each entry
// becomes a physical monitor and a logical one, joined by the same connector, vendor, product and
// serial tuple.
VariantPtr state(const std::vector<Logical>& logical, unsigned layoutMode) {
  std::string monitors, logicals;
  for (const auto& l : logical) {
    if (!monitors.empty()) monitors += ", ";
    if (!logicals.empty()) logicals += ", ";
    // The entry's size sits in the mode marked is-current. The 640 by 480 mode after it has no
    // properties, so a parser that took the last mode would report the wrong pixels.
    monitors += "(('" + l.connector + "', 'Vendor', 'Product', '1'), [('mode', " + std::to_string(l.width) + ", " +
                std::to_string(l.height) + ", 60.0, 1.0, [1.0], {'is-current': <true>}), ('other', 640, 480, 60.0, 1.0, [1.0], @a{sv} {})], {'display-name': <'Screen " +
                l.connector + "'>})";
    // std::to_string keeps six decimals: 1.5 becomes 1.500000 and survives exactly, while a scale
    // such as 4/3 would be rounded and fail an exact comparison.
    logicals += "(" + std::to_string(l.x) + ", " + std::to_string(l.y) + ", " + std::to_string(l.scale) + ", uint32 " +
                std::to_string(l.transform) + ", " + (l.primary ? "true" : "false") + ", [('" + l.connector +
                "', 'Vendor', 'Product', '1')], @a{sv} {})";
  }
  const std::string text = "(uint32 1, [" + monitors + "], [" + logicals + "], {'layout-mode': <uint32 " +
                           std::to_string(layoutMode) + ">})";
  GError* error = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
                                text.c_str(), nullptr, nullptr, &error);
  // EXPECT rather than ASSERT, since a fatal assertion can't return from a function with a result.
  // On a parse error the caller gets an empty pointer.
  EXPECT_NE(v, nullptr) << (error ? error->message : "") << "\n" << text;
  if (error) g_error_free(error);
  return VariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

struct ScaleCase {
  const char* name;
  unsigned layoutMode;
  double scale;
  unsigned transform;
  // Origin and size expected in the units of the layout mode: divided by the scale in mode 1,
  // plain pixels in mode 2.
  Rect bounds;
  // Size of the current mode after rotation, never divided by the scale; transforms 1 and 3 swap
  // the two sides.
  int pixelWidth, pixelHeight;
};

class MutterScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(MutterScaleTest, PointsAndPixels) {
  const auto& c = GetParam();
  auto reply = state({{10, 20, c.scale, c.transform, true, "eDP-1", 2880, 1800}}, c.layoutMode);
  const auto monitors = parseDisplayState(reply.get());
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].bounds, c.bounds);
  EXPECT_EQ(monitors[0].pixelWidth, c.pixelWidth);
  EXPECT_EQ(monitors[0].pixelHeight, c.pixelHeight);
  EXPECT_EQ(monitors[0].scale, c.scale);
  EXPECT_EQ(monitors[0].id, displayIdForConnector("eDP-1"));
  EXPECT_EQ(monitors[0].name, "Screen eDP-1");
}

// LogicalFractional gives 2880 / 1.5 = 1920 by 1800 / 1.5 = 1200. LogicalTurned swaps first to
// 1800 by 2880, then halves to 900 by 1440. PhysicalScaled keeps 2880 by 1800 despite its scale of
// 2. The origin stays at 10, 20 throughout.
INSTANTIATE_TEST_SUITE_P(
    LayoutModes, MutterScaleTest,
    ::testing::Values(ScaleCase{"LogicalUnscaled", 1, 1.0, 0, {10, 20, 2880, 1800}, 2880, 1800},
                      ScaleCase{"LogicalDouble", 1, 2.0, 0, {10, 20, 1440, 900}, 2880, 1800},
                      ScaleCase{"LogicalFractional", 1, 1.5, 0, {10, 20, 1920, 1200}, 2880, 1800},
                      ScaleCase{"LogicalTurned", 1, 2.0, 1, {10, 20, 900, 1440}, 1800, 2880},
                      ScaleCase{"PhysicalScaled", 2, 2.0, 0, {10, 20, 2880, 1800}, 2880, 1800},
                      ScaleCase{"PhysicalTurnedBack", 2, 1.0, 3, {10, 20, 1800, 2880}, 1800, 2880}),
    [](const auto& param) { return std::string(param.param.name); });

// With no monitor marked primary, the first in the reply takes the role; a marked one keeps it
// wherever it stands.
TEST(MutterDisplayStateTest, KeepsTheOrderAndExactlyOnePrimary) {
  auto none = state({{0, 0, 1, 0, false, "A", 800, 600}, {800, 0, 1, 0, false, "B", 1024, 768}}, 1);
  auto list = parseDisplayState(none.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].connector, "A");
  EXPECT_EQ(list[1].connector, "B");
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);

  auto second = state({{0, 0, 1, 0, false, "A", 800, 600}, {800, 0, 1, 0, true, "B", 1024, 768}}, 1);
  list = parseDisplayState(second.get());
  EXPECT_FALSE(list[0].primary);
  EXPECT_TRUE(list[1].primary);
}

TEST(MutterDisplayStateTest, AReplyOfAnotherShapeGivesNoMonitors) {
  EXPECT_TRUE(parseDisplayState(nullptr).empty());
  // g_variant_new returns a floating reference, which must be sunk before VariantPtr can own it.
  VariantPtr wrong(g_variant_ref_sink(g_variant_new("(u)", 3u)));
  EXPECT_TRUE(parseDisplayState(wrong.get()).empty());
}

TEST(MutterDisplayStateTest, ConnectorIdsAreStableAndNeverZero) {
  EXPECT_EQ(displayIdForConnector("HDMI-1"), displayIdForConnector("HDMI-1"));
  EXPECT_NE(displayIdForConnector("HDMI-1"), displayIdForConnector("HDMI-2"));
  EXPECT_NE(displayIdForConnector(""), 0u);
}

}  // namespace
}  // namespace corvane::platform::wayland
