#pragma once

// The updater platform: the release manifest, the signed package download, and installation of
// our Debian package. The update flow drives it through the UpdaterPlatform interface, so the
// flow can be tested with a double.
//
// Manifest: {"version","notes","pub_date","platforms":{"linux-x86_64":{"url","signature"}}}.
// The signature is the Base64 of a whole minisign signature file; the configured key is the
// Base64 of a minisign public key file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::shell {
class AppHandle;
}

namespace vantorix::updates {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One release as a manifest announces it.
struct UpdateRelease {
    std::string version; // as announced, possibly with a leading "v"
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature; // Base64 of the minisign signature file
    Headers headers;       // the request headers, used again for the download
    std::chrono::seconds download_timeout { 0 };

    // The same release: version, download address and signature all equal.
    bool same_release(const UpdateRelease& other) const
    {
        return version == other.version && url == other.url && signature == other.signature;
    }
};

// A downloaded package in the application data directory. The file is removed with the value.
class DownloadedPackage {
public:
    DownloadedPackage() = default;
    explicit DownloadedPackage(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    DownloadedPackage(DownloadedPackage&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
    DownloadedPackage(const DownloadedPackage&) = delete;
    DownloadedPackage& operator=(const DownloadedPackage&) = delete;
    ~DownloadedPackage() { discard(); }

    const std::filesystem::path& path() const { return m_path; }
    void discard();

private:
    std::filesystem::path m_path;
};

struct DownloadFailure {
    bool cancelled = false; // the user cancelled: the flow ends quietly
    std::string message;
};

// Called as bytes arrive: received so far and the total when the server announced it. Returning
// false cancels the download.
using ProgressCallback = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

class UpdaterPlatform {
public:
    virtual ~UpdaterPlatform() = default;
    // The newer release the manifest announces, nothing when it announces no newer one.
    virtual std::expected<std::optional<UpdateRelease>, std::string> check(const Headers& headers, std::chrono::seconds timeout) = 0;
    // Downloads the release's package into a file and verifies its signature.
    virtual std::expected<DownloadedPackage, DownloadFailure> download(const UpdateRelease& release, const ProgressCallback& progress) = 0;
    virtual std::expected<void, std::string> verify(const UpdateRelease& release, const DownloadedPackage& package) = 0;
    virtual std::expected<void, std::string> install(const DownloadedPackage& package) = 0;
    // Ends the process through the exit sequence and starts the installed executable.
    virtual void restart() = 0;
};

// The manifest's platform key for this build, such as "linux-x86_64".
std::string_view platform_key();

// Reads a manifest. nullopt when it announces no version newer than current_version.
std::expected<std::optional<UpdateRelease>, std::string> parse_manifest(std::string_view text, std::string_view current_version,
    std::string_view platform);

// Checks the package file against the release's signature and the public key (Base64 of the key
// file), and that the signed trusted comment names the announced version when it names one.
std::expected<void, std::string> verify_package(const UpdateRelease& release, std::string_view public_key_base64,
    const std::filesystem::path& file);

struct UpdaterSettings {
    std::string endpoint;
    std::string public_key; // Base64 of the minisign public key file
    std::string current_version;
    std::optional<std::filesystem::path> data_dir; // where packages are downloaded
    std::string package_name = "vantorix-desktop";
    // The privilege helper, found on PATH, that runs "dpkg -i <package>".
    std::string installer = "pkexec";
    // Where dpkg lists the files of installed packages, and the running executable; the copy
    // can update itself only when its executable belongs to the package.
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
    std::filesystem::path executable = "/proc/self/exe";
};

class Updater final : public UpdaterPlatform {
public:
    // app: for the restart; may be null where nothing restarts (tests).
    Updater(UpdaterSettings settings, shell::AppHandle* app);

    std::expected<std::optional<UpdateRelease>, std::string> check(const Headers& headers, std::chrono::seconds timeout) override;
    std::expected<DownloadedPackage, DownloadFailure> download(const UpdateRelease& release, const ProgressCallback& progress) override;
    std::expected<void, std::string> verify(const UpdateRelease& release, const DownloadedPackage& package) override;
    std::expected<void, std::string> install(const DownloadedPackage& package) override;
    void restart() override;

    // The path of the running executable when our installed package owns it.
    std::expected<std::filesystem::path, std::string> installed_executable() const;

private:
    UpdaterSettings m_settings;
    shell::AppHandle* m_app;
    std::optional<std::filesystem::path> m_installed_executable;
};

// What a restart executes: the installed executable after an update, else the running one.
void set_restart_executable(std::filesystem::path path);
std::filesystem::path restart_executable();

} // namespace vantorix::updates
