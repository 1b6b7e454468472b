#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "lifecycle/temp_dir.h"
#include "support/minisign_signer.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/updater.h"

namespace {

using namespace vantorix::updates;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::write_file;

std::string base64(std::string_view text) { return vantorix::testing::MinisignSigner::base64(text); }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

// Keys and signatures made by the minisign tool itself.
class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (run("command -v minisign") != 0)
            GTEST_SKIP() << "the minisign tool is not installed (scripts/install-deps)";
        for (auto name : { "a", "b" })
            ASSERT_EQ(run(fmt::format("minisign -G -W -p {0}/{1}.pub -s {0}/{1}.key", dir.path().string(), name)), 0);
        package = dir / "vantorix-desktop_1.2.3_amd64.deb";
        write_file(package, std::string(200000, 'p') + "package body");
    }

    // Signs the package with key name; answers the signature file's text.
    std::string sign(const std::string& name, const std::string& trusted_comment, bool legacy = false)
    {
        auto sig = dir / (name + (legacy ? ".legacy.minisig" : ".minisig"));
        EXPECT_EQ(run(fmt::format("minisign -S {} -s {}/{}.key -m {} -x {} -t '{}'", legacy ? "-l" : "", dir.path().string(), name,
                      package.string(), sig.string(), trusted_comment)),
            0);
        return read_file(sig);
    }

    std::string public_key(const std::string& name) { return base64(read_file(dir / (name + ".pub"))); }

    std::string verify(const std::string& key_base64, const std::string& signature_text, const std::string& version = "1.2.3")
    {
        UpdateRelease release;
        release.version = version;
        release.signature = base64(signature_text);
        auto result = verify_package(release, key_base64, package);
        return result ? "ok" : result.error();
    }

    TempDir dir;
    std::filesystem::path package;
};

TEST_F(MinisignTool, AcceptsOnlyAnIntactPackageSignedByTheConfiguredKey)
{
    const std::string comment = "timestamp:1700000000\tfile:vantorix-desktop_1.2.3_amd64.deb\tversion:1.2.3";
    std::string good = sign("a", comment);
    EXPECT_EQ(verify(public_key("a"), good), "ok");
    EXPECT_EQ(verify(public_key("a"), sign("a", comment, true)), "ok") << "legacy signatures over the whole file";

    // Another key's signature, and our signature checked against another key.
    EXPECT_EQ(verify(public_key("a"), sign("b", comment)), "The update was signed with a different key");
    EXPECT_EQ(verify(public_key("b"), good), "The update was signed with a different key");

    // The trusted comment is covered by the global signature.
    std::string tampered_comment = good;
    tampered_comment.replace(tampered_comment.find("version:1.2.3"), 13, "version:1.2.4");
    EXPECT_EQ(verify(public_key("a"), tampered_comment), "The signature's trusted comment does not match its signature");

    // One changed byte of the package, in both modes.
    std::string legacy = sign("a", comment, true);
    std::string content = read_file(package);
    content[1000] ^= 1;
    write_file(package, content);
    EXPECT_EQ(verify(public_key("a"), good), "The signature does not match the update package");
    EXPECT_EQ(verify(public_key("a"), legacy), "The signature does not match the update package");
}

TEST_F(MinisignTool, TheAnnouncedVersionMustBeTheSignedOne)
{
    std::string signed_123 = sign("a", "timestamp:1700000000\tfile:x.deb\tversion:1.2.3");
    EXPECT_EQ(verify(public_key("a"), signed_123, "v1.2.3"), "ok");
    EXPECT_EQ(verify(public_key("a"), signed_123, "1.2.4"), "The signed package is version 1.2.3, not the announced version 1.2.4");
    // A trusted comment without a version (minisign's default) leaves the version to the manifest.
    EXPECT_EQ(verify(public_key("a"), sign("a", "timestamp:1700000000\tfile:x.deb")), "ok");
}

