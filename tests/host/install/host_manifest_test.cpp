// The rules a host manifest is held to, with the binary it names on disk.
#include "host/install/host_manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::TempFolder;

constexpr const char* kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

class HostManifestTest : public ::testing::Test {
 protected:
  // A manifest like the ones install-host writes, with `allowed` as its list
  // and `path` (by default an executable that exists).
  std::string manifest(BrowserFamily family, const std::string& allowed, const std::string& path = "") const {
    const char* key = family == BrowserFamily::chromium ? "allowed_origins" : "allowed_extensions";
    return R"({"name":"com.qf.native_host","description":"qf","path":")" + (path.empty() ? binary : path) +
           R"(","type":"stdio",")" + key + R"(":)" + allowed + "}";
  }

  TempFolder folder;
  const std::string binary = folder.write("bin/qf-native-host", "#!/bin/sh\n", 0755);
};

TEST_F(HostManifestTest, TakesWhatInstallHostWrites) {
  const auto chromium =
      examineManifest(manifest(BrowserFamily::chromium, std::string("[\"") + kOrigin + "\"]"), BrowserFamily::chromium);
  EXPECT_TRUE(chromium.problems.empty()) << chromium.problems.front();
  EXPECT_EQ(chromium.path, binary);
  EXPECT_EQ(chromium.allowed, std::vector<std::string>{"abcdefghijklmnopabcdefghijklmnop"});

  const auto firefox = examineManifest(
      manifest(BrowserFamily::firefox, R"(["@qf","qf@example.org","{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"])"),
      BrowserFamily::firefox);
  EXPECT_TRUE(firefox.problems.empty()) << firefox.problems.front();
  EXPECT_EQ(firefox.allowed,
            (std::vector<std::string>{"@qf", "qf@example.org", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"}));
}

// Each manifest has exactly one fault, and the check names that one alone.
TEST_F(HostManifestTest, NamesTheOneThingWrong) {
  const std::string origins = std::string("[\"") + kOrigin + "\"]";
  const std::string addons = R"(["@qf"])";
  const std::string notExecutable = folder.write("bin/plain-file", "#!/bin/sh\n", 0644);
  const std::string aFolder = folder.at("bin");
  const auto chromium = BrowserFamily::chromium;
  const auto firefox = BrowserFamily::firefox;
  const std::string good = manifest(chromium, origins);
  auto without = [](std::string text, const std::string& field) {
    const auto at = text.find(field);
    text.replace(at, field.size(), "\"unused");
    return text;
  };
  struct Case {
    BrowserFamily family;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {chromium, "{\"name\":", "not JSON"},
      {chromium, "[]", "not a JSON object"},
      {chromium, without(good, "\"name"), "\"name\" is missing"},
      {chromium, without(good, "\"description"), "\"description\" is missing"},
      {chromium, without(good, "\"type"), "\"type\" is missing"},
      {chromium, without(good, "\"path"), "\"path\" is missing"},
      {chromium, R"({"name":7,)" + good.substr(good.find("\"description")), "\"name\" is not a string"},
      {chromium, good.substr(0, good.find("com.qf")) + "com.qf.other" + good.substr(good.find("\",\"desc")),
       "\"name\" is \"com.qf.other\", not \"com.qf.native_host\""},
      {chromium, good.substr(0, good.find("stdio")) + "pipe" + good.substr(good.find("stdio") + 5),
       "\"type\" is \"pipe\", not \"stdio\""},
      {chromium, manifest(chromium, origins, "bin/qf-native-host"), "\"path\" \"bin/qf-native-host\" is not absolute"},
      {chromium, manifest(chromium, origins, folder.at("gone/qf-native-host")), "does not exist"},
      {chromium, manifest(chromium, origins, aFolder), "is not a file"},
      {chromium, manifest(chromium, origins, notExecutable), "is not executable"},
      {chromium, manifest(firefox, addons), "\"allowed_origins\" is missing (it is a Firefox manifest)"},
      {firefox, manifest(chromium, origins), "\"allowed_extensions\" is missing (it is a Chromium manifest)"},
      {chromium, manifest(chromium, "[]"), "\"allowed_origins\" is empty"},
      {chromium, manifest(chromium, std::string("\"") + kOrigin + "\""), "\"allowed_origins\" is not a list"},
      {chromium, manifest(chromium, R"(["chrome-extension://abcdefghijklmnopabcdefghijklmnop"])"),
       "holds \"chrome-extension://abcdefghijklmnopabcdefghijklmnop\""},
      {chromium, manifest(chromium, R"(["chrome-extension://*/"])"), "holds \"chrome-extension://*/\""},
      {chromium, manifest(chromium, R"(["abcdefghijklmnopabcdefghijklmnop"])"),
       "holds \"abcdefghijklmnopabcdefghijklmnop\""},
      {firefox, manifest(firefox, R"(["@qf","qf"])"), "\"allowed_extensions\" holds \"qf\", not an add-on id"},
      {firefox, manifest(firefox, R"([7])"), "\"allowed_extensions\" holds a non-string"},
  };
  for (const Case& c : cases) {
    const auto found = examineManifest(c.text, c.family);
    ASSERT_EQ(found.problems.size(), 1u) << c.text;
    EXPECT_NE(found.problems.front().find(c.problem), std::string::npos)
        << c.text << "\n  said: " << found.problems.front() << "\n  want: " << c.problem;
  }
}

TEST(ExtensionIdTest, FirefoxAddonIdsAreExactlyThoseFirefoxTakes) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"@qf-e2e", true},
      {"@a", true},
      {"qf@example.org", true},
      {"QF-Test@Example.ORG", true},
      {"a.b_c-d@e_f-g.h", true},
      {"..@-", true},
      {std::string(300, 'a') + "@example.org", true},
      {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", true},
      {"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", true},
      {"", false},
      {"@", false},
      {"qf@", false},
      {"qf", false},
      {"a@b@c", false},
      {"qf+tag@example.org", false},
      {"qf @example.org", false},
      {"\xc3\xa9@example.org", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
      {"{0a1b2c3d4e5f6789abcdef0123456789}", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef012345678g}", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFirefoxAddonId(c.id), c.valid) << "'" << c.id << "'";
}

TEST(ExtensionIdTest, ChromiumIdsAre32LettersAToP) {
  EXPECT_TRUE(isChromiumExtensionId("abcdefghijklmnopabcdefghijklmnop"));
  for (const char* id : {"abcdefghijklmnopabcdefghijklmno", "abcdefghijklmnopabcdefghijklmnopa",
                         "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", "qrstuvwxyzqrstuvwxyzqrstuvwxyzqr", ""}) {
    EXPECT_FALSE(isChromiumExtensionId(id)) << id;
  }
}

}  // namespace
}  // namespace qf
