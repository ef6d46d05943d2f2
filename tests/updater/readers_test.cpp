// Configuration and release readers, the errors' texts, dates and the version order.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <vorn/core/semver.h>
#include <vorn/updater/check.h>
#include <vorn/updater/config.h>
#include <vorn/updater/download.h>
#include <vorn/updater/release.h>

namespace vorn::updater {
namespace {

using json = nlohmann::json;

// Feeds small JSON documents, strings and version pairs to the updater's readers, formatters and
// comparisons, and checks the value or exact error that comes back. The config tests alter their
// own copy of the minimal accepted document built here, so tests share no state. Release documents
// go through `read_release` first, and the evaluation test then hands both the parsed release and
// its raw JSON to `evaluate_release`. That test changes one input step by step, so its statements
// depend on their order. One version test runs Node.js as a second opinion and is skipped where
// its semver module can't be loaded.
json base_config() { return json{{"endpoints", {"https://releases.example/desktop/latest.json"}}, {"pubkey", "a2V5"}}; }

TEST(UpdaterConfig, ReadsAliasesSwitchesAndRefusesWhatItMust) {
  auto aliased = base_config();
  aliased["allow-downgrades"] = true;
  EXPECT_TRUE(read_config(aliased).value().allow_downgrades);
  // Both spellings together are refused even though their values agree, so neither silently wins.
  auto both = aliased;
  both["allowDowngrades"] = true;
  EXPECT_EQ(read_config(both).error(), "duplicate field `allowDowngrades`");

  auto http = base_config();
  // The braces make a one-element JSON array, not a plain string, so `endpoints` keeps its list
  // shape.
  http["endpoints"] = {"http://releases.example/latest.json"};
  EXPECT_EQ(read_config(http).error(), "The configured updater endpoint must use a secure protocol like `https`.");
  http["dangerousInsecureTransportProtocol"] = true;
  EXPECT_TRUE(read_config(http));
  auto none = base_config();
  // An empty list passes: no endpoint is there to break the https rule.
  none["endpoints"] = json::array();
  EXPECT_TRUE(read_config(none));

  auto no_key = base_config();
  no_key.erase("pubkey");
  EXPECT_EQ(read_config(no_key).error(), "missing field `pubkey`");
  // An explicit null does not satisfy a required field.
  no_key["pubkey"] = nullptr;
  EXPECT_FALSE(read_config(no_key));

  auto mistyped = base_config();
  mistyped["requireSignedVersion"] = "yes";
  EXPECT_FALSE(read_config(mistyped));
  // Given the same mistyped value, this accessor reports no error and simply tests false.
  EXPECT_FALSE(updater_config_require_signed_version(&mistyped));
  // The two readers differ on aliases: `read_config` honours the hyphenated spelling, while the
  // raw JSON accessor does not see it. They can't be swapped for each other.
  auto alias_only = base_config();
  alias_only["require-signed-version"] = true;
  EXPECT_TRUE(read_config(alias_only).value().require_signed_version);
  EXPECT_FALSE(updater_config_require_signed_version(&alias_only));
  EXPECT_EQ(updater_config_pubkey(&alias_only), "a2V5");
  const json not_object = "x";
  EXPECT_EQ(updater_config_pubkey(&not_object), std::nullopt);
  EXPECT_EQ(updater_config_pubkey(nullptr), std::nullopt);

  auto windows = base_config();
  // Mode names are case-sensitive: `Quiet` fails the whole config, `quiet` is accepted.
  windows["windows"] = {{"installMode", "Quiet"}};
  EXPECT_FALSE(read_config(windows));
  windows["windows"] = {{"installMode", "quiet"}};
  EXPECT_EQ(read_config(windows).value().windows->install_mode, WindowsUpdateInstallMode::quiet);
  // Unlike `pubkey`, a null `windows` section reads as absent.
  windows["windows"] = nullptr;
  EXPECT_FALSE(read_config(windows).value().windows);
}

TEST(UpdaterRelease, ReadsBothFormsAndRefusesIncompleteDocuments) {
  // Without a `platforms` table the top-level `url` serves whatever target is asked for, hence the
  // lookup of `anything` below.
  const auto single = read_release(json{{"version", "v2.0.1"}, {"url", "https://h/p"}, {"signature", "s"}});
  ASSERT_TRUE(single);
  EXPECT_EQ(core::to_string(single.value().version), "2.0.1");
  EXPECT_EQ(single.value().download_url("anything").value().text(), "https://h/p");
  // Repeated leading `v`s are all dropped, but the capital `V` in the next case is not, and that
  // document is refused.
  EXPECT_EQ(core::to_string(read_release(json{{"version", "vv2.0.1"}, {"url", "https://h/p"}, {"signature", "s"}})
                                .value()
                                .version),
            "2.0.1");
  EXPECT_FALSE(read_release(json{{"version", "V2.0.1"}, {"url", "https://h/p"}, {"signature", "s"}}));
  // `version` and `name` together are refused, even with equal values.
  EXPECT_FALSE(read_release(json{{"version", "1.0.0"}, {"name", "1.0.0"}, {"url", "https://h/p"}, {"signature", "s"}}));

  const auto table = read_release(json{{"version", "1.0.0"},
                                       {"url", "https://h/top"},
                                       {"platforms", {{"linux-x86_64", {{"url", "https://h/x"}, {"signature", "sx"}}}}}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table.value().signature("linux-x86_64").value(), "sx");
  EXPECT_EQ(table.value().download_url("linux-aarch64").error().display(),
            "the platform `linux-aarch64` was not found in the response `platforms` object");

  EXPECT_EQ(read_release(json{{"version", "1.0.0"}, {"url", "https://h/p"}}).error(),
            "the `signature` field was not set on the updater response");
  // With both fields missing, the `url` is the one reported, so it is checked before the
  // `signature`.
  EXPECT_EQ(read_release(json{{"version", "1.0.0"}}).error(), "the `url` field was not set on the updater response");
  // A malformed date fails the whole release, while a null one below counts as no date.
  EXPECT_FALSE(read_release(
      json{{"version", "1.0.0"}, {"url", "https://h/p"}, {"signature", "s"}, {"pub_date", "2024-13-01T00:00:00Z"}}));
  EXPECT_FALSE(read_release(json{{"version", "1.0.0"}, {"url", "https://h/p"}, {"signature", "s"}, {"pub_date", nullptr}})
                   .value()
                   .pub_date);
}

TEST(UpdaterDates, ParseAndFormatRfc3339) {
  // Covers a leap day, a leap second (60) and a non-UTC offset at once. Formatting keeps the
  // offset instead of converting to UTC, and trims the fraction's trailing zero, so `.250` returns
  // as `.25`.
  const auto date = parse_rfc3339("2024-02-29T23:59:60.250+05:30");
  ASSERT_TRUE(date);
  EXPECT_EQ(format_rfc3339(date.value()), "2024-02-29T23:59:60.25+05:30");
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2024-01-02T03:04:05Z").value()), "2024-01-02T03:04:05Z");
  // In order: no leap day in 2023, month 13, no time, no offset, hour 24, and an offset without
  // its colon.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01", "2024-01-01T00:00:00",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+0100"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(UpdaterDownload, ReadsContentRangeOnlyWithItsEndInsideItsTotal) {
  struct Case {
    const char* text;
    // An empty `range` means the header is refused. A range whose second member is empty is a
    // valid header with an unknown total, written `*`.
    std::optional<ContentRange> range;
  };
  // The end is checked but not kept: `1000-2999/3000` yields only 1000 and 3000. As an index from
  // zero, the end must stay below the total. In the case with 18446744073709551615 both are the
  // largest 64-bit value, so a check written as end + 1 <= total would wrap to 0 and accept it.
  for (const auto& [text, range] : std::vector<Case>{
           {"bytes 1000-2999/3000", ContentRange{1000, 3000}},
           {"bytes 0-0/1", ContentRange{0, 1}},
           {" bytes 1000-1000/* ", ContentRange{1000, std::nullopt}},
           {"bytes 1000-abc/3000", std::nullopt},   // no end
           {"bytes 1000-/3000", std::nullopt},
           {"bytes 1000-999/3000", std::nullopt},   // ends before it starts
           {"bytes 1000-999/*", std::nullopt},
           {"bytes 1000-1999/500", std::nullopt},   // ends past the total
           {"bytes 1000-3000/3000", std::nullopt},  // the total is a count, the end an index
           {"bytes 0-0/0", std::nullopt},
           {"bytes 1000-18446744073709551615/18446744073709551615", std::nullopt},
           {"bytes */3000", std::nullopt},
           {"bytes 1000-2999/", std::nullopt},
           {"items 1000-2999/3000", std::nullopt}}) {
    EXPECT_EQ(parse_content_range(text), range) << text;
  }
}

TEST(UpdaterErrors, DisplayTheirTexts) {
  Error targets = error(ErrorKind::TargetsNotFound);
  // The keys print as a quoted list in the order they were tried, and an empty list still prints
  // its brackets.
  targets.keys = {"linux-x86_64-appimage", "linux-x86_64"};
  EXPECT_EQ(targets.display(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
  EXPECT_EQ(error(ErrorKind::TargetsNotFound).display(),
            "None of the fallback platforms `[]` were found in the response `platforms` object");
  EXPECT_EQ(error(ErrorKind::Network, "Download request failed with status: 404 Not Found").display(),
            "`Download request failed with status: 404 Not Found`");
  // The error's own text holds the signed version and `announced` the endpoint's; swapping them
  // would reverse the message's meaning.
  Error mismatch = error(ErrorKind::SignedVersionMismatch, "1.2.3");
  mismatch.announced = "1.2.4";
  EXPECT_EQ(mismatch.display(),
            "The update was signed for version 1.2.3 but the update endpoint announced version 1.2.4. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

TEST(UpdaterEndpoints, TemplateVariablesInPathAndQuery) {
  // No target or architecture is set, so `linux` and `x86_64` in the expected URL come from the
  // updater's own defaults.
  UpdaterBuilder builder(read_config(base_config()).value(), core::parse_semantic_version("1.2.0+7").value());
  builder.bundle(BundleKind::AppImage);
  builder.executable_path("/opt/App.AppImage");
  auto url = core::parse_url("https://h/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}");
  ASSERT_TRUE(url);
  ASSERT_TRUE(builder.endpoints({*url}));
  const auto updater = builder.build().value();
  EXPECT_EQ(template_endpoint(url->text(), updater), "https://h/linux/x86_64/1.2.0%2B7?kind=appimage");
  // Encoding works byte by byte: the last two bytes are one UTF-8 character and become two
  // escapes, while the dots and the hyphen stay as they are.
  EXPECT_EQ(encode_version("1.0.0-\x01\x7f\xc3\xa9"), "1.0.0-%01%7F%C3%A9");

  UpdaterBuilder headers(read_config(base_config()).value(), {});
  EXPECT_EQ(headers.header("bad name", "x").error().display(), "invalid HTTP header name");
  // A newline inside a value would end the header line early, so it is refused when the header is
  // set, before a request exists.
  EXPECT_EQ(headers.header("X-A", "a\nb").error().display(), "failed to parse header value");
  // The builder applies the https rule itself, so endpoints given in code are held to it as well
  // as those read from a config.
  EXPECT_EQ(headers.endpoints({*core::parse_url("http://h/")}).error().kind, ErrorKind::InsecureTransportProtocol);
}

TEST(UpdaterVersions, OrderBreaksTiesOnBuildMetadata) {
  const auto v = [](const char* text) { return core::parse_semantic_version(text).value(); };
  // SemVer precedence ignores build metadata. Here it decides between otherwise equal versions,
  // and a version with metadata ranks above one without.
  EXPECT_TRUE(core::compare_versions(v("1.0.0+2"), v("1.0.0+1")) > 0);
  EXPECT_TRUE(core::compare_versions(v("1.0.0+1"), v("1.0.0")) > 0);
  // Numeric identifiers compare by value; as text, `10` would sort before `9`.
  EXPECT_TRUE(core::compare_versions(v("1.0.0-alpha.10"), v("1.0.0-alpha.9")) > 0);
  EXPECT_TRUE(core::compare_versions(v("1.2.3-beta.1"), v("1.2.3")) < 0);
  // The values are equal, so the longer text ranks higher.
  EXPECT_TRUE(core::compare_versions(v("1.0.0+007"), v("1.0.0+7")) > 0);
  EXPECT_TRUE(core::compare_versions(v("1.0.0+7"), v("1.0.0+a")) < 0);
}

// The order against npm's semver compareBuild on generated pairs. Build
// identifiers with leading zeros are where the two differ: semver compares
// those as text, we by value with the longer text greater.
TEST(UpdaterVersions, AgreesWithNpmSemverCompareBuild) {
  if (std::system("node -e \"require('/usr/share/nodejs/semver/functions/compare-build.js')\" 2>/dev/null") != 0) {
    GTEST_SKIP() << "node-semver is not installed";
  }
  // The fixed seed, with `%` instead of a library distribution, gives the same pairs on every run
  // and platform, so a failure can be reproduced.
  std::mt19937 random(7);
  const char* parts[] = {"0", "1", "2", "10", "alpha", "beta", "a1", "01", "007"};
  // Joins one to three identifiers with dots, since `n` is 0 to 2 and the loop includes it; a
  // build might be `10.a1.007`.
  const auto pick = [&](bool build) {
    std::string out;
    const int n = static_cast<int>(random() % 3);
    for (int i = 0; i <= n; ++i) {
      std::string p = parts[random() % std::size(parts)];
      // SemVer forbids leading zeros in numeric pre-release identifiers, so `01` and `007` are
      // replaced there. A lone `0` is valid and stays.
      if (!build && p.size() > 1 && p[0] == '0') p = "3";
      out += (i ? "." : "") + p;
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 400; ++i) {
    // The minor number is only 0 or 1, so about half the pairs tie on the core version and reach
    // the pre-release and build comparison.
    std::string a = "1." + std::to_string(random() % 2) + ".0", b = "1." + std::to_string(random() % 2) + ".0";
    if (random() % 2) a += "-" + pick(false);
    if (random() % 2) b += "-" + pick(false);
    if (random() % 2) a += "+" + pick(true);
    if (random() % 2) b += "+" + pick(true);
    pairs.emplace_back(a, b);
  }
  std::string script = "const cb=require('/usr/share/nodejs/semver/functions/compare-build.js');for(const [a,b] of " ;
  // As `list` is an array, `push_back({a, b})` appends a two-string array, not a key with its
  // value. The dumped text is also a valid JavaScript literal, which the script loops over.
  json list = json::array();
  for (const auto& [a, b] : pairs) list.push_back({a, b});
  script += list.dump() + ")console.log(cb(a,b));";
  const std::string path = ::testing::TempDir() + "/semver_pairs.js";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  FILE* out = ::popen(("node " + path).c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[16];
  std::size_t i = 0, compared = 0;
  // Node prints one result per pair in order, so line `i` belongs to pair `i`. If it stops early
  // the loop ends, and the count check after it fails.
  while (std::fgets(line, sizeof line, out) != nullptr && i < pairs.size()) {
    const int theirs = std::atoi(line);
    // `i` advances before any skip, so skipped pairs still count as answered.
    const auto& [a, b] = pairs[i++];
    // The searches for `.0` start at the `+`, so zeros in the core version, as in `1.0.0`, don't
    // count. Without a `+` the search starts at `npos` and finds nothing.
    const bool leading_zero_build = a.find("+0") != std::string::npos || b.find("+0") != std::string::npos ||
                                    a.find(".0", a.find('+')) != std::string::npos ||
                                    b.find(".0", b.find('+')) != std::string::npos;
    const auto ours = core::compare_versions(core::parse_semantic_version(a).value(), core::parse_semantic_version(b).value());
    const int mine = ours < 0 ? -1 : ours > 0 ? 1 : 0;
    // Only a disagreement is skipped; flagged pairs on which both sides agree are still compared
    // and counted.
    if (leading_zero_build && (a.find('+') != std::string::npos || b.find('+') != std::string::npos) && mine != theirs) {
      continue;  // marked difference: digit-only build identifiers with leading zeros
    }
    EXPECT_EQ(mine, theirs) << a << " vs " << b;
    ++compared;
  }
  ::pclose(out);
  EXPECT_EQ(i, pairs.size());
  // Keeps the test from passing mostly on skips: of 400 pairs, at least 201 must really be
  // compared.
  EXPECT_GT(compared, pairs.size() / 2);
}

TEST(UpdaterEvaluation, DecidesAndChoosesThePackage) {
  const auto release = [](const char* version, json platforms) {
    json doc = {{"version", version}};
    // A null argument selects the single-package form. `json::object()` is not null and gives a
    // `platforms` table with no entries.
    if (platforms.is_null()) {
      doc["url"] = "https://h/single";
      doc["signature"] = "s";
    } else {
      doc["platforms"] = platforms;
    }
    return std::pair{read_release(doc).value(), doc};
  };
  EvaluationInput input;
  input.current_version = core::parse_semantic_version("1.2.3").value();
  input.bundle = BundleKind::AppImage;
  // Holds only the general key, so an AppImage install must fall back from `linux-x86_64-appimage`
  // to `linux-x86_64`.
  const json only_plain = {{"linux-x86_64", {{"url", "https://h/plain"}, {"signature", "p"}}}};

  auto [same, same_doc] = release("1.2.3", only_plain);
  // "No update" is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(evaluate_release(input, same, same_doc, "linux").value());
  auto [newer, newer_doc] = release("1.3.0", only_plain);
  const auto found = evaluate_release(input, newer, newer_doc, "linux").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->download_url.text(), "https://h/plain");
  EXPECT_EQ(found->current_version, "1.2.3");

  auto [older, older_doc] = release("1.2.0", json::object());
  EXPECT_FALSE(evaluate_release(input, older, older_doc, "linux").value());  // no key needed for "no update"
  // With this comparator 1.2.0 counts as an update over 1.2.3, so the package lookup now runs and
  // fails on the empty table, listing the keys in the order tried. An equal version is still no
  // update.
  input.comparator = std::make_shared<const VersionComparator>(&allow_downgrades_comparator);
  auto failed = evaluate_release(input, older, older_doc, "linux");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().keys, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_FALSE(evaluate_release(input, same, same_doc, "linux").value());

  input.comparator.reset();
  // An explicit target is matched exactly: the table has `linux-x86_64`, yet there is no fallback
  // to it, and the error is `TargetNotFound`, not `TargetsNotFound`.
  input.explicit_target = "linux-x86_64-appimage";
  EXPECT_EQ(evaluate_release(input, newer, newer_doc, "linux").error().kind, ErrorKind::TargetNotFound);
  input.explicit_target.reset();
  // An unknown bundle kind has no specific key, so just the general one is tried.
  input.bundle = BundleKind::Unknown;
  auto [newer_empty, newer_empty_doc] = release("2.0.0", json::object());
  EXPECT_EQ(evaluate_release(input, newer_empty, newer_empty_doc, "linux").error().keys,
            std::vector<std::string>{"linux-x86_64"});
  auto [one, one_doc] = release("1.2.4", nullptr);
  EXPECT_EQ(evaluate_release(input, one, one_doc, "linux").value()->download_url.text(), "https://h/single");
}

TEST(UpdaterBundle, MarkerNamesTheKind) {
  EXPECT_EQ(bundle_kind_from_marker("VORN-UPDATER-BUNDLE-KINDDEB"), BundleKind::Deb);
  EXPECT_EQ(bundle_kind_from_marker("VORN-UPDATER-BUNDLE-KINDAPP"), BundleKind::AppImage);
  EXPECT_EQ(bundle_kind_from_marker("VORN-UPDATER-BUNDLE-KINDNSS"), BundleKind::Nsis);
  EXPECT_EQ(bundle_kind_from_marker("VORN-UPDATER-BUNDLE-KINDXXX"), BundleKind::Unknown);
  // One extra character after a known kind gives `Unknown`, so a matching prefix is not enough.
  EXPECT_EQ(bundle_kind_from_marker("VORN-UPDATER-BUNDLE-KINDDEBX"), BundleKind::Unknown);
  EXPECT_EQ(bundle_type(), BundleKind::Unknown);  // the test binary is not packaged
  // The specific key comes first; the general one is the fallback.
  EXPECT_EQ(platform_keys(BundleKind::Rpm), (std::vector<std::string>{"linux-x86_64-rpm", "linux-x86_64"}));
}

} // namespace
} // namespace vorn::updater
