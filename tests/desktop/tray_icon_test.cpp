// The tray image: the compiled-in variants, the badge's geometry and text,
// one decode per variant, and the texts and menu made from the tray state.

#include "desktop/tray_icon.h"

#include <gtest/gtest.h>

#include "desktop/tray.h"
#include "desktop/tray_art.h"

namespace vorn {
namespace {

TraySnapshot with_count(std::uint32_t count, bool activity = false, std::uint32_t scale = 115) {
  TraySnapshot s;
  s.unread_count = count;
  s.channel_activity = activity;
  s.badge_scale_percent = scale;
  return s;
}

shell::RgbaImage blank(std::uint32_t side) {
  shell::RgbaImage image;
  image.width = side;
  image.height = side;
  image.pixels.assign(static_cast<std::size_t>(side) * side * 4, 0);
  return image;
}

// Counts the white pixels of the badge text.
int white_pixels(const shell::RgbaImage& image) {
  int n = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] == 255 && image.pixels[i + 1] == 255 && image.pixels[i + 2] == 255) ++n;
  }
  return n;
}

TEST(AppIconVariants, EveryVariantDecodesAt512AndSuitsTheOutliner) {
  for (const char* name : {"", "ocean", "amber", "violet", "crimson", "terminal"}) {
    auto image = decode_app_icon(name);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, 512u) << name;
    EXPECT_EQ(image->height, 512u) << name;
    EXPECT_TRUE(outline_tray_glyph(image->pixels, image->width, image->height, 128)) << name;
  }
  EXPECT_EQ(app_icon_png("Ocean").data(), app_icon_png("").data());
  EXPECT_EQ(app_icon_png("anything").data(), app_icon_png("").data());
  EXPECT_NE(app_icon_png("ocean").data(), app_icon_png("").data());
}

TEST(UnreadBadge, GeometryAt128WithScale115) {
  const BadgeGeometry g = badge_geometry(128, 128, with_count(3));
  EXPECT_NEAR(g.radius, 33.12, 1e-9);
  EXPECT_NEAR(g.outline, 5.2992, 1e-9);
  EXPECT_NEAR(g.cx, 87.6608, 1e-9);
  EXPECT_NEAR(g.cy, 87.6608, 1e-9);
  EXPECT_EQ(g.block, 8);
  // Scale 75 and 150 scale radius and blocks in proportion.
  EXPECT_NEAR(badge_geometry(128, 128, with_count(3, false, 75)).radius, 0.225 * 128 * 0.75, 1e-9);
  EXPECT_EQ(badge_geometry(128, 128, with_count(3, false, 150)).block, 10);
  EXPECT_EQ(badge_geometry(128, 128, with_count(10)).block, 5);
  EXPECT_NEAR(badge_geometry(128, 128, with_count(0, true)).radius, 0.13 * 128 * 1.15, 1e-9);
}

TEST(UnreadBadge, DrawsOneDigitUpToNineThenNinePlus) {
  // Bits set in the font rows: "9" has 15, "+" has 9.
  auto drawn = [](std::uint32_t count) {
    shell::RgbaImage image = blank(128);
    draw_unread_badge(image, with_count(count));
    return image;
  };
  const auto nine = drawn(9);
  EXPECT_EQ(white_pixels(nine), 15 * 8 * 8);
  const auto ten = drawn(10);
  EXPECT_EQ(white_pixels(ten), (15 + 9) * 5 * 5);
  EXPECT_EQ(drawn(250).pixels, ten.pixels);

  shell::RgbaImage activity = blank(128);
  draw_unread_badge(activity, with_count(0, true));
  EXPECT_EQ(white_pixels(activity), 0);
  const BadgeGeometry g = badge_geometry(128, 128, with_count(0, true));
  const std::uint8_t* centre = activity.pixels.data() + (static_cast<int>(g.cy) * 128 + static_cast<int>(g.cx)) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(centre, centre + 4)), (std::vector<std::uint8_t>{226, 232, 240, 255}));

  shell::RgbaImage none = blank(128);
  draw_unread_badge(none, with_count(0));
  EXPECT_EQ(none.pixels, blank(128).pixels);
}

TEST(UnreadBadge, GlyphsSkipPixelsOutsideTheImage) {
  shell::RgbaImage image = blank(8);
  draw_badge_glyph(image.pixels, 8, '8', -2, -3, 2);
  draw_badge_glyph(image.pixels, 8, '8', 6, 6, 2);
  EXPECT_GT(white_pixels(image), 0);
  EXPECT_EQ(image.pixels.size(), 8u * 8 * 4);
}

TEST(TrayIconArt, DecodesEachVariantOnceAndRendersOnACopy) {
  int decodes = 0;
  TrayIconArt art([&](std::string_view variant) {
    ++decodes;
    return decode_app_icon(variant);
  });
  TraySnapshot s = with_count(4);
  s.mic_state = TrayMicMode::muted;
  auto first = art.render(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 128u);
  auto plain = art.render(TraySnapshot{});
  EXPECT_NE(first->pixels, plain->pixels);
  EXPECT_EQ(decodes, 1);

  EXPECT_TRUE(art.set_variant("ocean"));
  EXPECT_FALSE(art.set_variant("ocean"));
  (void)art.render(s);
  (void)art.render(s);
  EXPECT_EQ(decodes, 2);

  // A variant that does not decode gives no image and keeps the cache.
  TrayIconArt broken([](std::string_view) { return std::optional<shell::RgbaImage>{}; });
  EXPECT_FALSE(broken.render(s));

  // An icon the outliner declines is reduced by whole factors.
  TrayIconArt grey([](std::string_view) {
    shell::RgbaImage image = blank(256);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = 200;
    return std::optional<shell::RgbaImage>(image);
  });
  auto reduced = grey.render(TraySnapshot{});
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->width, 128u);
  EXPECT_EQ(reduced->pixels[0], 200);
}