TEST(MinisignParsing, RejectsMalformedKeysAndSignatures)
{
    vantorix::testing::MinisignSigner signer;
    EXPECT_TRUE(minisign::parse_public_key_base64(signer.public_key_base64()));
    // The compiled-in key is a well-formed minisign public key.
    EXPECT_TRUE(minisign::parse_public_key_base64(vantorix::config::UPDATE_PUBLIC_KEY));

    struct Case {
        std::string text;
        std::string error;
    };
    std::string signature = signer.signature_file("content", "trusted");
    std::string lines_3 = signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1);
    for (const auto& [text, error] : std::initializer_list<Case> {
             { "", "The update signature is not a minisign signature file" },
             { lines_3, "The update signature is not a minisign signature file" },
             { "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n", "The update signature line is malformed" },
             { "comment: x" + signature.substr(signature.find('\n')), "The update signature has no untrusted comment" },
         }) {
        auto parsed = minisign::parse_signature(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error);
    }
    EXPECT_FALSE(minisign::parse_signature_base64("not base64!"));
    EXPECT_FALSE(minisign::parse_public_key_base64(base64("untrusted comment: k\nRWQ=\n")));
}

TEST(SemanticVersion, OrdersByPrecedence)
{
    struct Case {
        const char* lower;
        const char* higher;
    };
    for (auto [lower, higher] : std::initializer_list<Case> {
             { "1.0.4", "1.0.5" },
             { "1.0.4", "v1.0.10" },
             { "1.9.9", "2.0.0" },
             { "1.0.0-alpha", "1.0.0" },
             { "1.0.0-alpha", "1.0.0-alpha.1" },
             { "1.0.0-alpha.1", "1.0.0-alpha.beta" },
             { "1.0.0-beta.2", "1.0.0-beta.11" },
             { "1.0.0-rc.1", "1.0.0" },
         }) {
        auto a = parse_semantic_version(lower);
        auto b = parse_semantic_version(higher);
        ASSERT_TRUE(a && b) << lower << " " << higher;
        EXPECT_LT(*a, *b) << lower << " < " << higher;
    }
    EXPECT_EQ(*parse_semantic_version("v1.2.3+build.7"), *parse_semantic_version("1.2.3"));
    for (auto invalid : { "", "v", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3" })
        EXPECT_FALSE(parse_semantic_version(invalid)) << invalid;
}

TEST(Manifest, OffersOnlyANewerReleaseForThisPlatform)
{
    auto manifest = [](std::string version, std::string platform = std::string(platform_key())) {
        return fmt::format(R"({{"version":"{}","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{{"{}":{{"url":"http://x/p.deb","signature":"c2ln"}}}}}})",
            version, platform);
    };
    auto newer = parse_manifest(manifest("v1.0.5"), "1.0.4", platform_key());
    ASSERT_TRUE(newer && *newer);
    EXPECT_EQ((*newer)->version, "v1.0.5");
    EXPECT_EQ((*newer)->url, "http://x/p.deb");
    EXPECT_EQ((*newer)->signature, "c2ln");
    for (auto same_or_older : { "1.0.4", "v1.0.4+rebuild", "1.0.3", "1.0.5-beta" }) {
        auto result = parse_manifest(manifest(same_or_older), "1.0.5", platform_key());
        ASSERT_TRUE(result) << same_or_older;
        EXPECT_FALSE(*result) << same_or_older;
    }
    EXPECT_EQ(parse_manifest(manifest("1.0.5", "windows-x86_64"), "1.0.4", platform_key()).error(),
        fmt::format("The update manifest has no package for {}", platform_key()));
    EXPECT_EQ(parse_manifest("[]", "1.0.4", platform_key()).error(), "The update manifest is not a JSON object");
    EXPECT_EQ(parse_manifest(R"({"version":3})", "1.0.4", platform_key()).error(), "The update manifest has no version");
    EXPECT_FALSE(parse_manifest(manifest("1.0"), "1.0.4", platform_key()));
}

} // namespace