TEST(TrayIconArt, KeptGlowGivesTheSameLiveImageAsTheWholeOverlay) {
  TrayIconArt art(decode_app_icon);
  TraySnapshot live = with_count(3);
  live.mic_state = TrayMicMode::live;
  // Plain first, so the glow is made on a cached base; then live twice (made, then kept).
  auto plain = art.render(TraySnapshot{});
  ASSERT_TRUE(plain);
  auto expected = *plain;
  draw_mic_state_overlay(expected.pixels, expected.width, expected.height,
                         static_cast<std::uint8_t>(TrayMicMode::live));
  draw_unread_badge(expected, live);
  for (int round = 0; round < 2; ++round) {
    auto image = art.render(live);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, expected.pixels) << "round " << round;
  }
  // A muted render after the live ones carries no glow.
  TraySnapshot muted = live;
  muted.mic_state = TrayMicMode::muted;
  auto again = *plain;
  draw_mic_state_overlay(again.pixels, again.width, again.height, static_cast<std::uint8_t>(TrayMicMode::muted));
  draw_unread_badge(again, muted);
  EXPECT_EQ(art.render(muted)->pixels, again.pixels);
}

TEST(TrayTexts, TooltipFollowsTheSnapshot) {
  struct Case {
    TraySnapshot s;
    const char* want;
  };
  TraySnapshot away;
  away.status = TrayStatus::idle;
  away.unread_count = 3;
  away.in_voice = true;
  away.muted = true;
  away.mic_state = TrayMicMode::muted;
  TraySnapshot one;
  one.unread_count = 1;
  TraySnapshot activity_only;
  activity_only.channel_activity = true;
  TraySnapshot deafened;
  deafened.in_voice = true;
  deafened.deafened = true;
  deafened.mic_state = parse_tray_mic_state(std::nullopt, true, false, true);
  TraySnapshot muted_out_of_voice;
  muted_out_of_voice.mic_state = parse_tray_mic_state("muted", false, false, false);
  const Case cases[] = {
      {TraySnapshot{}, "Vorn (Online)"},
      {away, "Vorn (Away) \u00b7 3 unread messages \u00b7 In voice, muted \u00b7 Microphone muted"},
      {one, "Vorn (Online) \u00b7 1 unread message"},
      {activity_only, "Vorn (Online)"},
      {deafened, "Vorn (Online) \u00b7 In voice, deafened \u00b7 Deafened"},
      {muted_out_of_voice, "Vorn (Online) \u00b7 Microphone muted"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip_text(c.s), c.want);
}

TEST(TrayTexts, MicStateTextsAndFlags) {
  EXPECT_EQ(parse_tray_mic_state("off", true, true, true), TrayMicMode::none);
  EXPECT_EQ(parse_tray_mic_state("live", false, false, false), TrayMicMode::live);
  EXPECT_EQ(parse_tray_mic_state("Live", true, true, false), TrayMicMode::muted);
  EXPECT_EQ(parse_tray_mic_state("bogus", false, true, true), TrayMicMode::none);
  EXPECT_EQ(parse_tray_mic_state(std::nullopt, true, false, false), TrayMicMode::none);
  EXPECT_EQ(status_from_key("offline"), TrayStatus::invisible);
  EXPECT_EQ(status_from_key("focused"), TrayStatus::focused);
  EXPECT_FALSE(status_from_key("away"));
}

TEST(TrayMenu, VoiceItemsOnlyInVoice) {
  auto ids = [](const shell::TrayMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.kind == shell::TrayMenuItem::Kind::submenu ? item.text : item.id);
    return out;
  };
  TraySnapshot s;
  const auto idle = build_tray_menu(s);
  EXPECT_EQ(ids(idle), (std::vector<std::string>{"open", "", "Status: Online", "", "reload_webview", "check_updates",
                                                 "", "quit"}));
  s.in_voice = true;
  s.muted = true;
  s.deafened = true;
  s.status = TrayStatus::dnd;
  const auto voice = build_tray_menu(s);
  ASSERT_EQ(voice.size(), 12u);
  EXPECT_EQ(voice[2].text, "Status: Do Not Disturb");
  EXPECT_EQ(voice[4].text, "Unmute Microphone");
  EXPECT_EQ(voice[5].text, "Undeafen");
  EXPECT_EQ(voice[6].text, "Disconnect Voice");
  ASSERT_EQ(voice[2].children.size(), 5u);
  // The current status has the ringed dot (transparent between dot and ring).
  const auto& current = voice[2].children[3].icon;
  const auto& other = voice[2].children[0].icon;
  EXPECT_EQ(current.width, 16u);
  const std::size_t gap = (7 * 16 + 12) * 4;  // about 4.5 px from the centre
  EXPECT_EQ(current.pixels[gap + 3], 0);
  EXPECT_GT(other.pixels[(7 * 16 + 11) * 4 + 3], 0);
}

} // namespace
} // namespace vorn
